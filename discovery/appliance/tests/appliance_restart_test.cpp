// The programs the daemon runs and the restarts of eth0 that bring an
// address back, in a network namespace of the test's own with tmpfs over
// /run and /usr/local: ifup and ifdown are stand-ins first in PATH, so
// nothing reaches the host's network configuration.
#include "discovery_appl.h"
#include "testsupport/isolation.h"
#include "testsupport/seccomp_arch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace discovery_appl;

namespace {

using Clock = std::chrono::steady_clock;

// Whether `pid` has ended (a zombie nobody reaped counts as ended).
bool gone(pid_t pid)
{
    const std::string stat = vosttest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

pid_t pidIn(const std::string &path)
{
    return static_cast<pid_t>(std::atoi(vosttest::readFile(path).c_str()));
}

// discovery_appl_bringBackAddress in a child, its lines in `printed`; with
// `pidfds` false, the child's kernel answers pidfd_open with ENOSYS, as the
// board's (older than Linux 5.3) does. The child's exit status, or -1.
int bringBackInAChild(const Addressing &expected, bool pidfds, const std::string &printed)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(printed.c_str(), "w", stdout) == nullptr)
            _exit(100);
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, vosttest::SeccompAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (!pidfds && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0))
            _exit(101);
        const int back = discovery_appl_bringBackAddress(expected);
        std::fflush(stdout);
        _exit(back);
    }
    // Three restarts of a second each and a client's 5 s to end bound the child.
    int status = -1;
    if (pid < 0 || !vosttest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class discovery_appliance_restart : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
        ASSERT_EQ(std::system("ip link set lo up && ip link add eth0 type veth peer name lan0 && ip link set lan0 up && "
                              "ip link set eth0 up && ip addr add 10.9.0.20/24 dev eth0"),
                  0);
        vosttest::mountTmpfs("/usr/local");
        vosttest::mountTmpfs("/run");
        path = std::getenv("PATH");
        ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    }

    void TearDown() override
    {
        ::setenv("PATH", path.c_str(), 1);
        // Whatever a stand-in started and the code under test left running.
        for (const std::string &file :
             {bin / "child.pid", std::string("/run/udhcpc.eth0.pid"), std::string("/run/dhclient.eth0.pid")}) {
            const pid_t pid = pidIn(file);
            if (pid > 1 && !gone(pid))
                ::kill(pid, SIGKILL);
        }
    }

    void standIn(const std::string &name, const std::string &script)
    {
        const std::string file = bin / name;
        vosttest::writeFile(file, "#!/bin/sh\n" + script);
        ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    }

    vosttest::TempDir bin;
    std::string path;
};

// A program that outlives its limit is killed with everything it started
// (what ifup starts: hooks, a DHCP client), not just itself; one that ends
// in time gives its exit status and leaves what it started alone.
TEST_F(discovery_appliance_restart, AProgramPastItsLimitIsEndedWithWhatItStarted)
{
    ASSERT_NO_FATAL_FAILURE(standIn("starter", "sleep 600 &\necho $! > " + bin / "child.pid" +
                                                   "\n[ \"$1\" = wait ] || exit 3\nwait\n"));
    const char *const ends[] = {"starter", "end", nullptr};
    EXPECT_EQ(discovery_appl_runProgram(ends), 3);
    EXPECT_FALSE(gone(pidIn(bin / "child.pid")));
    ::kill(pidIn(bin / "child.pid"), SIGKILL);

    // The limit must fall after the child has been started: on a loaded
    // machine the shell may take a while to get there, so the limit grows
    // until it has.
    const char *const waits[] = {"starter", "wait", nullptr};
    for (auto limit = std::chrono::milliseconds(500);; limit *= 2) {
        ::unlink((bin / "child.pid").c_str());
        testing::internal::CaptureStderr();
        const Clock::time_point start = Clock::now();
        const int status = discovery_appl_runProgram(waits, nullptr, start + limit);
        const auto took = Clock::now() - start;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, -1);
        EXPECT_NE(printed.find("starter: no end in the time it had, killed\n"), std::string::npos) << printed;
        EXPECT_LT(took, limit + std::chrono::seconds(15)) << "killed and reaped, bounded";
        if (pidIn(bin / "child.pid") > 1 || limit > std::chrono::seconds(60))
            break;
    }
    const pid_t child = pidIn(bin / "child.pid");
    ASSERT_GT(child, 1) << "the shell never started its child";
    EXPECT_TRUE(vosttest::waitFor([&] { return gone(child); }, 10)) << "what the program started still runs";
}

