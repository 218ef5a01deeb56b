// The road of a connection as a person at a receiver takes it, on units made
// as scripts/demo makes them: the front end on the receiver's screen, run by
// the unit's start-script loop; Connect pressed on the screen; the demo's RDP
// client wrapper running xfreerdp on that screen; tilecast in a
// first-generation transmitter at the default connection's address, serving
// its simulated capture and writing the client's input to its HID gadget.
// And a client that goes away without a word (its link down), ended by the
// status expiry of tilecast's network loop one status window (60 s) after it
// was last heard from, not only when TCP gives up a good while later.
// And connections that never log on (silent, stalled in their handshake,
// quick reconnects, broken ones, a steady flood from another host), made
// with rdp_peers.py: they take nothing from a client that logs on.
#include "sim/testing/simlan.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// What one connection that has started costs tilecast at most: its
// handshake, capture and channel manager (the first one also opens the HID
// gadget's devices).
const int kConnectionFds = 30, kConnectionThreads = 12;

// Port 3389 (0D3D) in the listening state (0A).
const char kListening[] = "grep -q ':0D3D 00000000:0000 0A' /proc/net/tcp /proc/net/tcp6";

// A knob of a test run by hand at a larger scale (defined below).
int scale(const char *name, int fallback);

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

// The bars from right to left with `reversed`.
std::string barsPicture(int width, int height, bool reversed = false)
{
    std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            ppm.append(reinterpret_cast<const char *>(kBars[reversed ? 3 - x * 4 / width : x * 4 / width]), 3);
    return ppm;
}

