#include "ssh_command.h"

#include "kestal_syslog.h"
#include "result_codes.h"
#include "ssh_channel.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

namespace {

// Each worker thread runs its own operation and reads its own command's end.
thread_local int commandStatus = COMMAND_STATUS_NONE;
thread_local int exitCode = 0;

// The unit's answer to ending a command that ran out of time.
constexpr std::chrono::seconds SSH_END_COMMAND_LIMIT{5};

enum class ReadEnd { Done, Stopped, OutOfTime };

// Appends standard output to `output` up to its last byte, which stays zero;
// output beyond that is read and dropped so the command can finish. Reading
// stops at a stall of one step's length, and at `end` however steadily the
// command prints.
ReadEnd readOutput(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel, char *output,
                   SshClock::time_point end, std::chrono::seconds stallLimit)
{
    char overflow[4096];
    size_t used = 0;
    for (;;) {
        if (SshClock::now() >= end)
            return ReadEnd::OutOfTime;
        bool full = used >= SSH_OUTPUT_BUFFER_SIZE - 1;
        char *into = full ? overflow : output + used;
        size_t room = full ? sizeof overflow : SSH_OUTPUT_BUFFER_SIZE - 1 - used;
        ssize_t n = libssh2_channel_read(channel, into, room);
        if (n > 0) {
            if (!full)
                used += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return ReadEnd::Done;
        if (n == LIBSSH2_ERROR_EAGAIN) {
            const auto stall = SshClock::now() + stallLimit;
            int ready = sshWaitSocketUntil(sock, session, std::min(stall, end));
            if (ready == 0 && end <= stall)
                return ReadEnd::OutOfTime;
            if (ready == 0)
                kestal_syslog(3, "SSH2: Timeout sending data.\n");
            if (ready <= 0)
                return ReadEnd::Stopped;
            continue;
        }
        if (n == LIBSSH2_ERROR_SOCKET_SEND)
            kestal_syslog(3, "SSH2: Unable to send data on socket.\n");
        else if (n == LIBSSH2_ERROR_CHANNEL_CLOSED)
            kestal_syslog(3, "SSH2: The channel has been closed.\n");
        return ReadEnd::Stopped;
    }
}

// libssh2 1.10 cannot send the "signal" channel request (a channel whose
// command has started cannot carry another request). The unit's SSH server
// runs each channel's command as a process group of its own, a child of the
// one server process of this connection; a second channel on the same
// session ends every such group but its own (commands run one at a time, so
// that is the command that ran out of time). Then the first channel is
// closed, which also closes the command's pipes.
void endRemoteCommand(LIBSSH2_SESSION *session, int sock, LIBSSH2_CHANNEL *channel)
{
    static const char endCommand[] =
        "for p in $(pgrep -P $PPID); do [ \"$p\" = \"$$\" ] || kill -TERM -- -\"$p\"; done 2>/dev/null; exit 0";
    const auto deadline = SshClock::now() + SSH_END_COMMAND_LIMIT;
    int rc = -1;
    if (LIBSSH2_CHANNEL *ender = sshOpenSessionChannel(session, sock, deadline)) {
        rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_exec(ender, endCommand); });
        if (rc == 0)
            rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_wait_eof(ender); });
        if (rc == 0)
            rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_close(ender); });
        sshReleaseChannel(ender);
    }
    if (rc != 0)
        kestal_syslog(3, "SSH2: Could not end the command on the unit: error %d\n", rc);
    rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_close(channel); });
    if (rc == 0)
        sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_wait_closed(channel); });
}

void recordCommandEnd(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel)
{
    char *signal = nullptr;
    libssh2_channel_get_exit_signal(channel, &signal, nullptr, nullptr, nullptr, nullptr, nullptr);
    int status = libssh2_channel_get_exit_status(channel);
    if (!signal) {
        kestal_syslog(7, "SSH2: \nEXIT: %d bytecount: %d\n", status, 0);
        commandStatus = COMMAND_STATUS_EXITED;
        exitCode = status;
        return;
    }
    kestal_syslog(3, "SSH2: \nGot signal: %s\n", signal);
    commandStatus = COMMAND_STATUS_SIGNALLED;
    libssh2_free(session, signal);
}

} // namespace

