// The overnight agents across simulated units, driven by the test
// computer's program: the memory report, the connection count from a real
// database, the connection check, and soak_inspector resuming with its
// settings after a reboot.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

using vosttest::readFile;
using vosttest::waitFor;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Where the capture buffers lie in a transmitter's /dev/mem, and its
// capture size registers (width, then height).
constexpr off_t CaptureMemory = 0x10000000;
constexpr off_t SizeRegister[2] = {0x40008414, 0x40008514};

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
    // The test brings the inspector back itself, as the unit's start would;
    // the unit stays up, so no address re-made after the reboot's delay can
    // take a report sent meanwhile.
    ASSERT_EQ(lan.exec("tx", {"sh", "-c", "mkdir -p /etc/vostsim && echo never > /etc/vostsim/reboot_delay_seconds"})
                  .status,
              0);
    const std::string results = lan.root("pc") + "/tmp/results.log";
    lan.start("pc", "results", {TESTPC, "listen", "32001", "--timeout", "400"});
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

    // A connection whose status file shows up late still passes: it is
    // written once the agent has looked for it twice in vain.
    const std::string rxLog = lan.root("rx") + "/tmp/launcher.log";
    const std::string missing = "CONN_TEST:/tmp/test.CONNECTED_does_not_exist\n";
    const size_t missed = count(readFile(rxLog), missing);
    ASSERT_EQ(send("rx", "32001", "0002"), 0);
    ASSERT_TRUE(waitFor([&] { return count(readFile(rxLog), missing) >= missed + 2; }, 20))
        << "waited for the agent to miss the status file twice\n" << readFile(rxLog);
    vosttest::writeFile(lan.root("rx") + "/tmp/test.CONNECTED", "Passed\n");
    EXPECT_TRUE(await("0002 V1.0.0 1001 Passed")) << readFile(results);

    // soak_inspector on the transmitter keeps its settings across a reboot.
    ASSERT_EQ(send("tx", "32002", "0002", pc), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2000 Alive")) << readFile(results);
    ASSERT_EQ(send("tx", "32001", "0008", lan.ip("rx")), 0);
    ASSERT_EQ(send("tx", "32001", "0007", "5"), 0);
    ASSERT_EQ(send("tx", "32001", "0013"), 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/var/log/standins.log"), "reboot"); }, 20));
    const std::string rebootMarker = lan.root("tx") + "/usr/local/NIGHTLY/nightly.REBOOTED";
    EXPECT_EQ(access(rebootMarker.c_str(), F_OK), 0) << "the reboot marker is left for the next start";
    const std::string settingsFile = lan.root("tx") + "/usr/local/NIGHTLY/nightly.SETTINGS";
    EXPECT_EQ(readFile(settingsFile),
              "decoder_ip:" + lan.ip("rx") + "\npc_ip:" + pc + "\nconn_count:5\ncount:0\nfinish:0\nget_images:0\n"
              "test_type:0\n");
    // A run with passed connections counted.
    vosttest::writeFile(settingsFile, "decoder_ip:" + lan.ip("rx") + "\npc_ip:" + pc +
                                          "\nconn_count:5\ncount:7\nfinish:0\nget_images:0\ntest_type:2\n");
    // The unit comes back: its start scripts start the launcher again.
    lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32001"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/tmp/launcher.log"), "exited"); }, 20));
    lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32002"});
    ASSERT_TRUE(waitFor([&] { return send("tx", "32002", "0009") == 5; }, 10));
    // A second launcher leaves at once while the first is still there.
    ASSERT_TRUE(waitFor([&] { return lan.exec("tx", {"pgrep", "-x", "soak_launcher"}).status == 1; }, 20))
        << "waited for the first launcher to end";
    lan.start("tx", "launcher2", {"/usr/bin/soak_launcher"});
    EXPECT_TRUE(await("0001 V1.0.0 2004 Restarted", 30)) << readFile(results);
    const std::string resumed = readFile(lan.root("tx") + "/tmp/launcher2.log");
    EXPECT_TRUE(contains(resumed, "decoder_ip - " + lan.ip("rx") + "\npc_ip - " + pc +
                                      "\nconn_count - 5\ncount - 7\nfinish - 0\nget_images - 0\ntest_type - 2\n"))
        << resumed;
    EXPECT_NE(access(rebootMarker.c_str(), F_OK), 0) << "the resumed inspector removed the marker";
    EXPECT_TRUE(contains(resumed, "CONN_TEST:" + std::string("/usr/local/NIGHTLY/nightly.REBOOTED") + "_exists\n"))
        << resumed;
    EXPECT_TRUE(contains(resumed, "CONN_TEST:File_removed_succesfully\n")) << resumed;

    // The resumed inspector checks the capture resolution it is given: any
    // size passes an unknown type; no frame is not 1920 x 1080.
    ASSERT_EQ(send("tx", "32001", "0015", "7"), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2006 Passed")) << readFile(results);
    ASSERT_EQ(send("tx", "32001", "0015", "0"), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2007 Failed")) << readFile(results);

    // The keys typed into the receiver so far, as usages.
    auto typed = [&] {
        std::string keys;
        std::istringstream lines(readFile(lan.root("tx") + "/var/log/hidg.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("hidg1 keyboard 00 00 ", 0) == 0 && line.substr(21, 2) != "00")
                keys += line.substr(21, 2) + " ";
        return keys;
    };
    // The keys a command types, once all `n` are there.
    auto typedBy = [&](const std::string &code, const std::string &argument, size_t n) {
        const size_t before = typed().size();
        EXPECT_EQ(send("tx", "32001", code, argument), 0);
        std::string keys;
        waitFor([&] { return (keys = typed().substr(before)).size() >= n * 3; }, 40);
        return keys;
    };
    auto resultsText = [&] { return readFile(results); };

    // The first connection: the receiver agent is asked to watch for it
    // (no status file comes, so it fails after 16 checks), and the keys go
    // to the receiver: Tab three times, Up conn_count times, Tab, Return.
    EXPECT_EQ(typedBy("0002", "", 10), "2b 2b 2b 52 52 52 52 52 2b 28 ");
    EXPECT_TRUE(await("0002 V1.0.0 1002 Failed", 30)) << resultsText();

    // A compare without its reference image fails, and the grabbed and the
    // difference image are uploaded first, each step printed.
    ASSERT_EQ(send("tx", "32001", "0016", "3"), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2003 Failed", 40)) << resultsText();
    const std::string inspector = readFile(lan.root("tx") + "/tmp/launcher2.log");
    EXPECT_TRUE(contains(inspector, "/usr/bin/capsnap -v -c -i /usr/local/NIGHTLY/test03.bmp -o "
                                    "/usr/local/nightly13.bmp -f 20 -h 1 -d 1\n"))
        << inspector;
    EXPECT_TRUE(contains(inspector, "mv /usr/local/nightly13.bmp /usr/local/screenshot.bmp\n"
                                    "cd /usr/local && tftp -p -r screenshot.bmp " + pc + "\n"))
        << inspector;
    EXPECT_TRUE(contains(inspector, "cd /usr/local/ && tftp -p -r output.bmp " + pc + "\n")) << inspector;

    // The next connection (watched: Tab three times, Down, Tab, Return), its
    // exit (Print Screen, O, not watched) and a switch (watched: Print
    // Screen, P).
    const std::string connected = lan.root("rx") + "/tmp/test.CONNECTED";
    vosttest::writeFile(connected, "Passed\n");
    EXPECT_EQ(typedBy("0003", "", 6), "2b 2b 2b 51 2b 28 ");
    EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0002 V1.0.0 1001 Passed\n") == 2; }, 30)) << resultsText();
    EXPECT_EQ(typedBy("0004", "", 2), "46 12 ");
    vosttest::writeFile(connected, "Failed\n");
    EXPECT_EQ(typedBy("0005", "", 2), "46 13 ");
    EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0002 V1.0.0 1002 Failed\n") == 2; }, 30)) << resultsText();

    // Clearing the capture buffers of one head leaves the other's.
    int mem = open((lan.root("tx") + "/dev/mem").c_str(), O_RDWR);
    ASSERT_GE(mem, 0);
    auto byteAt = [&](off_t at) {
        unsigned char value = 0xEE;
        EXPECT_EQ(pread(mem, &value, 1, CaptureMemory + at), 1);
        return value;
    };
    auto settle = [&] {
        const size_t before = count(resultsText(), "0001 V1.0.0 2006 Passed\n");
        EXPECT_EQ(send("tx", "32001", "0015", "7"), 0);
        EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0001 V1.0.0 2006 Passed\n") > before; }, 20));
    };
    const unsigned char marker = 0x5A;
    ASSERT_EQ(pwrite(mem, &marker, 1, CaptureMemory + 0x780000 + 16), 1);
    ASSERT_EQ(pwrite(mem, &marker, 1, CaptureMemory + 0x8780000 + 16), 1);
    ASSERT_EQ(send("tx", "32001", "0009"), 0);
    settle();
    EXPECT_EQ(byteAt(0x780000 + 16), 0);
    EXPECT_EQ(byteAt(0x8780000 + 16), marker);
    ASSERT_EQ(send("tx", "32001", "0010"), 0);
    settle();
    EXPECT_EQ(byteAt(0x8780000 + 16), 0);
    EXPECT_TRUE(contains(readFile(lan.root("tx") + "/tmp/launcher2.log"), "CONN_TEST:Clearing_Head_1_Buffer_3\n"));

    // Reference images of one connection: opened unwatched, grabbed from
    // head 0, uploaded, kept, and the connection exited.
    const unsigned char frame[4] = {64, 0, 32, 0};
    ASSERT_EQ(pwrite(mem, frame, 4, SizeRegister[0]), 4);
    ASSERT_EQ(pwrite(mem, frame, 4, SizeRegister[1]), 4);
    ASSERT_EQ(send("tx", "32001", "0007", "1"), 0);
    const size_t watched = count(readFile(rxLog), "Checking_if_connected");
    EXPECT_EQ(typedBy("0011", "", 8), "2b 2b 2b 52 2b 28 46 12 ");
    EXPECT_TRUE(await("0001 V1.0.0 2005 Done", 40)) << resultsText();
    EXPECT_EQ(readFile(lan.root("tx") + "/usr/local/NIGHTLY/test00.bmp").size(), 54u + 64 * 32 * 3);
    const std::string standins = lan.root("tx") + "/var/log/standins.log";
    EXPECT_TRUE(contains(readFile(standins), "tftp -p -r nightly00.bmp " + pc + "\n")) << readFile(standins);

    // Head 0 matches its reference (after its 10 s wait); head 1, showing
    // other pixels, does not (no wait), and its grab is kept for upload.
    ASSERT_EQ(send("tx", "32001", "0006", "0"), 0);
    EXPECT_TRUE(await("0001 V1.0.0 2002 Passed", 40)) << resultsText();
    const std::string bright(64 * 32, '\xFF');
    ASSERT_EQ(pwrite(mem, bright.data(), bright.size(), CaptureMemory + 0x8780000),
              static_cast<ssize_t>(bright.size()));
    ASSERT_EQ(send("tx", "32001", "0016", "0"), 0);
    EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0001 V1.0.0 2003 Failed\n") == 2; }, 40))
        << resultsText();
    EXPECT_EQ(count(readFile(lan.root("tx") + "/tmp/launcher2.log"), "Sleep_for_10s_to_make_sure_buffer_is_ready"),
              1u);
    EXPECT_EQ(readFile(lan.root("tx") + "/usr/local/screenshot.bmp").size(), 54u + 64 * 32 * 3);
    EXPECT_EQ(count(readFile(rxLog), "Checking_if_connected"), watched);

    // Selecting a resolution types its function key, then checks the size.
    const unsigned char xga[4] = {0x00, 0x04, 0x00, 0x03};
    ASSERT_EQ(pwrite(mem, xga, 4, SizeRegister[0]), 4);
    close(mem);
    const size_t passedChecks = count(resultsText(), "0001 V1.0.0 2006 Passed\n");
    EXPECT_EQ(typedBy("0014", "2", 1), "3c ");
    EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0001 V1.0.0 2006 Passed\n") > passedChecks; }, 30));

    // A /proc/meminfo of two lines still gives the free memory.
    sim::ExecResult shortMeminfo = lan.exec(
        "tx", {"sh", "-c", "printf 'MemTotal:    2048 kB\\nMemFree:      512 kB\\n' > /tmp/meminfo && "
                           "mount --bind /tmp/meminfo /proc/meminfo"});
    ASSERT_EQ(shortMeminfo.status, 0) << shortMeminfo.err;
    ASSERT_EQ(send("tx", "32003", "0001", pc), 0);
    EXPECT_TRUE(await("0004 V1.0.0 3000 512")) << resultsText();
    lan.exec("tx", {"umount", "/proc/meminfo"});

    // The passed count is cleared and saved with the next reboot.
    ASSERT_EQ(send("tx", "32001", "0012"), 0);
    ASSERT_EQ(send("tx", "32001", "0013"), 0);
    ASSERT_TRUE(waitFor([&] { return count(readFile(standins), "reboot") == 2; }, 20)) << readFile(standins);
    EXPECT_EQ(readFile(settingsFile), "decoder_ip:" + lan.ip("rx") + "\npc_ip:" + pc +
                                          "\nconn_count:1\ncount:0\nfinish:0\nget_images:0\ntest_type:2\n");
    EXPECT_TRUE(contains(readFile(lan.root("tx") + "/tmp/launcher2.log"), "Resetting_passed_connection_count"));

    // An inspector started where the capture registers cannot be mapped
    // answers a resolution check "Failed" and stays for the next command;
    // once they can be mapped again, it reads them.
    lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32001"});
    ASSERT_TRUE(waitFor([&] { return lan.exec("tx", {"pgrep", "-x", "soak_inspector"}).status != 0; }, 20));
    sim::ExecResult noMemory =
        lan.exec("tx", {"sh", "-c", ": > /tmp/nomem && mount --bind /tmp/nomem /dev/mem"});
    ASSERT_EQ(noMemory.status, 0) << noMemory.err;
    lan.start("tx", "unmapped", {"/usr/bin/soak_inspector", pc});
    ASSERT_TRUE(waitFor([&] { return count(resultsText(), "0001 V1.0.0 2004 Restarted\n") == 2; }, 20))
        << resultsText();
    const size_t failedChecks = count(resultsText(), "0001 V1.0.0 2007 Failed\n");
    ASSERT_EQ(send("tx", "32001", "0015", "2"), 0);
    EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0001 V1.0.0 2007 Failed\n") > failedChecks; }, 20))
        << resultsText();
    lan.exec("tx", {"umount", "/dev/mem"});
    const size_t passedAgain = count(resultsText(), "0001 V1.0.0 2006 Passed\n");
    ASSERT_EQ(send("tx", "32001", "0015", "2"), 0);
    EXPECT_TRUE(waitFor([&] { return count(resultsText(), "0001 V1.0.0 2006 Passed\n") > passedAgain; }, 20))
        << resultsText();
    lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32001"});

    // SIGUSR1 ends the launcher through its own server, saying so.
    ASSERT_EQ(lan.exec("rx", {"sh", "-c", "kill -USR1 $(pgrep -x soak_launcher)"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return lan.exec("rx", {"pgrep", "-x", "soak_launcher"}).status != 0; }, 20));
    EXPECT_TRUE(contains(readFile(lan.root("rx") + "/tmp/launcher.log"), "Signal 10 Received\n"));
}

} // namespace
