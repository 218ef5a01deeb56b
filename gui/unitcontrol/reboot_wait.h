// Waits on a unit that was told to reboot. Both end by the clock: each
// connection attempt is given at most the time left, so a unit that does
// not answer the attempts costs no more than the deadline, and a unit that
// answers only after it is not taken.
#pragma once

#include "ssh_wait.h"

// A TCP socket to port 22 of `address`, trying once a second until
// `deadline`; -1 when no attempt connected by then.
int connectOnceBack(const char *address, SshClock::time_point deadline);

// True once port 22 of `address` has stopped answering, trying once a second
// until `deadline`; false when it still answered then.
bool waitUntilGone(const char *address, SshClock::time_point deadline);
