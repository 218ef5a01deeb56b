/*
 * Holds one process-wide reboot timing behind a mutex and runs a two-phase wait with it: the unit
 * must first go down, then come back.
 */
#include "upgrade_reconnect.h"

#include <QDebug>

#include <mutex>

namespace {

std::mutex timingLock;
RebootWaitTiming timing;

} // namespace

RebootWaitTiming upgradeReconnectTiming()
{
    std::lock_guard<std::mutex> lock(timingLock);
    return timing;
}

void setUpgradeReconnectTiming(const RebootWaitTiming &value)
{
    std::lock_guard<std::mutex> lock(timingLock);
    timing = value;
}

int waitForRebootedUnit(RebootWatch &watch)
{
    qDebug() << "Getting time of day...";
    // The timing is copied here, so a later change does not affect this wait.
    watch.start(upgradeReconnectTiming());
    if (!watch.gone()) {
        qDebug() << "The unit did not go down after the reboot command";
        return -1;
    }
    qDebug() << "Waiting......";
    return watch.back();
}