class ConnectionRoad : public testing::Test {
protected:
    // A receiver with a screen and the demo's RDP client, and the
    // first-generation transmitter at the default connection's address
    // running tilecast, on a LAN of the test's own; the options are the demo's.
    void bringUp(const std::string &lanBase, bool noTimeOut = false)
    {
        lan = std::make_unique<sim::Lan>(lanBase);
        lan->addUnit({"rx1", "receiver", 2, "",
                      {"--screen", "--file", std::string(VOST_SOURCE_DIR) + "/sim/unit/demo/dfreerdp=/usr/bin/dfreerdp"}});
        lan->addUnit({"tx3", "transmitter", 1, kTransmitterAddress, {}});
        rx = lan->root("rx1");
        tx = lan->root("tx3");
        // What the transmitter's host shows: the capture sees it.
        std::ofstream(tx + "/dev/tvcapture/picture", std::ios::binary) << barsPicture(800, 600);
        // The transmitter's switch that its clients' status never expires.
        if (noTimeOut)
            std::ofstream(tx + "/usr/local/NTO");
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

    // The receiver's whole 800x600 screen as its X server shows it, RGB;
    // empty, with why, when there is none.
    std::string screenPixels(const std::string &receiver, std::string *why)
    {
        sim::ExecResult shot = lan->exec(receiver, {"sh", "-c", "import -window root -depth 8 ppm:-"});
        std::istringstream in(shot.out);
        std::string magic;
        int width = 0, height = 0, max = 0;
        in >> magic >> width >> height >> max;
        in.get();
        const size_t start = static_cast<size_t>(in.tellg());
        if (magic != "P6" || width != 800 || height != 600 || shot.out.size() < start + 800 * 600 * 3) {
            *why = "no screenshot: " + shot.err;
            return std::string();
        }
        return shot.out.substr(start, 800 * 600 * 3);
    }

    // Whether the receiver's whole screen, as its X server shows it, shows
    // the four bars (within RemoteFX's loss).
    bool screenShowsBars(std::string *why, const std::string &receiver = "rx1", bool reversed = false)
    {
        const std::string screen = screenPixels(receiver, why);
        if (screen.empty())
            return false;
        for (int bar = 0; bar < 4; bar++)
            for (int y : {60, 300, 540}) {
                const int x = bar * 200 + 100;
                const auto *p = reinterpret_cast<const unsigned char *>(screen.data() + (y * 800 + x) * 3);
                for (int c = 0; c < 3; c++)
                    if (std::abs(p[c] - kBars[reversed ? 3 - bar : bar][c]) > 24) {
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
        ASSERT_EQ(onScreen("/usr/lib/vostsim/window_search --onlyvisible --class vostgui >/dev/null && "
                           "xdotool mousemove " + std::to_string(kConnectX) + " " + std::to_string(kConnectY) +
                           " click 1").status,
                  0);
    }

    std::string clientWindow()
    {
        sim::ExecResult found = onScreen("/usr/lib/vostsim/window_search --onlyvisible --name '^FreeRDP: ' | tail -n1");
        return found.out.substr(0, found.out.find('\n'));
    }

    // xfreerdp on the receiver's screen, the whole screen, as a receiver
    // runs it, with `options` more.
    void startClient(const std::string &receiver = "rx1", const std::vector<std::string> &options = {})
    {
        std::vector<std::string> argv = {"env", "HOME=/tmp", "xfreerdp", std::string("/v:") + kTransmitterAddress,
                                         "/cert:ignore", "-sec-nla", "/rfx", "/f", "/u:demo", "/p:pylon"};
        argv.insert(argv.end(), options.begin(), options.end());
        lan->start(receiver, "client", argv);
    }

    // rdp_peers.py run on the receiver in the background, its output in
    // the receiver's /tmp/<name>.log.
    void startPeers(const std::string &name, const std::vector<std::string> &arguments)
    {
        std::vector<std::string> argv = {"python3", RDP_PEERS, kTransmitterAddress};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        lan->start("rx1", name, argv);
    }

    // What the transmitter's tilecast holds, from /proc.
    struct Costs {
        int fds = -1, threads = -1, sockets = -1, residentKb = -1;
    };
    Costs serverCosts()
    {
        sim::ExecResult r = lan->exec(
            "tx3", {"sh", "-c",
                    "p=$(pidof tilecast) && echo $(ls /proc/$p/fd | wc -l) $(ls /proc/$p/task | wc -l) "
                    "$(ls -l /proc/$p/fd | grep -c socket:) $(awk '/^VmRSS/ {print $2}' /proc/$p/status)"});
        std::istringstream in(r.out);
        Costs costs;
        in >> costs.fds >> costs.threads >> costs.sockets >> costs.residentKb;
        return costs;
    }

    // How many times the server's log has said `text`.
    size_t serverSaidTimes(const std::string &text) const
    {
        const std::string log = serverLog();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            count++;
        return count;
    }

    // `unit`'s port on the LAN's bridge, in the LAN's namespace `ns`.
    void bridgePort(const std::string &unit, std::string *ns, std::string *port)
    {
        *ns = "vsim-" + lan->name();
        const std::string link = lan->exec(unit, {"cat", "/sys/class/net/eth0/iflink"}).out;
        vosttest::ProgramResult ports = vosttest::runProgram({"/usr/sbin/ip", "-n", *ns, "-o", "link", "show"});
        port->clear();
        std::istringstream lines(ports.out);
        for (std::string line; std::getline(lines, line) && port->empty();)
            if (line.rfind(link.substr(0, link.find('\n')) + ": ", 0) == 0)
                *port = line.substr(line.find(' ') + 1, line.find('@') - line.find(' ') - 1);
        ASSERT_FALSE(port->empty()) << unit << "'s port on the bridge, link " << link << " of\n" << ports.out;
    }

    // `unit`'s port on the LAN's bridge taken down or brought up, as a cable
    // pulled or plugged in.
    void setPort(const std::string &unit, bool up)
    {
        std::string ns, port;
        ASSERT_NO_FATAL_FAILURE(bridgePort(unit, &ns, &port));
        vosttest::ProgramResult set =
            vosttest::runProgram({"/usr/sbin/ip", "-n", ns, "link", "set", "dev", port, up ? "up" : "down"});
        ASSERT_EQ(set.status, 0) << set.err;
    }

    // A token bucket of `rate` on `unit`'s port of the LAN's bridge: what
    // the transmitter sends it goes at that rate.
    void shapeLink(const std::string &unit, const std::string &rate)
    {
        std::string ns, port;
        ASSERT_NO_FATAL_FAILURE(bridgePort(unit, &ns, &port));
        vosttest::ProgramResult shaped = vosttest::runProgram({"/usr/sbin/tc", "-n", ns, "qdisc", "add", "dev", port,
                                                               "root", "tbf", "rate", rate, "burst", "16kb",
                                                               "latency", "200ms"});
        ASSERT_EQ(shaped.status, 0) << shaped.err;
    }

    // rx1's client, the primary, then rx2's, each once it shows the bars;
    // both with `options` more.
    void connectBoth(const std::vector<std::string> &options = {})
    {
        std::string why;
        startClient("rx1", options);
        ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();
        startClient("rx2", options);
        ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why, "rx2"); }, 60s)) << why << "\n" << serverLog();
    }

    std::string addressOf(const std::string &unit)
    {
        std::string address = lan->exec(unit, {"sh", "-c", "ip -4 -o addr show eth0 | awk '{print $4}'"}).out;
        return address.substr(0, address.find('/'));
    }

    // The bytes each client, by its address, has acknowledged of what
    // tilecast sent on its connections so far.
    std::map<std::string, long long> bytesTaken()
    {
        sim::ExecResult r = lan->exec("tx3", {"ss", "-tniH", "state", "established", "( sport = :3389 )"});
        std::map<std::string, long long> taken;
        std::istringstream lines(r.out);
        std::string peer;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
                std::string queued, unsent, local;
                words >> queued >> unsent >> local >> peer;
                peer = peer.substr(0, peer.rfind(':'));
                continue;
            }
            for (std::string word; words >> word;)
                if (word.rfind("bytes_acked:", 0) == 0)
                    taken[peer] += std::stoll(word.substr(12));
        }
        return taken;
    }

    // A picture of noise (every tile changes) that carries `n` in twelve
    // blocks round the points screenShowsBars looks at (in the top left
    // 800x600 of a larger picture).
    static std::string numberedNoise(int n, unsigned *seed, int width = 800, int height = 600)
    {
        std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
        const size_t start = ppm.size();
        ppm.resize(start + static_cast<size_t>(width) * height * 3);
        for (size_t i = start; i < ppm.size(); i++)
            ppm[i] = static_cast<char>((*seed = *seed * 1103515245u + 12345u) >> 16);
        for (int block = 0; block < 12; block++) {
            const char level = (n >> block) & 1 ? '\xff' : '\0';
            const int x0 = block / 3 * 200 + 100, y0 = 60 + block % 3 * 240;
            for (int y = y0 - 16; y < y0 + 16; y++)
                memset(&ppm[start + (static_cast<size_t>(y) * width + x0 - 16) * 3], level, 32 * 3);
        }
        return ppm;
    }

    // The number of the numbered picture the receiver's screen shows; 0 for
    // none or no screenshot.
    int shownNumber(const std::string &receiver)
    {
        std::string why;
        const std::string screen = screenPixels(receiver, &why);
        if (screen.empty())
            return 0;
        int n = 0;
        for (int block = 0; block < 12; block++) {
            const int x = block / 3 * 200 + 100, y = 60 + block % 3 * 240;
            n |= (static_cast<unsigned char>(screen[(y * 800 + x) * 3]) > 128) << block;
        }
        return n;
    }

    // What the transmitter's host shows from now on.
    void showOnHost(const std::string &ppm)
    {
        const std::string picture = tx + "/dev/tvcapture/picture";
        std::ofstream(picture + ".new", std::ios::binary) << ppm;
        std::filesystem::rename(picture + ".new", picture);
    }

    void floodWhileReceiversLogOn(const std::string &lanBase, const std::vector<std::string> &sources);
    void outagesEndNoSession(const std::string &lanBase, const std::string &rate,
                             const std::vector<std::chrono::seconds> &outages);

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
    ASSERT_EQ(onScreen("/usr/lib/vostsim/window_search --onlyvisible --class vostgui").status, 0)
        << readAll(rx + "/tmp/vostgui.log");
    // Edit (on the screen at 192,248) opens the connection dialog: tick USB
    // redirection, Save.
    ASSERT_EQ(onScreen("xdotool mousemove 192 248 click 1 && "
                       "/usr/lib/vostsim/window_search --onlyvisible --name '^Connections$' >/dev/null && "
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
    EXPECT_EQ(onScreen("/usr/lib/vostsim/window_search --onlyvisible --class vostgui").status, 0);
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
    EXPECT_EQ(onScreen("/usr/lib/vostsim/window_search --onlyvisible --name '^Lost Connection$'").status, 0);
    sim::simctl({"screenshot", lan->name() + "/rx1", std::string(SCREENSHOT_DIR) + "/receiver-lost-connection.png"});
    const std::string frontEnd = readAll(rx + "/tmp/vostgui.log");
    EXPECT_EQ(frontEnd.find("Login dialog"), std::string::npos) << "the user is restored, nobody asked to log on";
}

TEST_F(ConnectionRoad, TheHotKeyOnTheScreenLeavesTheSessionAndTheSameUserIsBack)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadkey"));
    lan->start("rx1", "vostgui", {"/opt/vostrane/session_loop.sh", "env", "QT_FONT_DPI=72", VOSTGUI});
    // The start-up log-on shows the window at the form's size first.
    ASSERT_TRUE(waitUntil(
        [&] {
            return onScreen("xdotool search --onlyvisible --class vostgui getwindowgeometry --shell | "
                            "grep -qx WIDTH=600").status == 0;
        },
        30s));
    pressConnect();
    ASSERT_FALSE(clientWindow().empty()) << readAll(rx + "/tmp/vostgui.log");
    std::string why;
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why;

    // No hot key stored: PrintScrn, pressed once, is the user's disconnect.
    onScreen("xdotool key Print");
    ASSERT_TRUE(waitUntil([&] { return !sessionLoopLog().empty(); }, 30s));
    EXPECT_EQ(sessionLoopLog(), "session ended with 11\n");
    EXPECT_EQ(onScreen("/usr/lib/vostsim/window_search --onlyvisible --class vostgui").status, 0);
    EXPECT_EQ(readAll(rx + "/tmp/vostgui.log").find("Login dialog"), std::string::npos)
        << "the user is restored, nobody asked to log on";

    // The same launch line with hot key 2, as the front end writes it once
    // "Alt-Alt" is stored: PrintScrn, one Alt and an Alt after another key
    // leave the session running; Alt pressed twice ends it.
    std::string line = readAll(rx + "/tmp/prevConnection.sh");
    const size_t last = line.rfind(' ');
    ASSERT_NE(last, std::string::npos) << line;
    line.insert(last + 1, "--hotkey 2 ");
    std::ofstream(rx + "/tmp/altalt.sh") << line;
    lan->start("rx1", "altalt", {"sh", "-c", "sh /tmp/altalt.sh; echo $? > /tmp/altalt.code"});
    ASSERT_FALSE(clientWindow().empty());
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why;
    const size_t from = hidLog().size();
    onScreen("xdotool mousemove 400 300 key Print sleep 0.2 key alt sleep 0.2 key a");
    // The "a" reached the transmitter: every key before it was seen too.
    ASSERT_TRUE(waitUntil([&] { return hidLog().find("keyboard 00 00 04", from) != std::string::npos; }, 30s))
        << hidLog().substr(from);
    EXPECT_FALSE(std::filesystem::exists(rx + "/tmp/altalt.code")) << readAll(rx + "/tmp/altalt.code");
    onScreen("xdotool key alt key alt");
    ASSERT_TRUE(waitUntil([&] { return !readAll(rx + "/tmp/altalt.code").empty(); }, 30s));
    EXPECT_EQ(readAll(rx + "/tmp/altalt.code"), "11\n");
}

