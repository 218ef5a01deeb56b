/*
 * Copies single files to and from a unit over SCP channels of a session that the caller has logged
 * in and keeps. A send announces the local file's size, streams exactly that many bytes, waits for
 * the unit's answer and then ends the channel, each step only if the one before worked. A get
 * writes to a partial file beside the destination and renames it once the bytes, the sender's
 * status, the flush and the close have all succeeded. Partial files left behind are found again by
 * the pattern of their names. Library calls that would block are repeated after waiting for the
 * socket.
 */
#include "ssh_scp.h"

#include "kestal_syslog.h"
#include "result_codes.h"
#include "ssh_channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t SEND_CHUNK = 102400;
constexpr size_t GET_PIECE = 24576;

double secondsSince(SshClock::time_point start)
{
    return std::chrono::duration<double>(SshClock::now() - start).count();
}

// When no time has passed, the byte count itself is returned, which avoids a division by zero.
double rate(long long bytes, double seconds)
{
    return seconds > 0 ? bytes / seconds : static_cast<double>(bytes);
}

// The message belongs to the session, as the last argument asks for no copy. The caller must not
// free it and should use it before the next library call.
const char *lastError(LIBSSH2_SESSION *session)
{
    char *message = nullptr;
    libssh2_session_last_error(session, &message, nullptr, 0);
    return message ? message : "";
}

// read may deliver less than asked, so the loop goes on from where it stopped. End of file counts
// as failure, because the caller asks for bytes that the file's size promised.
bool readExactly(int fd, char *into, size_t length)
{
    while (length > 0) {
        ssize_t got = ::read(fd, into, length);
        // A read broken off by a signal moved no data and is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// The counterpart for writing: a short write moves the pointer on, and the rest follows in the
// next round.
bool writeAll(int fd, const char *from, size_t length)
{
    while (length > 0) {
        ssize_t put = ::write(fd, from, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        from += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// Writes all of `data` to the channel; each stall may last one step limit.
// Returns 0 or the library's error (LIBSSH2_ERROR_TIMEOUT for a stall).
int channelWriteAll(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel, const char *data, size_t length,
                    size_t &written)
{
    // Kept up to date even when the write fails later, so that sendContents can count the part
    // that did leave.
    written = 0;
    while (written < length) {
        // After EAGAIN the library expects the same call again; data and length stay the same
        // because written has not moved.
        ssize_t put = libssh2_channel_write(channel, data + written, length - written);
        if (put == LIBSSH2_ERROR_EAGAIN) {
            if (sshWaitSocketUntil(sock, session, sshDeadline()) <= 0)
                return LIBSSH2_ERROR_TIMEOUT;
            continue;
        }
        if (put < 0)
            return static_cast<int>(put);
        written += static_cast<size_t>(put);
    }
    return 0;
}

// One byte of the copy protocol: 0 means the other end is content.
int channelReadByte(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel, SshClock::time_point deadline)
{
    char byte = 0;
    int rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_read(channel, &byte, 1); });
    // The cast keeps bytes from 128 up positive: 0xFF gives 255 and cannot be taken for the -1
    // that stands for "no byte".
    return rc == 1 ? static_cast<unsigned char>(byte) : -1;
}

// The unit's answer after the file's bytes: 0, or its complaint as text.
bool remoteAccepted(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel, std::string &complaint)
{
    auto deadline = sshDeadline();
    size_t written = 0;
    // The empty literal still holds its terminating zero, and that one byte tells the unit that
    // the file is complete.
    if (channelWriteAll(session, sock, channel, "", 1, written) != 0) {
        complaint = "no room to end the file";
        return false;
    }
    int answer = channelReadByte(session, sock, channel, deadline);
    if (answer == 0)
        return true;
    if (answer < 0) {
        complaint = "no confirmation from the device";
        return false;
    }
    // The first byte was the status and is not part of the text. The text ends at a newline, a
    // zero byte, an error, the shared deadline or 256 characters; the size is tested first, so no
    // byte is read and then lost.
    for (int c; complaint.size() < 256 && (c = channelReadByte(session, sock, channel, deadline)) > 0 && c != '\n';)
        complaint += static_cast<char>(c);
    return false;
}

// The order matters: the library waits for the close only after the other side's end of file has
// been seen. One deadline covers all three steps, and the first failure skips the rest.
bool endTransfer(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel)
{
    auto deadline = sshDeadline();
    return sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_send_eof(channel); }) == 0
           && sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_wait_eof(channel); }) == 0
           && sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_wait_closed(channel); }) == 0;
}

