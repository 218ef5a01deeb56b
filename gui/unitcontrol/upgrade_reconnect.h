// The wait of every upgrade for its unit's reboot (reboot_wait.h), with the
// timing that tests shorten.
#pragma once

#include "reboot_wait.h"

// The waits every upgrade uses. Set before any upgrade runs.
RebootWaitTiming upgradeReconnectTiming();
void setUpgradeReconnectTiming(const RebootWaitTiming &timing);

// A TCP socket to port 22 of the watched unit once it has gone down and come
// back, or -1 when it did not go down within the timing's goneWithin or was
// not back within its window: a unit whose reboot had not started yet is not
// one that came back. `watch` was opened before the reboot command; the
// wait's clock starts now.
int waitForRebootedUnit(RebootWatch &watch);
