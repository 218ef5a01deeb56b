#include "ssh_wait.h"

#include <cerrno>
#include <poll.h>

thread_local SshClock::time_point sshOverallEnd = SshClock::time_point::max();

int sshWaitSocketUntil(int sock, LIBSSH2_SESSION *session, SshClock::time_point deadline)
{
    int directions = libssh2_session_block_directions(session);
    struct pollfd pfd {};
    pfd.fd = sock;
    // With no direction recorded the session is waiting for the peer.
    if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) || directions == 0)
        pfd.events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        pfd.events |= POLLOUT;

    for (;;) {
        // Rounded up, so that a time-out is never reported before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SshClock::now());
        if (left.count() <= 0)
            return 0;
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc;
    }
}
