// The manager's appliance and audit tables: the state rules, the edge cases
// of their operations, automatic configuration from the pool, and copies
// taken while the manager thread writes.
#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_networkstore.h"
#include "discovery_record_sample.h"
#include "discovery_reported_units.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

using namespace discovery_mgr;

namespace {

// Drives the appliance table, the audit table and the address pool through their index-based calls
// and reads the results back as copies. Messages are built here from the shared sample record,
// varying only the last MAC byte, address, state and version, so entries differ in known places
// and the other fields have known values. The stores are shared by the whole process, so the
// fixture initialises them before each test. Small boundary rules are table-driven cases; longer
// tests follow an entry through configuration, hand out pool addresses, compare printed output,
// and copy entries while another thread writes them.
DiscoveryData response(uint8_t lastMacByte, const char *address, uint16_t state, uint16_t version = 2)
{
    DiscoveryData message = sample_record();
    message.deviceMAC[5] = lastMacByte;
    message.deviceIPAddress = address_of(address);
    message.state = state;
    message.version = version;
    return message;
}

// Returns a copy, so a later change to the table does not show in it; tests call this again after
// each step. The record starts zeroed and a failed read is reported without ending the test.
ApplianceRecord appliance(int index)
{
    ApplianceRecord record{};
    EXPECT_EQ(discovery_ds_getApplianceRecordData(index, &record), 1);
    return record;
}

AuditRecord audited(int index)
{
    AuditRecord record{};
    EXPECT_EQ(discovery_audit_ds_getApplianceRecordData(index, &record), 1);
    return record;
}

// The store calls take no handle, so entries, pool records and reported units would carry over
// from one test to the next without these four resets.
class discovery_stores : public testing::Test {
protected:
    void SetUp() override
    {
        discovery_ds_initApplianceRecords();
        discovery_audit_ds_initApplianceRecords();
        discovery_networkstore_initNetworkStore();
        discovery_resetReportedUnits();
    }

