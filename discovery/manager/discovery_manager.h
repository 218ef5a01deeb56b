// The discovery manager: the management unit's two threads (the manager
// thread, which owns the tables' writers, sends every request and runs the
// retry and audit timers once a second, and the receive thread, which queues
// the appliances' responses), the control events callers post to it, and the
// process-wide facts it sends with (the unit's eth0 address and MAC).
//
// Callers only post events (discovery_manager_send_*) and read the tables
// through their copy operations. discovery_manager_stop ends and joins both
// threads; discovery_manager_free does so too before it releases anything.
#pragma once

#include "discovery_message.h"
#include "discovery_queue.h"
#include "discovery_reported_units.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/time.h>

namespace discovery_mgr {

enum DiscoveryEventType {
    EQ_EVENT_END = 0,
    EQ_EVENT_DISCOVER_RESPONSE = 1,
    EQ_EVENT_SET_RESPONSE = 2,
    EQ_EVENT_AUDIT_RESPONSE = 3,
    EQ_EVENT_START_DISCOVERY = 4,
    EQ_EVENT_SET_IP = 5,
    EQ_EVENT_CONFIGURE_ALL = 6,
    EQ_EVENT_START_AUDIT = 7,
    EQ_EVENT_RESET_COMMAND = 8,
    EQ_EVENT_UPGRADE_START_COMMAND = 9,
    EQ_EVENT_UPGRADE_COMPLETE_COMMAND = 10,
    EQ_EVENT_MANAGE = 11,
    EQ_EVENT_UNMANAGE = 12,
};

enum DiscoveryThreadState {
    DISCOVERY_THREAD_RUNNING = 0,
    DISCOVERY_THREAD_ENDING = 1,
    DISCOVERY_THREAD_STOPPED = 2,
};
inline constexpr const char *threadDisplayState[] = {"Running", "Ending", "Stopped"};
inline constexpr const char *dmRxDisplayState[] = {"Running", "Ending", "Stopped"};

struct DiscoveryRx {
    eq_queue *dataQueue;
    eq_queue *controlQueue;
    pthread_t thread;
    bool threadStarted;
    std::atomic<int> threadState;
    pthread_mutex_t mutex;
    // The receive thread ends when asked; it waits for the request (and not
    // blindly) while it retries a socket set-up.
    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopRequested;
};

struct DiscoveryManager {
    DiscoveryRx *rx;
    eq_queue *dataQueue;
    eq_queue *controlQueue;
    pthread_t thread;
    bool threadStarted;
    std::atomic<int> threadState;
    pthread_mutex_t mutex;
};

// --- Life of the manager --------------------------------------------------

DiscoveryManager *discovery_manager_new();
// Starts the manager thread, then the receive thread; returns the receive
// thread's start result (0 when started, else the error number). A manager
// whose threads run already is left as it is and 0 is returned.
int discovery_manager_run(DiscoveryManager *manager);
// Posts the stop events, asks the receive thread to end and joins both
// threads, then drops the events still queued, so a new run starts afresh.
// Nothing for a null manager.
void discovery_manager_stop(DiscoveryManager *manager);
// Stops the threads (as discovery_manager_stop) before it releases the
// queues, the receiver and the manager. Nothing for null.
void discovery_manager_free(DiscoveryManager *manager);

// --- Events callers post ----------------------------------------------------
// Each returns what eq_push returns for its last push (-1 when an event
// cannot be allocated).

int discovery_manager_send_discover_event(DiscoveryManager *manager);
int discovery_manager_send_configure_event(DiscoveryManager *manager, uint32_t ipAddress,
                                           const uint8_t mac[DISCOVERY_MAC_SIZE], uint32_t netmask,
                                           uint32_t gateway);
int discovery_manager_send_automatic_configure_event(DiscoveryManager *manager);
int discovery_manager_send_reconfigure_event(DiscoveryManager *manager);
int discovery_manager_send_audit_event(DiscoveryManager *manager);
int discovery_manager_send_upgrade_start_event(DiscoveryManager *manager, const uint8_t mac[DISCOVERY_MAC_SIZE]);
int discovery_manager_send_upgrade_complete_event(DiscoveryManager *manager, const uint8_t mac[DISCOVERY_MAC_SIZE]);
int discovery_manager_send_manage_event(DiscoveryManager *manager, uint32_t ipAddress,
                                        const uint8_t mac[DISCOVERY_MAC_SIZE]);
int discovery_manager_send_unmanage_event(DiscoveryManager *manager, const uint8_t mac[DISCOVERY_MAC_SIZE]);
int discovery_manager_send_stop_events(DiscoveryManager *manager);
// Test posts: control events 4, 5, 7, 8 and data events 1, 2, 3, empty.
int discovery_manager_send_control_events(DiscoveryManager *manager);
int discovery_manager_send_data_events(DiscoveryManager *manager);
void discovery_manager_clear_events(DiscoveryManager *manager);
void discovery_manager_display_queue_info(DiscoveryManager *manager);
void discovery_manager_display_event_type(int type);

// --- Multicast group of the requests -----------------------------------------

void discovery_manager_setLocalMulticast();
void discovery_manager_setInternetworkMulticast();
void discovery_manager_setAdhocMulticast();

// --- Simulation: unicast requests to one simulator address -------------------

inline constexpr const char *DISCOVERY_SIMULATOR_FILE = "/usr/local/discovery_simulator.ip";
// Reads the simulator file: 1 (simulation on, its address taken) or 0 when
// the file is missing (simulation off).
int discovery_manager_getApplianceSimIP();
void discovery_manager_setSimIP(uint32_t address);
// The simulation address, 0 when none.
uint32_t discovery_manager_getSimIP();
// Where a unicast request for `deviceAddress` goes: the simulation address
// while simulation is on.
uint32_t discovery_manager_unicast_address(uint32_t deviceAddress);

// --- The unit's own address and MAC ----------------------------------------

// Reads eth0's MAC and IPv4 address into the values below.
void discovery_manager_utils_retrieve_MACAddress();
// Takes eth0's address again when it changed.
void discovery_manager_utils_checkIPAddress();
uint32_t discovery_manager_local_address();
void discovery_manager_local_mac(uint8_t (&mac)[DISCOVERY_MAC_SIZE]);
int discovery_manager_utils_compareMACAddress(const uint8_t a[DISCOVERY_MAC_SIZE], const uint8_t b[DISCOVERY_MAC_SIZE]);
void discovery_manager_utils_print_discoverydata(const DiscoveryData &record);

// --- Manager thread -----------------------------------------------------------

void discovery_manager_get_timeout_interval(DiscoveryManager *manager, timeval *time);
void discovery_manager_process_interval_tasks(DiscoveryManager *manager);

int discovery_build_discover_req(DiscoveryData *request);
int discovery_build_audit_req(DiscoveryData *request);
int discovery_build_set_req(const DiscoveryData &eventRecord, DiscoveryData *request);
int discovery_build_set_req_retry(int index, DiscoveryData *request);
int discovery_build_automatic_set_req(int index, DiscoveryData *request);
int discovery_build_unicast_audit_req(int index, DiscoveryData *request);
void discovery_processUnicastMsg(const DiscoveryData &record);

// --- Timers (one tick: one call of the once-a-second work) -------------------

void discovery_startDiscoverTimer();
void discovery_stopDiscoverTimer();
void discovery_startConfigTimer();
void discovery_stopConfigTimer();
void discovery_startAuditTimer();
void discovery_stopAuditTimer();
void discovery_initDiscoverTimer();
void discovery_initConfigTimer();
void discovery_initAuditTimer();
void discovery_initTimers();
void discovery_processDiscoveryTimeout();
void discovery_processConfigTimeout();
void discovery_processAuditTimeout();
void discovery_processRetryTimeout();
// Every timer inactive, as before any start; called when a manager thread
// starts so that a second run begins as the first did.
void discovery_resetTimers();

// --- Receive thread -------------------------------------------------------------

DiscoveryRx *discovery_manager_rx_new();
void discovery_manager_rx_free(DiscoveryRx *rx);
void discovery_manager_rx_set_queues(DiscoveryRx *rx, eq_queue *dataQueue, eq_queue *controlQueue);
// 0 when the thread started, else the error number.
int discovery_manager_rx_run(DiscoveryRx *rx);
// Asks the receive thread to end and joins it; nothing when it does not run.
void discovery_manager_rx_stop(DiscoveryRx *rx);
// The receive socket: bound to port 39150, receive timeout 1 s. 0 when ready.
int discovery_manager_rx_initSocket();
void discovery_manager_rx_closeSocket();
void discovery_manager_rx_receive_unicast(DiscoveryRx *rx, int count);
void discovery_manager_rx_get_timeout_interval(DiscoveryRx *rx, timeval *time);
void discovery_manager_rx_process_interval_tasks();

} // namespace discovery_mgr