// A client's status runs from when it was last heard from (its last
// acknowledgement), which may be well before its link goes down (an idle
// client is heard from only by the keep-alive every 10 s): a key typed just
// before is heard, so the client is ended a status window (60 s, less the
// 2 s that whole seconds of the clock and of the acknowledgement's age may
// round away) after the key at the earliest, whatever the machine's load
// makes of the time between.
TEST_F(ConnectionRoad, AClientWhoseLinkGoesDownIsEndedOneStatusWindowLater)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadlink"));
    startClient();
    std::string why;
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();

    const size_t from = hidLog().size();
    const auto typed = Clock::now();
    onScreen("xdotool mousemove 100 300 key a");
    ASSERT_TRUE(waitUntil(
        [&] { return hidLog().find("hidg1 keyboard 00 00 04 00 00 00 00 00", from) != std::string::npos; }, 30s))
        << hidLog().substr(from);
    ASSERT_EQ(lan->exec("rx1", {"ip", "link", "set", "eth0", "down"}).status, 0);
    const auto down = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return serverSaid(">>>>NETWORK FAILURE (status expiration)<<<<"); }, 75s))
        << serverLog();
    const auto ended = Clock::now();
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    fprintf(stderr, "ended %.1f s after the key, %.1f s after its link was down\n", seconds(ended - typed),
            seconds(ended - down));
    EXPECT_GE(ended - typed, 58s) << "ended before its status window was up";
    EXPECT_TRUE(waitUntil([&] { return serverSaid("Server exiting: status was Monitor thread exited"); }, 10s))
        << serverLog();
}

// The client's mouse on the receiver's screen reaches the transmitter's
// host as a host reads it: a 500-pixel move comes whole to a host that
// clamps each report to the range its descriptor declares (-127..127), and
// a host that suspends (hidg-sim on SIGUSR1) while the pointer moves, a
// button is pressed, the pointer moves on and the button is released gets,
// once it resumes (SIGCONT), the movement before the press with no button,
// the press, the movement after it with the button held and the release.
TEST_F(ConnectionRoad, TheMouseReachesTheHostWholeWithinItsRangeAndInOrderAfterASuspension)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadmouse"));
    startClient();
    std::string why;
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();

    // The mouse's reports the gadget recorded since `from`.
    auto mouseSince = [&](size_t from) {
        std::vector<std::string> mouse;
        for (const std::string &report : reportsSince(from))
            if (report.rfind("hidg0 mouse ", 0) == 0)
                mouse.push_back(report.substr(std::strlen("hidg0 mouse ")));
        return mouse;
    };
    // The mouse reports a command gives, all written once the key typed
    // after it (on the same connection, in order) reaches the keyboard.
    auto mouseReports = [&](const std::string &command, const std::string &marker,
                            const std::string &markerReport) {
        const size_t from = hidLog().size();
        onScreen(command + " && xdotool key " + marker);
        EXPECT_TRUE(waitUntil([&] { return hidLog().find(markerReport, from) != std::string::npos; }, 30s))
            << "waited for " << markerReport << "\n" << hidLog().substr(from);
        return mouseSince(from);
    };
    mouseReports("xdotool mousemove 100 300", "a", "hidg1 keyboard 00 00 04 00 00 00 00 00");
    const std::vector<std::string> moved =
        mouseReports("xdotool mousemove 600 300", "b", "hidg1 keyboard 00 00 05 00 00 00 00 00");
    int x = 0, y = 0;
    for (const std::string &report : moved) {
        unsigned int b[6] = {};
        ASSERT_EQ(std::sscanf(report.c_str(), "%x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6)
            << report;
        const int dx = (int16_t)(b[2] | b[3] << 8), dy = (int16_t)(b[4] | b[5] << 8);
        EXPECT_LE(std::abs(dx), 127) << report;
        EXPECT_LE(std::abs(dy), 127) << report;
        EXPECT_EQ(b[0], 0u) << report;
        x += std::clamp(dx, -127, 127);
        y += std::clamp(dy, -127, 127);
    }
    EXPECT_EQ(x, 500) << hidLog();
    EXPECT_EQ(y, 0) << hidLog();

    // The host suspends; the key typed after the mouse's events fails to
    // reach it too, so every one of them was kept for it.
    auto hostSignal = [&](const char *signal, const char *record) {
        const size_t from = hidLog().size();
        ASSERT_EQ(lan->exec("tx3", {"sh", "-c", std::string("kill -") + signal + " $(cat /run/simctl/hidg.pid)"}).status,
                  0);
        ASSERT_TRUE(waitUntil([&] { return hidLog().find(record, from) != std::string::npos; }, 10s)) << hidLog();
    };
    ASSERT_NO_FATAL_FAILURE(hostSignal("USR1", "host suspended"));
    onScreen("xdotool mousemove 400 300 mousedown 1 mousemove 350 300 mouseup 1 key c");
    ASSERT_TRUE(waitUntil([&] { return serverSaid("FAILURE: tv_input_keyboard_event : write Failed"); }, 30s))
        << serverLog();
    const size_t resumed = hidLog().size();
    ASSERT_NO_FATAL_FAILURE(hostSignal("CONT", "host resumed"));
    const std::vector<std::string> expected = {"00 00 9c ff 00 00", "00 00 9c ff 00 00", "01 00 00 00 00 00",
                                               "01 00 ce ff 00 00", "00 00 00 00 00 00"};
    EXPECT_TRUE(waitUntil([&] { return mouseSince(resumed).size() >= expected.size(); }, 30s)) << hidLog();
    EXPECT_EQ(mouseSince(resumed), expected) << hidLog().substr(resumed);
}

// A receiver over a slow link (a 300 ms round trip, through slow_link.py on
// the receiver) logs on within the time the server gives a connection to log
// on: nothing is ended.
TEST_F(ConnectionRoad, AReceiverOverASlowLinkLogsOnWithinTheHandshakeTime)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadslow"));
    lan->start("rx1", "slowlink", {"python3", SLOW_LINK, "13389", kTransmitterAddress, "3389", "150"});
    ASSERT_TRUE(waitUntil([&] { return readAll(rx + "/tmp/slowlink.log") == "listening\n"; }, 30s))
        << readAll(rx + "/tmp/slowlink.log");
    const auto start = Clock::now();
    lan->start("rx1", "client", {"env", "HOME=/tmp", "xfreerdp", "/v:127.0.0.1:13389", "/cert:ignore", "-sec-nla",
                                 "/rfx", "/f", "/u:demo", "/p:pylon"});
    ASSERT_TRUE(waitUntil([&] { return serverSaid("Sent first frame"); }, 30s)) << serverLog();
    fprintf(stderr, "logged on over a 300 ms round trip in %.1f s\n",
            std::chrono::duration<double>(Clock::now() - start).count());
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why;
    EXPECT_FALSE(serverSaid("has not logged on within")) << serverLog();
    EXPECT_FALSE(serverSaid("has not identified itself within")) << serverLog();
}

// A connection that sends nothing, made first, is ended once it has not
// identified itself in time (even with the switch that keeps status from
// expiring), and the receiver that connected behind it is served as the
// primary: it sees the picture and stays when the silent one is ended.
TEST_F(ConnectionRoad, ASilentConnectionTakesNothingFromAReceiverBehindIt)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadsilent", true));
    startPeers("silent", {"silent", "120"});
    ASSERT_TRUE(waitUntil([&] { return readAll(rx + "/tmp/silent.log") == "connected\n"; }, 30s))
        << readAll(rx + "/tmp/silent.log");
    startClient();
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();
    EXPECT_TRUE(waitUntil([&] { return serverSaid("has not identified itself within 2 s: ending it"); }, 30s))
        << serverLog();
    // Once the silent one's thread has ended the receiver is still there,
    // as the primary: nobody was attached to the silent connection.
    EXPECT_TRUE(waitUntil([&] { return serverSaid("Server exiting: status was"); }, 30s)) << serverLog();
    EXPECT_TRUE(screenShowsBars(&why)) << why;
    EXPECT_EQ(lan->exec("rx1", {"pidof", "xfreerdp"}).status, 0) << "the receiver's client ended";
    EXPECT_FALSE(serverSaid("Disabling VIDEO on new secondary client join")) << serverLog();
    EXPECT_FALSE(serverSaid("Secondary peer has finished")) << serverLog();
}

