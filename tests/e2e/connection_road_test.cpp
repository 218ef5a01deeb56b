// The road of a connection as a person at a receiver takes it, on units made
// as scripts/demo makes them: the front end on the receiver's screen, run by
// the unit's start-script loop; Connect pressed on the screen; the demo's RDP
// client wrapper running xfreerdp on that screen; tilecast in a
// first-generation transmitter at the default connection's address, serving
// its simulated capture and writing the client's input to its HID gadget.
// And a client that goes away without a word (its link down), ended by the
// status expiry of tilecast's network loop one status window (60 s) after it
// was last heard from, not only when TCP gives up a good while later.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kTransmitterAddress[] = "192.168.1.22";
const char kPluginDir[] = "/usr/lib/x86_64-linux-gnu/freerdp2";
// The front end's Connect button on the 800x600 screen (window centred).
const int kConnectX = 476, kConnectY = 408;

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

// Four upright bars the width of the receiver's screen: red, green, blue, white.
const unsigned char kBars[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

std::string barsPicture(int width, int height)
{
    std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            ppm.append(reinterpret_cast<const char *>(kBars[x * 4 / width]), 3);
    return ppm;
}

class ConnectionRoad : public testing::Test {
protected:
    // A receiver with a screen and the demo's RDP client, and the
    // first-generation transmitter at the default connection's address
    // running tilecast, on a LAN of the test's own; the options are the demo's.
    void bringUp(const std::string &lanBase)
    {
        lan = std::make_unique<sim::Lan>(lanBase);
        lan->addUnit({"rx1", "receiver", 2, "",
                      {"--screen", "--file", std::string(VOST_SOURCE_DIR) + "/sim/unit/demo/dfreerdp=/usr/bin/dfreerdp"}});
        lan->addUnit({"tx3", "transmitter", 1, kTransmitterAddress, {}});
        rx = lan->root("rx1");
        tx = lan->root("tx3");
        // What the transmitter's host shows: the capture sees it.
        std::ofstream(tx + "/dev/tvcapture/picture", std::ios::binary) << barsPicture(800, 600);
        lan->start("tx3", "tilecast", {"env", "HOME=/root", "XDG_CONFIG_HOME=/root/.config", TILECAST});
        ASSERT_TRUE(waitUntil([&] { return lan->exec("tx3", {"sh", "-c", kListening}).status == 0; }, 30s))
            << serverLog();
    }

    std::string serverLog() const { return readAll(tx + "/tmp/tilecast.log"); }
    bool serverSaid(const char *text) const { return serverLog().find(text) != std::string::npos; }
    std::string hidLog() const { return readAll(tx + "/var/log/hidg.log"); }

    sim::ExecResult onScreen(const std::string &command, int timeoutSec = 30)
    {
        return lan->exec("rx1", {"sh", "-c", command}, timeoutSec);
    }

    // Whether the receiver's whole screen, as its X server shows it, shows
    // the four bars (within RemoteFX's loss).
    bool screenShowsBars(std::string *why)
    {
        sim::ExecResult shot = onScreen("import -window root -depth 8 ppm:-");
        std::istringstream in(shot.out);
        std::string magic;
        int width = 0, height = 0, max = 0;
        in >> magic >> width >> height >> max;
        in.get();
        const size_t start = static_cast<size_t>(in.tellg());
        if (magic != "P6" || width != 800 || height != 600 || shot.out.size() < start + 800 * 600 * 3) {
            *why = "no screenshot: " + shot.err;
            return false;
        }
        for (int bar = 0; bar < 4; bar++)
            for (int y : {60, 300, 540}) {
                const int x = bar * 200 + 100;
                const auto *p = reinterpret_cast<const unsigned char *>(shot.out.data() + start + (y * 800 + x) * 3);
                for (int c = 0; c < 3; c++)
                    if (std::abs(p[c] - kBars[bar][c]) > 24) {
                        *why = "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) +
                               " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
                        return false;
                    }
            }
        return true;
    }

    // Reports the gadget recorded since `from`, without their descriptions.
    std::vector<std::string> reportsSince(size_t from)
    {
        std::vector<std::string> reports;
        std::istringstream lines(hidLog().substr(from));
        for (std::string line; std::getline(lines, line);)
            reports.push_back(line.substr(0, line.find(" |")));
        return reports;
    }

    // Reports since `from` after those of the pointer's move there, which
    // come before the first key's.
    std::vector<std::string> reportsAfterTheMove(size_t from)
    {
        std::vector<std::string> reports = reportsSince(from);
        auto firstKey = reports.begin();
        while (firstKey != reports.end() && firstKey->rfind("hidg0 mouse ", 0) == 0)
            ++firstKey;
        reports.erase(reports.begin(), firstKey);
        return reports;
    }

    std::string sessionLoopLog() const { return readAll(rx + "/tmp/session_loop.log"); }

    size_t sessionsEnded() const
    {
        std::istringstream lines(sessionLoopLog());
        size_t ended = 0;
        for (std::string line; std::getline(lines, line);)
            ended += line.rfind("session ended with ", 0) == 0;
        return ended;
    }

    void pressConnect()
    {
        ASSERT_EQ(onScreen("xdotool search --sync --onlyvisible --class vostgui >/dev/null && "
                           "xdotool mousemove " + std::to_string(kConnectX) + " " + std::to_string(kConnectY) +
                           " click 1").status,
                  0);
    }

    std::string clientWindow()
    {
        sim::ExecResult found = onScreen("xdotool search --sync --onlyvisible --name '^FreeRDP: ' | tail -n1");
        return found.out.substr(0, found.out.find('\n'));
    }

    std::unique_ptr<sim::Lan> lan;
    std::string rx, tx;
};

TEST_F(ConnectionRoad, APersonConnectsWorksOnTheTransmitterAndComesBackWithTheTrueMessage)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("road"));
    // The receiver's RDP client has the USB redirection plug-in, and the
    // default connection redirects USB: its launch line names the plug-in.
    ASSERT_EQ(lan->exec("rx1", {"sh", "-c", std::string("mkdir -p ") + kPluginDir + " && cp " + URBCHAN_PLUGIN + " " +
                                                kPluginDir + "/liburbchan-client.so"}).status,
              0);
    lan->start("rx1", "vostgui", {"/opt/vostrane/session_loop.sh", "env", "QT_FONT_DPI=72", VOSTGUI});
    ASSERT_EQ(onScreen("xdotool search --sync --onlyvisible --class vostgui").status, 0) << readAll(rx + "/tmp/vostgui.log");
    // Edit (on the screen at 192,248) opens the connection dialog: tick USB
    // redirection, Save.
    ASSERT_EQ(onScreen("xdotool mousemove 192 248 click 1 && "
                       "xdotool search --sync --onlyvisible --name '^Connections$' >/dev/null && "
                       "xdotool mousemove 182 379 click 1 sleep 0.5 mousemove 347 519 click 1").status,
              0);
    EXPECT_TRUE(waitUntil([&] { return readAll(rx + "/mnt/perm/VostDataA.xml").find("USB_Redirection=\"Yes\"") !=
                                       std::string::npos; },
                          30s))
        << "the saved database never showed USB redirection on\n" << readAll(rx + "/mnt/perm/VostDataA.xml");

    pressConnect();
    const std::string window = clientWindow();
    ASSERT_FALSE(window.empty()) << readAll(rx + "/tmp/vostgui.log");
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why << "\n" << serverLog();
    sim::simctl({"screenshot", lan->name() + "/rx1", std::string(SCREENSHOT_DIR) + "/receiver-in-session.png"});

    // Keys, a click and a wheel step where the pointer rests on the
    // transmitter's desktop: exactly their boot keyboard and mouse reports,
    // the wheel without movement.
    const size_t from = hidLog().size();
    onScreen("xdotool mousemove 400 300");
    onScreen("xdotool key a sleep 0.3 keydown shift key b keyup shift sleep 0.3 click 1 sleep 0.3 click 5");
    const size_t expectedReports = 9;
    EXPECT_TRUE(waitUntil([&] { return reportsAfterTheMove(from).size() >= expectedReports; }, 30s))
        << "waited for " << expectedReports << " reports on the gadget\n" << hidLog().substr(from);
    EXPECT_EQ(reportsAfterTheMove(from), (std::vector<std::string>{
                                      "hidg1 keyboard 00 00 04 00 00 00 00 00", "hidg1 keyboard 00 00 00 00 00 00 00 00",
                                      "hidg1 keyboard 02 00 00 00 00 00 00 00", "hidg1 keyboard 02 00 05 00 00 00 00 00",
                                      "hidg1 keyboard 02 00 00 00 00 00 00 00", "hidg1 keyboard 00 00 00 00 00 00 00 00",
                                      "hidg0 mouse 01 00 00 00 00 00", "hidg0 mouse 00 00 00 00 00 00",
                                      "hidg0 mouse 00 ff 00 00 00 00"}))
        << hidLog().substr(from);

    // The person closes the client's window (as a window manager's close
    // button asks): the front end is back with the same user and no message.
    ASSERT_EQ(lan->exec("rx1", {"python3", CLOSE_WINDOW, window}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded() >= 1; }, 30s)) << sessionLoopLog();
    EXPECT_EQ(sessionLoopLog(), "session ended with 0\n");
    EXPECT_EQ(onScreen("xdotool search --sync --onlyvisible --class vostgui").status, 0);
    // A message comes, if at all, as soon as the front end has read how the
    // session ended: watched for a while, none may appear.
    EXPECT_FALSE(waitUntil(
        [&] {
            return onScreen("xdotool search --onlyvisible --name '^(Lost Connection|Unable To Connect To Target|"
                            "Access Denied)$'")
                       .status == 0;
        },
        10s))
        << "a clean close shows no message";

    // The launch line's plug-in item: xfreerdp loaded the plug-in by name.
    EXPECT_NE(readAll(rx + "/tmp/prevConnection.sh").find("--plugin drdynvc --data urbchan --"), std::string::npos)
        << readAll(rx + "/tmp/prevConnection.sh");
    EXPECT_NE(readAll(rx + "/var/log/messages").find("URBCHAN USB redirection plug-in"), std::string::npos);

    // Connected again, the transmitter goes away: the message of a lost
    // connection, naming the connection.
    pressConnect();
    ASSERT_FALSE(clientWindow().empty());
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why;
    lan->stop("tx3", "tilecast");
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded() >= 2; }, 30s)) << sessionLoopLog();
    EXPECT_EQ(sessionLoopLog(), "session ended with 0\nsession ended with 132\n");
    EXPECT_EQ(onScreen("xdotool search --sync --onlyvisible --name '^Lost Connection$'").status, 0);
    sim::simctl({"screenshot", lan->name() + "/rx1", std::string(SCREENSHOT_DIR) + "/receiver-lost-connection.png"});
    const std::string frontEnd = readAll(rx + "/tmp/vostgui.log");
    EXPECT_EQ(frontEnd.find("Login dialog"), std::string::npos) << "the user is restored, nobody asked to log on";
}

TEST_F(ConnectionRoad, AClientWhoseLinkGoesDownIsEndedOneStatusWindowLater)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadlink"));
    lan->start("rx1", "client", {"env", "HOME=/tmp", "xfreerdp", std::string("/v:") + kTransmitterAddress,
                                 "/cert:ignore", "-sec-nla", "/rfx", "/u:demo", "/p:pylon"});
    ASSERT_TRUE(waitUntil([&] { return serverSaid("Sent first frame"); }, 30s)) << serverLog();

    ASSERT_EQ(lan->exec("rx1", {"ip", "link", "set", "eth0", "down"}).status, 0);
    const auto down = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return serverSaid(">>>>NETWORK FAILURE (status expiration)<<<<"); }, 75s))
        << serverLog();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - down).count();
    EXPECT_GE(seconds, 55) << "ended before its status window was up";
    EXPECT_TRUE(waitUntil([&] { return serverSaid("Server exiting: status was Monitor thread exited"); }, 10s))
        << serverLog();
}

} // namespace
