// Bounded waits on a non-blocking libssh2 session.
#pragma once

#include <libssh2.h>

#include <algorithm>
#include <chrono>

using SshClock = std::chrono::steady_clock;

// How long one stalled step of a session may take before it fails.
constexpr std::chrono::seconds SSH_STEP_LIMIT{60};

// The end of this thread's current overall bound (SshOverallBound), or the
// clock's maximum while there is none.
extern thread_local SshClock::time_point sshOverallEnd;

// The deadline of one step: SSH_STEP_LIMIT from now, and never past the
// thread's overall bound.
inline SshClock::time_point sshDeadline()
{
    return std::min(SshClock::now() + SSH_STEP_LIMIT, sshOverallEnd);
}

// While it lives, every step of this thread's sessions and every command
// (which is ended on the unit when the bound passes, ssh_command.h) ends by
// `limit` from its construction: for work that a screen waits for.
//
// The one bound of this layer that is not passed at each call, and why: it
// covers a whole operation (connect, handshake, login, the unit's kind read
// by several commands, then the operation's own command), and those steps run
// through functions whose arguments are fixed for all their callers
// (SSHConnect, TXUnitCheck, SSHExecCommand). Passing an end through each would
// change every one of them for the single operation that needs it
// (setTxVideoQuality). So it is declared once, as a named object at the top
// of that operation, and only ever shortens the step deadlines below; a new
// bound should be a parameter of the call it bounds instead.
class SshOverallBound {
public:
    explicit SshOverallBound(std::chrono::seconds limit)
        : outer_(sshOverallEnd)
    {
        sshOverallEnd = std::min(outer_, SshClock::now() + limit);
    }
    ~SshOverallBound() { sshOverallEnd = outer_; }
    SshOverallBound(const SshOverallBound &) = delete;
    SshOverallBound &operator=(const SshOverallBound &) = delete;

private:
    SshClock::time_point outer_;
};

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
