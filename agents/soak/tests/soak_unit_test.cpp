// The overnight agents across simulated units, driven by the test
// computer's program: the memory report, the connection count from a real
// database, the connection check, and soak_inspector resuming with its
// settings after a reboot.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace {

using vosttest::readFile;
using vosttest::waitFor;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

const char Database[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Data>\n"
    " <Connections>\n  <Connection Name=\"a\"/>\n </Connections>\n"
    " <Unit_Settings/>\n"
    " <Users>\n"
    "  <User User_Name=\"test\">\n"
    "   <Associated_connections Connection_Name=\"a\"/>\n"
    "   <Associated_connections Connection_Name=\"b\"/>\n"
    "   <Associated_connections Connection_Name=\"c\"/>\n"
    "  </User>\n"
    "  <User User_Name=\"other\">\n   <Associated_connections Connection_Name=\"a\"/>\n  </User>\n"
    " </Users>\n"
    "</Data>\n";

TEST(OvernightAgents, ReportsAndAResumeAcrossAReboot)
{
    sim::Lan lan("soak");
    lan.addUnit({"pc", "manager", 2, "", {"--no-sshd"}});
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    const std::string pc = lan.ip("pc");
    const std::string results = lan.root("pc") + "/tmp/results.log";
    lan.start("pc", "results", {TESTPC, "listen", "32001", "--timeout", "250"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(results), "listening on 32001"); }, 10));
    auto await = [&](const std::string &line, int seconds = 20) {
        return waitFor([&] { return contains(readFile(results), line + "\n"); }, seconds);
    };
    auto send = [&](const std::string &unit, const std::string &port, const std::string &code,
                    const std::string &text = "") {
        return lan.exec("pc", {TESTPC, "send", lan.ip(unit), port, code, text}).status;
    };

    // The launcher starts the agents it is asked for.
    lan.start("rx", "launcher", {"/usr/bin/soak_launcher"});
    lan.start("tx", "launcher", {"/usr/bin/soak_launcher"});
    lan.start("tx", "txagent", {"/usr/bin/soak_txagent"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("rx") + "/tmp/launcher.log"), "Socket Opened!"); }, 10));
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/tmp/launcher.log"), "Socket Opened!"); }, 10));
    ASSERT_EQ(send("rx", "32002", "0001", pc), 0);
    EXPECT_TRUE(await("0002 V1.0.0 1000 Alive")) << readFile(results);

    // Free memory from the transmitter; a name instead of an address is no
    // test computer.
    ASSERT_TRUE(waitFor([&] { return send("tx", "32003", "0001", "pc.invalid") == 0; }, 10));
    ASSERT_EQ(send("tx", "32003", "0001", pc), 0);
    EXPECT_TRUE(waitFor([&] { return contains(readFile(results), "0004 V1.0.0 3000 "); }, 20)) << readFile(results);
    EXPECT_EQ(readFile(results).find("pc.invalid"), std::string::npos);

    // The test user's connections in the receiver's database.
    vosttest::writeFile(lan.root("rx") + "/mnt/perm/VostDataA.xml", Database);
    ASSERT_EQ(send("rx", "32001", "0003"), 0);
    EXPECT_TRUE(await("0002 V1.0.0 1003 3")) << readFile(results);
    vosttest::writeFile(lan.root("rx") + "/mnt/perm/VostDataA.xml", "<Data><Connections/></Data>\n");
    ASSERT_EQ(send("rx", "32001", "0003"), 0);
    EXPECT_TRUE(await("0002 V1.0.0 1003 0")) << readFile(results);

    // A connection whose status file shows up late still passes.
    ASSERT_EQ(send("rx", "32001", "0002"), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    vosttest::writeFile(lan.root("rx") + "/tmp/test.CONNECTED", "Passed\n");
    EXPECT_TRUE(await("0002 V1.0.0 1001 Passed")) << readFile(results);

    // soak_inspector on the transmitter keeps its settings across a reboot.
    ASSERT_EQ(send("tx", "32002", "0002", pc), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2000 Alive")) << readFile(results);
    ASSERT_EQ(send("tx", "32001", "0008", lan.ip("rx")), 0);
    ASSERT_EQ(send("tx", "32001", "0007", "5"), 0);
    ASSERT_EQ(send("tx", "32001", "0013"), 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/var/log/standins.log"), "reboot"); }, 20));
    EXPECT_EQ(readFile(lan.root("tx") + "/usr/local/NIGHTLY/nightly.SETTINGS"),
              "decoder_ip:" + lan.ip("rx") + "\npc_ip:" + pc + "\nconn_count:5\ncount:0\nfinish:0\nget_images:0\n"
              "test_type:0\n");
    // The unit comes back: its start scripts start the launcher again.
    lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32001"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/tmp/launcher.log"), "exited"); }, 20));
    lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32002"});
    ASSERT_TRUE(waitFor([&] { return send("tx", "32002", "0009") == 5; }, 10));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    lan.start("tx", "launcher2", {"/usr/bin/soak_launcher"});
    EXPECT_TRUE(await("0001 V1.0.0 2004 Restarted", 30)) << readFile(results);
    const std::string resumed = readFile(lan.root("tx") + "/tmp/launcher2.log");
    EXPECT_TRUE(contains(resumed, "decoder_ip - " + lan.ip("rx") + "\npc_ip - " + pc + "\nconn_count - 5\n"))
        << resumed;
    EXPECT_FALSE(vosttest::readFile(lan.root("tx") + "/usr/local/NIGHTLY/nightly.REBOOTED").size() > 0);

    // The resumed inspector checks the capture resolution it is given.
    ASSERT_EQ(send("tx", "32001", "0015", "7"), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2006 Passed")) << readFile(results);

    // The first connection: the receiver agent is asked to watch for it
    // (no status file comes, so it fails after 16 checks), and the keys go
    // to the receiver: Tab three times, Up conn_count times, Tab, Return.
    ASSERT_EQ(send("tx", "32001", "0002"), 0);
    std::string keys;
    ASSERT_TRUE(waitFor([&] {
        keys.clear();
        std::istringstream lines(readFile(lan.root("tx") + "/var/log/hidg.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("hidg1 keyboard 00 00 ", 0) == 0 && line.substr(21, 2) != "00")
                keys += line.substr(21, 2) + " ";
        return keys.size() >= 10 * 3;
    }, 20)) << keys;
    EXPECT_EQ(keys, "2b 2b 2b 52 52 52 52 52 2b 28 ");
    EXPECT_TRUE(await("0002 V1.0.0 1002 Failed", 30)) << readFile(results);

    // A compare without its reference image fails, and the grabbed and the
    // difference image are uploaded first, each step printed.
    ASSERT_EQ(send("tx", "32001", "0016", "3"), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2003 Failed", 40)) << readFile(results);
    const std::string inspector = readFile(lan.root("tx") + "/tmp/launcher2.log");
    EXPECT_TRUE(contains(inspector, "/usr/bin/capsnap -v -c -i /usr/local/NIGHTLY/test03.bmp -o "
                                    "/usr/local/nightly13.bmp -f 20 -h 1 -d 1\n"))
        << inspector;
    EXPECT_TRUE(contains(inspector, "mv /usr/local/nightly13.bmp /usr/local/screenshot.bmp\n"
                                    "cd /usr/local && tftp -p -r screenshot.bmp " + pc + "\n"))
        << inspector;
    EXPECT_TRUE(contains(inspector, "cd /usr/local/ && tftp -p -r output.bmp " + pc + "\n")) << inspector;
}

} // namespace
