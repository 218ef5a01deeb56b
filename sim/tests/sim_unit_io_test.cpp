// What a simulated unit offers besides its network: a screen that a browser
// on the host shows and that xdotool types into, the board's bus with a
// monitor's EDID, a system log and a USB stick.
#include "sim/testing/simlan.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "hidg_report.h"
#include "testsupport/isolation.h"

namespace {

bool waitFor(const std::function<bool()> &condition, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The share of pixels of `area` within `tolerance` of `colour` in each
// channel (a browser's VNC client may get a lossy picture).
double shareOf(const QImage &image, const QRect &area, QColor colour, int tolerance = 24)
{
    int near = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            near += std::abs(c.red() - colour.red()) <= tolerance &&
                    std::abs(c.green() - colour.green()) <= tolerance &&
                    std::abs(c.blue() - colour.blue()) <= tolerance;
        }
    return static_cast<double>(near) / (area.width() * area.height());
}

const QColor Red("#c03020");
const QColor Green("#20a040");

// Units a (800x600) and b (1024x768), each showing a probe window of its
// own colour, and a unit without a screen; a LAN of the test's own.
class SimScreen : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        lan = std::make_unique<sim::Lan>("scr" + test.substr(0, 8));
        lan->addUnit({"a", "receiver", 2, "", {"--no-sshd", "--screen"}});
        lan->addUnit({"b", "manager", 2, "", {"--no-sshd", "--screen", "1024x768"}});
        lan->addUnit({"plain", "receiver", 2, "", {"--no-sshd"}});
        lan->start("a", "probe", {SCREEN_PROBE, "probe-a", Red.name().toStdString()});
        lan->start("b", "probe", {SCREEN_PROBE, "probe-b", Green.name().toStdString()});
        for (const char *unit : {"a", "b"})
            ASSERT_TRUE(waitFor([&] { return contains(probeLog(unit), "shown"); }, 30)) << probeLog(unit);
    }
    std::string probeLog(const std::string &unit)
    {
        return vosttest::readFile(lan->root(unit) + "/tmp/probe.log");
    }
    QImage screenshot(const std::string &unit, const std::string &file)
    {
        const sim::ExecResult r = sim::simctl({"screenshot", lan->name() + "/" + unit, file});
        EXPECT_EQ(r.status, 0) << r.err;
        return QImage(QString::fromStdString(file));
    }
    // The screen's address that `simctl list` prints for the unit.
    std::string address(const std::string &unit)
    {
        std::istringstream lines(sim::simctl({"list"}).out);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(lan->name() + "/" + unit + " ", 0) == 0)
                return line.substr(line.rfind(' ') + 1);
        return "";
    }

    std::unique_ptr<sim::Lan> lan;
    vosttest::TempDir dir;
};

TEST_F(SimScreen, EachUnitShowsItsOwnWindowAtItsSize)
{
    // Let both windows be drawn.
    QImage a, b;
    ASSERT_TRUE(waitFor([&] {
        a = screenshot("a", dir / "a.png");
        b = screenshot("b", dir / "b.png");
        return shareOf(a, QRect(400, 300, 200, 200), Red) > 0.99 &&
               shareOf(b, QRect(400, 300, 200, 200), Green) > 0.99;
    }, 20));
    EXPECT_EQ(a.size(), QSize(800, 600));
    EXPECT_EQ(b.size(), QSize(1024, 768));
    EXPECT_GT(shareOf(b, QRect(900, 700, 100, 60), Green), 0.99);

    const sim::ExecResult r = sim::simctl({"screenshot", lan->name() + "/plain", dir / "plain.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no screen")) << r.err;
}

TEST_F(SimScreen, TypingWithXdotoolReachesOnlyThatUnitsWindow)
{
    const sim::ExecResult typed = lan->exec("a", {"sh", "-c",
        "xdotool windowfocus --sync \"$(/usr/lib/vostsim/window_search --name '^probe-a$')\" && "
        "xdotool type --delay 20 'hello from a' && xdotool key Return"});
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_TRUE(waitFor([&] { return contains(probeLog("a"), "typed: hello from a\n"); }, 10)) << probeLog("a");
    // The other unit's window is not on this screen and got nothing.
    EXPECT_NE(lan->exec("a", {"xdotool", "search", "--name", "^probe-b$"}).status, 0);
    EXPECT_FALSE(contains(probeLog("b"), "typed:")) << probeLog("b");
}

