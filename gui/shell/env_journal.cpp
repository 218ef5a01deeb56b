// The journal that carries a rewrite of the environment block across a cut.
//
// An mtd block is rewritten in place (erase, then write), so between the two
// the partition holds no environment. env_set therefore first puts the new
// block, whole and flushed, in a file of its own on the permanent partition
// and removes it once the flash holds the block. Whoever next finds that file
// (a reader at the unit's start, or the next env_set) under the partition's
// lock knows the write did not finish: a block with a bad CRC is replaced by
// the journal's, a valid one is kept and the journal dropped.
#include "env_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

// The largest block any layout reads or writes.
constexpr size_t JournalLimit = 0x100000;
const char JournalFolder[] = "/mnt/perm";
// A rewrite takes a fraction of a second; a lock held longer is a stuck writer.
constexpr auto LockWait = std::chrono::seconds(10);
constexpr auto LockPoll = std::chrono::milliseconds(20);

std::string temporaryOf(const std::string &journal)
{
    return journal + ".tmp";
}

bool syncFolder()
{
    int fd = open(JournalFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

bool writeAllAt(int fd, const std::vector<unsigned char> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The journal's bytes when it exists; `damaged` when it exists but is not a
// whole block (a size no layout has, or a CRC that does not match).
bool readJournal(const std::string &journal, std::vector<unsigned char> &block, bool &damaged)
{
    damaged = false;
    int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    block.assign(JournalLimit + 1, 0);
    size_t got = 0;
    while (got < block.size()) {
        ssize_t n = read(fd, block.data() + got, block.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            damaged = n < 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    block.resize(got);
    damaged = damaged || got <= EnvCrcSize + 1 || got > JournalLimit ||
              env_stored_crc(block.data()) != env_area_crc(block);
    return !damaged;
}

// True when the partition's first `size` bytes are a block with a matching CRC.
bool partitionHoldsBlock(int fd, size_t size)
{
    std::vector<unsigned char> bytes(size);
    return env_read_block(fd, bytes) && env_stored_crc(bytes.data()) == env_area_crc(bytes);
}

} // namespace

std::string env_journal_path(const char *partition)
{
    return std::string(JournalFolder) + "/" + partition + ".journal";
}

bool env_journal_write(const std::string &journal, const std::vector<unsigned char> &block)
{
    std::string temporary = temporaryOf(journal);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = writeAllAt(fd, block) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), journal.c_str()) != 0) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    if (!syncFolder()) {
        int saved = errno;
        unlink(journal.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool env_journal_remove(const std::string &journal)
{
    if (unlink(journal.c_str()) != 0 && errno != ENOENT)
        return false;
    return syncFolder();
}

bool env_lock(int fd, EnvLock kind)
{
    const int operation = (kind == EnvLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + LockWait;
    while (flock(fd, operation) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, LockPoll));
    }
    return true;
}

void env_restore_locked(const std::string &path, const std::string &journal, const char *who)
{
    // A cut while the journal was being made leaves its temporary, as large as a block.
    std::string temporary = temporaryOf(journal);
    if (access(temporary.c_str(), F_OK) == 0 && !env_journal_remove(temporary))
        env_log(LOG_ERR, "\n%s - cannot remove %s \n", who, temporary.c_str());
    std::vector<unsigned char> block;
    bool damaged = false;
    if (!readJournal(journal, block, damaged)) {
        if (damaged)
            env_log(LOG_ERR, "\n%s - %s is damaged; ignored \n", who, journal.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        env_log(LOG_ERR, "\n%s - Open(%s)  Failed. errno = 0x%x \n", who, path.c_str(), errno);
        return;
    }
    if (partitionHoldsBlock(fd, block.size())) {
        // The cut came before the erase, or after the write: the flash holds
        // a whole environment, so the unfinished write is dropped.
        close(fd);
        if (!env_journal_remove(journal))
            env_log(LOG_ERR, "\n%s - cannot remove %s \n", who, journal.c_str());
        return;
    }
    if (env_rewrite(fd, path, block, journal, who, EnvWriteReport::Silent) != 0)
        return;
    env_log(LOG_ERR, "\n%s - CRC of %s is bad; restored the environment kept in %s \n", who, path.c_str(),
            journal.c_str());
    if (!env_journal_remove(journal))
        env_log(LOG_ERR, "\n%s - cannot remove %s \n", who, journal.c_str());
}

bool env_lock_for_reading(int fd, const std::string &path, const char *partition, const char *who)
{
    std::string journal = env_journal_path(partition);
    bool locked = env_lock(fd, EnvLock::Shared);
    // With the shared lock no writer is at work: a journal or its temporary
    // is what a cut left, and it is put back with the lock held alone.
    if (locked && (access(journal.c_str(), F_OK) == 0 || access(temporaryOf(journal).c_str(), F_OK) == 0)) {
        locked = env_lock(fd, EnvLock::Exclusive);
        if (locked)
            env_restore_locked(path, journal, who);
    }
    if (!locked)
        env_log(LOG_ERR, "\n%s - %s is held by another writer. errno = 0x%x \n", who, path.c_str(), errno);
    return locked;
}
