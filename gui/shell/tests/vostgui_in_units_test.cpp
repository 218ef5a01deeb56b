// vostgui inside simulated units, on their screens: a receiver's first start
// and the next one, and a management unit that starts the discovery manager
// and audits the appliances of its database.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include "database_schema.h"
#include "database_serializer.h"

#include <QCryptographicHash>
#include <QDomDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using vosttest::waitFor;
using vosttest::trimmed;

// The window's place on an 800 x 600 screen.
const std::string centred = "100,75 600x450";

// "02:56:53:12:00:0b" as the discovery state file writes a MAC: "2:56:53:12:0:b".
std::string stateFileMac(const std::string &mac)
{
    std::string out;
    std::istringstream in(mac);
    for (std::string part; std::getline(in, part, ':');) {
        char text[4];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(std::stoul(part, nullptr, 16)));
        out += (out.empty() ? "" : ":") + std::string(text);
    }
    return out;
}

class VostguiInUnits : public ::testing::Test
{
protected:
    // Each test has a LAN of its own: CTest may run them side by side.
    static void bringUp(const std::string &name, const std::vector<sim::UnitSpec> &units)
    {
        lan = std::make_unique<sim::Lan>(name);
        for (const sim::UnitSpec &unit : units)
            lan->addUnit(unit);
    }
    void TearDown() override { lan.reset(); }