bool sendContents(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel, int fd, long long size,
                  long long &total)
{
    std::vector<char> chunk(SEND_CHUNK);
    size_t previous = 0;
    total = 0;
    while (total < size) {
        // A file of 250000 bytes goes out as 102400, 102400 and 45200. Bytes added to the file
        // after its size was taken are not sent.
        size_t length = static_cast<size_t>(std::min<long long>(SEND_CHUNK, size - total));
        if (!readExactly(fd, chunk.data(), length)) {
            kestal_syslog(3, "SSH2: Local file shrank or could not be read after %ld bytes.\n",
                          static_cast<long>(total));
            return false;
        }
        size_t written = 0;
        int rc = channelWriteAll(session, sock, channel, chunk.data(), length, written);
        // Added before rc is examined, so the logged total includes what left from a chunk that
        // failed.
        total += static_cast<long long>(written);
        if (rc == LIBSSH2_ERROR_TIMEOUT) {
            kestal_syslog(3, "SSH2: SCP timeout write data.\n");
            return false;
        }
        if (rc != 0) {
            kestal_syslog(3, "SSH2: ERROR %d total %ld / %d prev %d\n", rc, static_cast<long>(total),
                          static_cast<int>(length - written), static_cast<int>(previous));
            return false;
        }
        previous = length;
    }
    return true;
}

const char PARTIAL_MARK[] = ".part";

// Next to the destination, so the final rename never crosses file systems.
std::string partialName(const char *localPath)
{
    static std::atomic<unsigned> serial{0};
    // In process 812 the first copy to /tmp/a.bin uses /tmp/a.bin.part812-0. The process id
    // separates processes, the atomic counter separates threads and repeated copies.
    // isPartialSerial must accept whatever is built here.
    return std::string(localPath) + PARTIAL_MARK + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

// "<digits>-<digits>", the rest of a partial name after its mark.
bool isPartialSerial(const char *text)
{
    // "812-0" is accepted; "812", "-0", "812-" and "812-0x" are not.
    size_t pid = std::strspn(text, "0123456789");
    if (pid == 0 || text[pid] != '-')
        return false;
    const char *serial = text + pid + 1;
    size_t digits = std::strspn(serial, "0123456789");
    return digits > 0 && serial[digits] == '\0';
}

// Reads the announced size and the sender's closing status byte into `fd`.
bool receiveContents(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel, int fd, long long size,
                     long long &got, int &spin)
{
    std::vector<char> piece(GET_PIECE);
    got = 0;
    while (got < size) {
        // Never asks beyond the announced size, because the sender's status byte follows directly
        // and would otherwise land in the file. For 30000 bytes the largest requests are 24576 and
        // then 5424.
        size_t want = static_cast<size_t>(std::min<long long>(GET_PIECE, size - got));
        ssize_t n = libssh2_channel_read(channel, piece.data(), want);
        if (n == LIBSSH2_ERROR_EAGAIN) {
            ++spin;
            if (sshWaitSocketUntil(sock, session, sshDeadline()) <= 0)
                return false;
            continue;
        }
        // A result of 0 means that the channel ended before the announced size was reached, so it
        // fails like an error does.
        if (n <= 0 || !writeAll(fd, piece.data(), static_cast<size_t>(n)))
            return false;
        got += n;
    }
    // The sender ends with 0 when it could read its whole file.
    if (channelReadByte(session, sock, channel, sshDeadline()) != 0)
        return false;
    size_t written = 0;
    // Confirms the file to the sender. The result is not used, since all the bytes have already
    // arrived.
    channelWriteAll(session, sock, channel, "", 1, written);
    // The flush comes before the caller's rename, so the final name does not appear ahead of its
    // contents; a failed flush makes the whole copy fail.
    return ::fsync(fd) == 0;
}

} // namespace

int SSHSCPSend(LIBSSH2_SESSION *session, int sock, const char *localPath, const char *remotePath)
{
    kestal_syslog(7, "SSH2: Function SSHSCPSend.");
    int fd = ::open(localPath, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Size and mode are taken from the open descriptor, so they describe the very file that is
    // read even if the path is replaced meanwhile. A folder or a device is answered with 14, like
    // a missing file.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        kestal_syslog(3, "SSH2: Can't locate file %s\n", localPath);
        return REMOTE_FILE_MISSING;
    }

    LIBSSH2_CHANNEL *channel = nullptr;
    auto deadline = sshDeadline();
    for (;;) {
        // Only the permission bits are passed on: 0100644 becomes 0644. With both times zero, no
        // file times are sent.
        channel = libssh2_scp_send64(session, remotePath, static_cast<int>(st.st_mode & 0777), st.st_size, 0, 0);
        if (channel || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN
            || sshWaitSocketUntil(sock, session, deadline) <= 0)
            break;
    }
    if (!channel) {
        kestal_syslog(3, "SSH2: Error sending file to remote device: %s\n", lastError(session));
        ::close(fd);
        return REMOTE_TRANSFER_FAILED;
    }

    auto start = SshClock::now();
    long long total = 0;
    bool sent = sendContents(session, sock, channel, fd, static_cast<long long>(st.st_size), total);
    double seconds = secondsSince(start);
    kestal_syslog(7, "GUI: SSH2: %ld bytes in %d seconds makes %.1f bytes/sec\n", static_cast<long>(total),
                  static_cast<int>(seconds), rate(total, seconds));
    ::close(fd);

    std::string complaint;
    // After a failed send the unit still expects file bytes, so neither its answer nor an orderly
    // end is waited for; the channel is just released.
    if (sent && !remoteAccepted(session, sock, channel, complaint)) {
        kestal_syslog(3, "SSH2: Error sending file to remote device: %s\n", complaint.c_str());
        sent = false;
    }
    if (sent && !endTransfer(session, sock, channel)) {
        kestal_syslog(3, "SSH2: SCP timeout write data.\n");
        sent = false;
    }
    sshReleaseChannel(channel);
    return sent ? REMOTE_OK : REMOTE_TRANSFER_FAILED;
}

