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

// How long the units' SSH server keeps a connection that has not logged in
// (OpenSSH's LoginGraceTime, left at its default on the units). The watch
// connection is closed by the server itself once it is this old.
constexpr std::chrono::seconds UNIT_LOGIN_GRACE{120};

// How long the unit's SSH server is given to greet the watch connection.
constexpr std::chrono::seconds REBOOT_WATCH_GREETING_LIMIT{5};

// How long a rebooting unit is given; tests shorten it.
struct RebootWaitTiming {
    std::chrono::milliseconds settle{REBOOT_PAUSE};          // no attempt to reach it again before
    std::chrono::milliseconds goneWithin{REBOOT_GONE_LIMIT}; // it has stopped answering by then
    std::chrono::milliseconds window{REBOOT_BACK_LIMIT};     // after settle, one attempt a second until this much later
    std::chrono::milliseconds loginGrace{UNIT_LOGIN_GRACE};  // the unit's server ends the watch connection then
};

// One reboot's wait: opened before the reboot command, started when the
// session that sent it ended, then gone() and back(). Every caller that waits
// for a reboot goes through it, so that a unit whose reboot has not started
// yet is never taken for one that has rebooted.
//
// A reboot shorter than the one-second attempts would slip between them, so
// the watch also holds one TCP connection to port 22, opened before the
// reboot command and never logged in on: the reboot ends the server's
// process for it, and its close or reset says the unit went down. The
// server also ends such a connection itself, once it is as old as its log-in
// grace time; a close that comes that late is not counted, and the attempts
// decide. Only a connection the server greeted ("SSH-") is watched: a
// connection closed before any greeting was refused (MaxStartups, say), not
// ended by a reboot.
class RebootWatch {
public:
    // Opens the watch connection (a greeting is awaited at most
    // REBOOT_WATCH_GREETING_LIMIT; without one the attempts alone decide).
    // Call just before the reboot command is sent.
    explicit RebootWatch(const char *address);
    ~RebootWatch();
    RebootWatch(const RebootWatch &) = delete;
    RebootWatch &operator=(const RebootWatch &) = delete;

    // Starts the clock; call as soon as the session that sent the reboot
    // ended.
    void start(const RebootWaitTiming &timing);

    // True once the watch connection was closed by the unit (younger than
    // the grace time) or port 22 stopped answering, tried once a second until
    // goneWithin (and never past the wait's end); false when it still
    // answered then. Closes the watch connection.
    bool gone();

    // After gone(): a TCP socket to port 22 once the unit answers, tried once
    // a second from settle until settle plus window; -1 when no attempt
    // connected by then.
    int back();

private:
    // True when the watch connection has ended and that counts as the unit
    // going down; waits for that at most until `until`.
    bool watchEnded(SshClock::time_point until);
    void closeWatch();

    const char *address_;
    int watch_ = -1;
    SshClock::time_point opened_;
    std::chrono::milliseconds loginGrace_{UNIT_LOGIN_GRACE};
    SshClock::time_point start_;
    SshClock::time_point settled_;
    SshClock::time_point end_;
    SshClock::time_point goneBy_;
};