    static std::string file(const std::string &unit, const std::string &path)
    {
        std::ifstream in(lan->root(unit) + path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static std::string mac(const std::string &unit)
    {
        return trimmed(lan->exec(unit, {"cat", "/sys/class/net/eth0/address"}).out);
    }
    static std::string area(const std::string &unit) { return trimmed(lan->exec(unit, {DISPLAY_AREA_PROBE}).out); }
    // The front end's window as the unit's X server has it: "x,y wxh", once
    // it is `expected`, else the last one seen within the deadline. The
    // window may be mapped before it is in its place: the start-up log-on
    // switches the tab, which shows the window at the form's size, and only
    // then does the entry resize and centre it.
    static std::string windowGeometry(const std::string &unit, const std::string &expected)
    {
        std::string seen;
        waitFor(
            [&] {
                sim::ExecResult r = lan->exec(unit, {"sh", "-c",
                                                     "xdotool search --onlyvisible --class vostgui "
                                                     "getwindowgeometry --shell | tr '\\n' ' '"},
                                              30);
                std::map<std::string, std::string> v;
                std::istringstream in(r.out);
                for (std::string item; in >> item;) {
                    auto eq = item.find('=');
                    if (eq != std::string::npos)
                        v[item.substr(0, eq)] = item.substr(eq + 1);
                }
                seen = v.empty() ? "no visible window" : v["X"] + "," + v["Y"] + " " + v["WIDTH"] + "x" + v["HEIGHT"];
                return seen == expected;
            },
            90);
        return seen;
    }
    static void photograph(const std::string &unit, const std::string &name)
    {
        std::filesystem::create_directories(SCREENSHOT_DIR);
        EXPECT_EQ(sim::simctl({"screenshot", lan->name() + "/" + unit, std::string(SCREENSHOT_DIR) + "/" + name})
                      .status,
                  0);
    }

    static std::unique_ptr<sim::Lan> lan;
};

std::unique_ptr<sim::Lan> VostguiInUnits::lan;

TEST_F(VostguiInUnits, AReceiverShowsItsCentredWindowInItsDisplaySessionAndGivesTheSessionBackAtExit)
{
    bringUp("vgrx", {{"rx", "receiver", 2, "", {"--no-sshd", "--screen", "800x600"}}});
    // First start: auto-login of admin, the window centred on the 800 x 600 screen.
    lan->start("rx", "vostgui", {"env", "QT_FONT_DPI=72", VOSTGUI});
    ASSERT_EQ(windowGeometry("rx", centred), centred) << file("rx", "/tmp/vostgui.log");
    EXPECT_EQ(area("rx"), "width=800 height=600 bpp=32 ready=1 monitors=1 secondary=0");
    EXPECT_TRUE(std::filesystem::exists(lan->root("rx") + "/tmp/guiBootCount.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    photograph("rx", "receiver-first-screen.png");
    lan->stop("rx", "vostgui");

    // The next start asks for a user. A keyboard layout chosen there (Tab to
    // the settings button, Return, the Keyboard submenu, its first layout)
    // ends the log-on without a user: the window closes itself and the entry
    // gives the display session back.
    const std::string script = std::string(VOSTGUI) +
        " & pid=$!; /usr/lib/vostsim/window_search --onlyvisible --class vostgui >/dev/null; sleep 1; "
        "xdotool key Tab Tab Return; sleep 0.5; touch /tmp/logon-shown; sleep 1; "
        "xdotool key Down Right; sleep 0.3; xdotool key Return; wait $pid";
    std::thread shot([] {
        if (waitFor([] { return std::filesystem::exists(lan->root("rx") + "/tmp/logon-shown"); }, 30))
            photograph("rx", "receiver-log-on.png");
    });
    sim::ExecResult next = lan->exec("rx", {"sh", "-c", script}, 60);
    shot.join();
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(file("rx", "/mnt/perm/keymap"), "uk");
    EXPECT_NE(next.err.find("mgrStartLog() returned 0, Terminating GUI"), std::string::npos) << next.err;
    EXPECT_EQ(next.out.find("rdm_session_done FAILED"), std::string::npos);
    EXPECT_EQ(area("rx"), "width=800 height=600 bpp=32 ready=0 monitors=1 secondary=0");
    EXPECT_TRUE(waitFor([] { return file("rx", "/var/log/messages").find("inactive in ct_cleanup_session") !=
                                    std::string::npos; },
                        10))
        << file("rx", "/var/log/messages");
}

// The management unit's database lists tx1 and tx2, and a device without an
// address, which gets no audit.
void seedManagerDatabase(const std::string &root, const std::vector<std::array<std::string, 3>> &devices)
{
    QDomDocument document = vostdb::buildDefaultDatabase(true);
    QDomElement group = document.documentElement().firstChildElement("TX_Devices");
    for (const auto &device : devices) {
        QDomElement tx = document.createElement("TX");
        tx.setAttribute("Name", QString::fromStdString(device[0]));
        tx.setAttribute("IP_Type", "Static");
        tx.setAttribute("IP_address", QString::fromStdString(device[1]));
        tx.setAttribute("Network_Mask", "255.255.255.0");
        tx.setAttribute("Default_Gateway", "");
        tx.setAttribute("MAC", QString::fromStdString(device[2]));
        tx.setAttribute("Model_num", "740-010");
        tx.setAttribute("Serial_num", "");
        tx.setAttribute("SW_ver", "V2.3.0_r4120");
        group.appendChild(tx);
    }
    const QByteArray bytes = vostdb::serializeDatabase(document);
    const QByteArray sum = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + "\n";
    std::filesystem::create_directories(root + "/mnt/perm");
    for (const char *copy : {"A", "B"}) {
        std::ofstream(root + "/mnt/perm/VostData" + copy + ".xml", std::ios::binary).write(bytes.data(), bytes.size());
        std::ofstream(root + "/mnt/perm/checksum" + copy, std::ios::binary).write(sum.data(), sum.size());
    }
}

TEST_F(VostguiInUnits, AManagementUnitStartsDiscoveryAndAuditsTheAppliancesOfItsDatabase)
{
    bringUp("vgmgr", {{"mgr", "manager", 2, "", {"--no-sshd", "--screen", "800x600"}},
                      {"tx1", "transmitter", 2, "", {"--no-sshd"}},
                      {"tx2", "transmitter", 2, "", {"--no-sshd"}}});
    for (const char *unit : {"tx1", "tx2"}) {
        lan->start(unit, "discoveryd", {APPLIANCE_DISCOVERYD});
        ASSERT_TRUE(waitFor([&] { return file(unit, "/tmp/discoveryd.log").find("Enter Command: ") !=
                                         std::string::npos; },
                            20));
    }
    seedManagerDatabase(lan->root("mgr"), {{"tx1", lan->ip("tx1"), mac("tx1")},
                                           {"tx2", lan->ip("tx2"), mac("tx2")},
                                           {"lost", "", "02:00:00:00:00:99"}});
    lan->start("mgr", "vostgui", {"env", "QT_FONT_DPI=72", VOSTGUI});
    ASSERT_EQ(windowGeometry("mgr", centred), centred) << file("mgr", "/tmp/vostgui.log");
    EXPECT_NE(file("mgr", "/tmp/vostgui.log").find("Error sending audit request"), std::string::npos);

    // The first audit goes out at the tick after the manage request, then every
    // 10 s while unanswered; the audited appliance remembers its manager.
    const std::string managed = "MGR=" + stateFileMac(mac("mgr")) + "\nSTaTE=Managed\nDEBUG=OFF\n";
    for (const char *unit : {"tx1", "tx2"}) {
        SCOPED_TRACE(unit);
        EXPECT_TRUE(waitFor([&] { return file(unit, "/usr/local/discovery") == managed; }, 60))
            << file(unit, "/usr/local/discovery") << file("mgr", "/tmp/vostgui.log");
        EXPECT_EQ(file(unit, "/usr/local/mgr_ip"), "MGR_IP=" + lan->ip("mgr") + "\n");
    }
    photograph("mgr", "manager-first-screen.png");
    lan->stop("mgr", "vostgui");
}

} // namespace
