#include "standin_world.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace rdmtest {

StandinWorld::~StandinWorld()
{
    if (daemon_ > 0)
        stopDaemon();
}

void StandinWorld::startDaemon()
{
    std::fflush(stdout);
    daemon_ = ::fork();
    if (daemon_ == 0) {
        ::execl(SESSIOND_STANDIN_PATH, "sessiond_standin", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(daemon_, 0) << "fork: " << std::strerror(errno);
    ASSERT_TRUE(log().waitFor("sessiond_standin: display session area ready"))
        << "the stand-in daemon did not come up";
    ASSERT_EQ(ready(), 1u);
}

int StandinWorld::stopDaemon()
{
    if (daemon_ <= 0)
        return -1;
    ::kill(daemon_, SIGTERM);
    int raw = 0;
    const pid_t pid = daemon_;
    const bool ended = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
    // Forgetting the pid keeps a later stop, or the destructor, from signalling a process already
    // reaped.
    daemon_ = -1;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

} // namespace rdmtest
