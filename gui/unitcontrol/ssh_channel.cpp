/*
 * Opens and frees the channels that commands and copies run on, repeating an open that would block
 * until the caller's deadline.
 */
#include "ssh_channel.h"

namespace {
constexpr unsigned CHANNEL_WINDOW = 262144;
constexpr unsigned CHANNEL_PACKET = 32768;
} // namespace

LIBSSH2_CHANNEL *sshOpenSessionChannel(LIBSSH2_SESSION *session, int sock, SshClock::time_point deadline)
{
    for (;;) {
        LIBSSH2_CHANNEL *channel = libssh2_channel_open_ex(session, "session", sizeof "session" - 1, CHANNEL_WINDOW,
                                                           CHANNEL_PACKET, nullptr, 0);
        if (channel)
            return channel;
        // A null channel can also mean "try again", so the session's last error separates a wait
        // from a real failure.
        if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN)
            return nullptr;
        if (sshWaitSocketUntil(sock, session, deadline) <= 0)
            return nullptr;
    }
}

void sshReleaseChannel(LIBSSH2_CHANNEL *channel)
{
    libssh2_channel_free(channel);
}
