// Waiting for a unit that was told to reboot: first long enough for it to
// go down, then one connection attempt a second until it answers or the
// window has passed (reboot_wait.h).
#pragma once

#include <chrono>

struct UpgradeReconnectTiming {
    std::chrono::milliseconds settle{5000};   // before the first attempt: the unit goes down
    std::chrono::seconds window{60};          // then attempts, one a second, until this much later
};

// The waits every upgrade uses; tests shorten them. Set before any upgrade runs.
UpgradeReconnectTiming upgradeReconnectTiming();
void setUpgradeReconnectTiming(const UpgradeReconnectTiming &timing);

// A TCP socket to port 22 of `address` once the unit is back, or -1 when it
// did not answer within the window, which ends settle plus window from now.
int waitForRebootedUnit(const char *address);