// Sixty connections from one address that each send their X.224 request
// and stall: the address's share of the waiting places is all they hold
// (each beyond it ends the address's oldest), one of them set up and the rest
// a socket each, and a receiver connecting from that address while they are
// all still open sees the picture.
TEST_F(ConnectionRoad, AFloodOfStalledHandshakesCostsBoundedResourcesAndAReceiverStillConnects)
{
    // The peer layer's TV_PEER_MAX_PER_ADDRESS.
    const int share = 4;
    ASSERT_NO_FATAL_FAILURE(bringUp("roadflood"));
    const Costs before = serverCosts();
    ASSERT_GT(before.fds, 0);
    startPeers("stall", {"stall", "60", "300"});
    ASSERT_TRUE(waitUntil([&] { return readAll(rx + "/tmp/stall.log") == "stalled 60\n"; }, 60s))
        << readAll(rx + "/tmp/stall.log");
    ASSERT_TRUE(waitUntil([&] { return serverSaidTimes("have not logged on: ending the oldest") == 60 - share; }, 30s))
        << serverLog();
    // Once the ended ones are freed: a socket for each of the share's at
    // most (the one set up is ended 2 s after the server's answer, and the
    // next in turn), one of them set up.
    Costs during;
    EXPECT_TRUE(waitUntil([&] { return (during = serverCosts()).sockets <= before.sockets + share; }, 8s))
        << "sockets before the flood " << before.sockets << ", during it " << during.sockets;
    fprintf(stderr, "tilecast before the flood: %d descriptors, %d threads; during it %d, %d\n", before.fds,
            before.threads, during.fds, during.threads);
    EXPECT_LE(during.fds, before.fds + kConnectionFds + share) << "before the flood: " << before.fds;
    EXPECT_LE(during.threads, before.threads + kConnectionThreads) << "before the flood: " << before.threads;

    startClient();
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 75s)) << why << "\n" << serverLog();
    EXPECT_EQ(readAll(rx + "/tmp/stall.log"), "stalled 60\n") << "the flood was still open";
}

// A steady flood of connections that never log on, in each way one can
// (sending nothing, an X.224 request, a TLS ClientHello after it), from one
// host with its one address or with each of `sources` in turn: a receiver
// on another address logs on during it and a second one joins as a
// secondary, and what tilecast holds stays within what a few connections
// setting up cost. By default 50 a second for 5 s a mode, which fits the
// suite's time; full size by hand with FLOOD_SECONDS=60.
void ConnectionRoad::floodWhileReceiversLogOn(const std::string &lanBase, const std::vector<std::string> &sources)
{
    const auto floodFor =
        std::chrono::seconds(std::getenv("FLOOD_SECONDS") ? std::atoi(std::getenv("FLOOD_SECONDS")) : 5);
    // Other rates by hand: FLOOD_RATE connections a second.
    const double rate = std::getenv("FLOOD_RATE") ? std::atof(std::getenv("FLOOD_RATE")) : 50;
    // The peer layer's TV_PEER_MAX_STARTING connections setting up and the
    // primary, and its TV_PEER_MAX_PENDING places plus the ended ones, a
    // socket each.
    const int settingUp = 4 + 1, places = 12 + 4;
    ASSERT_NO_FATAL_FAILURE(bringUp(lanBase));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    lan->addUnit({"flood", "receiver", 2, "", {}});
    for (const std::string &source : sources)
        ASSERT_EQ(lan->exec("flood", {"ip", "addr", "add", source + "/24", "dev", "eth0"}).status, 0) << source;
    // The receiver's log-on without a flood, measured the same way.
    std::string why;
    const auto alone = Clock::now();
    startClient();
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why << "\n" << serverLog();
    fprintf(stderr, "without a flood the receiver logged on in %.1f s\n",
            std::chrono::duration<double>(Clock::now() - alone).count());
    lan->stop("rx1", "client");
    ASSERT_TRUE(waitUntil([&] { return serverSaid("Server exiting: status was"); }, 30s)) << serverLog();

    // Several rounds by hand, FLOOD_ROUNDS, for what tilecast keeps after
    // floods in a row.
    const int rounds = std::getenv("FLOOD_ROUNDS") ? std::atoi(std::getenv("FLOOD_ROUNDS")) : 1;
    std::vector<std::string> kinds;
    for (int round = 0; round < rounds; round++)
        kinds.insert(kinds.end(), {"silent", "x224", "tls"});
    for (const std::string &kind : kinds) {
        SCOPED_TRACE(kind);
        const Costs before = serverCosts();
        ASSERT_GT(before.fds, 0);
        const std::string floodLog = lan->root("flood") + "/tmp/flood-" + kind + ".log";
        std::vector<std::string> flood = {"python3", RDP_PEERS, kTransmitterAddress, "flood", kind,
                                          std::to_string(rate)};
        flood.insert(flood.end(), sources.begin(), sources.end());
        lan->start("flood", "flood-" + kind, flood);
        ASSERT_TRUE(waitUntil([&] { return readAll(floodLog).find("made") != std::string::npos; }, 30s))
            << readAll(floodLog);

        // Sampled the whole time, four times a second.
        Costs peak = before;
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                const Costs now = serverCosts();
                peak.fds = std::max(peak.fds, now.fds);
                peak.threads = std::max(peak.threads, now.threads);
                peak.sockets = std::max(peak.sockets, now.sockets);
                peak.residentKb = std::max(peak.residentKb, now.residentKb);
                std::this_thread::sleep_for(250ms);
            }
        });
        const auto floodStart = Clock::now();
        const auto first = Clock::now();
        startClient();
        EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why << "\n" << serverLog();
        const double firstSeconds = std::chrono::duration<double>(Clock::now() - first).count();
        const size_t joined = serverSaidTimes("Disabling VIDEO on new secondary client join");
        const auto second = Clock::now();
        lan->start("rx2", "client", {"env", "HOME=/tmp", "xfreerdp", std::string("/v:") + kTransmitterAddress,
                                     "/cert:ignore", "-sec-nla", "/rfx", "/f", "/u:demo", "/p:pylon"});
        EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why, "rx2"); }, 30s)) << why << "\n" << serverLog();
        const double secondSeconds = std::chrono::duration<double>(Clock::now() - second).count();
        EXPECT_EQ(serverSaidTimes("Disabling VIDEO on new secondary client join"), joined + 1)
            << "the second receiver is a secondary";
        // The host's picture changes and the first receiver types: both see
        // the change, the key reaches the host.
        std::ofstream(tx + "/dev/tvcapture/picture", std::ios::binary) << barsPicture(800, 600, true);
        for (const char *receiver : {"rx1", "rx2"})
            EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why, receiver, true); }, 30s)) << receiver << why;
        // Typed again while it has not arrived: the second receiver's
        // client may hold the control for a while after it joined.
        const size_t from = hidLog().size();
        onScreen("xdotool mousemove 400 300");
        EXPECT_TRUE(waitUntil(
            [&] {
                if (hidLog().find("keyboard 00 00 04", from) != std::string::npos)
                    return true;
                onScreen("xdotool key a sleep 1");
                return false;
            },
            30s))
            << hidLog().substr(from);
        std::ofstream(tx + "/dev/tvcapture/picture", std::ios::binary) << barsPicture(800, 600);
        while (Clock::now() < floodStart + floodFor)
            std::this_thread::sleep_for(200ms);
        const std::string made = readAll(floodLog);
        lan->stop("flood", "flood-" + kind);
        sampling = false;
        sampler.join();

        // The receivers are untouched by it; the flood's connections all go.
        EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why;
        Costs after;
        EXPECT_TRUE(waitUntil([&] { return (after = serverCosts()).sockets <= before.sockets + 2; }, 30s))
            << "sockets before " << before.sockets << ", after " << after.sockets;
        fprintf(stderr,
                "%s flood at %g/s from %zu address(es): receivers logged on in %.1f s and %.1f s; tilecast before "
                "%d descriptors, %d threads, %d kB resident; peak %d, %d, %d kB; after (two receivers on) %d, %d, "
                "%d kB; the flood: %s\n",
                kind.c_str(), rate, std::max<size_t>(sources.size(), 1), firstSeconds, secondSeconds, before.fds, before.threads, before.residentKb,
                peak.fds, peak.threads, peak.residentKb, after.fds, after.threads, after.residentKb,
                made.substr(made.rfind("made", made.size() - 2)).c_str());
        EXPECT_LE(peak.fds, after.fds + settingUp * kConnectionFds + places);
        EXPECT_LE(peak.threads, after.threads + settingUp * kConnectionThreads);
        EXPECT_LE(peak.sockets, after.sockets + places + settingUp);
        lan->stop("rx1", "client");
        lan->stop("rx2", "client");
        Costs idle;
        EXPECT_TRUE(waitUntil([&] { return (idle = serverCosts()).sockets == before.sockets; }, 30s));
        fprintf(stderr, "tilecast idle after the %s flood: %d descriptors, %d threads, %d kB resident\n",
                kind.c_str(), idle.fds, idle.threads, idle.residentKb);
    }
}

