/*
 * Builds and tears down the discovery manager and turns callers' requests into events on its two
 * queues. Creation allocates the queues and the receiver and links them; running starts the
 * manager thread, then the receiver. The send functions only queue work: the manager thread pops
 * each event later and acts on it, so a good return means queued, not done. Stopping joins the
 * threads before it empties the queues, and freeing always stops first. The thread's joinable flag
 * and its state are kept apart, because a thread can end by itself and still need joining.
 */
#include "discovery_manager.h"

#include "discovery_alloc.h"
#include "discovery_group.h"
#include "discovery_manager_send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace discovery_mgr {

// Defined in discovery_manager_loop.cpp and absent from the header, so it is declared here with
// the signature pthread_create needs.
void *discovery_manager_main_loop(void *argument);

namespace {

// Event records carry these in every control event that names a device.
void fill_device_record(DiscoveryData *record, uint32_t ipAddress, const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    record->msgType = Set_Req;
    record->version = DISCOVERY_VERSION_BASIC;
    record->length = DISCOVERY_RECORD_SIZE;
    record->msgStatus = 1;
    record->deviceIPAddress = ipAddress;
    std::memcpy(record->deviceMAC, mac, DISCOVERY_MAC_SIZE);
    record->netmask = 0;
    record->gateway = 0;
    record->state = DISCOVERY_STATE_MANAGED;
}

// Takes over the event in every case: a failed push frees it here, a successful one leaves it to
// the queue, and pop_and_handle frees it after handling. The caller must not touch it afterwards,
// since the manager thread may already have released it. A null event, from a failed allocation,
// gives -1.
int post(eq_queue *queue, eq_event *event)
{
    if (event == nullptr)
        return -1;
    const int result = eq_push(queue, event);
    if (result < 0)
        eq_event_free(event);
    return result;
}

int post_empty(eq_queue *queue, int type)
{
    return post(queue, eq_event_new(type));
}

int post_device(DiscoveryManager *manager, int type, uint32_t ipAddress, const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    eq_event *event = eq_event_new(type);
    if (event != nullptr)
        fill_device_record(&event->data, ipAddress, mac);
    return post(manager->controlQueue, event);
}

// Returns null for a number it does not list, which the display function prints as, for example,
// "unknown event 42".
const char *event_name(int type)
{
    switch (type) {
    case EQ_EVENT_END: return "EQ_EVENT_END";
    case EQ_EVENT_DISCOVER_RESPONSE: return "EQ_EVENT_DISCOVER_RESPONSE";
    case EQ_EVENT_SET_RESPONSE: return "EQ_EVENT_SET_RESPONSE";
    case EQ_EVENT_AUDIT_RESPONSE: return "EQ_EVENT_AUDIT_RESPONSE";
    case EQ_EVENT_START_DISCOVERY: return "EQ_EVENT_START_DISCOVERY";
    case EQ_EVENT_SET_IP: return "EQ_EVENT_SET_IP";
    case EQ_EVENT_START_AUDIT: return "EQ_EVENT_START_AUDIT";
    case EQ_EVENT_RESET_COMMAND: return "EQ_EVENT_RESET_COMMAND";
    case EQ_EVENT_UPGRADE_START_COMMAND:
    case EQ_EVENT_UPGRADE_COMPLETE_COMMAND: return "EQ_EVENT_UPGRADE_START_COMMAND";
    default: return nullptr;
    }
}

} // namespace

DiscoveryManager *discovery_manager_new()
{
    void *memory = xzalloc(sizeof(DiscoveryManager));
    if (memory == nullptr)
        return nullptr;
    // The zeroed memory is not yet an object; placement new starts the lifetime of the atomic
    // threadState. discovery_manager_free pairs this with an explicit destructor call and xfree,
    // not delete.
    auto *manager = new (memory) DiscoveryManager{};
    pthread_mutex_init(&manager->mutex, nullptr);
    // Needed because zero means Running in DiscoveryThreadState.
    manager->threadState = DISCOVERY_THREAD_STOPPED;
    manager->dataQueue = eq_queue_new();
    manager->controlQueue = eq_queue_new();
    manager->rx = discovery_manager_rx_new();
    if (manager->dataQueue == nullptr || manager->controlQueue == nullptr || manager->rx == nullptr) {
        // threadStarted is still false here, so the stop inside this call has no manager thread to
        // join.
        discovery_manager_free(manager);
        return nullptr;
    }
    eq_set_name(manager->dataQueue, "discovery data");
    eq_set_name(manager->controlQueue, "discovery control");
    discovery_manager_rx_set_queues(manager->rx, manager->dataQueue, manager->controlQueue);
    return manager;
}

