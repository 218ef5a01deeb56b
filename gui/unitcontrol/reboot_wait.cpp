#include "reboot_wait.h"

#include "ssh_session.h"

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace {

// Calls `attempt` once a second (sooner after one that took longer) until it
// succeeds or `deadline` has passed.
template <typename Attempt>
bool eachSecondUntil(SshClock::time_point deadline, Attempt attempt)
{
    while (SshClock::now() < deadline) {
        auto next = SshClock::now() + std::chrono::seconds(1);
        if (attempt())
            return true;
        std::this_thread::sleep_until(std::min(next, deadline));
    }
    return false;
}

} // namespace

RebootWatch::RebootWatch(const char *address, const RebootWaitTiming &timing)
    : address_(address),
      start_(SshClock::now()),
      settled_(start_ + timing.settle),
      end_(settled_ + timing.window),
      goneBy_(std::min(start_ + timing.goneWithin, end_))
{
}

bool RebootWatch::gone()
{
    return eachSecondUntil(goneBy_, [this] {
        int sock = SSHGetSocketBefore(address_, goneBy_);
        if (sock < 0)
            // An attempt cut short by the deadline says nothing of the unit.
            return SshClock::now() < goneBy_;
        ::close(sock);
        return false;
    });
}

int RebootWatch::back()
{
    std::this_thread::sleep_until(settled_);
    int sock = -1;
    eachSecondUntil(end_, [&] {
        sock = SSHGetSocketBefore(address_, end_);
        return sock >= 0;
    });
    return sock;
}