TEST_F(SimScreen, ABrowserOnTheHostShowsTheUnitsScreen)
{
    const std::string url = address("a");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(address("plain"), "-");
    EXPECT_NE(address("b"), url);

    // What the unit draws, first seen from inside: the red window with its
    // white line edit at (20, 120), clear of noVNC's status
    // banner that can still cover the page's top after it connects.
    auto drawn = [](const QImage &image) {
        return !image.isNull() && shareOf(image, QRect(400, 300, 200, 200), Red) > 0.95 &&
               shareOf(image, QRect(100, 128, 150, 12), Qt::white) > 0.9;
    };
    ASSERT_TRUE(waitFor([&] { return drawn(screenshot("a", dir / "a.png")); }, 20));

    // The page connects and draws in its own time: photographed once a
    // second until it shows the unit's screen.
    const std::string shot = dir / "browser.png";
    const std::string command = std::string(BROWSER_SHOTS) + " '" + url + "' '" + shot + "' '" +
                                (dir / "profile") + "' 120 2>&1";
    FILE *browser = popen(command.c_str(), "r");
    ASSERT_NE(browser, nullptr);
    QImage page;
    std::string said;
    char line[512];
    while (std::fgets(line, sizeof line, browser)) {
        if (std::strncmp(line, "shot ", 5) != 0)
            said += line;
        page = QImage(QString::fromStdString(shot));
        if (drawn(page))
            break;
    }
    pclose(browser);
    const std::string tries = said + vosttest::readFile(dir / "profile/chromium.log");
    ASSERT_FALSE(page.isNull()) << tries;
    // noVNC shows the remote screen at its own size from the top left.
    EXPECT_GT(shareOf(page, QRect(400, 300, 200, 200), Red), 0.95) << tries;
    EXPECT_GT(shareOf(page, QRect(100, 128, 150, 12), Qt::white), 0.9) << tries;
    EXPECT_LT(shareOf(page, QRect(400, 300, 200, 200), Green), 0.05);
}

TEST_F(SimScreen, KeysAndClicksThroughTheScreensAddressReachTheUnitsWindow)
{
    // The browser's side of the connection: WebSocket and VNC as noVNC speaks them.
    const std::string command = std::string(VNC_KEYS) + " '" + address("b") + "' 700 500 'keys from afar' 2>&1";
    FILE *client = popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    char line[256] = {};
    const bool said = std::fgets(line, sizeof line, client) != nullptr;
    EXPECT_EQ(pclose(client), 0) << line;
    EXPECT_TRUE(said);
    EXPECT_STREQ(line, "screen 1024x768\n");
    EXPECT_TRUE(waitFor([&] { return contains(probeLog("b"), "typed: keys from afar\n"); }, 10)) << probeLog("b");
    EXPECT_TRUE(contains(probeLog("b"), "pressed: 700 500\n")) << probeLog("b");
    EXPECT_FALSE(contains(probeLog("a"), "typed:")) << probeLog("a");
}

TEST(SimScreenLifetime, LanDownEndsTheScreenServer)
{
    std::string url;
    {
        sim::Lan lan("simscreenend");
        lan.addUnit({"a", "receiver", 2, "", {"--no-sshd", "--screen"}});
        std::istringstream lines(sim::simctl({"list"}).out);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(lan.name() + "/a ", 0) == 0)
                url = line.substr(line.rfind(' ') + 1);
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        EXPECT_EQ(system(("curl -sf -o /dev/null '" + url + "'").c_str()), 0);
        EXPECT_THROW(lan.addUnit({"bad", "receiver", 2, "", {"--no-sshd", "--screen", "huge"}}), std::runtime_error);
    }
    EXPECT_NE(system(("curl -s -o /dev/null --max-time 5 '" + url + "'").c_str()), 0);
    EXPECT_NE(system("pgrep -f 'websockif[y].*simscreenend' >/dev/null"), 0);
}

