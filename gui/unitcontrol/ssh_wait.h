// Bounded waits on a non-blocking libssh2 session.
#pragma once

#include <libssh2.h>

#include <chrono>

using SshClock = std::chrono::steady_clock;

// How long one stalled step of a session may take before it fails.
constexpr std::chrono::seconds SSH_STEP_LIMIT{60};

inline SshClock::time_point sshDeadline()
{
    return SshClock::now() + SSH_STEP_LIMIT;
}

// Waits until the socket is ready in the directions the session is blocked
// on, or until `deadline`. Returns >0 ready, 0 time-out, <0 error.
int sshWaitSocketUntil(int sock, LIBSSH2_SESSION *session, SshClock::time_point deadline);

// Repeats `call` while the library would block, waiting on the socket, until
// `deadline`; LIBSSH2_ERROR_TIMEOUT when it passes.
template <typename Call>
int sshRepeatUntil(LIBSSH2_SESSION *session, int sock, SshClock::time_point deadline, Call call)
{
    int rc;
    while ((rc = static_cast<int>(call())) == LIBSSH2_ERROR_EAGAIN) {
        if (sshWaitSocketUntil(sock, session, deadline) <= 0)
            return LIBSSH2_ERROR_TIMEOUT;
    }
    return rc;
}