    // A pool of the given addresses on 10.0.0.0/24, loaded as the manager does.
    static void load_pool(std::initializer_list<const char *> addresses)
    {
        vosttest::mountTmpfs("/usr/local");
        std::string text;
        for (const char *address : addresses)
            text += std::string("IP:") + address + ",GW:10.0.0.1,NM:255.255.255.0,BC:10.0.0.255\n";
        vosttest::writeFile(DISCOVERY_POOL_FILE, text);
        // The loader's output is captured and dropped so that it does not mix with what a test
        // compares later.
        testing::internal::CaptureStdout();
        discovery_networkstore_loadNetworkData();
        testing::internal::GetCapturedStdout();
    }
};

// One rule and the code that checks it. The behaviour text also becomes the test's name, so it has
// to stay unique after punctuation is replaced.
struct EdgeCase {
    const char *behaviour;
    std::function<void()> check;
};

// Combining the fixture with the parameter interface gives each case its own SetUp, so a case may
// fill a whole table without affecting the next.
class discovery_stores_edge : public discovery_stores, public testing::WithParamInterface<EdgeCase> {};

// GoogleTest finds this by argument-dependent lookup and prints the sentence for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const EdgeCase &edge, std::ostream *out)
{
    *out << edge.behaviour;
}

TEST_P(discovery_stores_edge, Holds)
{
    GetParam().check();
}

const EdgeCase EDGE_CASES[] = {
    {"a full appliance table has no free entry",
     [] {
         // The indexes run from 0 to 249 and fit in one byte, so the cast gives each entry a
         // different MAC.
         for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i)
             discovery_ds_insertApplianceRecord(i, response(static_cast<uint8_t>(i), "10.0.0.9", 1));
         EXPECT_EQ(discovery_ds_getApplianceRecord(), -1);
         // Entry 17 is now the only gap, so the search has to find exactly that index and not
         // simply the start or end of the table.
         discovery_ds_freeApplianceRecord(17);
         EXPECT_EQ(discovery_ds_getApplianceRecord(), 17);
     }},
    {"a full audit table has no free entry",
     [] {
         for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i)
             discovery_audit_ds_insertApplianceRecord(i, response(static_cast<uint8_t>(i), "10.0.0.9", 5), 0);
         EXPECT_EQ(discovery_audit_ds_getApplianceRecord(), -1);
     }},
    {"a zero MAC finds the first free entry",
     [] {
         discovery_ds_insertApplianceRecord(0, response(1, "10.0.0.9", 1));
         discovery_ds_insertApplianceRecord(1, response(2, "10.0.0.8", 1));
         // A free entry holds a zero MAC, so looking up zero doubles as a search for a free slot.
         // With entries 0 and 1 in use the answer is 2.
         const uint8_t zero[DISCOVERY_MAC_SIZE] = {};
         EXPECT_EQ(discovery_ds_findApplianceRecord(zero), 2);
         // The lookup goes by MAC alone: this message has another address and state than the
         // stored entry and still finds it.
         EXPECT_EQ(discovery_ds_findApplianceRecord(response(2, "0.0.0.0", 0).deviceMAC), 1);
         // The audit table was not touched, so its first free entry is 0 and the MAC known to the
         // appliance table is not found there.
         EXPECT_EQ(discovery_audit_ds_findApplianceRecord(zero), 0);
         EXPECT_EQ(discovery_audit_ds_findApplianceRecord(response(2, "0.0.0.0", 0).deviceMAC), -1);
     }},
    {"Managed is dropped, with 1, for an entry without an address",
     [] {
         discovery_ds_insertApplianceRecord(3, response(3, "0.0.0.0", 1));
         // The return value is 1 although nothing changed, so a caller that needs to know whether
         // Managed took effect must read the state back. Configured, set below, has no such
         // condition.
         EXPECT_EQ(discovery_ds_setApplianceRecordState(3, DISCOVERY_STATE_MANAGED), 1);
         int state = -1;
         discovery_ds_getApplianceRecordState(3, &state);
         EXPECT_EQ(state, 1);
         EXPECT_EQ(discovery_ds_setApplianceRecordState(3, DISCOVERY_STATE_CONFIGURED), 1);
         discovery_ds_insertApplianceRecord(4, response(4, "10.0.0.4", 1));
         EXPECT_EQ(discovery_ds_setApplianceRecordState(4, DISCOVERY_STATE_MANAGED), 1);

         // The audit table applies the same rule: the entry was inserted with state 3 and no
         // address, and stays at 3.
         discovery_audit_ds_insertApplianceRecord(3, response(3, "0.0.0.0", 3), 0);
         EXPECT_EQ(discovery_audit_ds_setApplianceRecordState(3, DISCOVERY_STATE_MANAGED), 1);
         discovery_audit_ds_getApplianceRecordState(3, &state);
         EXPECT_EQ(state, 3);
     }},
    {"an index outside 0..249 changes nothing and fails",
     [] {
         // 77 is a marker: the getters below must leave the caller's variable alone when they
         // fail.
         int value = 77;
         ApplianceRecord record{};
         AuditRecord audit{};
         const DiscoveryData message = response(1, "10.0.0.9", 1);
         // The nearest index on either side of the valid range. The two failure values differ by
         // call: the state calls and the pool lookup give -1, while the data, insert, update,
         // configure and timer calls give 0.
         for (int index : {-1, 250}) {
             EXPECT_EQ(discovery_ds_getApplianceRecordState(index, &value), -1);
             EXPECT_EQ(discovery_ds_setApplianceRecordState(index, 1), -1);
             EXPECT_EQ(discovery_ds_getApplianceRecordData(index, &record), 0);
             EXPECT_EQ(discovery_ds_configureApplianceRecord(index, 1, message), 0);
             EXPECT_EQ(discovery_ds_insertApplianceRecord(index, message), 0);
             EXPECT_EQ(discovery_ds_updateApplianceRecord(index, message), 0);
             discovery_ds_freeApplianceRecord(index);
             EXPECT_EQ(discovery_audit_ds_getApplianceRecordAuditState(index, &value), -1);
             EXPECT_EQ(discovery_audit_ds_setApplianceRecordAuditState(index, 1), -1);
             EXPECT_EQ(discovery_audit_ds_getApplianceRecordData(index, &audit), 0);
             EXPECT_EQ(discovery_audit_ds_insertApplianceRecord(index, message, 0), 0);
             EXPECT_EQ(discovery_audit_ds_initAuditTimer(index), 0);
             EXPECT_EQ(discovery_audit_ds_getAuditCountDown(index, &value), 0);
             uint32_t address = 0;
             EXPECT_EQ(discovery_networkstore_getIPAddress(&address, index), -1);
         }
         EXPECT_EQ(value, 77);
         // Entry 0 is still free, so no insert was redirected to a valid index.
         EXPECT_EQ(discovery_ds_getApplianceRecord(), 0);
     }},
    {"retries stop at 3 and the count-down at 0",
     [] {
         discovery_audit_ds_insertApplianceRecord(0, response(1, "10.0.0.9", 5), 0);
         // Five increments against a limit of 3. Starting the audit timer afterwards also sets the
         // retries back to 0.
         for (int i = 0; i < 5; ++i)
             discovery_audit_ds_incrementAuditNmbRetries(0);
         int value = -1;
         discovery_audit_ds_getAuditNmbRetries(0, &value);
         EXPECT_EQ(value, 3);
         discovery_audit_ds_initAuditTimer(0);
         discovery_audit_ds_getAuditNmbRetries(0, &value);
         EXPECT_EQ(value, 0);
         // Twelve steps are more than the 10 a reset gives, so a count-down without a floor would
         // go below zero.
         for (int i = 0; i < 12; ++i)
             discovery_audit_ds_auditTimerInterval(0);
         discovery_audit_ds_getAuditCountDown(0, &value);
         EXPECT_EQ(value, 0);
         discovery_audit_ds_resetAuditCountDown(0);
         discovery_audit_ds_getAuditCountDown(0, &value);
         EXPECT_EQ(value, 10);
     }},
    {"an Audit_Resp keeps Managed and takes only a host address",
     [] {
         discovery_audit_ds_insertApplianceRecord(0, response(1, "10.0.0.9", 5), DISCOVERY_AUDIT_OFFLINE);
         testing::internal::CaptureStdout();
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.0", 3));
         const std::string printed = testing::internal::GetCapturedStdout();
         const AuditRecord kept = audited(0);
         EXPECT_EQ(kept.ipAddress, address_of("10.0.0.9"));
         EXPECT_EQ(kept.state, 5u);
         EXPECT_EQ(kept.auditState, 1u);
         EXPECT_EQ(printed, "DS_AUDIT:: Updating Appliance IP:\nDS_AUDIT:: from: 900000a.\nDS_AUDIT:: to:   a.\n"
                            "DS_AUDIT:: Rejecting IP Address Change.\n");
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.7", 3));
         EXPECT_EQ(audited(0).ipAddress, address_of("10.0.0.7"));
     }},
    {"a held address survives answers that report the old one until one reports it",
     [] {
         DiscoveryData given = response(1, "10.0.0.70", 5);
         given.netmask = address_of("255.255.0.0");
         discovery_audit_ds_insertApplianceRecord(0, given, DISCOVERY_AUDIT_OFFLINE);
         discovery_audit_ds_holdAddress(0, address_of("10.0.0.7"), 60);
         DiscoveryData stale = response(1, "10.0.0.7", 5);
         // The old answer also carries the old mask. Both must be ignored together, or the entry
         // would pair the new address with a mask that does not belong to it.
         stale.netmask = address_of("255.255.255.0");
         testing::internal::CaptureStdout();
         discovery_audit_ds_updateApplianceRecord(0, stale);
         EXPECT_NE(testing::internal::GetCapturedStdout().find(
                       "DS_AUDIT:: Keeping the address given by the manager.\n"),
                   std::string::npos);
         EXPECT_EQ(audited(0).ipAddress, address_of("10.0.0.70"));
         EXPECT_EQ(audited(0).netmask, address_of("255.255.0.0"));
         EXPECT_EQ(audited(0).auditState, 1u);  // it answered at the given address
         // An answer from anywhere but the address taken away is the unit's own.
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.9", 5));
         EXPECT_EQ(audited(0).ipAddress, address_of("10.0.0.9"));
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.70", 5));
         // Once confirmed, a later move is followed again.
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.71", 5));
         EXPECT_EQ(audited(0).ipAddress, address_of("10.0.0.71"));
         // A hold that ran out holds nothing; a freed entry holds nothing.
         discovery_audit_ds_holdAddress(0, address_of("10.0.0.71"), 0);
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.71", 5));
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.72", 5));
         EXPECT_EQ(audited(0).ipAddress, address_of("10.0.0.72"));
         discovery_audit_ds_holdAddress(0, address_of("10.0.0.8"), 60);
         discovery_audit_ds_freeApplianceRecord(0);
         discovery_audit_ds_insertApplianceRecord(0, response(1, "10.0.0.9", 5), DISCOVERY_AUDIT_ONLINE);
         discovery_audit_ds_updateApplianceRecord(0, response(1, "10.0.0.8", 5));
         EXPECT_EQ(audited(0).ipAddress, address_of("10.0.0.8"));
     }},
};

