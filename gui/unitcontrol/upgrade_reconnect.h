// Waiting for a unit that was told to reboot: first long enough for it to
// go down, then one connection attempt a second until it answers.
#pragma once

#include <chrono>

struct UpgradeReconnectTiming {
    std::chrono::milliseconds settle{5000};   // before the first attempt: the unit goes down
    std::chrono::seconds window{60};          // attempts, one a second, this long
};

// The waits every upgrade uses; tests shorten them. Set before any upgrade runs.
UpgradeReconnectTiming upgradeReconnectTiming();
void setUpgradeReconnectTiming(const UpgradeReconnectTiming &timing);

// A TCP socket to port 22 of `address` once the unit is back, or -1 when it
// did not answer within the window. Sleeps between attempts.
int waitForRebootedUnit(const char *address);
