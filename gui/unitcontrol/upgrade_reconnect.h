// The wait of every upgrade for its unit's reboot (reboot_wait.h), with the
// timing that tests shorten.
#pragma once

#include "reboot_wait.h"

// The waits every upgrade uses. Set before any upgrade runs.
RebootWaitTiming upgradeReconnectTiming();
void setUpgradeReconnectTiming(const RebootWaitTiming &timing);

// A TCP socket to port 22 of `address` once the unit has gone down and come
// back, or -1 when it did not go down within the timing's goneWithin or was
// not back within its window: a unit whose reboot had not started yet is not
// one that came back.
int waitForRebootedUnit(const char *address);
