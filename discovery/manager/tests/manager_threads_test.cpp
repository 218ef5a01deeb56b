// The manager with its two threads running: control events posted as the
// front end posts them, responses arriving on the receive socket, requests
// captured as they leave eth0, and a clean stop.
#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_manager.h"
#include "manager_world.h"
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <memory>

#include <chrono>
#include <functional>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

using namespace discovery_mgr;
using namespace manager_test;

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once, and a
// timeout is only returned, leaving the caller to assert on it.
bool waitFor(const std::function<bool()> &condition, int milliseconds = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int usedApplianceEntries()
{
    int used = 0;
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        // Reset for each index so that one entry's state cannot be counted for the next.
        int state = 0;
        discovery_ds_getApplianceRecordState(i, &state);
        used += state != 0;
    }
    return used;
}

// The records are static because the pointer outlives the call, and each id has its own slot, so
// pointers for different units stay valid side by side. Each call rewrites its slot, so it is
// meant for the test's own thread.
const uint8_t *macOf(uint8_t id)
{
    static DiscoveryData records[256];
    records[id] = applianceResponse(Discover_Resp, id, 0);
    return records[id].deviceMAC;
}

int auditStateOf(uint8_t id)
{
    // Stays -1 for a unit the table does not hold; the unmanage step below waits for exactly that
    // value.
    int state = -1;
    discovery_audit_ds_getApplianceRecordAuditState(discovery_audit_ds_findApplianceRecord(macOf(id)), &state);
    return state;
}

int applianceStateOf(uint8_t id)
{
    int state = -1;
    discovery_ds_getApplianceRecordState(discovery_ds_findApplianceRecord(macOf(id)), &state);
    return state;
}

// Each test gets a running manager whose receive socket is already bound, and frees it at the end,
// whether or not the test stopped its threads itself.
class discovery_manager_threads : public testing::Test {
protected:
    void SetUp() override
    {
        enterWorld();
        capture = std::make_unique<RequestCapture>();
        manager = discovery_manager_new();
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(discovery_manager_run(manager), 0);
        // A datagram sent before the thread has bound its port would be lost, and the tests send
        // each response only once.
        ASSERT_TRUE(waitFor(receivePortTaken));
    }

    // True once the receive thread holds port 39150 (looked up, not probed
    // with a bind of our own, which the thread's bind could run into).
    static bool receivePortTaken()
    {
        // The kernel lists ports in this table as four upper-case hex digits: 39150 is 0x98EE.
        return vosttest::readFile("/proc/self/net/udp").find(":98EE ") != std::string::npos;
    }

    void TearDown() override { discovery_manager_free(manager); }

    // Runs `post` while capturing the manager's standard output.
    // What the manager thread prints after `post`, captured until `expected`
    // has appeared (the thread prints it whenever it gets to the event).
    std::string printedUntil(const std::function<void()> &post, const std::string &expected)
    {
        // Pushes out text buffered earlier, which would otherwise land in the capture file.
        std::fflush(stdout);
        const int capture = memfd_create("manager_printed", 0);
        EXPECT_GE(capture, 0);
        const int saved = dup(STDOUT_FILENO);
        dup2(capture, STDOUT_FILENO);
        post();
        std::string printed;
        // The result is not checked here: after a timeout the text gathered so far is returned,
        // and the caller's own search for `expected` fails and can show it.
        waitFor([&] {
            std::fflush(stdout);
            // Each round reads the file again from offset 0, so the text collected in the round
            // before must go.
            printed.clear();
            char buffer[4096];
            for (off_t at = 0;;) {
                // The duplicated descriptors share one file offset, the one standard output writes
                // at. pread leaves it alone, where a plain read would move it under the manager's
                // prints.
                const ssize_t got = pread(capture, buffer, sizeof buffer, at);
                if (got <= 0)
                    break;
                printed.append(buffer, static_cast<std::size_t>(got));
                at += got;
            }
            return printed.find(expected) != std::string::npos;
        });
        // Must come before standard output is restored, or the last captured text would go to the
        // real one.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(capture);
        return printed;
    }

    DiscoveryManager *manager = nullptr;
    // Made once the test is in its own network namespace.
    std::unique_ptr<RequestCapture> capture;
};