int discovery_manager_run(DiscoveryManager *manager)
{
    if (manager == nullptr)
        return -1;
    // A manager thread that ended on a stop event is joined here, so the
    // manager can be started again; a running one is never started twice.
    if (manager->threadStarted && manager->threadState == DISCOVERY_THREAD_STOPPED) {
        pthread_join(manager->thread, nullptr);
        manager->threadStarted = false;
        discovery_manager_clear_events(manager);
    }
    if (manager->threadStarted)
        return 0;
    // Set before the thread exists: were it still Stopped after a successful start, a second run
    // call could take the new thread for a finished one and block joining it.
    manager->threadState = DISCOVERY_THREAD_RUNNING;
    const int started = pthread_create(&manager->thread, nullptr, discovery_manager_main_loop, manager);
    if (started != 0) {
        // pthread_create returns its error number instead of setting errno, which is where perror
        // looks.
        errno = started;
        std::perror("pthread:");
        manager->threadState = DISCOVERY_THREAD_STOPPED;
    } else {
        manager->threadStarted = true;
        std::printf("Created thread for discovery_manager\n");
    }
    return discovery_manager_rx_run(manager->rx);
}

// Must not be called from the manager thread, which would then be joining itself.
void discovery_manager_stop(DiscoveryManager *manager)
{
    if (manager == nullptr)
        return;
    if (manager->threadStarted) {
        discovery_manager_send_stop_events(manager);
        pthread_join(manager->thread, nullptr);
        manager->threadStarted = false;
    }
    // The receiver ends before the queues are emptied, as it could otherwise add responses after
    // the clearing.
    if (manager->rx != nullptr)
        discovery_manager_rx_stop(manager->rx);
    // The thread ends at the first stop event it pops; the other one, and
    // whatever came after, must not end or confuse the next run.
    discovery_manager_clear_events(manager);
}

void discovery_manager_free(DiscoveryManager *manager)
{
    if (manager == nullptr)
        return;
    discovery_manager_stop(manager);
    eq_queue_free(manager->dataQueue);
    eq_queue_free(manager->controlQueue);
    discovery_manager_rx_free(manager->rx);
    pthread_mutex_destroy(&manager->mutex);
    manager->~DiscoveryManager();
    xfree(manager);
}

// Handling this event re-initialises the appliance table, so indexes kept from an earlier cycle no
// longer name the same units.
int discovery_manager_send_discover_event(DiscoveryManager *manager)
{
    return post_empty(manager->controlQueue, EQ_EVENT_START_DISCOVERY);
}

// The manager thread drops the request unless the MAC is in the appliance table and its state is
// Discovered, Configured or ConfigFailed; the return value does not show this.
int discovery_manager_send_configure_event(DiscoveryManager *manager, uint32_t ipAddress,
                                           const uint8_t mac[DISCOVERY_MAC_SIZE], uint32_t netmask,
                                           uint32_t gateway)
{
    eq_event *event = eq_event_new(EQ_EVENT_SET_IP);
    if (event != nullptr) {
        DiscoveryData &record = event->data;
        record.msgType = Set_Req;
        record.version = DISCOVERY_VERSION_BASIC;
        record.length = DISCOVERY_RECORD_SIZE;
        record.msgStatus = 1;
        record.deviceIPAddress = ipAddress;
        std::memcpy(record.deviceMAC, mac, DISCOVERY_MAC_SIZE);
        record.netmask = netmask;
        record.gateway = gateway;
    }
    return post(manager->controlQueue, event);
}

int discovery_manager_send_automatic_configure_event(DiscoveryManager *manager)
{
    return post_empty(manager->controlQueue, EQ_EVENT_SET_IP);
}

int discovery_manager_send_reconfigure_event(DiscoveryManager *manager)
{
    return post_empty(manager->controlQueue, EQ_EVENT_SET_IP);
}

