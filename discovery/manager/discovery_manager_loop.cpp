// The manager thread: waits on both queues, handles at most one event of each
// per pass, and runs the once-a-second work on a monotonic clock, so a change
// of the time of day neither stops nor floods the timers.
#include "discovery_manager.h"

#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_manager_send.h"
#include "discovery_networkstore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <time.h>

namespace discovery_mgr {

namespace {

constexpr const char *LOOP_NAME = "discovery_manager_main_loop";
constexpr long NANOSECONDS_PER_SECOND = 1000000000L;
constexpr long NANOSECONDS_PER_MICROSECOND = 1000L;

timespec monotonic_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long nanoseconds(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * NANOSECONDS_PER_SECOND + t.tv_nsec;
}

// The wait before the next tick is due, at most one second.
timeval wait_until(long long due)
{
    const long long left = std::max(0LL, due - nanoseconds(monotonic_now()));
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(left / NANOSECONDS_PER_SECOND);
    wait.tv_usec = static_cast<suseconds_t>((left % NANOSECONDS_PER_SECOND) / NANOSECONDS_PER_MICROSECOND);
    return wait;
}

void handle_set_ip(const DiscoveryData &record)
{
    const int index = discovery_ds_findApplianceRecord(record.deviceMAC);
    if (index < 0) {
        std::printf("Set IP, unable to find Appliance.\n");
        return;
    }
    int state = 0;
    discovery_ds_getApplianceRecordState(index, &state);
    if (state != DISCOVERY_STATE_DISCOVERED && state != DISCOVERY_STATE_CONFIGURED &&
        state != DISCOVERY_STATE_CONFIG_FAILED)
        return;
    discovery_ds_configureApplianceRecord(index, DISCOVERY_DS_ADDRESS_REQUESTED, record);
    DiscoveryData request{};
    if (!discovery_build_set_req(record, &request)) {
        std::printf("discovery::buildSetReq  Failed....\n");
        return;
    }
    discovery_manager_send_multicast(request);
    discovery_startConfigTimer();
}

void handle_configure_all()
{
    for (;;) {
        int index = -1;
        if (!discovery_ds_configureDevice(&index)) {
            std::printf("discovery::No Devices waiting configuration....\n");
            return;
        }
        DiscoveryData request{};
        if (!discovery_build_automatic_set_req(index, &request)) {
            std::printf("discovery::buildSetReq  Failed....\n");
            return;
        }
        discovery_manager_send_multicast(request);
        discovery_startConfigTimer();
    }
}

void set_audit_state(const DiscoveryData &record, int auditState)
{
    const int index = discovery_audit_ds_findApplianceRecord(record.deviceMAC);
    if (index < 0) {
        std::printf("Discovery::Error, unable to find Appliance Record.\n");
        return;
    }
    discovery_audit_ds_setApplianceRecordAuditState(index, auditState);
}

// The addresses of units the manager stopped auditing, by MAC: a unit moved
// to a new address is unmanaged at the old one and managed at the new one,
// and its daemon goes on reporting the old one for a while. Only the manager
// thread touches this.
struct TakenAway {
    uint8_t mac[DISCOVERY_MAC_SIZE];
    uint32_t address;
    std::chrono::steady_clock::time_point when;
};
TakenAway takenAway[DISCOVERY_AUDIT_ENTRIES];
size_t takenAwayNext;

void remember_taken_away(const AuditRecord &entry)
{
    TakenAway &slot = takenAway[takenAwayNext++ % DISCOVERY_AUDIT_ENTRIES];
    std::memcpy(slot.mac, entry.applianceMAC, DISCOVERY_MAC_SIZE);
    slot.address = entry.ipAddress;
    slot.when = std::chrono::steady_clock::now();
}

// The address a unit was unmanaged at within the hold's time, and forgets it.
bool take_recent_address(const uint8_t mac[DISCOVERY_MAC_SIZE], uint32_t &address)
{
    const auto since = std::chrono::steady_clock::now() - std::chrono::seconds(DISCOVERY_AUDIT_ADDRESS_HOLD_SECONDS);
    for (TakenAway &slot : takenAway) {
        if (slot.address != 0 && slot.when > since && std::memcmp(slot.mac, mac, DISCOVERY_MAC_SIZE) == 0) {
            address = slot.address;
            slot.address = 0;
            return true;
        }
    }
    return false;
}

// The entry a manage request gets: a free one, else one that an answer took
// unasked (the user's request wins over answers nobody asked for); -1 when
// every entry was asked for.
int entry_for_manage()
{
    const int unused = discovery_audit_ds_getApplianceRecord();
    if (unused >= 0)
        return unused;
    const int unasked = discovery_audit_ds_findUnsolicitedRecord();
    if (unasked >= 0)
        discovery_audit_ds_freeApplianceRecord(unasked);
    return unasked;
}

void handle_manage(const DiscoveryData &record)
{
    int index = discovery_audit_ds_findApplianceRecord(record.deviceMAC);
    if (index >= 0 && !discovery_audit_ds_isUnsolicited(index)) {
        std::printf("Discovery::Error, attempting to insert duplicate manage record.\n");
        return;
    }
    // An entry an answer took unasked is the request's now, with the address
    // the request gives: the answer may have come from anyone.
    if (index < 0)
        index = entry_for_manage();
    if (index < 0) {
        std::printf("Discovery::Error, unable to allocate Audit Record.\n");
        return;
    }
    discovery_audit_ds_setUnsolicited(index, false);
    discovery_audit_ds_insertApplianceRecord(index, record, DISCOVERY_AUDIT_OFFLINE);
    // Asked at the next audit tick rather than after a whole interval, so its
    // Status shows what it is within a tick or two; and a unit just moved may
    // answer with its old address first.
    discovery_audit_ds_initFirstAuditTimer(index);
    uint32_t previous = 0;
    if (take_recent_address(record.deviceMAC, previous) && previous != record.deviceIPAddress)
        discovery_audit_ds_holdAddress(index, previous, DISCOVERY_AUDIT_ADDRESS_HOLD_SECONDS);
    discovery_startAuditTimer();
}

void handle_unmanage(const DiscoveryData &record)
{
    const int index = discovery_audit_ds_findApplianceRecord(record.deviceMAC);
    if (index < 0) {
        std::printf("Discovery::Error, unable to find Appliance Record.\n");
        return;
    }
    AuditRecord entry{};
    if (discovery_audit_ds_getApplianceRecordData(index, &entry))
        remember_taken_away(entry);
    discovery_audit_ds_freeApplianceRecord(index);
}

// Returns false for the stop event.
bool handle_control_event(const eq_event &event)
{
    DiscoveryData request{};
    switch (event.type) {
    case EQ_EVENT_END:
        return false;
    case EQ_EVENT_START_DISCOVERY:
        discovery_ds_initApplianceRecords();
        discovery_resetReportedUnits();
        discovery_build_discover_req(&request);
        discovery_manager_send_multicast(request);
        discovery_startDiscoverTimer();
        break;
    case EQ_EVENT_SET_IP:
        handle_set_ip(event.data);
        break;
    case EQ_EVENT_CONFIGURE_ALL:
        handle_configure_all();
        break;
    case EQ_EVENT_START_AUDIT:
        discovery_build_audit_req(&request);
        discovery_manager_send_multicast(request);
        discovery_startAuditTimer();
        break;
    case EQ_EVENT_RESET_COMMAND:
        std::printf("CONTROL::Reset: event.\n");
        break;
    case EQ_EVENT_UPGRADE_START_COMMAND:
        set_audit_state(event.data, DISCOVERY_AUDIT_UPGRADING);
        break;
    case EQ_EVENT_UPGRADE_COMPLETE_COMMAND:
        set_audit_state(event.data, DISCOVERY_AUDIT_OFFLINE);
        break;
    case EQ_EVENT_MANAGE:
        handle_manage(event.data);
        break;
    case EQ_EVENT_UNMANAGE:
        handle_unmanage(event.data);
        break;
    default:
        break;
    }
    return true;
}

// Returns false for the stop event.
bool handle_data_event(const eq_event &event)
{
    switch (event.type) {
    case EQ_EVENT_END:
        return false;
    case EQ_EVENT_DISCOVER_RESPONSE:
    case EQ_EVENT_SET_RESPONSE:
    case EQ_EVENT_AUDIT_RESPONSE:
        discovery_processUnicastMsg(event.data);
        break;
    default:
        std::printf("DATA: invalid event.\n");
        break;
    }
    return true;
}

bool pop_and_handle(eq_queue *queue, bool (*handle)(const eq_event &))
{
    eq_event *event = eq_pop(queue);
    if (event == nullptr)
        return true;
    const bool goOn = handle(*event);
    eq_event_free(event);
    return goOn;
}

void end_thread(DiscoveryManager *manager)
{
    manager->threadState = DISCOVERY_THREAD_STOPPED;
}

} // namespace

void discovery_manager_get_timeout_interval(DiscoveryManager *manager, timeval *time)
{
    if (manager == nullptr || time == nullptr)
        return;
    time->tv_sec = 1;
    time->tv_usec = 0;
}

void *discovery_manager_main_loop(void *argument)
{
    auto *manager = static_cast<DiscoveryManager *>(argument);
    manager->threadState = DISCOVERY_THREAD_RUNNING;
    long long nextTick = nanoseconds(monotonic_now()) + NANOSECONDS_PER_SECOND;
    discovery_ds_initApplianceRecords();
    discovery_audit_ds_initApplianceRecords();
    discovery_resetReportedUnits();
    discovery_networkstore_initNetworkStore();
    discovery_resetTimers();

    const int simulation = discovery_manager_getApplianceSimIP();
    if (simulation == 1)
        std::printf("Discovery_Mgr:: Discovery Simulation On.");
    else
        std::printf("Discovery_Mgr:: Discovery Simulation Off.");
    std::fflush(stdout);

    discovery_manager_utils_retrieve_MACAddress();
    discovery_manager_setInternetworkMulticast();
    discovery_manager_init_aes();

    bool running = true;
    while (running) {
        const int dataFd = eq_get_queue_fd(manager->dataQueue);
        const int controlFd = eq_get_queue_fd(manager->controlQueue);
        if (dataFd <= 0 || controlFd <= 0) {
            std::printf("Failed to get discovery manager file descriptors in %s\n", LOOP_NAME);
            break;
        }
        const int maxFd = std::max(dataFd, controlFd);
        if (maxFd >= FD_SETSIZE) {
            std::printf("%s: select failed on error: %s.\n", LOOP_NAME, std::strerror(EBADF));
            break;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(dataFd, &readable);
        FD_SET(controlFd, &readable);
        timeval timeout = wait_until(nextTick);
        const int ready = ::select(maxFd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
                std::printf("%s: select failed on error: %s.\n", LOOP_NAME, std::strerror(errno));
                break;
            }
        } else {
            if (FD_ISSET(dataFd, &readable) && !pop_and_handle(manager->dataQueue, handle_data_event))
                running = false;
            if (FD_ISSET(controlFd, &readable) && !pop_and_handle(manager->controlQueue, handle_control_event))
                running = false;
        }
        // A tick that came due while an event or a send held the thread runs
        // now; one that is more than a second late is not run twice.
        const long long now = nanoseconds(monotonic_now());
        if (running && now >= nextTick) {
            discovery_manager_process_interval_tasks(manager);
            nextTick += NANOSECONDS_PER_SECOND;
            if (nextTick <= now - NANOSECONDS_PER_SECOND)
                nextTick = now + NANOSECONDS_PER_SECOND;
        }
    }
    end_thread(manager);
    std::fflush(stdout);
    return nullptr;
}

} // namespace discovery_mgr