TEST_F(discovery_manager_threads, ADiscoverEventSendsThreeRequestsAndRepeatedAnswersKeepOneEntryPerMac)
{
    ASSERT_EQ(discovery_manager_send_discover_event(manager), 4);
    // Collecting first makes sure that a request has gone out before the units answer.
    std::vector<SentRequest> requests = capture->collect(700);
    ASSERT_GE(requests.size(), 1u);
    sendResponse(applianceResponse(Discover_Resp, 7, DISCOVERY_STATE_DISCOVERED));
    sendResponse(applianceResponse(Discover_Resp, 8, DISCOVERY_STATE_MANAGED));
    sendResponse(applianceResponse(Discover_Resp, 7, DISCOVERY_STATE_DISCOVERED));
    // Bytes that are no valid record; the count of two entries below shows that they added none.
    sendBytes(std::vector<uint8_t>(32, 0xa5));
    const std::vector<SentRequest> later = capture->collect(4300);
    requests.insert(requests.end(), later.begin(), later.end());

    // Counted over both windows, about five seconds. The two repeats follow on the next
    // once-a-second ticks, so a fourth request would still have been seen.
    ASSERT_EQ(requests.size(), 3u);
    for (const SentRequest &request : requests) {
        EXPECT_EQ(request.destination, "224.0.1.249");
        EXPECT_EQ(request.imageLength, 32u);
        EXPECT_EQ(request.record.msgType, Discover_Req);
        EXPECT_EQ(request.record.mgrIPAddress, address(kManagerAddress));
    }
    // Three answers from two units: the second one from unit 7 must reuse its entry.
    EXPECT_EQ(usedApplianceEntries(), 2);
    EXPECT_EQ(applianceStateOf(7), DISCOVERY_STATE_DISCOVERED);
    EXPECT_EQ(applianceStateOf(8), DISCOVERY_STATE_MANAGED);
}

TEST_F(discovery_manager_threads, ConfigureEventsSendASetRequestOnlyForAnEntryThatMayTakeAnAddress)
{
    sendResponse(applianceResponse(Discover_Resp, 7, DISCOVERY_STATE_DISCOVERED));
    sendResponse(applianceResponse(Discover_Resp, 8, DISCOVERY_STATE_MANAGED));
    // Responses come through the socket and configure events through the control queue, so nothing
    // orders one before the other. Without this wait an event could be handled before its unit is
    // in the table.
    ASSERT_TRUE(waitFor([] { return usedApplianceEntries() == 2; }));

    const uint32_t newAddress = address("10.9.0.70");
    const uint32_t netmask = address("255.255.255.0");
    const std::string notFound = "Set IP, unable to find Appliance.";
    std::string printed = printedUntil(
        [&] { discovery_manager_send_configure_event(manager, newAddress, macOf(99), netmask, 0); }, notFound);
    EXPECT_NE(printed.find(notFound), std::string::npos) << printed;
    discovery_manager_send_configure_event(manager, newAddress, macOf(8), netmask, 0);
    // Covers both events so far: neither the unknown unit 99 nor the managed unit 8 may cause a
    // request.
    EXPECT_TRUE(capture->collect(500).empty());

    discovery_manager_send_configure_event(manager, newAddress, macOf(7), netmask, 0);
    // An unanswered request is repeated only after ten ticks, so this window holds the first one
    // alone.
    const std::vector<SentRequest> requests = capture->collect(1500);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].destination, "224.0.1.249");
    EXPECT_EQ(requests[0].imageLength, 96u);
    EXPECT_EQ(requests[0].record.deviceIPAddress, newAddress);
    EXPECT_EQ(requests[0].record.netmask, netmask);
    EXPECT_EQ(applianceStateOf(7), DISCOVERY_STATE_CONFIGURING);

    // While it is being configured, a second request for it is not sent.
    discovery_manager_send_configure_event(manager, address("10.9.0.71"), macOf(7), netmask, 0);
    EXPECT_TRUE(capture->collect(500).empty());
    EXPECT_EQ(applianceStateOf(8), DISCOVERY_STATE_MANAGED);
}

