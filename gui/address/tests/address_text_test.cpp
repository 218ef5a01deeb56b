// The dotted-quad reader's checks, the address word and the broadcast
// address written for the interfaces file.
#include "address_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(AddressText, DottedQuadsAndNetmasks)
{
    struct Case {
        const char *text;
        bool quad;
        bool netmask;
    };
    const Case cases[] = {
        {"192.168.1.20", true, false},   {"255.255.255.0", true, true},  {"255.255.255.255", true, true},
        {"128.0.0.0", true, true},       {"0.0.0.0", true, false},       {"255.0.255.0", true, false},
        {"256.1.1.1", false, false},     {"1.2.3", false, false},        {"1.2.3.4.5", false, false},
        {"1.2.3.4 ", false, false},      {"1..3.4", false, false},       {"1.2.3.4;reboot", false, false},
        {"0001.2.3.4", false, false},    {"-1.2.3.4", false, false},     {"", false, false},
    };
    for (const Case &c : cases) {
        // Names the text in a failure message, as all rows share the same two checks.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isDottedQuad(QString::fromLatin1(c.text)), c.quad);
        EXPECT_EQ(isNetmask(QString::fromLatin1(c.text)), c.netmask);
    }
}

TEST(AddressText, AddressWordAndBroadcast)
{
    std::uint32_t word = 0;
    ASSERT_TRUE(parseIpAddress(QStringLiteral("192.168.1.20"), word, AddressForm::Typed));
    EXPECT_EQ(word, 0xC0A80114u);
    EXPECT_FALSE(parseIpAddress(QStringLiteral("192.168.1"), word, AddressForm::Typed));
    // Still the word from the first read: the failed one stored nothing, though three of its
    // numbers were sound.
    EXPECT_EQ(word, 0xC0A80114u);

    char broadcast[16] = {};
    EXPECT_EQ(computeBroadcastAddress("192.168.1.20", "255.255.255.0", broadcast), 1);
    EXPECT_STREQ(broadcast, "192.168.1.255");
    // The mask's 240 leaves four low bits free in the third number, so 2 | 15 gives 15.
    EXPECT_EQ(computeBroadcastAddress("10.1.2.3", "255.255.240.0", broadcast), 1);
    EXPECT_STREQ(broadcast, "10.1.15.255");
    // An unreadable text leaves what the caller holds.
    EXPECT_EQ(computeBroadcastAddress("10.1.2.3", "nonsense", broadcast), 0);
    EXPECT_EQ(computeBroadcastAddress(nullptr, "255.255.255.0", broadcast), 0);
    // Refused for the leading zero of "03", which the Stored form would read as 3.
    EXPECT_EQ(computeBroadcastAddress("10.1.2.03", "255.255.255.0", broadcast), 0);
    // The buffer still holds the last successful result after the three refused calls.
    EXPECT_STREQ(broadcast, "10.1.15.255");
}

} // namespace
