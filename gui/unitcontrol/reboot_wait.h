// Waits on a unit that was told to reboot: it must first stop answering, then
// answer again. Both phases end by the clock: each connection attempt is
// given at most the time left, so a unit that does not answer the attempts
// costs no more than the deadline, and a unit that answers only after it is
// not taken.
#pragma once

#include "ssh_wait.h"

#include <chrono>

// A rebooting unit is first given REBOOT_PAUSE, then tried until
// REBOOT_BACK_LIMIT later; it must have gone away within REBOOT_GONE_LIMIT.
// All three count from the end of the session that sent the reboot.
constexpr std::chrono::seconds REBOOT_PAUSE{5};
constexpr std::chrono::seconds REBOOT_GONE_LIMIT{60};
constexpr std::chrono::seconds REBOOT_BACK_LIMIT{60};

// How long a rebooting unit is given; tests shorten it.
struct RebootWaitTiming {
    std::chrono::milliseconds settle{REBOOT_PAUSE};          // no attempt to reach it again before
    std::chrono::milliseconds goneWithin{REBOOT_GONE_LIMIT}; // it has stopped answering by then
    std::chrono::milliseconds window{REBOOT_BACK_LIMIT};     // after settle, one attempt a second until this much later
};

// One reboot's wait: gone(), then back(). Every caller that waits for a
// reboot goes through it, so that a unit whose reboot has not started yet is
// never taken for one that has rebooted.
class RebootWatch {
public:
    // Starts the clock; call as soon as the session that sent the reboot ended.
    RebootWatch(const char *address, const RebootWaitTiming &timing);

    // True once port 22 has stopped answering, tried once a second until
    // goneWithin (and never past the wait's end); false when it still
    // answered then.
    bool gone();

    // After gone(): a TCP socket to port 22 once the unit answers, tried once
    // a second from settle until settle plus window; -1 when no attempt
    // connected by then.
    int back();

private:
    const char *address_;
    SshClock::time_point start_;
    SshClock::time_point settled_;
    SshClock::time_point end_;
    SshClock::time_point goneBy_;
};