// A second receiver's client stops (SIGSTOP, as a receiver whose link
// stalls) while the host's picture keeps changing with large frames: the
// first receiver's screen follows every change, the stopped one is ended
// with one line naming it, and when it goes on (SIGCONT) it finds its
// connection closed; tilecast lives on and serves the first.
TEST_F(ConnectionRoad, AStoppedSecondaryFreezesNoOtherReceiverAndTheServerLivesOn)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadstop"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    std::string why;
    startClient();
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 30s)) << why << "\n" << serverLog();
    // Under a shell that waits for it: the simulator's launcher, stopped
    // with its child, would not go on with it.
    lan->start("rx2", "client", {"sh", "-c", std::string("HOME=/tmp xfreerdp /v:") + kTransmitterAddress +
                                                  " /cert:ignore -sec-nla /rfx /f /u:demo /p:pylon & wait"});
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why, "rx2"); }, 30s)) << why << "\n" << serverLog();
    const std::string client = lan->exec("rx2", {"pidof", "xfreerdp"}).out;
    ASSERT_FALSE(client.empty());
    ASSERT_EQ(lan->exec("rx2", {"kill", "-STOP", client.substr(0, client.find_first_of(" \n"))}).status, 0);

    // Noise (every tile, about a megabyte a frame) fills what the stopped
    // client's socket holds; the bars between show the first following.
    const std::string picture = tx + "/dev/tvcapture/picture";
    auto show = [&](const std::string &ppm) {
        std::ofstream(picture + ".new", std::ios::binary) << ppm;
        std::filesystem::rename(picture + ".new", picture);
    };
    const char ended[] = " has not taken what was sent to it within 2000 ms: ending it";
    unsigned seed = 1;
    const auto stopped = Clock::now();
    for (int round = 0; round < 8 && !(round >= 2 && serverSaid(ended)); round++) {
        std::string noise = "P6 800 600 255\n";
        for (int i = 0; i < 800 * 600 * 3; i++)
            noise.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16));
        show(noise);
        // The capture keeps only the latest picture: the noise is sent once
        // rx1 shows it, and only then the bars replace it.
        EXPECT_TRUE(waitUntil([&] { return !screenShowsBars(&why, "rx1", false) && !screenShowsBars(&why, "rx1", true); },
                              10s))
            << "round " << round << ": the noise never reached rx1";
        const bool reversed = round % 2 == 0;
        show(barsPicture(800, 600, reversed));
        EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why, "rx1", reversed); }, 10s))
            << "round " << round << ": " << why;
    }
    EXPECT_TRUE(waitUntil([&] { return serverSaid(ended); }, 15s)) << serverLog();
    fprintf(stderr, "the stopped secondary was ended %.1f s after it stopped\n",
            std::chrono::duration<double>(Clock::now() - stopped).count());
    EXPECT_EQ(serverSaidTimes(ended), 1u);
    std::string address = lan->exec("rx2", {"sh", "-c", "ip -4 -o addr show eth0 | awk '{print $4}'"}).out;
    address = address.substr(0, address.find('/'));
    EXPECT_NE(serverLog().find("Secondary " + address + ended), std::string::npos) << "named by its address "
                                                                                    << address;

    ASSERT_EQ(lan->exec("rx2", {"kill", "-CONT", client.substr(0, client.find_first_of(" \n"))}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return lan->exec("rx2", {"pidof", "xfreerdp"}).status != 0; }, 30s))
        << "the stopped client's connection was left open";
    EXPECT_TRUE(waitUntil([&] { return serverSaid("Secondary peer has finished"); }, 30s)) << serverLog();
    show(barsPicture(800, 600));
    EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 20s)) << why;
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
    EXPECT_EQ(lan->exec("rx1", {"pidof", "xfreerdp"}).status, 0) << "the first receiver's client ended";
}

// A second receiver on a 10 Mbit/s link (a token bucket on its port of the
// LAN's bridge) while the host's picture changes all the time (noise in
// every tile every 0.2 s, more than the link carries) is slowed, not ended:
// it shows the latest picture every few seconds, never more than a few
// seconds behind the first receiver, which follows every change. The bars
// at the points screenShowsBars looks at turn round every 10 s: on a machine
// at load 15 to 30 a screenshot takes a second or two and even the first
// receiver was seen to show a turn 6.5 s late, so a shorter turn judged the
// machine rather than the server (at lower load rx1 shows each turn within
// 0.2 to 0.8 s and rx2 within 1.5 to 1.8 s).
TEST_F(ConnectionRoad, ASecondaryOnASlowLinkIsSlowedNotEnded)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadrate"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    ASSERT_NO_FATAL_FAILURE(shapeLink("rx2", "10mbit"));
    ASSERT_NO_FATAL_FAILURE(connectBoth());
    const std::string client = lan->exec("rx2", {"pidof", "xfreerdp"}).out;

    // Noise pictures with the bars in blocks round the points looked at.
    std::vector<std::string> pictures[2];
    unsigned seed = 1;
    for (int reversed = 0; reversed < 2; reversed++)
        for (int n = 0; n < 4; n++) {
            std::string ppm = "P6 800 600 255\n";
            const size_t start = ppm.size();
            for (int i = 0; i < 800 * 600 * 3; i++)
                ppm.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16));
            for (int bar = 0; bar < 4; bar++)
                for (int y0 : {60, 300, 540})
                    for (int y = y0 - 16; y < y0 + 16; y++)
                        for (int x = bar * 200 + 100 - 16; x < bar * 200 + 100 + 16; x++)
                            memcpy(&ppm[start + (y * 800 + x) * 3], kBars[reversed ? 3 - bar : bar], 3);
            pictures[reversed].push_back(ppm);
        }
    const std::string picture = tx + "/dev/tvcapture/picture";
    const auto began = Clock::now();
    const auto turn = 10s;
    const int turns = 10;
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (int n = 0; changing; n++) {
            const bool reversed = ((Clock::now() - began) / turn) % 2 == 1;
            std::ofstream(picture + ".new", std::ios::binary) << pictures[reversed][n % 4];
            std::filesystem::rename(picture + ".new", picture);
            std::this_thread::sleep_for(200ms);
        }
    });
    // When each receiver first showed each turn's bars.
    std::string why;
    std::vector<double> seen[2] = {std::vector<double>(turns, -1), std::vector<double>(turns, -1)};
    while (Clock::now() < began + turns * turn) {
        const int now = static_cast<int>((Clock::now() - began) / turn);
        for (int r = 0; r < 2; r++)
            if (seen[r][now] < 0 && screenShowsBars(&why, r ? "rx2" : "rx1", now % 2 == 1))
                seen[r][now] = std::chrono::duration<double>(Clock::now() - began - now * turn).count();
    }
    changing = false;
    changer.join();
    std::string after[2];
    for (int r = 0; r < 2; r++)
        for (int n = 1; n < turns; n++) {
            after[r] += " " + std::to_string(seen[r][n]).substr(0, 4);
            EXPECT_GE(seen[r][n], 0) << (r ? "rx2" : "rx1") << " never showed turn " << n;
        }
    fprintf(stderr, "at 10 Mbit/s, seconds after each turn of the bars until rx1 showed it:%s; rx2:%s\n",
            after[0].c_str(), after[1].c_str());
    EXPECT_EQ(serverSaidTimes("ending it"), 0u) << serverLog();
    EXPECT_EQ(lan->exec("rx2", {"pidof", "xfreerdp"}).out, client) << "rx2's client connected again";
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
}

