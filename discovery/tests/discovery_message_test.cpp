// The record's wire form, byte for byte, and the names printed for its codes.
#include "discovery_message.h"
#include "discovery_record_sample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Ties the record struct to its wire form through a shared sample: one function gives the record,
// the other the bytes it must become. Encoding is compared with those bytes, decoding with the
// record's fields, and a shortened input shows what is filled in. The remaining tests check the
// lookups that turn codes into names, with codes outside the tables, and the hex dump's exact
// text.
TEST(discovery_message, EncodesEveryFieldAtItsOffsetWithZeroReservedBytes)
{
    uint8_t wire[DISCOVERY_RECORD_SIZE];
    discovery_message_encode(sample_record(), wire);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + sizeof wire), sample_wire());
}

TEST(discovery_message, DecodeReadsBackWhatEncodeWrote)
{
    const std::vector<uint8_t> bytes = sample_wire();
    DiscoveryData record;
    discovery_message_decode(bytes.data(), bytes.size(), &record);
    EXPECT_EQ(record.msgType, Discover_Resp);
    EXPECT_EQ(record.version, 2);
    EXPECT_EQ(record.length, 80);
    EXPECT_EQ(record.deviceIPAddress, sample_record().deviceIPAddress);
    EXPECT_EQ(0, std::memcmp(record.deviceMAC, sample_record().deviceMAC, DISCOVERY_MAC_SIZE));
    // The last element is checked because a wrong element size or start would show most clearly
    // there.
    EXPECT_EQ(record.softwareVersion[3], 1234);
    uint8_t again[DISCOVERY_RECORD_SIZE];
    // Encoding the decoded record again covers the fields that are not checked one by one above.
    discovery_message_encode(record, again);
    EXPECT_EQ(std::vector<uint8_t>(again, again + sizeof again), bytes);
}

TEST(discovery_message, DecodeOfAShortImageCountsTheMissingBytesAsZero)
{
    // A group request carries the record's first 32 bytes: the appliance MAC
    // is cut after its fourth byte.
    const std::vector<uint8_t> bytes = sample_wire();
    DiscoveryData record;
    // The vector holds the whole record but 32 is passed, so the zeros below prove that the length
    // given is respected and not the end of the buffer. The MAC starts at byte 28, which puts its
    // elements 0 to 3 at bytes 28 to 31.
    discovery_message_decode(bytes.data(), 32, &record);
    EXPECT_EQ(record.deviceMAC[3], sample_record().deviceMAC[3]);
    EXPECT_EQ(record.deviceMAC[4], 0);
    EXPECT_EQ(record.deviceMAC[5], 0);
    EXPECT_EQ(record.netmask, 0u);
    EXPECT_EQ(record.state, 0);
    EXPECT_EQ(record.serialNo[0], '\0');
}

struct CodeName {
    uint16_t code;
    const char *name;
};

// Request and response names sit in separate tables, so a code must first be matched to one of
// them. 0x1001 finds a response, while 4, 0x0fff and 0x800f fall outside both tables and must give
// "Unknown" instead of reading beyond an array.
TEST(discovery_message, TypeNamesComeFromRequestOrResponseTableAndNeverPastThem)
{
    const CodeName cases[] = {
        {0, "Not_Used"},       {Discover_Req, "Discover_Req"}, {Set_Req, "Set_Req"},
        {Audit_Req, "Audit_Req"}, {Set_Resp, "Set_Resp"},     {Audit_Resp, "Audit_Resp"},
        {0x1001, "Discover_Resp"}, {4, "Unknown"},             {0x0fff, "Unknown"},
        {0x800f, "Unknown"},
    };
    for (const CodeName &c : cases)
        EXPECT_STREQ(discovery_message_type_name(c.code), c.name) << "type " << c.code;
}

TEST(discovery_message, StateAndStatusNamesStayInsideTheirTables)
{
    EXPECT_STREQ(discovery_state_name(DISCOVERY_STATE_CONFIG_FAILED), "ConfigFailed");
    EXPECT_STREQ(discovery_state_name(DISCOVERY_STATE_MANAGED), "Managed");
    // 6 here, 3 for the audit state and 2 for the status are codes without a name; each lookup
    // must answer "Unknown".
    EXPECT_STREQ(discovery_state_name(6), "Unknown");
    EXPECT_STREQ(discovery_audit_state_name(DISCOVERY_AUDIT_UPGRADING), "Upgrading");
    EXPECT_STREQ(discovery_audit_state_name(3), "Unknown");
    EXPECT_STREQ(discovery_message_status_name(1), "Success");
    EXPECT_STREQ(discovery_message_status_name(2), "Unknown");
}

// The label is printed unchanged, with its leading newline and trailing space, which is why two
// spaces stand before the colon. The bytes come as two upper-case digits each, so 0x00 prints as
// 00.
TEST(discovery_message, HexDumpPrintsLabelThenEachByte)
{
    const uint8_t bytes[] = {0x00, 0xab, 0x7f};
    testing::internal::CaptureStdout();
    discovery_message_print_hex("\n Encrypted ", bytes, sizeof bytes);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n Encrypted  : 00 AB 7F \n");
}

} // namespace
