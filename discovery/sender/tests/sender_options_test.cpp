// The sender's command line: defaults, values, help anywhere, and the
// arguments that the announcement cannot work with.
#include "sender_options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Checks how the sender's command line is read, with one table row per test. A row holds the
// arguments, the parse result wanted and the option values that must come out. The one test body
// puts a program name in front of the arguments, calls the parser once and compares as much as the
// result allows: an error text for invalid arguments, the four values for accepted ones.
struct OptionsCase {
    const char *name;
    std::vector<const char *> args;
    sender_parse_result result;
    // The group and the three numbers below count for SENDER_ARGS_OK alone; rows with another
    // result fill them with "" and 0, which the test does not compare.
    std::string group;
    int port;
    int ttl;
    int count;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const OptionsCase &c, std::ostream *os)
{
    *os << c.name;
}

class discovery_sender_options : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(discovery_sender_options, ReadAsTheAnnouncementNeedsThem)
{
    const OptionsCase &c = GetParam();
    // argv[0] is the program name, so a row's own arguments start at index 1.
    std::vector<const char *> argv{"sender"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    sender_options options;
    std::string error;
    ASSERT_EQ(sender_parse_options(static_cast<int>(argv.size()), argv.data(), &options, &error), c.result);
    if (c.result == SENDER_ARGS_INVALID) {
        EXPECT_NE(error, "");
        return;
    }
    if (c.result != SENDER_ARGS_OK)
        return;
    EXPECT_EQ(options.multicastAddress, c.group);
    EXPECT_EQ(options.portNumber, c.port);
    EXPECT_EQ(options.ttl, c.ttl);
    EXPECT_EQ(options.transmitCount, c.count);
}

// In ValuesAreLookedAtToo, -c takes "-p" as its value, which is no number and so gives the default
// 10; "-p" is then read as an option too and sets 7000. The range rows use 70000, above the
// largest port 65535, and 256, one above the largest TTL. Row names become test names, so they
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, discovery_sender_options,
    ::testing::Values(
        OptionsCase{"Defaults", {}, SENDER_ARGS_OK, "225.0.0.37", 12345, 1, 10},
        OptionsCase{"CountAndPort", {"-c", "3", "-p", "5000"}, SENDER_ARGS_OK, "225.0.0.37", 5000, 1, 3},
        OptionsCase{"GroupAndTtl", {"-m", "239.1.2.3", "-t", "4"}, SENDER_ARGS_OK, "239.1.2.3", 12345, 4, 10},
        // 0 and text that does not read as a number mean the default.
        OptionsCase{"ZeroAndTextGiveDefaults", {"-p", "0", "-t", "abc", "-c", "0"}, SENDER_ARGS_OK, "225.0.0.37", 12345, 1, 10},
        // Values are looked at as arguments too; unknown ones are ignored.
        OptionsCase{"ValuesAreLookedAtToo", {"-c", "-p", "7000", "extra"}, SENDER_ARGS_OK, "225.0.0.37", 7000, 1, 10},
        OptionsCase{"LastValueWins", {"-c", "2", "-c", "5"}, SENDER_ARGS_OK, "225.0.0.37", 12345, 1, 5},
        OptionsCase{"Help", {"-h"}, SENDER_ARGS_HELP, "", 0, 0, 0},
        OptionsCase{"HelpAfterOptions", {"-c", "3", "-p", "5000", "--help"}, SENDER_ARGS_HELP, "", 0, 0, 0},
        OptionsCase{"HelpAsAValue", {"-m", "-h"}, SENDER_ARGS_HELP, "", 0, 0, 0},
        OptionsCase{"CountWithoutValue", {"-c"}, SENDER_ARGS_INVALID, "", 0, 0, 0},
        OptionsCase{"GroupWithoutValue", {"-c", "3", "-m"}, SENDER_ARGS_INVALID, "", 0, 0, 0},
        OptionsCase{"PortOutOfRange", {"-p", "70000"}, SENDER_ARGS_INVALID, "", 0, 0, 0},
        OptionsCase{"TtlOutOfRange", {"-t", "256"}, SENDER_ARGS_INVALID, "", 0, 0, 0},
        OptionsCase{"NegativeCount", {"-c", "-2"}, SENDER_ARGS_INVALID, "", 0, 0, 0},
        OptionsCase{"GroupNotMulticast", {"-m", "10.0.0.1"}, SENDER_ARGS_INVALID, "", 0, 0, 0},
        OptionsCase{"GroupNotAnAddress", {"-m", "225.0.0"}, SENDER_ARGS_INVALID, "", 0, 0, 0}),
    [](const ::testing::TestParamInfo<OptionsCase> &info) { return std::string(info.param.name); });

} // namespace