// The first receiver, the primary, on a 2 Mbit/s link while the host's
// picture changes all over every 0.2 s (noise, about 1 MB a frame, 4 s of
// the link): the primary's frames not started on are superseded by newer
// ones, its send buffer is bounded, and each frame goes to rx2 on the open
// link as the primary's writer starts on it. So both show pictures put up
// on the host within 5 s, rx1 on average (a frame alone takes 4 s through
// its link), rx2 each of them, a new one every few seconds (before, with
// the capture's frame buffers and the primary's kernel buffer ahead of
// them: 18.7 and 14.9 s old on average; the time between two pictures is
// only shown: on a loaded machine a screenshot can take seconds). Each picture carries its number
// in the blocks round the points screenShowsBars looks at; a picture's age
// is taken at the start of the first screenshot that shows it (a
// screenshot takes a second or so on a loaded machine). The primary is
// slowed, never ended.
TEST_F(ConnectionRoad, APrimaryOnASlowLinkHoldsNoReceiverBehind)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadprim"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    ASSERT_NO_FATAL_FAILURE(shapeLink("rx1", "2mbit"));
    ASSERT_NO_FATAL_FAILURE(connectBoth());
    const std::string client = lan->exec("rx1", {"pidof", "xfreerdp"}).out;

    const std::string picture = tx + "/dev/tvcapture/picture";
    const auto began = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
    // When each picture was put up, by its number.
    std::vector<std::atomic<double>> putUp(4096);
    for (auto &at : putUp)
        at = -1;
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        unsigned seed = 1;
        for (int n = 1; changing && n < 4096; n++) {
            std::string ppm = "P6 800 600 255\n";
            const size_t start = ppm.size();
            for (int i = 0; i < 800 * 600 * 3; i++)
                ppm.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16));
            for (int block = 0; block < 12; block++) {
                const char level = (n >> block) & 1 ? '\xff' : '\0';
                const int x0 = block / 3 * 200 + 100, y0 = 60 + block % 3 * 240;
                for (int y = y0 - 16; y < y0 + 16; y++)
                    memset(&ppm[start + (y * 800 + x0 - 16) * 3], level, 32 * 3);
            }
            std::ofstream(picture + ".new", std::ios::binary) << ppm;
            putUp[n] = since();
            std::filesystem::rename(picture + ".new", picture);
            std::this_thread::sleep_for(200ms);
        }
    });
    // Each receiver's screen, one screenshot after another: the age of each
    // picture it showed first, and the longest time between two.
    struct Seen {
        int pictures = 0, last = 0;
        double oldest = 0, lastAt = 0, longestGap = 0, ageSum = 0;
    };
    Seen seen[2];
    std::thread watchers[2];
    for (int r = 0; r < 2; r++)
        watchers[r] = std::thread([&, r] {
            Seen &mine = seen[r];
            mine.lastAt = since();
            std::string why;
            while (since() < 60) {
                const double at = since();
                const std::string screen = screenPixels(r ? "rx2" : "rx1", &why);
                if (screen.empty())
                    continue;
                int n = 0;
                for (int block = 0; block < 12; block++) {
                    const int x = block / 3 * 200 + 100, y = 60 + block % 3 * 240;
                    n |= (static_cast<unsigned char>(screen[(y * 800 + x) * 3]) > 128) << block;
                }
                if (n == mine.last || n <= 0 || putUp[n] < 0)
                    continue;
                mine.pictures++;
                mine.last = n;
                mine.oldest = std::max(mine.oldest, at - putUp[n]);
                mine.ageSum += at - putUp[n];
                mine.longestGap = std::max(mine.longestGap, at - mine.lastAt);
                mine.lastAt = at;
            }
        });
    for (std::thread &watcher : watchers)
        watcher.join();
    changing = false;
    changer.join();
    for (int r = 0; r < 2; r++)
        fprintf(stderr, "%s%s: %d pictures in 60 s, %.1f s old on average, at most %.1f s, at most %.1f s apart\n",
                r ? "rx2" : "rx1", r ? " on the open link" : " at 2 Mbit/s", seen[r].pictures,
                seen[r].ageSum / std::max(seen[r].pictures, 1), seen[r].oldest, seen[r].longestGap);
    // 1 MB through 2 Mbit/s.
    const double frameTime = 4.0;
    for (int r = 0; r < 2; r++)
        EXPECT_GE(seen[r].pictures, 8) << (r ? "rx2" : "rx1");
    EXPECT_LE(seen[0].ageSum / std::max(seen[0].pictures, 1), 5.0) << "rx1's pictures on average";
    EXPECT_LE(seen[0].oldest, 2 * frameTime) << "rx1's pictures";
    EXPECT_LE(seen[1].oldest, 5.0) << "rx2's pictures";
    EXPECT_EQ(serverSaidTimes("ending it"), 0u) << serverLog();
    EXPECT_EQ(lan->exec("rx1", {"pidof", "xfreerdp"}).out, client) << "rx1's client connected again";
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
}

// The desktop changes all over every 0.2 s for 10 s (noise, about a
// megabyte a frame, each picture numbered), with rx1, the primary, behind
// 2 Mbit/s (it skips frames and catches up through whole pictures) and rx2
// on the open link; then it stands still on its last picture. In the 30 s
// after, each receiver is sent the frames of changes still on their way and
// at most one whole picture more (one whole picture: what rx2 was sent for
// one such picture put up alone), and nothing once it shows the last one.
TEST_F(ConnectionRoad, AStillDesktopCostsNothingOnceEveryReceiverShowsIt)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadstill"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    ASSERT_NO_FATAL_FAILURE(shapeLink("rx1", "2mbit"));
    ASSERT_NO_FATAL_FAILURE(connectBoth());
    const std::string receivers[2] = {"rx1", "rx2"};
    const std::string addresses[2] = {addressOf("rx1"), addressOf("rx2")};
    unsigned seed = 1;

    // One whole picture, as rx2 is sent it.
    std::map<std::string, long long> before = bytesTaken();
    showOnHost(numberedNoise(1, &seed));
    for (const std::string &receiver : receivers)
        ASSERT_TRUE(waitUntil([&] { return shownNumber(receiver) == 1; }, 60s)) << receiver << "\n" << serverLog();
    long long whole = bytesTaken()[addresses[1]] - before[addresses[1]];
    fprintf(stderr, "one whole picture: %lld bytes\n", whole);
    ASSERT_GT(whole, 500000) << "noise should cost about a megabyte";

    int last = 1;
    for (const auto began = Clock::now(); Clock::now() < began + 10s;) {
        showOnHost(numberedNoise(++last, &seed));
        std::this_thread::sleep_for(200ms);
    }
    const auto stopped = Clock::now();
    before = bytesTaken();
    // What each was sent until it showed the last picture, and after.
    long long untilShown[2] = {-1, -1};
    double shownAfter[2] = {-1, -1};
    while (Clock::now() < stopped + 30s && (untilShown[0] < 0 || untilShown[1] < 0))
        for (int r = 0; r < 2; r++)
            if (untilShown[r] < 0 && shownNumber(receivers[r]) == last) {
                untilShown[r] = bytesTaken()[addresses[r]] - before[addresses[r]];
                shownAfter[r] = std::chrono::duration<double>(Clock::now() - stopped).count();
            }
    // The 30 s measured.
    std::this_thread::sleep_until(stopped + 30s);
    const std::map<std::string, long long> after = bytesTaken();
    for (int r = 0; r < 2; r++) {
        const long long sent = after.at(addresses[r]) - before[addresses[r]];
        fprintf(stderr, "%s%s, in the 30 s after the desktop stopped: %lld bytes (%.2f whole pictures), %lld of "
                        "them until it showed the last picture %.1f s after\n",
                receivers[r].c_str(), r ? " on the open link" : " at 2 Mbit/s", sent, (double)sent / whole,
                untilShown[r], shownAfter[r]);
        EXPECT_GE(untilShown[r], 0) << receivers[r] << " never showed the last picture";
        EXPECT_LE(sent - untilShown[r], whole / 20) << receivers[r] << " was sent more once it showed it";
    }
    // rx2 was sent the last picture's frame; rx1 also the rest of one it was
    // being sent (with what its socket held) when the desktop stopped.
    EXPECT_LE(after.at(addresses[1]) - before[addresses[1]], 2 * whole);
    EXPECT_LE(after.at(addresses[0]) - before[addresses[0]], 3 * whole);
    EXPECT_EQ(serverSaidTimes("ending it"), 0u) << serverLog();
}

