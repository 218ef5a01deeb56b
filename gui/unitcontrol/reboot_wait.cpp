#include "reboot_wait.h"

#include "ssh_session.h"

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

int connectOnceBack(const char *address, SshClock::time_point deadline)
{
    int sock = -1;
    eachSecondUntil(deadline, [&] {
        sock = SSHGetSocketBefore(address, deadline);
        return sock >= 0;
    });
    return sock;
}

bool waitUntilGone(const char *address, SshClock::time_point deadline)
{
    return eachSecondUntil(deadline, [&] {
        int sock = SSHGetSocketBefore(address, deadline);
        if (sock < 0)
            // An attempt cut short by the deadline says nothing of the unit.
            return SshClock::now() < deadline;
        ::close(sock);
        return false;
    });
}
