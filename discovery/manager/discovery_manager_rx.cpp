// The receive thread: takes the appliances' unicast responses off port 39150
// and queues them for the manager thread. It wakes at least once a second
// (the socket's receive timeout) and ends when asked.
#include "discovery_manager.h"

#include "discovery_alloc.h"
#include "discovery_cipher.h"
#include "discovery_socket.h"
#include "discovery_manager_send.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace discovery_mgr {

namespace {

// Bounds how long a blocked recv can keep the thread from seeing a stop request, as the condition
// variable does not wake recv.
constexpr int RECEIVE_TIMEOUT_SECONDS = 1;
constexpr std::chrono::seconds SOCKET_RETRY_WAIT{60};
constexpr int RECEIVES_PER_ROUND = 1000;

// Kept per process and not in DiscoveryRx, so only one receiver should run at a time.
int uni_sockfd = -1;

bool stop_requested(DiscoveryRx *rx)
{
    std::lock_guard<std::mutex> hold(rx->stopLock);
    return rx->stopRequested;
}

// Waits up to `wait`; true when the thread was asked to end meanwhile.
bool wait_or_stop(DiscoveryRx *rx, std::chrono::seconds wait)
{
    std::unique_lock<std::mutex> hold(rx->stopLock);
    // The predicate is tested before the first wait and after each wakeup, so a stop requested
    // just beforehand is not missed and a spurious wakeup does not end the wait.
    return rx->stopSignal.wait_for(hold, wait, [rx] { return rx->stopRequested; });
}

// Maps a message type to its queue event. Types other than the three responses, requests included,
// give -1 and are dropped by the caller.
int event_for(uint16_t msgType)
{
    switch (msgType) {
    case Discover_Resp: return EQ_EVENT_DISCOVER_RESPONSE;
    case Set_Resp: return EQ_EVENT_SET_RESPONSE;
    case Audit_Resp: return EQ_EVENT_AUDIT_RESPONSE;
    default: return -1;
    }
}

void *discovery_manager_rx_loop(void *argument)
{
    auto *rx = static_cast<DiscoveryRx *>(argument);
    rx->threadState = DISCOVERY_THREAD_RUNNING;
    // Tries again each minute until the socket opens. The early return closes nothing because no
    // attempt has succeeded by then.
    while (discovery_manager_rx_initSocket() != 0) {
        if (wait_or_stop(rx, SOCKET_RETRY_WAIT)) {
            rx->threadState = DISCOVERY_THREAD_STOPPED;
            return nullptr;
        }
    }
    while (!stop_requested(rx))
        discovery_manager_rx_receive_unicast(rx, RECEIVES_PER_ROUND);
    discovery_manager_rx_closeSocket();
    rx->threadState = DISCOVERY_THREAD_STOPPED;
    return nullptr;
}

} // namespace

DiscoveryRx *discovery_manager_rx_new()
{
    void *memory = xzalloc(sizeof(DiscoveryRx));
    if (memory == nullptr)
        return nullptr;
    // The allocation is raw memory, while the structure holds a C++ mutex and condition variable
    // that must be constructed. discovery_manager_rx_free undoes this with an explicit destructor
    // call before xfree.
    auto *rx = new (memory) DiscoveryRx{};
    rx->threadState = DISCOVERY_THREAD_STOPPED;
    pthread_mutex_init(&rx->mutex, nullptr);
    return rx;
}

void discovery_manager_rx_free(DiscoveryRx *rx)
{
    if (rx == nullptr)
        return;
    // Joins the thread before anything is torn down; the loop uses the locks and queue pointers in
    // rx until it returns.
    discovery_manager_rx_stop(rx);
    pthread_mutex_destroy(&rx->mutex);
    rx->~DiscoveryRx();
    xfree(rx);
}

// Call before discovery_manager_rx_run: the loop reads dataQueue without a lock and pushes to it
// without a null check.
void discovery_manager_rx_set_queues(DiscoveryRx *rx, eq_queue *dataQueue, eq_queue *controlQueue)
{
    rx->dataQueue = dataQueue;
    rx->controlQueue = controlQueue;
}

int discovery_manager_rx_run(DiscoveryRx *rx)
{
    if (rx == nullptr)
        return EINVAL;
    if (rx->threadStarted)
        return 0;
    {
        std::lock_guard<std::mutex> hold(rx->stopLock);
        // Allows a stopped receiver to be run again. It has to be cleared before the thread
        // exists, or the new loop would see the old request and end at once.
        rx->stopRequested = false;
    }
    // Set before the thread is created; set afterwards, it could overwrite a STOPPED written by a
    // thread that had already ended.
    rx->threadState = DISCOVERY_THREAD_RUNNING;
    const int started = pthread_create(&rx->thread, nullptr, discovery_manager_rx_loop, rx);
    if (started != 0) {
        // pthread_create returns its error and does not set errno, which perror reads.
        errno = started;
        std::perror("pthread:");
        rx->threadState = DISCOVERY_THREAD_STOPPED;
        return started;
    }
    rx->threadStarted = true;
    std::printf("Created thread for discovery_manager_rx\n");
    return 0;
}

void discovery_manager_rx_stop(DiscoveryRx *rx)
{
    if (rx == nullptr || !rx->threadStarted)
        return;
    {
        std::lock_guard<std::mutex> hold(rx->stopLock);
        rx->stopRequested = true;
    }
    // Cuts short the one-minute wait for a socket. A thread inside recv notices the flag only at
    // its timeout or next datagram, so the join can take about a second.
    rx->stopSignal.notify_all();
    pthread_join(rx->thread, nullptr);
    rx->threadStarted = false;
}

int discovery_manager_rx_initSocket()
{
    return discovery_socket_open({false, nullptr, RECEIVE_TIMEOUT_SECONDS}, &uni_sockfd) == DISCOVERY_SOCKET_OPENED
               ? 0
               : -1;
}

void discovery_manager_rx_closeSocket()
{
    discovery_socket_close(&uni_sockfd);
}

void discovery_manager_rx_receive_unicast(DiscoveryRx *rx, int count)
{
    // The flag is tested before each receive, so a round of 1000 silent one-second waits does not
    // hold up a stop.
    for (int i = 0; i < count && !stop_requested(rx); ++i) {
        std::fflush(stdout);
        uint8_t datagram[DISCOVERY_RECEIVE_BUFFER] = {};
        // The buffer starts zeroed and one byte is held back, so a zero follows even the longest
        // datagram.
        const ssize_t received = ::recv(uni_sockfd, datagram, sizeof datagram - 1, 0);
        // Covers the timeout and other errors (-1) as well as an empty datagram (0); either way
        // the loop returns to the stop check.
        if (received <= 0)
            continue;
        DiscoveryData record{};
        if (!discovery_manager_decipher(datagram, static_cast<std::size_t>(received), &record))
            continue;
        const int type = event_for(record.msgType);
        if (type < 0)
            continue;
        eq_event *event = eq_event_new(type);
        if (event == nullptr)
            continue;
        event->data = record;
        // A successful push hands the event to the queue. On failure it still belongs to this
        // function and is freed here.
        if (eq_push(rx->dataQueue, event) < 0)
            eq_event_free(event);
    }
}

void discovery_manager_rx_get_timeout_interval(DiscoveryRx *rx, timeval *time)
{
    if (rx == nullptr || time == nullptr)
        return;
    time->tv_sec = 1;
    time->tv_usec = 0;
}

void discovery_manager_rx_process_interval_tasks() {}

} // namespace discovery_mgr
