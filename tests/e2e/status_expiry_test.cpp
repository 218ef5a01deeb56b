// tilecast ends a connection whose client went away without a word (its
// link down) by the status expiry of its network loop, one status window
// (60 s) after the client was last heard from, and not only when TCP gives
// up a good while later.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Port 3389 (0D3D) in the listening state (0A).
const char kListening[] = "grep -q ':0D3D 00000000:0000 0A' /proc/net/tcp /proc/net/tcp6";

bool waitUntil(const std::function<bool()> &condition, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return condition();
}

TEST(TilecastStatusExpiry, AClientWhoseLinkGoesDownIsEndedOneStatusWindowLater)
{
    sim::Lan lan("expiry");
    lan.addUnit({"rx", "receiver", 2, "", {"--screen", "--no-sshd"}});
    lan.addUnit({"tx", "transmitter", 1, "192.168.1.22", {"--no-sshd"}});
    const std::string log = lan.root("tx") + "/tmp/tilecast.log";
    auto serverSaid = [&](const char *text) { return readAll(log).find(text) != std::string::npos; };
    lan.start("tx", "tilecast", {"env", "HOME=/root", "XDG_CONFIG_HOME=/root/.config", TILECAST});
    ASSERT_TRUE(waitUntil([&] { return lan.exec("tx", {"sh", "-c", kListening}).status == 0; }, 30s)) << readAll(log);
    lan.start("rx", "client", {"env", "HOME=/tmp", "xfreerdp", "/v:192.168.1.22", "/cert:ignore", "-sec-nla", "/rfx",
                               "/u:demo", "/p:pylon"});
    ASSERT_TRUE(waitUntil([&] { return serverSaid("Sent first frame"); }, 30s)) << readAll(log);

    ASSERT_EQ(lan.exec("rx", {"ip", "link", "set", "eth0", "down"}).status, 0);
    const auto down = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return serverSaid(">>>>NETWORK FAILURE (status expiration)<<<<"); }, 75s))
        << readAll(log);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - down).count();
    EXPECT_GE(seconds, 55) << "ended before its status window was up";
    EXPECT_TRUE(waitUntil([&] { return serverSaid("Server exiting: status was Monitor thread exited"); }, 10s))
        << readAll(log);
}

} // namespace