int SSHSCPGet(LIBSSH2_SESSION *session, int sock, const char *remotePath, const char *localPath,
              long long maxBytes)
{
    kestal_syslog(7, "SSH2: Function SSHSCPGet.");
    auto start = SshClock::now();
    libssh2_struct_stat st {};
    LIBSSH2_CHANNEL *channel = nullptr;
    auto deadline = sshDeadline();
    for (;;) {
        channel = libssh2_scp_recv2(session, remotePath, &st);
        if (channel || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN
            || sshWaitSocketUntil(sock, session, deadline) <= 0)
            break;
    }
    if (!channel) {
        kestal_syslog(3, "SSH2: Error getting file from remote device: %s\n", lastError(session));
        return REMOTE_FILE_MISSING;
    }

    long long size = static_cast<long long>(st.st_size);
    // A negative maxBytes means no limit. With 1000, a file of 1000 bytes passes and one of 1001
    // gives 9, before any local file has been created.
    if (maxBytes >= 0 && size > maxBytes) {
        kestal_syslog(3, "SSH2: Receiving File - %s announced %lld bytes, more than %lld.\n", remotePath, size,
                      maxBytes);
        sshReleaseChannel(channel);
        return REMOTE_TRANSFER_FAILED;
    }

    std::string partial = partialName(localPath);
    // O_EXCL makes the open fail if the name exists, so another copy's partial file is not
    // overwritten. The process's umask narrows 0666.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        kestal_syslog(3, "SSH2: Receiving File - Unable to open up destination file on local directory.\n");
        sshReleaseChannel(channel);
        return REMOTE_REPLY_EMPTY;
    }

    long long got = 0;
    int spin = 0;
    bool received = receiveContents(session, sock, channel, fd, size, got, spin);
    // The result of close counts too, because some file systems report a failed write only there.
    bool closed = ::close(fd) == 0;
    double seconds = secondsSince(start);
    kestal_syslog(7, "SSH2: Got %lld bytes in %ld ms = %.1f bytes/sec spin: %d\n", got,
                  static_cast<long>(seconds * 1000), rate(got, seconds), spin);
    // The outcome is ignored, as the contents are already complete. After a failed receive the
    // close is skipped, so that a dead link does not cost a further wait.
    if (received)
        sshRepeatUntil(session, sock, sshDeadline(), [&] { return libssh2_channel_close(channel); });
    sshReleaseChannel(channel);

    if (!received || !closed) {
        kestal_syslog(3, "SSH2: Receiving File - %s stopped after %lld of %lld bytes.\n", remotePath, got, size);
        std::remove(partial.c_str());
        return REMOTE_TRANSFER_FAILED;
    }
    // rename swaps the file in one step: a reader of localPath finds the old file or the whole new
    // one, and a failed copy leaves the old one untouched.
    if (std::rename(partial.c_str(), localPath) != 0) {
        kestal_syslog(3, "SSH2: Receiving File - Unable to open up destination file on local directory.\n");
        std::remove(partial.c_str());
        return REMOTE_REPLY_EMPTY;
    }
    return REMOTE_OK;
}

// The names do not show whether a copy is still running, so call this only while none is writing
// to the same localPath. Returns the paths that were removed; a folder that cannot be opened gives
// an empty list.
std::vector<std::string> SSHSCPRemovePartials(const char *localPath)
{
    std::vector<std::string> removed;
    const std::string path(localPath);
    const size_t slash = path.rfind('/');
    // "a.bin" is looked for in ".", "/a.bin" in "/" and "/tmp/a.bin" in "/tmp".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + PARTIAL_MARK;
    DIR *listing = ::opendir(dir.c_str());
    if (!listing)
        return removed;
    while (const struct dirent *entry = ::readdir(listing)) {
        // For a.bin the prefix is "a.bin.part": a.bin.part812-0 is removed, a.bin.partial stays.
        // The prefix is compared first, which ensures that the name is long enough for the offset
        // used in the second test.
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0
            || !isPartialSerial(entry->d_name + prefix.size()))
            continue;
        const std::string partial = dir + "/" + entry->d_name;
        if (::unlink(partial.c_str()) == 0)
            removed.push_back(partial);
    }
    ::closedir(listing);
    return removed;
}
