// The programs the daemon runs and the restarts of eth0 that bring an
// address back, in a network namespace of the test's own with tmpfs over
// /run and /usr/local: ifup and ifdown are stand-ins first in PATH, so
// nothing reaches the host's network configuration.
#include "discovery_appl.h"
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/stat.h>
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
        for (const std::string &file : {bin / "child.pid", std::string("/run/udhcpc.eth0.pid")}) {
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
                                            "setsid udhcpc > /dev/null 2>&1 &\n"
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

} // namespace
