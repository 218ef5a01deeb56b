// The manager's timers, driven tick by tick (one call of the once-a-second
// work per tick) with no manager thread running; the requests they send are
// captured as they leave the unit's eth0.
#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_manager.h"
#include "manager_world.h"
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace discovery_mgr;
using namespace manager_test;

namespace {

class discovery_manager_ticks : public testing::Test {
protected:
    void SetUp() override
    {
        enterWorld();
        capture = std::make_unique<RequestCapture>();
        discovery_ds_initApplianceRecords();
        discovery_audit_ds_initApplianceRecords();
        discovery_resetReportedUnits();
        discovery_resetTimers();
        discovery_manager_utils_retrieve_MACAddress();
        discovery_manager_getApplianceSimIP();
    }

    static void ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            discovery_manager_process_interval_tasks(nullptr);
    }

    // Everything the ticks sent, once they have run.
    std::vector<SentRequest> sent() { return capture->collect(150); }

    static int applianceState(uint8_t id)
    {
        const DiscoveryData response = applianceResponse(Discover_Resp, id, 0);
        int state = -1;
        discovery_ds_getApplianceRecordState(discovery_ds_findApplianceRecord(response.deviceMAC), &state);
        return state;
    }

    static int auditStateOf(uint8_t id)
    {
        const DiscoveryData response = applianceResponse(Audit_Resp, id, 0);
        int state = -1;
        discovery_audit_ds_getApplianceRecordAuditState(discovery_audit_ds_findApplianceRecord(response.deviceMAC),
                                                        &state);
        return state;
    }

    // A managed entry as a manage request makes it, in the given audit state.
    static void manage(uint8_t id, int auditState)
    {
        DiscoveryData record = applianceResponse(Audit_Resp, id, DISCOVERY_STATE_MANAGED);
        record.version = DISCOVERY_VERSION_BASIC;
        const int index = discovery_audit_ds_getApplianceRecord();
        discovery_audit_ds_insertApplianceRecord(index, record, auditState);
        discovery_audit_ds_initAuditTimer(index);
        discovery_startAuditTimer();
    }

    // Made once the test is in its own network namespace.
    std::unique_ptr<RequestCapture> capture;
};

TEST_F(discovery_manager_ticks, ADiscoveryCycleResendsItsRequestOnTheNextTwoTicksOnly)
{
    discovery_startDiscoverTimer();
    for (int tick = 1; tick <= 4; ++tick) {
        ticks(1);
        const std::vector<SentRequest> requests = sent();
        SCOPED_TRACE(tick);
        ASSERT_EQ(requests.size(), tick <= 2 ? 1u : 0u);
        if (tick <= 2) {
            EXPECT_EQ(requests[0].destination, "224.0.1.249");
            EXPECT_EQ(requests[0].imageLength, 32u);
            EXPECT_EQ(requests[0].record.msgType, Discover_Req);
            EXPECT_EQ(requests[0].record.mgrIPAddress, address(kManagerAddress));
            EXPECT_EQ(std::memcmp(requests[0].record.mgrMAC, kManagerMac, DISCOVERY_MAC_SIZE), 0);
        }
    }
}

TEST_F(discovery_manager_ticks, AnUnansweredSetRequestIsRepeatedTwiceAndTheEntryFailsAfterThirtyTicks)
{
    discovery_processUnicastMsg(applianceResponse(Discover_Resp, 7, DISCOVERY_STATE_DISCOVERED));
    DiscoveryData settings = applianceResponse(Discover_Resp, 7, 0);
    settings.deviceIPAddress = address("10.9.0.70");
    settings.gateway = address("10.9.0.254");
    const int index = discovery_ds_findApplianceRecord(settings.deviceMAC);
    discovery_ds_configureApplianceRecord(index, DISCOVERY_DS_ADDRESS_REQUESTED, settings);
    discovery_startConfigTimer();

    for (int retry = 1; retry <= 2; ++retry) {
        SCOPED_TRACE(retry);
        ticks(9);
        EXPECT_TRUE(sent().empty());
        ticks(1);
        const std::vector<SentRequest> requests = sent();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].imageLength, 96u);
        EXPECT_EQ(requests[0].record.msgType, Set_Req);
        EXPECT_EQ(requests[0].record.deviceIPAddress, address("10.9.0.70"));
        EXPECT_EQ(requests[0].record.gateway, address("10.9.0.254"));
        EXPECT_EQ(requests[0].record.state, DISCOVERY_STATE_CONFIGURING);
        EXPECT_EQ(std::memcmp(requests[0].record.deviceMAC, settings.deviceMAC, DISCOVERY_MAC_SIZE), 0);
    }
    ticks(9);
    EXPECT_EQ(applianceState(7), DISCOVERY_STATE_CONFIGURING);
    ticks(1);
    EXPECT_EQ(applianceState(7), DISCOVERY_STATE_CONFIG_FAILED);
    ticks(30);
    EXPECT_TRUE(sent().empty());
}