TEST_F(discovery_manager_threads, ManageUpgradeAndUnmanageEventsKeepTheAuditTable)
{
    discovery_manager_send_manage_event(manager, address("10.9.0.7"), macOf(7));
    // A newly managed unit counts as offline until its first audit answer arrives.
    ASSERT_TRUE(waitFor([] { return auditStateOf(7) == DISCOVERY_AUDIT_OFFLINE; }));
    AuditRecord entry{};
    discovery_audit_ds_getApplianceRecordData(discovery_audit_ds_findApplianceRecord(macOf(7)), &entry);
    EXPECT_EQ(entry.state, DISCOVERY_STATE_MANAGED);
    EXPECT_EQ(entry.ipAddress, address("10.9.0.7"));

    const std::string duplicate = "Discovery::Error, attempting to insert duplicate manage record.";
    std::string printed =
        printedUntil([&] { discovery_manager_send_manage_event(manager, address("10.9.0.7"), macOf(7)); }, duplicate);
    EXPECT_NE(printed.find(duplicate), std::string::npos)
        << printed;

    // Each step expects a state other than the one the step before left, so a wait cannot be
    // satisfied by the old state. The order matters: upgrading, online, offline, online, gone.
    struct Step {
        std::function<void()> post;
        int expected;
    } steps[] = {
        {[&] { discovery_manager_send_upgrade_start_event(manager, macOf(7)); }, DISCOVERY_AUDIT_UPGRADING},
        {[&] { sendResponse(applianceResponse(Audit_Resp, 7, DISCOVERY_STATE_MANAGED)); }, DISCOVERY_AUDIT_ONLINE},
        {[&] { discovery_manager_send_upgrade_complete_event(manager, macOf(7)); }, DISCOVERY_AUDIT_OFFLINE},
        {[&] { sendResponse(applianceResponse(Audit_Resp, 7, DISCOVERY_STATE_MANAGED)); }, DISCOVERY_AUDIT_ONLINE},
        {[&] { discovery_manager_send_unmanage_event(manager, macOf(7)); }, -1},
    };
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        steps[i].post();
        EXPECT_TRUE(waitFor([&] { return auditStateOf(7) == steps[i].expected; }));
    }
    // With unit 7 unmanaged, any entry still in use would be a second one left by the duplicate
    // manage event.
    int used = 0;
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        int state = 0;
        discovery_audit_ds_getApplianceRecordState(i, &state);
        used += state != 0;
    }
    EXPECT_EQ(used, 0);

    const std::string noRecord = "Discovery::Error, unable to find Appliance Record.";
    // The unit has just been removed, so the same event that worked in the first step must now
    // find no record.
    printed = printedUntil([&] { discovery_manager_send_upgrade_start_event(manager, macOf(7)); }, noRecord);
    EXPECT_NE(printed.find(noRecord), std::string::npos) << printed;

    // An answer from a unit the table does not hold puts it back, OnLine.
    sendResponse(applianceResponse(Audit_Resp, 9, DISCOVERY_STATE_MANAGED));
    EXPECT_TRUE(waitFor([] { return auditStateOf(9) == DISCOVERY_AUDIT_ONLINE; }));
}

// A unit moved to a new address is managed there at once, and the answer its
// daemon gives before it has noticed the move does not take the old address
// back (every later request would go there).
TEST_F(discovery_manager_threads, AMovedUnitIsAskedAtOnceAndKeepsTheAddressItWasGiven)
{
    // Managed at its old address, then moved: unmanaged there, managed at the new one.
    discovery_manager_send_manage_event(manager, address("10.9.0.7"), macOf(7));
    // One request comes soon after the manage event; the next is due only some ten seconds later,
    // outside this window.
    ASSERT_EQ(capture->collect(2500).size(), 1u);
    discovery_manager_send_unmanage_event(manager, macOf(7));
    // A negative index means that the unit has left the table, so the next manage event makes a
    // new entry and is not refused as a duplicate.
    ASSERT_TRUE(waitFor([] { return discovery_audit_ds_findApplianceRecord(macOf(7)) < 0; }));
    discovery_manager_send_manage_event(manager, address("10.9.0.70"), macOf(7));
    const std::vector<SentRequest> first = capture->collect(2500);
    ASSERT_EQ(first.size(), 1u);
    // Audit requests go to the unit's own address and not to the multicast group, so the
    // destination shows which address the manager holds.
    EXPECT_EQ(first[0].destination, "10.9.0.70");
    EXPECT_EQ(first[0].record.msgType, Audit_Req);

    sendResponse(applianceResponse(Audit_Resp, 7, DISCOVERY_STATE_MANAGED));  // still reports 10.9.0.7
    // OnLine proves that the answer was processed. Checking the address earlier could pass merely
    // because the answer had not arrived yet.
    ASSERT_TRUE(waitFor([] { return auditStateOf(7) == DISCOVERY_AUDIT_ONLINE; }));
    AuditRecord entry{};
    discovery_audit_ds_getApplianceRecordData(discovery_audit_ds_findApplianceRecord(macOf(7)), &entry);
    EXPECT_EQ(entry.ipAddress, address("10.9.0.70"));
    // The answer restarts the ten-second interval, so this window is long enough for the next
    // request and too short for a second one.
    const std::vector<SentRequest> next = capture->collect(10500);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].destination, "10.9.0.70");
}

