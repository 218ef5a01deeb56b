#include "reboot_wait.h"

#include "ssh_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// What is read of the server's greeting at most: RFC 4253 lets it send
// other lines before its version line.
constexpr std::size_t GREETING_READ_LIMIT = 1024;

// Calls `attempt` once a second (sooner after one that took longer) until it
// succeeds or `deadline` has passed; between attempts `pause(until)` waits,
// and its true ends the wait as a success too.
template <typename Attempt, typename Pause>
bool eachSecondUntil(SshClock::time_point deadline, Attempt attempt, Pause pause)
{
    while (SshClock::now() < deadline) {
        auto next = SshClock::now() + std::chrono::seconds(1);
        if (attempt())
            return true;
        if (pause(std::min(next, deadline)))
            return true;
    }
    return false;
}

bool sleepUntil(SshClock::time_point until)
{
    std::this_thread::sleep_until(until);
    return false;
}

int millisecondsUntil(SshClock::time_point until)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SshClock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// True once the server's version line ("SSH-...\n", RFC 4253 4.2) has
// arrived on `sock` by `deadline`.
bool greeted(int sock, SshClock::time_point deadline)
{
    char text[GREETING_READ_LIMIT + 1];
    std::size_t have = 0;
    while (have < GREETING_READ_LIMIT) {
        struct pollfd pfd {sock, POLLIN, 0};
        int rc = ::poll(&pfd, 1, millisecondsUntil(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        ssize_t n = ::recv(sock, text + have, GREETING_READ_LIMIT - have, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
        text[have] = '\0';
        for (const char *line = text, *end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            if (std::strncmp(line, "SSH-", 4) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

RebootWatch::RebootWatch(const char *address)
    : address_(address)
{
    start(RebootWaitTiming{});
    // Taken before the connection is asked for, so that the server's grace
    // time, which starts later, never looks longer than it is.
    opened_ = SshClock::now();
    auto deadline = opened_ + REBOOT_WATCH_GREETING_LIMIT;
    watch_ = SSHGetSocketBefore(address, deadline);
    if (watch_ >= 0 && !greeted(watch_, deadline))
        closeWatch();
}

RebootWatch::~RebootWatch()
{
    closeWatch();
}

void RebootWatch::start(const RebootWaitTiming &timing)
{
    loginGrace_ = timing.loginGrace;
    start_ = SshClock::now();
    settled_ = start_ + timing.settle;
    end_ = settled_ + timing.window;
    goneBy_ = std::min(start_ + timing.goneWithin, end_);
}

void RebootWatch::closeWatch()
{
    if (watch_ >= 0)
        ::close(watch_);
    watch_ = -1;
}

bool RebootWatch::watchEnded(SshClock::time_point until)
{
    if (watch_ < 0)
        return sleepUntil(until);
    for (;;) {
        struct pollfd pfd {watch_, POLLIN | POLLRDHUP, 0};
        int rc = ::poll(&pfd, 1, millisecondsUntil(until));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        char byte;
        ssize_t n = ::recv(watch_, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A server that says more before our version line is not one
        // waiting out its grace time: it is no longer watched.
        bool ended = n <= 0;
        bool withinGrace = SshClock::now() - opened_ < loginGrace_;
        closeWatch();
        if (ended && withinGrace)
            return true;
        return sleepUntil(until);
    }
}

bool RebootWatch::gone()
{
    auto ended = [this](SshClock::time_point until) { return watchEnded(until); };
    // A close that came while the session was being ended counts at once.
    bool down = ended(SshClock::now()) || eachSecondUntil(goneBy_, [this] {
        int sock = SSHGetSocketBefore(address_, goneBy_);
        if (sock < 0)
            // An attempt cut short by the deadline says nothing of the unit.
            return SshClock::now() < goneBy_;
        ::close(sock);
        return false;
    }, ended);
    closeWatch();
    return down;
}

int RebootWatch::back()
{
    std::this_thread::sleep_until(settled_);
    int sock = -1;
    eachSecondUntil(end_, [&] {
        sock = SSHGetSocketBefore(address_, end_);
        return sock >= 0;
    }, sleepUntil);
    return sock;
}