int SSHExecCommand(LIBSSH2_SESSION *session, int sock, const char *command, char *output)
{
    return SSHExecCommandWithin(session, sock, command, output, SSH_COMMAND_LIMIT);
}

int SSHExecCommandWithin(LIBSSH2_SESSION *session, int sock, const char *command, char *output,
                         std::chrono::seconds limit, std::chrono::seconds stall)
{
    kestal_syslog(7, "SSH2: Function SSHExecCommand.");
    const auto started = SshClock::now();
    const auto end = std::min(started + limit, sshOverallEnd);
    commandStatus = COMMAND_STATUS_NONE;
    exitCode = 0;
    std::memset(output, 0, SSH_OUTPUT_BUFFER_SIZE);

    LIBSSH2_CHANNEL *channel = sshOpenSessionChannel(session, sock, sshDeadline());
    if (!channel) {
        kestal_syslog(3, "SSH2: Exec Command failed. Could not get a channel.\n");
        return REMOTE_NO_CHANNEL;
    }
    // Error output is dropped as it arrives: left queued, a talkative
    // command would fill the channel's window and stall.
    auto deadline = sshDeadline();
    int rc = sshRepeatUntil(session, sock, deadline, [&] {
        return libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    });
    if (rc == 0)
        rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_exec(channel, command); });
    if (rc != 0) {
        kestal_syslog(3, "SSH2: Exec Command failed. Could not execute command.\n");
        sshReleaseChannel(channel);
        return REMOTE_COMMAND_FAILED;
    }

    if (readOutput(session, sock, channel, output, end, stall) == ReadEnd::OutOfTime) {
        kestal_syslog(3, "SSH2: Command still running after %lld s, ending it.\n",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::seconds>(SshClock::now() - started).count()));
        endRemoteCommand(session, sock, channel);
        sshReleaseChannel(channel);
        return REMOTE_COMMAND_FAILED;
    }

    // The exit status arrives just before the unit closes its end.
    deadline = sshDeadline();
    rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_close(channel); });
    if (rc == 0)
        rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_wait_closed(channel); });
    if (rc != 0) {
        kestal_syslog(3, "SSH2: Timeout closing SSH connection\n");
        sshReleaseChannel(channel);
        return REMOTE_COMMAND_FAILED;
    }
    recordCommandEnd(session, channel);
    sshReleaseChannel(channel);
    return REMOTE_OK;
}

int SSHFlushEth0Command(LIBSSH2_SESSION *session, int sock, const char *command, char *output)
{
    kestal_syslog(7, "SSH2: Function SSHFlushEth0Command.");
    commandStatus = COMMAND_STATUS_NONE;
    exitCode = 0;
    std::memset(output, 0, SSH_OUTPUT_BUFFER_SIZE);

    LIBSSH2_CHANNEL *channel = sshOpenSessionChannel(session, sock, sshDeadline());
    if (!channel) {
        kestal_syslog(3, "SSH2: Flush Command failed. Could not get a channel.\n");
        return REMOTE_NO_CHANNEL;
    }
    // Waits only until the request has left: the unit's answer may never
    // come, since the command takes its link down.
    auto deadline = sshDeadline();
    int rc;
    while ((rc = libssh2_channel_exec(channel, command)) == LIBSSH2_ERROR_EAGAIN) {
        if (!(libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND))
            break;
        if (sshWaitSocketUntil(sock, session, deadline) <= 0)
            break;
    }
    qDebug().nospace() << "libssh2_channel_exec returned " << rc;
    int closed = libssh2_channel_close(channel);
    qDebug().nospace() << "libssh2_channel_close " << closed;
    sshReleaseChannel(channel);
    return REMOTE_OK;
}

int SSHGetCommandStatus()
{
    return commandStatus;
}

void SSHSetCommandStatus(int status)
{
    commandStatus = status;
}

int SSHGetExitCode()
{
    return exitCode;
}

void SSHSetExitCode(int code)
{
    exitCode = code;
}
