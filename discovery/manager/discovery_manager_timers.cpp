// The manager's retry and audit timers, counted in ticks of the
// once-a-second work. Only the manager thread touches them.
#include "discovery_manager.h"

#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_manager_send.h"

namespace discovery_mgr {

namespace {

// A discovery cycle sends its request at the event and on the next two ticks.
constexpr int DISCOVER_RESENDS = 2;
constexpr int DISCOVER_COUNT_DOWN = 1;
// A Set_Req goes out at 0, 10 and 20 s; the entry fails at 30 s.
constexpr int CONFIG_RESENDS = 2;
constexpr int CONFIG_COUNT_DOWN = 10;
// Audit requests a silent appliance gets before it is marked OffLine.
constexpr int AUDIT_RETRIES_BEFORE_OFFLINE = 2;
// Ticks between two checks of the unit's own address.
constexpr int ADDRESS_CHECK_TICKS = 10;

// One resend cycle: `count` is the number of resends made, `countDown` the ticks left until the
// next action. The fields count for nothing while `active` is false.
struct RetryTimer {
    bool active;
    int count;
    int countDown;
};

RetryTimer discoverTimer{};
RetryTimer configTimer{};
// Only a switch for the whole audit; each unit's countdown and retry count live in the audit
// table.
bool auditTimerActive = false;
int addressCheckTicks = 0;

// One tick of the audit for one table entry. Entries that are not managed, and units being
// upgraded, are passed over before their countdown is touched, so an upgrade does not use up
// retries.
void audit_entry(int index)
{
    int state = 0;
    int audit = 0;
    if (discovery_audit_ds_getApplianceRecordState(index, &state) != 1 || state != DISCOVERY_STATE_MANAGED)
        return;
    discovery_audit_ds_getApplianceRecordAuditState(index, &audit);
    if (audit == DISCOVERY_AUDIT_UPGRADING)
        return;
    discovery_audit_ds_auditTimerInterval(index);
    int countDown = 0;
    discovery_audit_ds_getAuditCountDown(index, &countDown);
    if (countDown != 0)
        return;
    DiscoveryData request{};
    // Sent before the retry count is looked at, so the tick that marks a unit OffLine also sends
    // it a request. A unit marked so stays managed and goes on being audited.
    if (discovery_build_unicast_audit_req(index, &request))
        discovery_manager_send_unicast(request);
    int retries = 0;
    discovery_audit_ds_getAuditNmbRetries(index, &retries);
    // With the limit at 2, counts of 0, 1 and 2 take the else branch, and a count of 3 marks the
    // unit OffLine.
    if (retries > AUDIT_RETRIES_BEFORE_OFFLINE) {
        discovery_audit_ds_setApplianceRecordAuditState(index, DISCOVERY_AUDIT_OFFLINE);
        discovery_audit_ds_initAuditTimer(index);
    } else {
        discovery_audit_ds_incrementAuditNmbRetries(index);
        discovery_audit_ds_resetAuditCountDown(index);
    }
}

} // namespace

// Starts or restarts the cycle without sending; the request that opens it is the caller's to send.
void discovery_startDiscoverTimer()
{
    discoverTimer = {true, 0, DISCOVER_COUNT_DOWN};
}

void discovery_stopDiscoverTimer()
{
    discoverTimer.active = false;
}

void discovery_startConfigTimer()
{
    configTimer = {true, 0, CONFIG_COUNT_DOWN};
}

void discovery_stopConfigTimer()
{
    configTimer.active = false;
}

void discovery_startAuditTimer()
{
    auditTimerActive = true;
}

void discovery_stopAuditTimer()
{
    auditTimerActive = false;
}

void discovery_initDiscoverTimer()
{
    // Inactive and with the resends already used up; discovery_startDiscoverTimer sets the count
    // back to 0 for a new cycle.
    discoverTimer = {false, DISCOVER_RESENDS, DISCOVER_COUNT_DOWN};
}

void discovery_initConfigTimer()
{
    configTimer = {false, CONFIG_RESENDS, CONFIG_COUNT_DOWN};
}

void discovery_initAuditTimer()
{
    auditTimerActive = false;
}

void discovery_initTimers()
{
    discovery_initDiscoverTimer();
    discovery_initConfigTimer();
    discovery_initAuditTimer();
}

void discovery_resetTimers()
{
    discoverTimer = {};
    configTimer = {};
    auditTimerActive = false;
    addressCheckTicks = 0;
}

// Expects an active timer, as it counts down unconditionally. From {true, 0, 1}, the first tick
// sends and makes the count 1, the second sends and makes it 2, which stops the timer.
void discovery_processDiscoveryTimeout()
{
    if (--discoverTimer.countDown > 0)
        return;
    DiscoveryData request{};
    discovery_build_discover_req(&request);
    discovery_manager_send_multicast(request);
    discoverTimer.countDown = DISCOVER_COUNT_DOWN;
    if (++discoverTimer.count >= DISCOVER_RESENDS)
        discovery_stopDiscoverTimer();
}

// Counts down to the next Set_Req or to failure. The 10th tick resends and makes the count 1, the
// 20th makes it 2, and the 30th finds the limit reached and gives up.
void discovery_processConfigTimeout()
{
    if (--configTimer.countDown > 0)
        return;
    int index = -1;
    if (configTimer.count >= CONFIG_RESENDS) {
        discovery_stopConfigTimer();
        // The entry may have left the configuring state meanwhile; then there is nothing to mark
        // as failed. The empty record stands for the answer that did not come.
        if (discovery_ds_getConfiguringApplianceIndex(&index))
            discovery_ds_configureApplianceRecord(index, DISCOVERY_DS_CONFIG_FAILED, DiscoveryData{});
        return;
    }
    DiscoveryData request{};
    // The lookup must run first, since it supplies the index for the builder. If either fails, no
    // appliance awaits a Set_Req and the timer has no more work.
    if (!discovery_ds_getConfiguringApplianceIndex(&index) || !discovery_build_set_req_retry(index, &request)) {
        discovery_stopConfigTimer();
        return;
    }
    // Blocks the manager thread until the next whole second once sent.
    discovery_manager_send_multicast(request);
    configTimer.countDown = CONFIG_COUNT_DOWN;
    ++configTimer.count;
}

void discovery_processAuditTimeout()
{
    for (int index = 0; index < DISCOVERY_AUDIT_ENTRIES; ++index)
        audit_entry(index);
}

void discovery_processRetryTimeout()
{
    // Each flag is tested just before its handler, so a stopped timer costs nothing and its
    // countdown is left alone.
    if (discoverTimer.active)
        discovery_processDiscoveryTimeout();
    if (configTimer.active)
        discovery_processConfigTimeout();
    if (auditTimerActive)
        discovery_processAuditTimeout();
}

void discovery_manager_process_interval_tasks(DiscoveryManager *)
{
    // Runs on every tenth tick and ahead of the timers, so requests they send in the same tick
    // already carry a changed address.
    if (++addressCheckTicks >= ADDRESS_CHECK_TICKS) {
        discovery_manager_utils_checkIPAddress();
        addressCheckTicks = 0;
    }
    discovery_processRetryTimeout();
}

} // namespace discovery_mgr