// rx1, the primary, loses its link (its port on the LAN's bridge down, then
// up) for each of `outages` in turn while the desktop changes every 0.5 s,
// what the transmitter sends it limited to `rate` (none: the open link):
// the kernel retransmits to it meanwhile, and the server ends nobody,
// neither while the link is down nor once it is back and the client
// acknowledges data as fast as the writer refills its socket; both
// receivers' sessions stay and show the desktop again once the link is
// back (rx2, beside it, gets the pictures rx1's link carries). The clients
// are given a time-out longer than the outage: xfreerdp's own (9 s) would
// end rx1's connection itself.
void ConnectionRoad::outagesEndNoSession(const std::string &lanBase, const std::string &rate,
                                         const std::vector<std::chrono::seconds> &outages)
{
    ASSERT_NO_FATAL_FAILURE(bringUp(lanBase));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    if (!rate.empty()) {
        ASSERT_NO_FATAL_FAILURE(shapeLink("rx1", rate));
    }
    ASSERT_NO_FATAL_FAILURE(connectBoth({"/timeout:60000"}));
    const std::string clients[2] = {lan->exec("rx1", {"pidof", "xfreerdp"}).out,
                                    lan->exec("rx2", {"pidof", "xfreerdp"}).out};
    std::atomic<int> shown{0};
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        unsigned seed = 1;
        for (int n = 1; changing; n++) {
            showOnHost(numberedNoise(n, &seed));
            shown = n;
            std::this_thread::sleep_for(500ms);
        }
    });
    // A numbered picture put up since `since` (the bars' blocks read as a
    // larger number than any put up).
    auto showsOneSince = [&](const char *receiver, int since) {
        const int n = shownNumber(receiver);
        return n > since && n <= shown;
    };
    for (const char *receiver : {"rx1", "rx2"})
        ASSERT_TRUE(waitUntil([&] { return showsOneSince(receiver, 0); }, 30s)) << receiver << "\n" << serverLog();
    for (const std::chrono::seconds outage : outages) {
        ASSERT_NO_FATAL_FAILURE(setPort("rx1", false));
        std::this_thread::sleep_for(outage);
        ASSERT_NO_FATAL_FAILURE(setPort("rx1", true));
        const auto back = Clock::now();
        const int before = shown;
        // TCP's back-off finds the link again within twice the outage.
        for (const char *receiver : {"rx1", "rx2"})
            EXPECT_TRUE(waitUntil([&] { return showsOneSince(receiver, before); }, 60s))
                << receiver << " showed no picture after a " << outage.count() << " s outage\n"
                << serverLog();
        fprintf(stderr, "after a %lld s outage of rx1's %s link both showed a new picture %.1f s after it was back\n",
                (long long)outage.count(), rate.empty() ? "open" : rate.c_str(),
                std::chrono::duration<double>(Clock::now() - back).count());
    }
    changing = false;
    changer.join();
    EXPECT_EQ(serverSaidTimes("ending it"), 0u) << serverLog();
    EXPECT_FALSE(serverSaid("Secondary peer has finished")) << serverLog();
    EXPECT_EQ(lan->exec("rx1", {"pidof", "xfreerdp"}).out, clients[0]) << "rx1's client connected again";
    EXPECT_EQ(lan->exec("rx2", {"pidof", "xfreerdp"}).out, clients[1]) << "rx2's client connected again";
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
}

TEST_F(ConnectionRoad, AShortOutageOfThePrimarysLinkEndsNoSession)
{
    outagesEndNoSession("roadcut", "", {7s, 12s});
}

// The same behind 8 Mbit/s, as for a slow link: 7 s outages, two in CI,
// more by hand with OUTAGE_ROUNDS, longer ones with OUTAGE_SECONDS. Once
// the link is back the unsent bytes in the primary's socket need not fall
// while its client takes data (the writer refills it as TCP's window
// grows again).
TEST_F(ConnectionRoad, AShortOutageOfAPrimaryOnASlowLinkEndsNoSession)
{
    outagesEndNoSession("roadcutslow", "8mbit",
                        std::vector<std::chrono::seconds>(scale("OUTAGE_ROUNDS", 2),
                                                          std::chrono::seconds(scale("OUTAGE_SECONDS", 7))));
}

TEST_F(ConnectionRoad, AFloodFromOneHostLeavesReceiversOnOthersLoggingOnAndCostsBoundedResources)
{
    floodWhileReceiversLogOn("roadhost", {});
}

// The same from one host with 16 addresses, one connection from each in
// turn: each holds one place at most, and ties at the cap never end the
// receiver that has waited longest.
TEST_F(ConnectionRoad, AFloodFromManyAddressesLeavesReceiversLoggingOnAndCostsBoundedResources)
{
    std::vector<std::string> sources;
    for (int i = 0; i < 16; i++)
        sources.push_back("198.18.0." + std::to_string(160 + i));
    floodWhileReceiversLogOn("roadmany", sources);
}

// Forty connections one right after the other, each closed once answered:
// each waits for the one before to go and is answered as the primary, none
// is attached to a primary that is going away. Storms of broken
// connections after them leave the server serving a receiver.
TEST_F(ConnectionRoad, QuickReconnectsAreAllServedAndStormsLeaveTheServerServing)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadquick"));
    sim::ExecResult quick = lan->exec("rx1", {"python3", RDP_PEERS, kTransmitterAddress, "reconnect", "40"}, 180);
    EXPECT_EQ(quick.out, "answered 40 of 40\n") << quick.err << serverLog();
    EXPECT_FALSE(serverSaid("Disabling VIDEO on new secondary client join")) << serverLog();
    EXPECT_FALSE(serverSaid("Secondary peer has finished")) << serverLog();

    sim::ExecResult storm = lan->exec("rx1", {"python3", RDP_PEERS, kTransmitterAddress, "storm", "10"}, 180);
    EXPECT_EQ(storm.out, "storm done\n") << storm.err;
    startClient();
    std::string why;
    EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();
}


// A knob of a test run by hand at a larger scale: the environment's
// `name`, or `fallback`.
int scale(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

// The xfreerdp running on `receiver`, its process id; empty when none.
std::string clientOf(sim::Lan &lan, const std::string &receiver)
{
    const std::string pids = lan.exec(receiver, {"pidof", "xfreerdp"}).out;
    return pids.substr(0, pids.find('\n'));
}

// A second receiver joins while the host changes its resolution over and
// over, as a host does while it boots (800x600 and 1024x768 by turns every
// 0.15 s for 6 s, the client started 0.5 s in): nothing but the handshake's
// own replies is written to a client logging on, so each join logs on and
// shows the picture the storm ends with, and the first receiver keeps its
// session. Two joins; more by hand with STORM_JOINS, a longer storm with
// STORM_SECONDS.
TEST_F(ConnectionRoad, ReceiversJoinDuringAResolutionStorm)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadstorm"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    std::string why;
    startClient();
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();
    const std::string first = clientOf(*lan, "rx1");

    const std::string sizes[2] = {barsPicture(1024, 768), barsPicture(800, 600)};
    const int joins = scale("STORM_JOINS", 2);
    const auto storm = std::chrono::seconds(scale("STORM_SECONDS", 6));
    int failed = 0;
    for (int join = 0; join < joins; join++) {
        SCOPED_TRACE("join " + std::to_string(join + 1));
        const bool reversed = join % 2 == 0;
        const std::string last = barsPicture(800, 600, reversed);
        std::thread changer([&] {
            const auto end = Clock::now() + storm;
            for (int n = 0; Clock::now() < end; n++) {
                showOnHost(sizes[n % 2]);
                std::this_thread::sleep_for(150ms);
            }
            showOnHost(last);
        });
        std::this_thread::sleep_for(500ms);
        startClient("rx2");
        changer.join();
        const bool shown = waitUntil([&] { return screenShowsBars(&why, "rx2", reversed); }, 60s);
        const std::string joined = clientOf(*lan, "rx2");
        failed += !shown || joined.empty();
        EXPECT_TRUE(shown) << why << "\n" << readAll(lan->root("rx2") + "/tmp/client.log");
        EXPECT_FALSE(joined.empty()) << "its client ended\n" << readAll(lan->root("rx2") + "/tmp/client.log");
        EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why, "rx1", reversed); }, 30s)) << why;
        if (!joined.empty()) {
            ASSERT_EQ(lan->exec("rx2", {"kill", joined}).status, 0);
        }
        ASSERT_TRUE(waitUntil([&] { return clientOf(*lan, "rx2").empty(); }, 30s));
    }
    fprintf(stderr, "%d of %d joins during a resolution storm failed\n", failed, joins);
    EXPECT_EQ(clientOf(*lan, "rx1"), first) << "rx1's client connected again\n" << serverLog();
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
}

