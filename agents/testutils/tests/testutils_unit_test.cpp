// The link between simulated units: the test computer's program sends an
// agent its commands and receives the agent's result; the agent ends itself
// through its own server; a second instance does not start.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using vosttest::readFile;
using vosttest::waitFor;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(TestLinkUnits, ResultReachesTheTestComputerAndKillEndsTheAgent)
{
    sim::Lan lan("tlink");
    lan.addUnit({"pc", "manager", 2, "", {"--no-sshd"}});
    lan.addUnit({"dut", "receiver", 2, "", {"--no-sshd"}});
    const std::string agentLog = lan.root("dut") + "/tmp/agent.log";
    const std::string pcLog = lan.root("pc") + "/tmp/results.log";

    lan.start("dut", "agent", {TESTLINK_PROBE});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(agentLog), "Socket Opened!"); }, 10));
    sim::ExecResult second = lan.exec("dut", {TESTLINK_PROBE});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "There is already an instance of " + std::string(TESTLINK_PROBE) + " running.\n");

    lan.start("pc", "results", {TESTPC, "listen", "32000", "--count", "1", "--timeout", "30"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(pcLog), "listening on 32000"); }, 10));
    sim::ExecResult sent = lan.exec("pc", {TESTPC, "send", lan.ip("dut"), "32000", "0010", lan.ip("pc")});
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_TRUE(waitFor([&] { return contains(readFile(pcLog), "0002 V1.0.0 0060 Passed\n"); }, 10)) << readFile(pcLog);

    EXPECT_EQ(lan.exec("pc", {TESTPC, "send", lan.ip("dut"), "32000", "0011"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return contains(readFile(agentLog), "agent finished"); }, 10)) << readFile(agentLog);
    EXPECT_EQ(lan.exec("pc", {TESTPC, "send", lan.ip("dut"), "32000", "0010", lan.ip("pc")}).status, 5);
}

// A package that unpacks itself into its directory, whose upgrade script
// leaves a mark, starts `leftRunning` in the background and ends with
// `status`.
std::string package(const std::string &directory, int status, const std::string &leftRunning = "true")
{
    return "#!/bin/sh\nmkdir -p " + directory + "\nprintf '#!/bin/sh\\necho " + directory +
           " > /usr/local/upgraded\\n(" + leftRunning + ") &\\nexit " + std::to_string(status) + "\\n' > " +
           directory + "/upgrade.sh\nchmod +x " + directory + "/upgrade.sh\n";
}

TEST(TestLinkUnits, UpgradeStopsAtTheFirstFailedStepAndRebootsOnlyAfterAllFour)
{
    sim::Lan lan("tupgr");
    lan.addUnit({"dut", "receiver", 2, "", {"--no-sshd"}});
    const std::string root = lan.root("dut");
    const std::string standins = root + "/var/log/standins.log";
    vosttest::writeFile(root + "/run/platform/tftp/Decoder/RX_bad.pkg", package("RX_bad", 3));
    vosttest::writeFile(root + "/run/platform/tftp/Encoder/TX_odd.pkg", "#!/bin/sh\nexit 1\n");
    // Its script ends at once and leaves the flash writing behind it.
    vosttest::writeFile(root + "/run/platform/tftp/Decoder/RX_good.pkg",
                        package("RX_good", 0, "sleep 1; echo flash written >> /var/log/standins.log"));

    const struct {
        const char *side;
        const char *name;
        const char *printed;
    } failures[] = {
        {"rx", "RX_none.pkg",
         "upgrade step failed with status 1: cd /usr/local/ && tftp -g -r Decoder/RX_none.pkg 192.168.1.2\n"},
        {"tx", "TX_odd.pkg", "upgrade step failed with status 1: cd /usr/local/ && ./TX_odd.pkg\n"},
        {"rx", "RX_bad.pkg", "upgrade step failed with status 3: cd /usr/local/RX_bad && ./upgrade.sh\n"},
    };
    for (const auto &f : failures) {
        sim::ExecResult r = lan.exec("dut", {UPGRADE_PROBE, f.side, f.name});
        EXPECT_TRUE(contains(r.out, std::string("Test Utilities - ") + f.printed)) << r.out;
        EXPECT_TRUE(contains(r.out, "upgrade result -1\n")) << r.out;
    }
    EXPECT_EQ(readFile(root + "/usr/local/upgraded"), "RX_bad\n");
    EXPECT_FALSE(contains(readFile(standins), "reboot")) << readFile(standins);

    sim::ExecResult good = lan.exec("dut", {UPGRADE_PROBE, "rx", "RX_good.pkg"});
    EXPECT_EQ(good.out, "upgrade result 0\n") << good.err;
    EXPECT_EQ(readFile(root + "/usr/local/upgraded"), "RX_good\n");
    const std::string log = readFile(standins);
    const size_t fetched = log.find("tftp -g -r Decoder/RX_good.pkg 192.168.1.2\n");
    ASSERT_NE(fetched, std::string::npos) << log;
    const size_t written = log.find("flash written\n", fetched);
    ASSERT_NE(written, std::string::npos) << log;
    EXPECT_TRUE(contains(log.substr(written), "/reboot\n")) << "the reboot came before the flash was written: " << log;
}

// A package whose upgrade script leaves a process running for ever, as a
// daemon that made no session of its own does: the upgrade waits for it
// only up to its bound (shortened to 2 s here, as only tests do), names it,
// and reboots with it still running.
TEST(TestLinkUnits, UpgradeWhoseScriptLeavesAProcessRunningRebootsAfterItsBound)
{
    sim::Lan lan("tstay");
    lan.addUnit({"dut", "receiver", 2, "", {"--no-sshd"}});
    const std::string root = lan.root("dut");
    vosttest::writeFile(root + "/run/platform/tftp/Decoder/RX_stay.pkg",
                        package("RX_stay", 0, "while :; do sleep 5; done"));

    // Its output goes to files: the process left running keeps what it
    // was given open.
    const auto start = std::chrono::steady_clock::now();
    const sim::ExecResult r = lan.exec(
        "dut",
        {"sh", "-c", "TP_RUN_LEFTOVER_SECONDS=2 exec \"$0\" rx RX_stay.pkg >/tmp/upgrade.out 2>/tmp/upgrade.err",
         UPGRADE_PROBE},
        120);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string said = readFile(root + "/tmp/upgrade.err");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(root + "/tmp/upgrade.out"), "upgrade result 0\n") << said;
    EXPECT_TRUE(contains(said, "tp_run: ./upgrade.sh left process ")) << said;
    EXPECT_TRUE(contains(said, " (upgrade.sh) running after 2 s; going on without it\n")) << said;
    EXPECT_LT(took, std::chrono::seconds(60)) << said;
    const std::string log = readFile(root + "/var/log/standins.log");
    const size_t fetched = log.find("tftp -g -r Decoder/RX_stay.pkg 192.168.1.2\n");
    ASSERT_NE(fetched, std::string::npos) << log;
    EXPECT_TRUE(contains(log.substr(fetched), "/reboot\n")) << log;
    EXPECT_EQ(lan.exec("dut", {"pgrep", "-f", "upgrade.sh"}).status, 0) << "the process left running was killed";
}

} // namespace
