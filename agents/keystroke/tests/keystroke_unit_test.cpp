// Typing on a simulated transmitter's keyboard gadget reaches a simulated
// receiver's /dev/input/event1 through the simulator's keyboard link.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using vosttest::readFile;
using vosttest::waitFor;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> keyboardReports(const std::string &log)
{
    std::vector<std::string> reports;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("hidg1 keyboard ", 0) == 0)
            reports.push_back(line.substr(15, 23));
    return reports;
}

TEST(KeystrokeUnits, TypingProductionIsRecognisedOnTheReceiver)
{
    sim::Lan lan("kstroke");
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    sim::ExecResult link = sim::simctl({"keyboard-link", lan.name() + "/tx", lan.name() + "/rx"});
    ASSERT_EQ(link.status, 0) << link.err;

    const std::string rxLog = lan.root("rx") + "/tmp/receive.log";
    lan.start("rx", "receive", {KEYSTROKE_PROBE, "receive"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(rxLog), "Opened /dev/input/event1"); }, 10));
    sim::ExecResult typed = lan.exec("tx", {KEYSTROKE_PROBE, "type", "Production"});
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_TRUE(waitFor([&] { return contains(readFile(rxLog), "Word received - Production\n"); }, 15))
        << readFile(rxLog);

    std::vector<std::string> reports;
    ASSERT_TRUE(waitFor([&] {
        reports = keyboardReports(readFile(lan.root("tx") + "/var/log/hidg.log"));
        return reports.size() >= 20;
    }, 10));
    const std::string release = "00 00 00 00 00 00 00 00";
    const char usages[] = {0x13, 0x15, 0x12, 0x07, 0x18, 0x06, 0x17, 0x0C, 0x12, 0x11};
    ASSERT_EQ(reports.size(), 20u);
    for (size_t i = 0; i < 10; ++i) {
        char press[32];
        std::snprintf(press, sizeof press, "%s 00 %02x 00 00 00 00 00", i == 0 ? "20" : "00", usages[i]);
        EXPECT_EQ(reports[2 * i], press) << i;
        EXPECT_EQ(reports[2 * i + 1], release) << i;
    }

    // Keys the agents send; a character that is not typed sends nothing.
    EXPECT_EQ(lan.exec("tx", {KEYSTROKE_PROBE, "key", "28"}).status, 0);
    EXPECT_EQ(lan.exec("tx", {KEYSTROKE_PROBE, "type", "1!"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return keyboardReports(readFile(lan.root("tx") + "/var/log/hidg.log")).size() == 22; }, 10));
    reports = keyboardReports(readFile(lan.root("tx") + "/var/log/hidg.log"));
    ASSERT_EQ(reports.size(), 22u);
    EXPECT_EQ(reports[20], "00 00 28 00 00 00 00 00");
}

} // namespace