TEST_F(discovery_manager_ticks, ASetResponseStopsTheRetriesAndMakesThePendingAddressCurrent)
{
    discovery_processUnicastMsg(applianceResponse(Discover_Resp, 7, DISCOVERY_STATE_DISCOVERED));
    DiscoveryData settings = applianceResponse(Discover_Resp, 7, 0);
    settings.deviceIPAddress = address("10.9.0.70");
    discovery_ds_configureApplianceRecord(discovery_ds_findApplianceRecord(settings.deviceMAC),
                                          DISCOVERY_DS_ADDRESS_REQUESTED, settings);
    discovery_startConfigTimer();
    ticks(5);
    discovery_processUnicastMsg(applianceResponse(Set_Resp, 7, DISCOVERY_STATE_CONFIGURED));
    ticks(30);
    EXPECT_TRUE(sent().empty());
    ApplianceRecord entry{};
    discovery_ds_getApplianceRecordData(discovery_ds_findApplianceRecord(settings.deviceMAC), &entry);
    EXPECT_EQ(entry.state, DISCOVERY_STATE_CONFIGURED);
    EXPECT_EQ(entry.ipAddress, address("10.9.0.70"));
}

TEST_F(discovery_manager_ticks, ASilentManagedApplianceIsAskedEveryTenTicksAndGoesOffLineWithTheFourthRequest)
{
    manage(7, DISCOVERY_AUDIT_ONLINE);
    manage(8, DISCOVERY_AUDIT_UPGRADING);
    for (int request = 1; request <= 4; ++request) {
        SCOPED_TRACE(request);
        ticks(9);
        EXPECT_TRUE(sent().empty());
        ticks(1);
        const std::vector<SentRequest> requests = sent();
        ASSERT_EQ(requests.size(), 1u);  // none to the upgrading unit
        EXPECT_EQ(requests[0].destination, "10.9.0.7");
        EXPECT_EQ(requests[0].imageLength, 128u);
        EXPECT_EQ(requests[0].record.msgType, Audit_Req);
        EXPECT_EQ(requests[0].record.state, DISCOVERY_STATE_MANAGED);
        EXPECT_EQ(auditStateOf(7), request < 4 ? DISCOVERY_AUDIT_ONLINE : DISCOVERY_AUDIT_OFFLINE);
    }
    EXPECT_EQ(auditStateOf(8), DISCOVERY_AUDIT_UPGRADING);

    // An answer puts the unit back OnLine and restarts its ten ticks.
    ticks(5);
    discovery_processUnicastMsg(applianceResponse(Audit_Resp, 7, DISCOVERY_STATE_MANAGED));
    EXPECT_EQ(auditStateOf(7), DISCOVERY_AUDIT_ONLINE);
    ticks(9);
    EXPECT_TRUE(sent().empty());
    ticks(1);
    EXPECT_EQ(sent().size(), 1u);
}

int occurrences(const std::string &text, const std::string &line)
{
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// Answers of `msgType` from `units` made-up units, each answering `answers`
// times: what they printed.
std::string madeUpAnswers(uint16_t msgType, int units, int answers)
{
    testing::internal::CaptureStdout();
    for (int round = 0; round < answers; ++round) {
        for (int n = 1; n <= units; ++n) {
            DiscoveryData record = applianceResponse(msgType, 1, DISCOVERY_STATE_DISCOVERED);
            record.deviceMAC[2] = 0x77;
            record.deviceMAC[3] = static_cast<uint8_t>(n >> 16);
            record.deviceMAC[4] = static_cast<uint8_t>(n >> 8);
            record.deviceMAC[5] = static_cast<uint8_t>(n);
            discovery_processUnicastMsg(record);
        }
    }
    return testing::internal::GetCapturedStdout();
}

const char kTableFull[] = "discovery:: Unable to allocation record for device ";

// Discovery answers from more units than the table holds fill it, and each
// unit left out is reported once a discovery cycle, however often it answers
// and however many units there are; the next cycle reports it again.
TEST_F(discovery_manager_ticks, DiscoveryAnswersPastAFullTableAreReportedOncePerUnitEachCycle)
{
    const struct {
        int units, answers;
    } cycles[] = {{300, 3}, {501, 3}, {2000, 2}, {2000, 2}};
    for (const auto &cycle : cycles) {
        SCOPED_TRACE(std::to_string(cycle.units) + " units answering " + std::to_string(cycle.answers) + " times");
        discovery_ds_initApplianceRecords();
        discovery_resetReportedUnits();
        const std::string printed = madeUpAnswers(Discover_Resp, cycle.units, cycle.answers);
        int used = 0;
        for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
            int state = 0;
            discovery_ds_getApplianceRecordState(i, &state);
            used += state != 0;
        }
        EXPECT_EQ(used, DISCOVERY_TABLE_ENTRIES);
        EXPECT_EQ(occurrences(printed, kTableFull), cycle.units - DISCOVERY_TABLE_ENTRIES);
    }
}