// The screen's window manager, as the front end meets it: a maximised window
// gets the whole screen and gives it back; windows, frameless or not, keep
// the place they ask for, without frames.
TEST(SimScreenWindows, MaximisedWindowsFillTheScreenAndOthersStayWhereTheyAsk)
{
    sim::Lan lan("simwm");
    lan.addUnit({"a", "manager", 2, "", {"--no-sshd", "--screen"}});
    const sim::ExecResult r = lan.exec("a", {WINDOW_STATES_PROBE}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "normal 50 60 300 200\nmaximized 0 0 800 600\nrestored 50 60 300 200\n"
                     "frameless 400 300 200 100\n");
}

// A window search waits through windows that close while it looks (xdotool
// alone ends at the X error such a window gives, several times in 40).
TEST(SimScreenWindows, AWindowSearchBearsWithWindowsClosingWhileItLooks)
{
    sim::Lan lan("simsearch");
    lan.addUnit({"a", "manager", 2, "", {"--no-sshd", "--screen"}});
    lan.start("a", "probe", {SCREEN_PROBE, "probe-a", Red.name().toStdString()});
    lan.start("a", "churn", {WINDOW_CHURN_PROBE});
    const auto said = [&](const std::string &log, const std::string &line) {
        return waitFor([&] { return contains(vosttest::readFile(lan.root("a") + log), line); }, 30);
    };
    ASSERT_TRUE(said("/tmp/probe.log", "shown"));
    ASSERT_TRUE(said("/tmp/churn.log", "churning"));
    const sim::ExecResult searched = lan.exec("a", {"sh", "-c",
        "for i in $(seq 40); do /usr/lib/vostsim/window_search --name '^probe-a$' >/dev/null || exit 1; done"}, 120);
    EXPECT_EQ(searched.status, 0) << searched.err;
    // Any other failure is said at once.
    const sim::ExecResult wrong = lan.exec("a", {"/usr/lib/vostsim/window_search", "--no-such-option", "x"}, 30);
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.status, 128 + 9) << "not at once";
    EXPECT_TRUE(contains(wrong.err, "no-such-option")) << wrong.err;
}

// A window search that its caller ends by a signal (as at the caller's
// limit), once it is connected to the screen, ends with that signal's
// status and leaves neither a search nor a file behind. (A job the test's
// shell starts in the background ignores SIGINT; env gives the search its
// default back, as a caller's has.)
TEST(SimScreenWindows, AWindowSearchEndedByASignalLeavesNeitherItsSearchNorItsFiles)
{
    sim::Lan lan("simsearchend");
    lan.addUnit({"a", "manager", 2, "", {"--no-sshd", "--screen"}});
    const struct {
        const char *signal;
        int status;
    } cases[] = {{"TERM", 128 + SIGTERM}, {"INT", 128 + SIGINT}, {"HUP", 128 + SIGHUP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signal);
        const sim::ExecResult ended = lan.exec("a", {"sh", "-c",
            std::string("env --default-signal=INT /usr/lib/vostsim/window_search --name '^never shown$' & "
                        "search=$!; "
                        "until ls -l /proc/$search/fd | grep -q socket:; do sleep 0.05; done; "
                        "kill -") + c.signal + " $search; wait $search; echo ended $?; "
                        "pgrep -a -x window_search; ls /tmp | grep window_search; exit 0"}, 60);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.out, "ended " + std::to_string(c.status) + "\n") << ended.err;
    }
}

