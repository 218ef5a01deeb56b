#include "upgrade_reconnect.h"

#include "reboot_wait.h"

#include <QDebug>

#include <mutex>
#include <thread>

namespace {

std::mutex timingLock;
UpgradeReconnectTiming timing;

} // namespace

UpgradeReconnectTiming upgradeReconnectTiming()
{
    std::lock_guard<std::mutex> lock(timingLock);
    return timing;
}

void setUpgradeReconnectTiming(const UpgradeReconnectTiming &value)
{
    std::lock_guard<std::mutex> lock(timingLock);
    timing = value;
}

int waitForRebootedUnit(const char *address)
{
    const UpgradeReconnectTiming waits = upgradeReconnectTiming();
    qDebug() << "Getting time of day...";
    std::this_thread::sleep_for(waits.settle);
    qDebug() << "Waiting......";
    return connectOnceBack(address, SshClock::now() + waits.window);
}