// What a cycle remembers of the units it reported is bounded: the last unit
// within the bound is reported, the first past it is not.
TEST_F(discovery_manager_ticks, TheUnitsReportedInACycleAreBounded)
{
    const int units = DISCOVERY_TABLE_ENTRIES + static_cast<int>(DISCOVERY_REPORTED_UNITS);
    EXPECT_EQ(occurrences(madeUpAnswers(Discover_Resp, units, 1), kTableFull),
              static_cast<int>(DISCOVERY_REPORTED_UNITS));
    EXPECT_EQ(occurrences(madeUpAnswers(Discover_Resp, units + 1, 1), kTableFull), 0);
}

// Two more lines a flood could print once per datagram: a Set_Resp from a
// unit the appliance table does not hold, and an Audit_Resp whose state is
// not its managed entry's. Each unit's line comes once a discovery cycle
// however often it answers, the next cycle prints it again, and what a cycle
// remembers is bounded as for the table-full line.
TEST_F(discovery_manager_ticks, UnknownSetAnswersAndAuditAnswersOfAnotherStateAreReportedOncePerUnitEachCycle)
{
    const char unknownUnit[] = "discovery:: Unable to find record for device ";
    const char otherState[] = "Discovery::Audit state error, Db 5, Device 3.\n";
    for (int id = 1; id <= DISCOVERY_AUDIT_ENTRIES; ++id)
        manage(static_cast<uint8_t>(id), DISCOVERY_AUDIT_ONLINE);
    const auto auditAnswers = [](int answers) {
        testing::internal::CaptureStdout();
        for (int round = 0; round < answers; ++round) {
            for (int id = 1; id <= DISCOVERY_AUDIT_ENTRIES; ++id)
                discovery_processUnicastMsg(
                    applianceResponse(Audit_Resp, static_cast<uint8_t>(id), DISCOVERY_STATE_CONFIGURED));
        }
        return testing::internal::GetCapturedStdout();
    };
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        discovery_resetReportedUnits();
        EXPECT_EQ(occurrences(madeUpAnswers(Set_Resp, 300, 3), unknownUnit), 300);
        EXPECT_EQ(occurrences(auditAnswers(3), otherState), DISCOVERY_AUDIT_ENTRIES);
    }
    discovery_resetReportedUnits();
    const int units = static_cast<int>(DISCOVERY_REPORTED_UNITS);
    EXPECT_EQ(occurrences(madeUpAnswers(Set_Resp, units + 1, 1), unknownUnit), units);
}

// A flood of forged audit answers that flip managed units' addresses to and
// fro, some to an address no unit has: each unit's change is reported once a
// discovery cycle (the next cycle reports it again), while the table takes
// every answer and holds the last address.
TEST_F(discovery_manager_ticks, AuditAnswersFlippingAUnitsAddressAreReportedOncePerUnitEachCycle)
{
    const int units = 3;
    const int answersEach = 3000;
    for (int id = 1; id <= units; ++id)
        manage(static_cast<uint8_t>(id), DISCOVERY_AUDIT_ONLINE);
    const auto answer = [](int id, const std::string &network, int host) {
        DiscoveryData record = applianceResponse(Audit_Resp, static_cast<uint8_t>(id), DISCOVERY_STATE_MANAGED);
        record.deviceIPAddress = address((network + std::to_string(host)).c_str());
        return record;
    };
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        discovery_resetReportedUnits();
        testing::internal::CaptureStdout();
        for (int n = 0; n < answersEach; ++n) {
            for (int id = 1; id <= units; ++id) {
                const char *const networks[] = {"10.9.1.", "10.9.2.", "10.9.3."};
                discovery_processUnicastMsg(answer(id, networks[n % 3], n % 3 == 2 ? 0 : id));
            }
        }
        for (int id = 1; id <= units; ++id)
            discovery_processUnicastMsg(answer(id, "10.9." + std::to_string(10 + cycle) + ".", id));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(occurrences(printed, "DS_AUDIT:: Updating Appliance IP:\n"), units);
        // The report's lines and at most one refusal or hold line a unit.
        EXPECT_LE(occurrences(printed, "DS_AUDIT::"), 4 * units) << printed.substr(0, 2000);
        for (int id = 1; id <= units; ++id) {
            const DiscoveryData last = answer(id, "10.9." + std::to_string(10 + cycle) + ".", id);
            AuditRecord entry{};
            discovery_audit_ds_getApplianceRecordData(discovery_audit_ds_findApplianceRecord(last.deviceMAC), &entry);
            EXPECT_EQ(entry.ipAddress, last.deviceIPAddress) << id;
        }
    }
}

