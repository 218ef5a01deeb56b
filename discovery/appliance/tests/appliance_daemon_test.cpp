// appliance-discoveryd as a program: started in a network namespace of its
// own, so that nothing it binds or joins reaches the host.
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the daemon binary as a child process and checks how it ends when OpenSSL offers it no
// cipher. run_daemon forks, moves the child into its own network namespace, and execs the daemon
// with its standard error on a pipe. The parent gathers that text and polls for the child's end
// until the deadline, then hands both back in a DaemonRun for the test to judge.
struct DaemonRun {
    int status = -1; // exit status, 128 + signal, -1 when still running after the wait
    std::string errors;
};

DaemonRun run_daemon(const std::string &opensslConf, int timeoutMs)
{
    DaemonRun run;
    int errPipe[2];
    // Close-on-exec drops the child's pipe ends at exec, while the dup2 copy on its standard error
    // stays open. With the parent's write end closed too, end of file means the daemon's side is
    // gone.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 126 and 127 mark a failed unshare or exec, so neither passes for the daemon's own exit
        // status 1.
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(126);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::setenv("OPENSSL_CONF", opensslConf.c_str(), 1);
        ::execl(APPLIANCE_DISCOVERYD_PATH, "appliance-discoveryd", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool open = true;
    int raw = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{errPipe[0], POLLIN, 0};
        if (open && ::poll(&readable, 1, 20) == 1) {
            char buffer[512];
            const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
            if (n > 0)
                run.errors.append(buffer, static_cast<std::size_t>(n));
            else
                open = false;
        } else if (!open) {
            ::usleep(20000);
        }
        ended = ::waitpid(pid, &raw, WNOHANG) == pid;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    } else {
        // A daemon killed by SIGSEGV, signal 11, reads as 139.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    ::close(errPipe[0]);
    return run;
}

TEST(appliance_discoveryd, StopsWithAReasonWhenItsCipherCannotBeSetUp)
{
    vosttest::mountTmpfs("/usr/local");
    vosttest::TempDir dir;
    // Only OpenSSL's null provider: no cipher can be fetched at all.
    vosttest::writeFile(dir / "openssl.cnf", "openssl_conf = openssl_init\n"
                                             "[openssl_init]\nproviders = provider_sect\n"
                                             "[provider_sect]\nnull = null_sect\n"
                                             "[null_sect]\nactivate = 1\n");
    const DaemonRun run = run_daemon(dir / "openssl.cnf", 20000);
    // After 20 s without an exit the child is killed and status stays -1.
    EXPECT_EQ(run.status, 1) << "-1: the daemon went on without its cipher";
    EXPECT_NE(run.errors.find("appliance-discoveryd: cannot set up the discovery cipher"), std::string::npos)
        << run.errors;
}

} // namespace
