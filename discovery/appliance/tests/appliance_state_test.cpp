// The appliance's state file and the parsers of its unit facts, with a tmpfs
// over /usr/local.
#include "discovery_appl.h"
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

using namespace discovery_appl;

namespace {

// Fixture for all tests here. The mount is made before each test body, so the files a test writes
// under /usr/local land on the tmpfs and not in the real directory.
class discovery_appliance_state : public testing::Test {
protected:
    void SetUp() override { vosttest::mountTmpfs("/usr/local"); }
};

TEST_F(discovery_appliance_state, StateFilesReadAsTheirLinesSay)
{
    // One row per file text. Result 0 means no file, 1 a file that was read, and 2 a file whose
    // address or state is not accepted. For 0 and 2 the expected address, state and debug level
    // are all zero, the values the loop resets them to. Octets are hexadecimal with one or two
    // digits, so "a" reads as 0x0a.
    struct Case {
        const char *text;  // null: no file
        int result;
        uint8_t mgr[DISCOVERY_MAC_SIZE];
        uint32_t state;
        uint32_t debug;
    } cases[] = {
        {nullptr, 0, {}, 0, 0},
        {"MGR=0:1c:0:0:a:ff\nSTaTE=Configured\nDEBUG=OFF\n", 1, {0x00, 0x1c, 0x00, 0x00, 0x0a, 0xff}, 3, 0},
        {"MGR=2:56:53:12:0:b\nSTaTE=Managed\nDEBUG=DECODE\n", 1, {0x02, 0x56, 0x53, 0x12, 0x00, 0x0b}, 5, 3},
        {"MGR=0:0:0:0:0:0\nSTaTE=Discovered\nDEBUG=PROTOCOL\n", 1, {}, 1, 2},
        {"MGR=0:0:0:0:0:0\nSTaTE=Configuring\nDEBUG=ON\n", 1, {}, 2, 1},
        {"MGR=1:2:3\nSTaTE=Idle\nDEBUG=OFF\n", 2, {}, 0, 0},
        {"MGR=1:2:3:4:5:6:7\nSTaTE=Idle\n", 2, {}, 0, 0},
        {"MGR=1:2:3:4:5:zz\nSTaTE=Idle\n", 2, {}, 0, 0},
        {"MGR=\nSTaTE=Idle\n", 2, {}, 0, 0},
        {"MGR=0:0:0:0:0:0\nSTaTE=Lost\n", 2, {}, 0, 0},
        // The daemon never takes this state itself; the file cannot restore it.
        {"MGR=0:0:0:0:0:0\nSTaTE=ConfigFailed\n", 2, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        ::unlink(DISCOVERY_STATE_FILE);
        if (c.text)
            vosttest::writeFile(DISCOVERY_STATE_FILE, c.text);
        // The stored values outlive a case: the Managed row leaves state 5 and debug 3. Without
        // this reset, a later row that must change nothing would be checked against leftovers.
        discovery_ds_setState(0);
        discovery_ds_setDebug(0);
        const uint8_t zero[DISCOVERY_MAC_SIZE] = {};
        discovery_ds_setMgrMAC(zero);
        // Keeps whatever the read prints out of the test output. The text is dropped, but the
        // capture must be ended before the next case starts another.
        testing::internal::CaptureStdout();
        EXPECT_EQ(discovery_ds_readDiscoveryData(), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(discovery_ds_getState(), c.state);
        EXPECT_EQ(discovery_ds_getDebug(), c.debug);
        for (int i = 0; i < static_cast<int>(DISCOVERY_MAC_SIZE); ++i)
            EXPECT_EQ(discovery_ds_getMgrMAC(i), c.mgr[i]) << i;
    }
    // Index 6 is one past the last octet. The -1 cannot be mistaken for an octet, since 0xff comes
    // back as 255.
    EXPECT_EQ(discovery_ds_getMgrMAC(6), -1);
}

TEST_F(discovery_appliance_state, TheStateFileIsRewrittenWholeInItsFixedLineOrder)
{
    const uint8_t mgr[DISCOVERY_MAC_SIZE] = {0x00, 0x1c, 0x00, 0x00, 0x0a, 0xff};
    discovery_ds_setMgrMAC(mgr);
    discovery_ds_setState(DISCOVERY_STATE_MANAGED);
    discovery_ds_setDebug(DISCOVERY_DEBUG_OFF);
    // The old text is 60 bytes and the new one 42, so overwriting without truncating would leave
    // 18 stale bytes and fail the exact comparison below.
    vosttest::writeFile(DISCOVERY_STATE_FILE, "an older, much longer state file that must not leave a tail\n");
    ASSERT_EQ(discovery_ds_writeDiscoveryData(), 1);
    // Octets are written in lower-case hex without leading zeros, so 0x00 becomes "0" and 0x0a
    // becomes "a".
    EXPECT_EQ(vosttest::readFile(DISCOVERY_STATE_FILE), "MGR=0:1c:0:0:a:ff\nSTaTE=Managed\nDEBUG=OFF\n");

    // The setter writes its file by itself, with no separate write call. The address is held in
    // network byte order: 0x0a090001 is 10, 9, 0, 1.
    discovery_ds_setMgrIPAddress(::htonl(0x0a090001));
    EXPECT_EQ(vosttest::readFile(DISCOVERY_MGR_IP_FILE), "MGR_IP=10.9.0.1\n");

    // Nothing but the two files is left behind.
    DIR *directory = ::opendir("/usr/local");
    ASSERT_NE(directory, nullptr);
    int entries = 0;
    // Each comparison pair adds 1 for a real entry and 0 for "." and "..". A temporary file left
    // over from the rewrite would make the total 3.
    while (dirent *entry = ::readdir(directory))
        entries += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    ::closedir(directory);
    EXPECT_EQ(entries, 2);

    // What was written reads back.
    discovery_ds_setState(0);
    // The state was just set to 0, so Managed can only have come from the file.
    EXPECT_EQ(discovery_ds_readDiscoveryData(), 1);
    EXPECT_EQ(discovery_ds_getState(), DISCOVERY_STATE_MANAGED);
}

// What a Set_Req in progress would go back to reads back whole, its
// interfaces file byte for byte; a file cut short or with a state of no
// name reads as none, as a missing one does.
TEST_F(discovery_appliance_state, TheUndoFileOfASetRequestReadsBackAsWrittenOrNotAtAll)
{
    // The gateway is 0, meaning none, and the interfaces text has blank lines and no final
    // newline, so any trimming or line-by-line rebuilding of it would show.
    const SetUndo undo{DISCOVERY_STATE_CONFIGURED, ::inet_addr("10.9.0.77"),
                       {::inet_addr("10.9.0.20"), ::inet_addr("255.255.255.0"), ::inet_addr("10.9.0.255"), 0},
                       "auto eth0\niface eth0 inet dhcp\n\n# no newline at the end"};
    ASSERT_EQ(discovery_ds_writeSetUndo(undo), 1);
    const std::string written = vosttest::readFile(DISCOVERY_UNDO_FILE);
    SetUndo read{};
    ASSERT_EQ(discovery_ds_readSetUndo(&read), 1);
    EXPECT_EQ(read.state, undo.state);
    EXPECT_EQ(read.configured, undo.configured);
    EXPECT_EQ(std::memcmp(&read.before, &undo.before, sizeof read.before), 0);
    EXPECT_EQ(read.interfaces, undo.interfaces);

    // In order: everything from the ADDRESS line on is missing; only what precedes the CONFIGURED
    // line is left; the state name has one letter too many; and an octet of 300 is out of range.
    // The last two keep the rest of the file intact, so the one bad value alone must cause the
    // refusal.
    const std::string damaged[] = {
        written.substr(0, written.find("\nADDRESS=")),
        written.substr(0, written.find("\nCONFIGURED=") + 1),
        "STaTE=Configuredx\n" + written.substr(written.find("CONFIGURED=")),
        "STaTE=Idle\nCONFIGURED=10.9.0.300\n" + written.substr(written.find("ADDRESS=")),
    };
    for (const std::string &text : damaged) {
        vosttest::writeFile(DISCOVERY_UNDO_FILE, text);
        EXPECT_EQ(discovery_ds_readSetUndo(&read), 0) << text;
    }
    // The file removed here is the last damaged one, so removal does not depend on the content
    // being readable.
    discovery_ds_removeSetUndo();
    EXPECT_EQ(::access(DISCOVERY_UNDO_FILE, F_OK), -1);
    EXPECT_EQ(discovery_ds_readSetUndo(&read), 0);
}

// The interfaces text is the undo file's tail, which a damaged medium cuts
// short. It is read as written only when whole: giving the address and
// netmask the undo names, and its broadcast and gateway where it names one
// (eth0 had none while the file named one: `unnamed`), or DHCP; else it is
// made from that addressing.
TEST_F(discovery_appliance_state, AnUndoFilesInterfacesTextCutShortIsMadeFromItsAddressing)
{
    const Addressing before{::inet_addr("10.9.0.20"), ::inet_addr("255.255.255.0"), ::inet_addr("10.9.0.255"),
                            ::inet_addr("10.9.0.254")};
    // Same address and netmask as `before`, with 0 for the broadcast and gateway the undo does not
    // name.
    const Addressing unnamed{before.address, before.netmask, 0, 0};
    const std::string made =
        discovery_appl_interfacesText(before.address, before.netmask, before.broadcast, before.gateway);
    const std::string dhcp = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n";
    const std::size_t gatewayLine = made.find("\tgateway ");
    const struct {
        const char *what;
        std::string interfaces;
        bool whole;
        bool namesAll = true;  // false: the undo names `unnamed`
    } cases[] = {
        {"whole", made, true},
        {"whole but its last newline", made.substr(0, made.size() - 1), true},
        {"cut to 60 bytes", made.substr(0, 60), false},
        {"none", "", false},
        {"cut inside the address", made.substr(0, made.find("\tnetmask ") - 2), false},
        {"cut before the gateway line", made.substr(0, gatewayLine), false},
        {"cut inside the gateway", made.substr(0, made.size() - 3), false},
        {"another address's",
         discovery_appl_interfacesText(::inet_addr("10.9.0.77"), before.netmask, before.broadcast, before.gateway),
         false},
        {"whole, naming what the undo does not", made, true, false},
        {"cut to 60 bytes, the undo naming less", made.substr(0, 60), false, false},
        {"DHCP", dhcp, true},
        {"DHCP cut inside its line", dhcp.substr(0, dhcp.size() - 3), false},
        {"DHCP cut before its last newline", dhcp.substr(0, dhcp.size() - 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Addressing &names = c.namesAll ? before : unnamed;
        ASSERT_EQ(discovery_ds_writeSetUndo({DISCOVERY_STATE_DISCOVERED, ::inet_addr("10.9.0.77"), names, c.interfaces}),
                  1);
        SetUndo read{};
        // Captured because the message is part of what is checked: nothing for a whole text, one
        // line when the text had to be made anew.
        testing::internal::CaptureStdout();
        EXPECT_EQ(discovery_ds_readSetUndo(&read), 1);
        const std::string printed = testing::internal::GetCapturedStdout();
        // A replaced text is built from the addressing the undo names, so with `unnamed` it is
        // made with broadcast and gateway 0, even if the cut text had more.
        EXPECT_EQ(read.interfaces, c.whole ? c.interfaces
                                           : discovery_appl_interfacesText(names.address, names.netmask,
                                                                           names.broadcast, names.gateway));
        EXPECT_EQ(printed, c.whole ? ""
                                   : "Discovery:: The undo file's interfaces text does not give 10.9.0.20, made from "
                                     "its addressing.\n");
        // Replacing the text must leave the addressing itself as it was written.
        EXPECT_EQ(std::memcmp(&read.before, &names, sizeof names), 0);
    }
}

TEST_F(discovery_appliance_state, InterfacesFilesGiveTheirStaticSettings)
{
    struct Case {
        std::string text;
        bool read;
        Addressing addressing;
    } cases[] = {
        {discovery_appl_interfacesText(::inet_addr("10.9.0.77"), ::inet_addr("255.255.255.0"), ::inet_addr("10.9.0.255"),
                                       ::inet_addr("10.9.0.1")),
         true,
         {::inet_addr("10.9.0.77"), ::inet_addr("255.255.255.0"), ::inet_addr("10.9.0.255"), ::inet_addr("10.9.0.1")}},
        {"iface eth0 inet static\n  address 10.9.0.5\n  netmask 255.255.0.0\n  address 10.9.0.6\n", true,
         {::inet_addr("10.9.0.5"), ::inet_addr("255.255.0.0"), 0, 0}},
        {"iface eth0 inet dhcp\n", false, {}},
        {"iface eth0 inet static\n\taddress 10.9.0.5\n", false, {::inet_addr("10.9.0.5"), 0, 0, 0}},
        {"iface eth0 inet static\n\taddress 10.9.0.500\n\tnetmask 255.255.255.0\n", false,
         {0, ::inet_addr("255.255.255.0"), 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as zero because fields the text does not give are expected to be 0.
        Addressing addressing{};
        EXPECT_EQ(discovery_appl_interfacesAddressing(c.text, &addressing), c.read);
        EXPECT_EQ(std::memcmp(&addressing, &c.addressing, sizeof addressing), 0);
    }
}

TEST_F(discovery_appliance_state, ModelAndVersionTextsGiveTheirNumbers)
{
    // Parts are decimal even with a leading zero, so "013" is 13, and parts the text lacks are 0.
    struct ModelCase {
        const char *text;
        uint16_t model[3];
    } models[] = {{"740-013", {740, 13, 0}}, {"100-2-3", {100, 2, 3}}, {"", {0, 0, 0}}, {"740", {740, 0, 0}}};
    for (const ModelCase &c : models) {
        // Left uninitialised, so the comparison holds only if the parser writes all three numbers,
        // even for an empty text.
        uint16_t model[3];
        discovery_appl_getModel(c.text, model);
        EXPECT_EQ(std::memcmp(model, c.model, sizeof model), 0) << c.text;
    }
    // Three dotted numbers follow the "V", and the fourth comes after "_r": "V2.1.0_r1234" gives
    // 2, 1, 0, 1234. "V3.0" leaves the last two at 0.
    struct VersionCase {
        const char *text;
        uint16_t version[4];
    } versions[] = {{"V2.1.0_r1234", {2, 1, 0, 1234}}, {"V1.9.4_r2210", {1, 9, 4, 2210}}, {"", {0, 0, 0, 0}},
                    {"V3.0", {3, 0, 0, 0}}};
    for (const VersionCase &c : versions) {
        // As with the model, all four elements must be written by the parser.
        uint16_t version[4];
        discovery_appl_getVersion(c.text, version);
        EXPECT_EQ(std::memcmp(version, c.version, sizeof version), 0) << c.text;
    }
}

} // namespace
