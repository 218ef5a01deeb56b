#include "upgrade_reconnect.h"

#include "ssh_session.h"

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
    using Clock = std::chrono::steady_clock;
    const UpgradeReconnectTiming waits = upgradeReconnectTiming();
    qDebug() << "Getting time of day...";
    std::this_thread::sleep_for(waits.settle);
    qDebug() << "Waiting......";
    const auto start = Clock::now();
    for (int second = 1; second <= waits.window.count(); ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        int sock = SSHGetSocket(address);
        if (sock >= 0)
            return sock;
    }
    return -1;
}