int discovery_manager_send_audit_event(DiscoveryManager *manager)
{
    return post_empty(manager->controlQueue, EQ_EVENT_START_AUDIT);
}

// Address 0 is enough, as the audit entry is looked up by MAC alone; the entry is then marked
// Upgrading, and the matching complete event marks it Offline.
int discovery_manager_send_upgrade_start_event(DiscoveryManager *manager, const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    return post_device(manager, EQ_EVENT_UPGRADE_START_COMMAND, 0, mac);
}

int discovery_manager_send_upgrade_complete_event(DiscoveryManager *manager, const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    return post_device(manager, EQ_EVENT_UPGRADE_COMPLETE_COMMAND, 0, mac);
}

// A unit already managed on request is refused as a duplicate when the event is handled, so
// changing its address takes an unmanage event first, then this one.
int discovery_manager_send_manage_event(DiscoveryManager *manager, uint32_t ipAddress,
                                        const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    return post_device(manager, EQ_EVENT_MANAGE, ipAddress, mac);
}

int discovery_manager_send_unmanage_event(DiscoveryManager *manager, const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    return post_device(manager, EQ_EVENT_UNMANAGE, 0, mac);
}

// Either event alone ends the manager thread, so it still stops if only one could be queued. The
// result covers the control queue only.
int discovery_manager_send_stop_events(DiscoveryManager *manager)
{
    post_empty(manager->dataQueue, EQ_EVENT_END);
    return post_empty(manager->controlQueue, EQ_EVENT_END);
}

// A running manager acts on these as on real ones: the first starts a new discovery cycle and
// multicasts a request.
int discovery_manager_send_control_events(DiscoveryManager *manager)
{
    int result = 0;
    for (int type : {EQ_EVENT_START_DISCOVERY, EQ_EVENT_SET_IP, EQ_EVENT_START_AUDIT, EQ_EVENT_RESET_COMMAND})
        result = post_empty(manager->controlQueue, type);
    return result;
}

int discovery_manager_send_data_events(DiscoveryManager *manager)
{
    int result = 0;
    for (int type : {EQ_EVENT_DISCOVER_RESPONSE, EQ_EVENT_SET_RESPONSE, EQ_EVENT_AUDIT_RESPONSE})
        result = post_empty(manager->dataQueue, type);
    return result;
}

// On a running manager this also discards a stop event not yet popped, which could leave
// discovery_manager_stop waiting in its join.
void discovery_manager_clear_events(DiscoveryManager *manager)
{
    if (manager == nullptr)
        return;
    eq_clear_events(manager->dataQueue);
    eq_clear_events(manager->controlQueue);
}

// Each figure comes from its own call, so while the threads run the lines may describe slightly
// different moments.
void discovery_manager_display_queue_info(DiscoveryManager *manager)
{
    std::printf("------ Data Queue--- ------\n");
    std::printf("Queue Size:         %d\n", eq_queue_size(manager->dataQueue));
    std::printf("Queue Length:       %d\n", eq_queue_length(manager->dataQueue));
    std::printf("------ Control Queue ------\n");
    std::printf("Queue Size:         %d\n", eq_queue_size(manager->controlQueue));
    std::printf("Queue Length:       %d\n", eq_queue_length(manager->controlQueue));
    std::printf("---------------------------\n");
}

void discovery_manager_display_event_type(int type)
{
    std::printf("Event Type:");
    if (const char *name = event_name(type))
        std::printf("%s", name);
    else
        std::printf("unknown event %d\n", type);
    std::printf("\n");
}

// The group is process-wide, and the manager thread selects the internetwork group as it starts. A
// local or ad hoc choice made before that point is overwritten.
void discovery_manager_setLocalMulticast()
{
    discovery_group_set(&ubMulticastGroup, DISCOVERY_GROUP_LOCAL);
}

void discovery_manager_setInternetworkMulticast()
{
    discovery_group_set(&ubMulticastGroup, DISCOVERY_GROUP_INTERNETWORK);
}

void discovery_manager_setAdhocMulticast()
{
    discovery_group_set(&ubMulticastGroup, DISCOVERY_GROUP_ADHOC);
}

} // namespace discovery_mgr
