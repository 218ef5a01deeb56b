// The link between simulated units: the test computer's program sends an
// agent its commands and receives the agent's result; the agent ends itself
// through its own server; a second instance does not start.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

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

} // namespace