// The host shows noise, every frame larger than a receiver's client takes
// in one update (xfreerdp announces 2,146,304 bytes; a frame of noise is
// about 2.2 MB at 1280x1024 and 3.6 MB at 1920x1080): at each size a
// receiver that connects while the picture changes every 0.5 s, as a video
// does, shows it and keeps its session, and so does a second one after it;
// once the picture stands still both show it. The receivers' 800x600
// screens show the desktop's top left corner, where each picture carries
// its number.
TEST_F(ConnectionRoad, NoiseLargerThanAClientTakesReachesReceiversThatJoinAndThatStay)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadlarge"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    const char *receivers[2] = {"rx1", "rx2"};
    unsigned seed = 1;
    for (const auto &size : {std::make_pair(1280, 1024), std::make_pair(1920, 1080)}) {
        const int width = size.first, height = size.second;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        std::atomic<int> shown{0};
        std::atomic<bool> changing{true};
        std::thread changer([&] {
            for (int n = 1; changing; n++) {
                showOnHost(numberedNoise(n, &seed, width, height));
                shown = n;
                std::this_thread::sleep_for(500ms);
            }
        });
        // One of the numbered pictures put up (the bars' blocks, or a
        // screen without a picture, read as none of them).
        auto showsOne = [&](const char *receiver) {
            const int n = shownNumber(receiver);
            return n > 0 && n <= shown;
        };
        std::string clients[2];
        for (int r = 0; r < 2; r++) {
            startClient(receivers[r]);
            EXPECT_TRUE(waitUntil([&] { return showsOne(receivers[r]); }, 60s))
                << receivers[r] << " joining showed no picture\n" << serverLog();
            clients[r] = clientOf(*lan, receivers[r]);
            EXPECT_FALSE(clients[r].empty()) << receivers[r] << "'s client ended\n"
                                             << readAll(lan->root(receivers[r]) + "/tmp/client.log");
        }
        changing = false;
        changer.join();
        const int still = shown + 1;
        showOnHost(numberedNoise(still, &seed, width, height));
        for (int r = 0; r < 2; r++) {
            EXPECT_TRUE(waitUntil([&] { return shownNumber(receivers[r]) == still; }, 30s))
                << receivers[r] << " shows " << shownNumber(receivers[r]) << " for the still picture " << still;
            EXPECT_EQ(clientOf(*lan, receivers[r]), clients[r]) << receivers[r] << "'s session ended";
        }
        for (int r = 0; r < 2; r++) {
            if (!clients[r].empty())
                lan->exec(receivers[r], {"kill", clients[r]});
            EXPECT_TRUE(waitUntil([&] { return clientOf(*lan, receivers[r]).empty(); }, 30s));
        }
    }
    EXPECT_EQ(serverSaidTimes("was not written to it"), 0u) << serverLog();
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
}

// The first receiver, the primary, on a 2 Mbit/s link, and a second on an
// open one, while the host's picture changes all over every 0.2 s (noise:
// the primary's link is full and its client re-activates slowly): the host
// changes resolution twice (to 1024x768 and back), 3 s apart, then 1 s
// apart. A client is sent no new desktop resize before it has finished
// re-activating after the one before, and the latest size once it has, so
// every session is kept and both show the bars put up after each pair.
// Once each; more by hand with PAIR_ROUNDS.
TEST_F(ConnectionRoad, PairsOfResolutionChangesKeepEverySessionOfAPrimaryOnASlowLink)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadpair"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    ASSERT_NO_FATAL_FAILURE(shapeLink("rx1", "2mbit"));
    ASSERT_NO_FATAL_FAILURE(connectBoth());
    const std::string clients[2] = {clientOf(*lan, "rx1"), clientOf(*lan, "rx2")};

    // Noise of each size, a few pictures that follow one another.
    std::vector<std::string> noise[2];
    unsigned seed = 1;
    for (int large = 0; large < 2; large++)
        for (int n = 0; n < 4; n++) {
            const int width = large ? 1024 : 800, height = large ? 768 : 600;
            std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
            for (int i = 0; i < width * height * 3; i++)
                ppm.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16));
            noise[large].push_back(ppm);
        }
    std::string why;
    const int rounds = scale("PAIR_ROUNDS", 1);
    int pair = 0;
    for (int round = 0; round < rounds; round++)
        for (const auto gap : {3000ms, 1000ms}) {
            SCOPED_TRACE(std::to_string(gap.count()) + " ms apart, round " + std::to_string(round + 1));
            std::atomic<int> large{0};
            std::atomic<bool> changing{true};
            std::thread changer([&] {
                for (int n = 0; changing; n++) {
                    showOnHost(noise[large][n % 4]);
                    std::this_thread::sleep_for(200ms);
                }
            });
            std::this_thread::sleep_for(3s);
            large = 1;
            std::this_thread::sleep_for(gap);
            large = 0;
            std::this_thread::sleep_for(1s);
            changing = false;
            changer.join();
            const bool reversed = pair++ % 2 == 0;
            showOnHost(barsPicture(800, 600, reversed));
            for (const char *receiver : {"rx1", "rx2"})
                EXPECT_TRUE(waitUntil([&] { return screenShowsBars(&why, receiver, reversed); }, 60s))
                    << receiver << ": " << why << "\n" << serverLog();
            EXPECT_EQ(clientOf(*lan, "rx1"), clients[0]) << "rx1's client ended";
            EXPECT_EQ(clientOf(*lan, "rx2"), clients[1]) << "rx2's client ended";
        }
    fprintf(stderr, "resolution changes: %zu, resizes completed: %zu, waits for one that timed out: %zu\n",
            serverSaidTimes("Res change interrupt processed"), serverSaidTimes("Desktop Resize Complete"),
            serverSaidTimes("Timeout waiting for desk resize to complete"));
    EXPECT_EQ(serverSaidTimes("ending it"), 0u) << serverLog();
    EXPECT_EQ(lan->exec("tx3", {"pidof", "tilecast"}).status, 0) << "tilecast ended\n" << serverLog();
}

// Whether the receiver's X server has Caps Lock on, as its client sets it
// from the keyboard indicators the server sends.
bool capsLockOn(sim::Lan &lan, const std::string &receiver)
{
    return lan.exec(receiver, {"sh", "-c", "xset q | grep -q 'Caps Lock: *on'"}).status == 0;
}

// The host turns Caps Lock on (an LED report from its USB host) while one
// receiver is connected; a second receiver that connects afterwards shows
// it on too, as soon as it is served, not only at the host's next change.
TEST_F(ConnectionRoad, AReceiverThatJoinsAfterTheHostsCapsLockShowsItOn)
{
    ASSERT_NO_FATAL_FAILURE(bringUp("roadleds"));
    lan->addUnit({"rx2", "receiver", 2, "", {"--screen"}});
    std::string why;
    startClient();
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why); }, 60s)) << why << "\n" << serverLog();
    ASSERT_FALSE(capsLockOn(*lan, "rx2"));
    // An LED report on the keyboard's tap of the host's gadget.
    ASSERT_EQ(lan->exec("tx3", {"python3", "-c",
                                "import socket, time\n"
                                "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                "s.connect('/run/platform/hidg/hidg1.tap')\n"
                                "s.send(bytes([2]))\n"
                                "time.sleep(1)\n"})
                  .status,
              0);
    ASSERT_TRUE(waitUntil([&] { return capsLockOn(*lan, "rx1"); }, 20s)) << hidLog() << serverLog();

    startClient("rx2");
    ASSERT_TRUE(waitUntil([&] { return screenShowsBars(&why, "rx2"); }, 60s)) << why << "\n" << serverLog();
    EXPECT_TRUE(waitUntil([&] { return capsLockOn(*lan, "rx2"); }, 20s)) << "the late joiner shows Caps Lock off";
    EXPECT_TRUE(capsLockOn(*lan, "rx1"));
}

} // namespace
