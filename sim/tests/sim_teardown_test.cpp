// Teardown leaves nothing of a LAN on the host: no network namespace, mount,
// process or state, also when the test that made the LAN was killed.
#include "sim/testing/simlan.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/isolation.h"

namespace {

// Everything of LAN `lan` that is visible on the host, one line per item.
std::vector<std::string> leftovers(const std::string &lan)
{
    std::vector<std::string> found;
    struct stat st;
    if (stat(("/run/netns/vsim-" + lan).c_str(), &st) == 0)
        found.push_back("network namespace vsim-" + lan);
    if (stat(("/run/vostsim/" + lan).c_str(), &st) == 0)
        found.push_back("state directory /run/vostsim/" + lan);
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        if (line.find("/run/vostsim/" + lan + " ") != std::string::npos ||
            line.find("/run/vostsim/" + lan + "/") != std::string::npos ||
            line.find("vostsim-" + lan + " ") != std::string::npos ||
            line.find("vsim-" + lan + " ") != std::string::npos)
            found.push_back("mount " + line);
    DIR *proc = opendir("/proc");
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string cmdline = vosttest::readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        // A unit's first process, and the host's helpers of its units (the
        // unshare that started one, a screen's websockify) by their paths.
        if (cmdline.rfind("vostsim-unit:" + lan + "/", 0) == 0 ||
            cmdline.find("/run/vostsim/" + lan + "/") != std::string::npos)
            found.push_back(std::string("process ") + entry->d_name);
    }
    closedir(proc);
    return found;
}

// Units with a running program, a screen, and a USB stick mounted.
void bringUpBusyLan(sim::Lan &lan)
{
    lan.addUnit({"rx", "receiver", 2, "", {"--screen"}});
    lan.addUnit({"tx", "transmitter", 1, "", {}});
    lan.start("rx", "busy", {"sleep", "600"});
    if (sim::simctl({"stick-insert", lan.name() + "/tx"}).status != 0 ||
        lan.exec("tx", {"sh", "-c", "mkdir -p /mnt/usb && mount /dev/sda1 /mnt/usb"}).status != 0)
        throw std::runtime_error("no stick mounted in " + lan.name() + "/tx");
}

std::vector<std::string> hostLinks()
{
    std::vector<std::string> links;
    DIR *dir = opendir("/sys/class/net");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            links.push_back(entry->d_name);
    closedir(dir);
    std::sort(links.begin(), links.end());
    return links;
}

TEST(SimTeardown, LanDownLeavesNothingOnTheHost)
{
    const std::vector<std::string> linksBefore = hostLinks();
    {
        sim::Lan lan("simdown");
        bringUpBusyLan(lan);
        ASSERT_FALSE(leftovers(sim::lanName("simdown")).empty());
        // The LAN's links never show in the host's network namespace.
        EXPECT_EQ(hostLinks(), linksBefore);
    }
    EXPECT_EQ(leftovers(sim::lanName("simdown")), std::vector<std::string>{});
    EXPECT_EQ(hostLinks(), linksBefore);
}

TEST(SimTeardown, LeftoversOfAKilledTestAreRemovedByTheNextLanOfThatName)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test that dies without running any destructor.
        sim::Lan *lan = new sim::Lan("simkilled");
        bringUpBusyLan(*lan);
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(leftovers(sim::lanName("simkilled")).empty());

    {
        sim::Lan again("simkilled");
        again.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
        EXPECT_EQ(again.exec("rx", {"sh", "-c", "pgrep -fx 'sleep 600' || true"}).out, "");
    }
    EXPECT_EQ(leftovers(sim::lanName("simkilled")), std::vector<std::string>{});
}

} // namespace