// Runs each case as a test of its own, named after its behaviour text.
INSTANTIATE_TEST_SUITE_P(discovery_stores, discovery_stores_edge, testing::ValuesIn(EDGE_CASES),
                         [](const testing::TestParamInfo<EdgeCase> &info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so "a
                             // zero MAC finds the first free entry" becomes
                             // a_zero_MAC_finds_the_first_free_entry. The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (const char *c = info.param.behaviour; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(discovery_stores, ApplianceEntryMovesThroughConfigurationKinds)
{
    const DiscoveryData discovered = response(9, "192.168.7.42", DISCOVERY_STATE_DISCOVERED);
    // A new entry takes everything from the message, including the manager's address and MAC,
    // which the later steps leave alone.
    ASSERT_EQ(discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY, discovered), 1);
    ApplianceRecord entry = appliance(0);
    EXPECT_EQ(entry.state, 1u);
    EXPECT_EQ(entry.ipAddress, discovered.deviceIPAddress);
    EXPECT_EQ(entry.mgrIPAddress, discovered.mgrIPAddress);
    EXPECT_EQ(0, std::memcmp(entry.mgrMAC, discovered.mgrMAC, DISCOVERY_MAC_SIZE));
    EXPECT_EQ(entry.softwareVersion[3], 1234);
    EXPECT_EQ(0, std::memcmp(entry.serialNo, "VX1234567890", DISCOVERY_SERIAL_SIZE));

    // Only the three address fields are filled. They go into the pending fields, and the current
    // address stays in force until the appliance has answered.
    DiscoveryData request{};
    request.deviceIPAddress = address_of("10.0.0.50");
    request.netmask = address_of("255.255.0.0");
    request.gateway = address_of("10.0.0.1");
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_ADDRESS_REQUESTED, request);
    entry = appliance(0);
    EXPECT_EQ(entry.state, 2u);
    EXPECT_EQ(entry.pendingIPAddress, request.deviceIPAddress);
    EXPECT_EQ(entry.ipAddress, discovered.deviceIPAddress);
    int index = -1;
    // The manager finds the entry waiting for an answer by its Configuring state, not by an index
    // it remembers.
    EXPECT_EQ(discovery_ds_getConfiguringApplianceIndex(&index), 1);
    EXPECT_EQ(index, 0);

    // The Set_Resp's own fields are not used: the pending settings become current.
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_SET_ANSWERED, response(9, "1.2.3.4", 0));
    entry = appliance(0);
    EXPECT_EQ(entry.state, 3u);
    EXPECT_EQ(entry.ipAddress, request.deviceIPAddress);
    EXPECT_EQ(entry.netmask, request.netmask);
    EXPECT_EQ(entry.gateway, request.gateway);
    // Only the pending address is cleared; the pending mask keeps its value. Code that asks
    // whether a request is open must therefore not go by the mask.
    EXPECT_EQ(entry.pendingIPAddress, 0u);
    EXPECT_EQ(entry.pendingNetmask, request.netmask);
    testing::internal::CaptureStdout();
    EXPECT_EQ(discovery_ds_countConfiguredApplianceRecords(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mcast:: ConfiguredCount 1.\n");

    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_ADDRESS_REQUESTED, request);
    // Unlike an answered request, a failed one clears all three pending fields. The OR below is
    // zero only if each of them is zero.
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_CONFIG_FAILED, request);
    entry = appliance(0);
    EXPECT_EQ(entry.state, 4u);
    EXPECT_EQ(entry.pendingIPAddress | entry.pendingNetmask | entry.pendingGateway, 0u);
    // 9 is not a known kind of change, so the entry stays in state 4.
    discovery_ds_configureApplianceRecord(0, 9, request);
    EXPECT_EQ(appliance(0).state, 4u);
}