// The counterpart of the test above: this unit was not unmanaged beforehand, so the address in its
// answer replaces the one given by the manage event.
TEST_F(discovery_manager_threads, AUnitManagedFirstTakesTheAddressItReports)
{
    discovery_manager_send_manage_event(manager, address("10.9.0.70"), macOf(8));
    ASSERT_EQ(capture->collect(2500).size(), 1u);
    sendResponse(applianceResponse(Audit_Resp, 8, DISCOVERY_STATE_MANAGED));  // reports 10.9.0.8
    ASSERT_TRUE(waitFor([] {
        AuditRecord entry{};
        const int index = discovery_audit_ds_findApplianceRecord(macOf(8));
        return index >= 0 && discovery_audit_ds_getApplianceRecordData(index, &entry)
               && entry.ipAddress == address("10.9.0.8");
    }));
}

TEST_F(discovery_manager_threads, StopEndsAndJoinsBothThreadsAndTheManagerRunsAgain)
{
    EXPECT_EQ(discovery_manager_run(manager), 0);  // already running: nothing more starts
    const auto before = Clock::now();
    discovery_manager_stop(manager);
    // The bound shows that stopping does not wait for a unit to send something.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
    // Read without any waiting: both threads must have ended by the time the stop call returns.
    EXPECT_EQ(manager->threadState, DISCOVERY_THREAD_STOPPED);
    EXPECT_EQ(manager->rx->threadState, DISCOVERY_THREAD_STOPPED);

    // The receive socket was closed: a new run binds the port again.
    ASSERT_EQ(discovery_manager_run(manager), 0);
    // Needed again after the restart, since the new receive thread binds the port on its own time.
    ASSERT_TRUE(waitFor(receivePortTaken));
    sendResponse(applianceResponse(Discover_Resp, 7, DISCOVERY_STATE_DISCOVERED));
    EXPECT_TRUE(waitFor([] { return applianceStateOf(7) == DISCOVERY_STATE_DISCOVERED; }));

    // A stop event on the control queue alone ends the manager thread.
    eq_push(manager->controlQueue, eq_event_new(EQ_EVENT_END));
    EXPECT_TRUE(waitFor([&] { return manager->threadState == DISCOVERY_THREAD_STOPPED; }));
}

TEST_F(discovery_manager_threads, AManagerEndedByStopEventsStartsAgain)
{
    discovery_manager_send_stop_events(manager);
    // Stop events are only posted, unlike the stop call, so the end of the thread has to be waited
    // for before the next run.
    ASSERT_TRUE(waitFor([&] { return manager->threadState == DISCOVERY_THREAD_STOPPED; }));

    ASSERT_EQ(discovery_manager_run(manager), 0);
    EXPECT_EQ(manager->threadState, DISCOVERY_THREAD_RUNNING);
    // The new thread serves events: the stop events left over from before
    // must not end it.
    sendResponse(applianceResponse(Discover_Resp, 5, DISCOVERY_STATE_DISCOVERED));
    EXPECT_TRUE(waitFor([] { return applianceStateOf(5) == DISCOVERY_STATE_DISCOVERED; }));
    // Checked again after the answer was processed, because a leftover stop event could have ended
    // the thread after the first check.
    EXPECT_EQ(manager->threadState, DISCOVERY_THREAD_RUNNING);
}

} // namespace