// Programs started on a unit with a screen find it in their environment, at
// their start and when a reboot starts them again; one that cannot run fails
// at once there too.
TEST(SimScreenPrograms, StartedProgramsFindTheScreenAndThoseThatCannotRunFailAtOnce)
{
    sim::Lan lan("simscrstart");
    lan.addUnit({"a", "receiver", 2, "", {"--no-sshd", "--screen"}});
    ASSERT_EQ(lan.exec("a", {"sh", "-c",
                             "printf '\\177ELF garbage' > /tmp/garbage && chmod +x /tmp/garbage && "
                             "mkdir -p /etc/vostsim && echo 1 > /etc/vostsim/reboot_down_seconds"})
                  .status,
              0);
    const sim::ExecResult failed = sim::simctl({"start", lan.name() + "/a", "garbage", "--", "/tmp/garbage"}, 30);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "simctl: garbage did not start in " + lan.name() +
                              "/a: session-exec: cannot run /tmp/garbage: Exec format error\n");

    ASSERT_EQ(sim::simctl({"start", "--boot", lan.name() + "/a", "seer", "--", "sh", "-c",
                           "echo \"$DISPLAY\" >> /tmp/displays; exec sleep 600"})
                  .status,
              0);
    const std::string displays = lan.root("a") + "/tmp/displays";
    ASSERT_TRUE(waitFor([&] { return vosttest::readFile(displays) == ":0\n"; }, 30)) << vosttest::readFile(displays);
    // Ordered as over SSH, from outside the screen's programs.
    ASSERT_EQ(lan.exec("a", {"env", "-u", "DISPLAY", "reboot"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return vosttest::readFile(displays) == ":0\n:0\n"; }, 60))
        << vosttest::readFile(displays);
    lan.stop("a", "seer");
}

// A receiver and a first-generation transmitter on a LAN of the test's own.
class SimBoard : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        lan = std::make_unique<sim::Lan>("board" + test.substr(0, 8));
        lan->addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
        lan->addUnit({"tx", "transmitter", 1, "", {"--no-sshd"}});
    }
    std::string target(const std::string &unit) { return lan->name() + "/" + unit; }
    std::unique_ptr<sim::Lan> lan;
    vosttest::TempDir dir;
};

TEST_F(SimBoard, LogLinesOfAUnitLandInItsOwnMessages)
{
    ASSERT_EQ(lan->exec("rx", {"logger", "-p", "user.err", "-t", "probe", "a line from rx"}).status, 0);
    const std::string messages = lan->root("rx") + "/var/log/messages";
    EXPECT_TRUE(waitFor([&] { return contains(vosttest::readFile(messages), "probe: a line from rx"); }, 10))
        << vosttest::readFile(messages);
    EXPECT_TRUE(contains(vosttest::readFile(messages), " rx user.err probe: a line from rx\n"))
        << vosttest::readFile(messages);
    EXPECT_FALSE(contains(vosttest::readFile(lan->root("tx") + "/var/log/messages"), "a line from rx"));
}