// A restart of eth0 whose DHCP client took another address fails; when
// every restart has, the client the last one left is stopped (and gone)
// before the address is put back by hand, so that no renewal takes it away
// again. The stand-in client behaves as udhcpc does for ifup: it writes its
// PID file, leaves ifup's session, takes its lease, and drops it from eth0
// when told to end.
TEST_F(discovery_appliance_restart, ADhcpClientLeftByAFailedRestartIsStoppedBeforeTheAddressIsPutBackByHand)
{
    ASSERT_NO_FATAL_FAILURE(standIn("udhcpc", "trap 'ip addr flush dev eth0; exit 0' TERM\n"
                                              "echo $$ > /run/udhcpc.eth0.pid\n"
                                              "ip addr add 10.9.0.99/24 dev eth0\n"
                                              "while :; do sleep 0.05; done\n"));
    ASSERT_NO_FATAL_FAILURE(standIn("ifup", "rm -f /run/udhcpc.eth0.pid\n"
                                            "setsid udhcpc -b -p /run/udhcpc.eth0.pid -i eth0 > /dev/null 2>&1 &\n"
                                            "i=0\n"
                                            "until [ -s /run/udhcpc.eth0.pid ]; do\n"
                                            "    i=$((i + 1)); [ $i -gt 600 ] && exit 1; sleep 0.05\n"
                                            "done\n"));
    // As ifupdown's: the client of the restart before ends.
    ASSERT_NO_FATAL_FAILURE(standIn("ifdown", "[ ! -s /run/udhcpc.eth0.pid ] || kill $(cat /run/udhcpc.eth0.pid)\n"
                                              "exit 0\n"));
    const Addressing expected{::inet_addr("10.9.0.20"), ::inet_addr("255.255.255.0"), ::inet_addr("10.9.0.255"), 0};
    testing::internal::CaptureStdout();
    const int back = discovery_appl_bringBackAddress(expected);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(back, 1) << printed;
    EXPECT_NE(printed.find("Discovery:: stopping udhcpc "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Discovery:: 10.9.0.20 put back on eth0 by ip.\n"), std::string::npos) << printed;
    const pid_t client = pidIn("/run/udhcpc.eth0.pid");
    ASSERT_GT(client, 1);
    EXPECT_TRUE(gone(client)) << "the DHCP client still runs";
    char held[64] = {};
    FILE *ip = ::popen("ip -4 -o addr show dev eth0 | awk '{print $4}'", "r");
    ASSERT_NE(ip, nullptr);
    const std::size_t n = std::fread(held, 1, sizeof held - 1, ip);
    ::pclose(ip);
    EXPECT_EQ(std::string(held, n), "10.9.0.20/24\n");
}

// The stop of eth0's DHCP client goes by its PID file, which may be stale:
// the number it names may have been taken by the client of another
// interface (usb0), which is left running. eth0's own client that does not
// end when told is killed, and that process alone. Both with pidfds and
// without (the board's kernel): the stand-in client writes its number in
// eth0's file whatever interface it was started for, and the restarts bring
// nothing back, so that the address is put back by hand.
TEST_F(discovery_appliance_restart, OnlyEth0sOwnDhcpClientIsStoppedWhateverItsPidFileNames)
{
    if (vosttest::SeccompAuditArch == 0)
        GTEST_SKIP() << "no seccomp architecture for this build";
    ASSERT_NO_FATAL_FAILURE(standIn("ifup", "exit 0\n"));
    ASSERT_NO_FATAL_FAILURE(standIn("ifdown", "exit 0\n"));
    const struct {
        const char *name;
        const char *pidFile;
        const char *arguments;
        bool ignoresTerm;
        bool stopped;
    } cases[] = {
        {"udhcpc", "/run/udhcpc.eth0.pid", "-b -p /run/udhcpc.usb0.pid -i usb0", false, false},
        {"dhclient", "/run/dhclient.eth0.pid", "-4 -pf /run/dhclient.usb0.pid usb0", false, false},
        {"udhcpc", "/run/udhcpc.eth0.pid", "-b -p /run/udhcpc.eth0.pid -i eth0", true, true},
        {"dhclient", "/run/dhclient.eth0.pid", "-4 -pf /run/dhclient.eth0.pid eth0", false, true},
    };
    const Addressing expected{::inet_addr("10.9.0.20"), ::inet_addr("255.255.255.0"), ::inet_addr("10.9.0.255"), 0};
    for (const bool pidfds : {true, false})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + c.arguments + (pidfds ? ", pidfds" : ", no pidfds"));
            ASSERT_NO_FATAL_FAILURE(standIn(c.name, std::string("echo $$ > ") + c.pidFile + "\n" +
                                                        (c.ignoresTerm ? "trap '' TERM\n" : "") +
                                                        "while :; do sleep 0.05; done\n"));
            ::unlink(c.pidFile);
            ASSERT_EQ(std::system(("setsid " + bin / c.name + " " + c.arguments + " > /dev/null 2>&1 &").c_str()), 0);
            ASSERT_TRUE(vosttest::waitFor([&] { return pidIn(c.pidFile) > 1; }, 30));
            const pid_t client = pidIn(c.pidFile);

            EXPECT_EQ(bringBackInAChild(expected, pidfds, bin / "printed"), 1) << vosttest::readFile(bin / "printed");
            const std::string printed = vosttest::readFile(bin / "printed");
            EXPECT_NE(printed.find("Discovery:: 10.9.0.20 put back on eth0 by ip.\n"), std::string::npos) << printed;
            const std::string stopping = "Discovery:: stopping " + std::string(c.name) + " " + std::to_string(client) + " ";
            if (c.stopped) {
                EXPECT_NE(printed.find(stopping), std::string::npos) << printed;
                EXPECT_TRUE(vosttest::waitFor([&] { return gone(client); }, 10)) << "eth0's client still runs";
            } else {
                EXPECT_EQ(printed.find("Discovery:: stopping"), std::string::npos) << printed;
                EXPECT_FALSE(gone(client)) << "usb0's client was ended";
                ::kill(client, SIGKILL);
            }
        }
}

} // namespace