// Audit answers nobody asked for: in another manager's name they take no
// entry; in this manager's name they take free entries, marked as taken
// unasked, and once the table is full each unit left out is reported once,
// however often it answers.
TEST_F(discovery_manager_ticks, UnaskedAuditAnswersTakeEntriesOnlyInThisManagersNameAndAreReportedOncePerUnit)
{
    const auto answer = [](int n, bool ours) {
        DiscoveryData record = applianceResponse(Audit_Resp, 1, DISCOVERY_STATE_MANAGED);
        record.deviceMAC[3] = 0x66;
        record.deviceMAC[4] = static_cast<uint8_t>(n >> 8);
        record.deviceMAC[5] = static_cast<uint8_t>(n);
        if (!ours)
            record.mgrMAC[5] ^= 0x80;
        return record;
    };
    const auto used = [] {
        int count = 0;
        for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
            int state = 0;
            discovery_audit_ds_getApplianceRecordState(i, &state);
            count += state != 0;
        }
        return count;
    };
    testing::internal::CaptureStdout();
    for (int n = 1; n <= 300; ++n)
        discovery_processUnicastMsg(answer(n, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(used(), 0);

    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; ++round) {
        for (int n = 1; n <= 300; ++n)
            discovery_processUnicastMsg(answer(n, true));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(used(), DISCOVERY_AUDIT_ENTRIES);
    EXPECT_EQ(occurrences(printed, kTableFull), 50) << printed;
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i)
        EXPECT_EQ(discovery_audit_ds_isUnsolicited(i), 1) << i;
    const int first = discovery_audit_ds_findApplianceRecord(answer(1, true).deviceMAC);
    int auditState = -1;
    discovery_audit_ds_getApplianceRecordAuditState(first, &auditState);
    EXPECT_EQ(auditState, DISCOVERY_AUDIT_ONLINE);

    // The next discovery cycle reports each unit left out once again,
    // however many there are.
    discovery_resetReportedUnits();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 2; ++round) {
        for (int n = 1; n <= 2000; ++n)
            discovery_processUnicastMsg(answer(n, true));
    }
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStdout(), kTableFull), 2000 - DISCOVERY_AUDIT_ENTRIES);
}

TEST_F(discovery_manager_ticks, UnicastRequestsGoToTheSimulatorAddressWhileTheSimulatorFileExists)
{
    vosttest::writeFile(DISCOVERY_SIMULATOR_FILE, "IP=10.9.0.99,PORT=39150\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(discovery_manager_getApplianceSimIP(), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("IP Address: 10.9.0.99\n"), std::string::npos) << printed;
    EXPECT_EQ(discovery_manager_getSimIP(), address("10.9.0.99"));

    manage(7, DISCOVERY_AUDIT_ONLINE);
    ticks(10);
    std::vector<SentRequest> requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].destination, "10.9.0.99");
    EXPECT_EQ(requests[0].record.deviceIPAddress, address("10.9.0.7"));

    ASSERT_EQ(::unlink(DISCOVERY_SIMULATOR_FILE), 0);
    EXPECT_EQ(discovery_manager_getApplianceSimIP(), 0);
    ticks(10);
    requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].destination, "10.9.0.7");
}

TEST_F(discovery_manager_ticks, TheUnitsOwnAddressIsCheckedEveryTenthTick)
{
    ASSERT_EQ(std::system("ip addr flush dev eth0 && ip addr add 10.9.0.5/24 dev eth0"), 0);
    ticks(9);
    EXPECT_EQ(discovery_manager_local_address(), address(kManagerAddress));
    testing::internal::CaptureStdout();
    ticks(1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(discovery_manager_local_address(), address("10.9.0.5"));
    EXPECT_NE(printed.find("discovery_mgr::IP Address Change, New "), std::string::npos) << printed;
}

} // namespace