TEST_F(SimBoard, HardwareLayerReadsTheMonitorsEdidAndHotPlugOverTheUnitsBus)
{
    for (const std::string unit : {"rx", "tx"}) {
        SCOPED_TRACE(unit);
        const sim::ExecResult r = lan->exec(unit, {HAL_PROBE});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string eeprom = vosttest::readFile(lan->root(unit) + "/run/platform/i2c/eeprom-0");
        ASSERT_EQ(eeprom.size(), 128u);
        std::string hex = "edid:";
        int sum = 0;
        for (unsigned char byte : eeprom) {
            char text[4];
            std::snprintf(text, sizeof text, " %02x", byte);
            hex += text;
            sum += byte;
        }
        EXPECT_TRUE(contains(r.out, hex + "\n")) << r.out;
        EXPECT_EQ(sum % 256, 0);
        EXPECT_EQ(eeprom.substr(0, 8), std::string("\0\xff\xff\xff\xff\xff\xff\0", 8));
        EXPECT_TRUE(contains(r.out, "hotplug: 1\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "preferred: 1920x1080")) << r.out;
        EXPECT_TRUE(contains(r.out, "status: 0\n")) << r.out;
    }
    // The hot-plug register follows the line, which the unit's shell drives
    // at the usual sysfs path.
    ASSERT_EQ(lan->exec("rx", {"sh", "-c", "echo 0 > /sys/class/gpio/gpio63/value"}).status, 0);
    EXPECT_EQ(vosttest::readFile(lan->root("rx") + "/run/platform/sys/class/gpio/gpio63/value"), "0\n");
    EXPECT_TRUE(contains(lan->exec("rx", {HAL_PROBE}).out, "hotplug: 0\n"));
}

TEST_F(SimBoard, StickMountsInTheUnitOnlyAndKeepsWhatWasWritten)
{
    auto sh = [&](const std::string &command) { return lan->exec("rx", {"sh", "-c", command}); };
    // No stick: mounting fails as on an appliance.
    ASSERT_EQ(sh("mkdir -p /mnt/usb").status, 0);
    EXPECT_NE(sh("mount /dev/sda1 /mnt/usb").status, 0);

    ASSERT_EQ(sim::simctl({"stick-insert", target("rx")}).status, 0);
    EXPECT_EQ(sim::simctl({"stick-insert", target("rx")}).status, 1);  // one at a time
    sim::ExecResult r = sh("mount /dev/sda1 /mnt/usb && mkdir /mnt/usb/sub && echo settings > /mnt/usb/sub/a.dat"
                           " && grep ' /mnt/usb ' /proc/mounts");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("/dev/sda1 /mnt/usb ", 0), 0u) << r.out;
    EXPECT_FALSE(contains(vosttest::readFile("/proc/mounts"), "/dev/sda1 /mnt/usb"));
    EXPECT_EQ(sh("umount -l /mnt/usb && ! grep -q ' /mnt/usb ' /proc/mounts").status, 0);

    // Mounted again, then pulled: the unit's mount goes, the image keeps the file.
    ASSERT_EQ(sh("mount /dev/sda1 /mnt/usb && echo more > /mnt/usb/b.dat").status, 0);
    const std::string saved = dir / "stick.img";
    r = sim::simctl({"stick-remove", target("rx"), "--save", saved});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("grep ' /mnt/usb ' /proc/mounts").out, "");
    EXPECT_NE(sh("test -e /dev/sda1").status, 0);
    EXPECT_EQ(sim::simctl({"stick-remove", target("rx")}).status, 1);

    // The same stick in the other unit.
    ASSERT_EQ(sim::simctl({"stick-insert", target("tx"), "--image", saved}).status, 0);
    r = lan->exec("tx", {"sh", "-c", "mkdir -p /mnt/usb && mount /dev/sda1 /mnt/usb && cat /mnt/usb/sub/a.dat "
                                     "/mnt/usb/b.dat && umount /mnt/usb"});
    EXPECT_EQ(r.out, "settings\nmore\n") << r.err;
    EXPECT_EQ(sim::simctl({"stick-remove", target("tx")}).status, 0);
}

TEST_F(SimBoard, TransmitterHidGadgetNodesKeepEachReportAndTakeLedReportsFromTheTap)
{
    const std::string hidg = lan->root("tx") + "/run/platform/hidg";
    int tap = hidg_tap_connect((hidg + "/hidg1.tap").c_str());
    ASSERT_GE(tap, 0) << std::strerror(errno);
    ASSERT_EQ(lan->exec("tx", {"sh", "-c", "printf '\\002\\000\\004\\000\\000\\000\\000\\000' > /dev/hidg1 && "
                                           "printf '\\000\\000\\000\\000\\000\\000\\000\\000' > /dev/hidg1"})
                  .status,
              0);
    unsigned char report[16];
    ASSERT_EQ(hidg_tap_next(tap, report, sizeof report, 5000), 8);
    EXPECT_EQ(hidg_hex(report, 8), "02 00 04 00 00 00 00 00");
    ASSERT_EQ(hidg_tap_next(tap, report, sizeof report, 5000), 8);
    EXPECT_EQ(hidg_hex(report, 8), "00 00 00 00 00 00 00 00");

    const unsigned char caps = HIDG_LED_CAPS_LOCK;
    ASSERT_EQ(hidg_tap_send(tap, &caps, 1), 0);
    sim::ExecResult r = lan->exec("tx", {"sh", "-c", "head -c1 /dev/hidg1 | od -An -tx1 | tr -d ' '"}, 10);
    EXPECT_EQ(vosttest::trimmed(r.out), "02") << r.err;
    close(tap);
    EXPECT_EQ(vosttest::readFile(lan->root("tx") + "/var/log/hidg.log"),
              "hidg1 keyboard 02 00 04 00 00 00 00 00 | LeftShift a\n"
              "hidg1 keyboard 00 00 00 00 00 00 00 00 | none\n"
              "hidg1 led 02 | CapsLock\n");
    EXPECT_NE(lan->exec("rx", {"test", "-e", "/dev/hidg1"}).status, 0);
}

} // namespace