TEST_F(discovery_stores, UpdateFromADiscoverResponseKeepsTheManagerAndFactsOfVersionOne)
{
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY, response(9, "192.168.7.42", 1));
    DiscoveryData again = response(9, "192.168.7.43", 3, DISCOVERY_VERSION_BASIC);
    again.mgrIPAddress = address_of("10.9.9.9");
    again.softwareVersion[3] = 1;
    discovery_ds_updateApplianceRecord(0, again);
    const ApplianceRecord entry = appliance(0);
    EXPECT_EQ(entry.state, 3u);
    EXPECT_EQ(entry.ipAddress, address_of("192.168.7.43"));
    EXPECT_EQ(entry.mgrIPAddress, address_of("10.1.2.3"));
    EXPECT_EQ(entry.softwareVersion[3], 1234);
}

TEST_F(discovery_stores, AutomaticConfigurationHandsOutOnePoolAddressAtATime)
{
    load_pool({"10.0.0.50", "10.0.0.51", "10.0.0.52"});
    // Entry 0 is already Managed and has to be passed over, so the first address goes to entry 1.
    discovery_ds_insertApplianceRecord(0, response(1, "192.168.7.1", DISCOVERY_STATE_MANAGED));
    discovery_ds_insertApplianceRecord(1, response(2, "192.168.7.2", DISCOVERY_STATE_DISCOVERED));
    discovery_ds_insertApplianceRecord(2, response(3, "192.168.7.3", DISCOVERY_STATE_DISCOVERED));

    int index = -1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(discovery_ds_configureDevice(&index), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mcast: Allocated NwStore index 0\nds:: configuration index 1, state 2.\n");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(appliance(1).pendingIPAddress, address_of("10.0.0.50"));
    EXPECT_EQ(appliance(1).pendingNetmask, address_of("255.255.255.0"));
    EXPECT_EQ(appliance(1).pendingGateway, address_of("10.0.0.1"));
    // One request at a time: entry 2 is Discovered and the pool still has addresses, but nothing
    // is handed out until entry 1 has its answer.
    EXPECT_EQ(discovery_ds_configureDevice(&index), 0) << "entry 1 is still Configuring";

    testing::internal::CaptureStdout();
    // An empty message is enough, because the answer only moves the pending settings into the
    // current ones.
    discovery_ds_configureApplianceRecord(1, DISCOVERY_DS_SET_ANSWERED, DiscoveryData{});
    ASSERT_EQ(discovery_ds_configureDevice(&index), 1);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(appliance(2).pendingIPAddress, address_of("10.0.0.51"));
    discovery_ds_configureApplianceRecord(2, DISCOVERY_DS_SET_ANSWERED, DiscoveryData{});

    // Re-addressing entry 1 takes the last pool address and gives 10.0.0.50 back.
    ASSERT_EQ(discovery_ds_reconfigureDevice(&index), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(appliance(1).state, 2u);
    EXPECT_EQ(appliance(1).pendingIPAddress, address_of("10.0.0.52"));
    // The second call returns the same entry without drawing on the pool again, which the two
    // allocations below confirm.
    EXPECT_EQ(discovery_ds_reconfigureDevice(&index), 1) << "a Configuring entry met first is given back";
    EXPECT_EQ(index, 1);
    EXPECT_EQ(discovery_networkstore_allocateNetworkRecord(), 0);
    EXPECT_EQ(discovery_networkstore_allocateNetworkRecord(), -1);
    testing::internal::GetCapturedStdout();
}

TEST_F(discovery_stores, WithoutPoolAddressesAnEntryStaysDiscovered)
{
    // The pool was initialised in SetUp and not loaded. The entry must not move to Configuring,
    // since it would then wait for an answer to a request without an address and hold up the
    // others.
    discovery_ds_insertApplianceRecord(0, response(1, "192.168.7.1", DISCOVERY_STATE_DISCOVERED));
    int index = -1;
    EXPECT_EQ(discovery_ds_configureDevice(&index), 0);
    EXPECT_EQ(appliance(0).state, 1u);
}

TEST_F(discovery_stores, AuditTablePrintsUsedEntriesInFullAndFreeOnesAsOneLine)
{
    DiscoveryData managed = response(0xab, "192.168.7.42", DISCOVERY_STATE_MANAGED);
    discovery_audit_ds_insertApplianceRecord(1, managed, DISCOVERY_AUDIT_ONLINE);
    testing::internal::CaptureStdout();
    discovery_audit_ds_printApplianceData();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string free = "Discovery::Audit print state 0.\n";
    // MAC bytes are printed in hex without padding, so 0x02 appears as 2. The version numbers 2,
    // 1, 0 and 1234 become V2.1.0_r1234.
    const std::string used = "------------------------------\n"
                             "Index:       1\n"
                             "State:       Managed\n"
                             "AuditState:  OnLine\n"
                             "IPAddress:   192.168.7.42\n"
                             "MAC:         2:11:22:33:44:ab\n"
                             "Netmask:     255.255.255.0\n"
                             "Gateway:     192.168.7.1\n"
                             "Sw Version:  V2.1.0_r1234\n"
                             "Model:       100-2-3\n"
                             "DNS-1:       8.8.8.8\n"
                             "DNS-2:       1.0.0.1\n"
                             "Serial-No:   VX1234567890\n"
                             "------------------------------\n";
    // The table is printed in index order: entry 0 is free, entry 1 is used, and the rest are
    // free, with one line for each.
    std::string expected = free + used;
    for (int i = 2; i < DISCOVERY_AUDIT_ENTRIES; ++i)
        expected += free;
    EXPECT_EQ(out, expected);
}

// The GUI thread copies entries while the manager thread rewrites them: every
// copy is one whole version of the entry.
TEST_F(discovery_stores, CopiesTakenWhileTheTableIsWrittenAreNeverTorn)
{
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        // Each round writes the same number into all the address fields and its low 16 bits into
        // the state. A copy that mixes two rounds then shows up as fields that disagree, with no
        // need to know which round was copied.
        for (uint32_t round = 1; round <= 20000; ++round) {
            DiscoveryData message{};
            message.state = static_cast<uint16_t>(round & 0xffff);
            message.deviceIPAddress = message.netmask = message.gateway = message.mgrIPAddress = round;
            message.version = DISCOVERY_VERSION_FACTS;
            message.dns1 = message.dns2 = round;
            discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY, message);
            DiscoveryData audit = message;
            discovery_audit_ds_insertApplianceRecord(0, audit, 0);
        }
        done = true;
    });
    int copies = 0;
    // The second condition makes sure at least one copy is checked, even if the writer finishes
    // before this loop starts.
    while (!done || copies == 0) {
        const ApplianceRecord entry = appliance(0);
        ASSERT_EQ(entry.ipAddress, entry.netmask);
        ASSERT_EQ(entry.ipAddress, entry.gateway);
        ASSERT_EQ(entry.ipAddress, entry.dns2);
        // The state is only 16 bits wide, so the address is masked the same way before the two are
        // compared.
        ASSERT_EQ(entry.state, entry.ipAddress & 0xffff);
        const AuditRecord audit = audited(0);
        ASSERT_EQ(audit.ipAddress, audit.dns2);
        ++copies;
    }
    writer.join();
}

} // namespace
