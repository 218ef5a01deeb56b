#include "talvern_peer.h"
#include "talvern_log.h"

#include <algorithm>
#include <deque>
#include <errno.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <freerdp/pointer.h>
#include <freerdp/update.h>

namespace {

INT64 monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (INT64)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Monotonic ms as a time for pthread_cond_timedwait on a monotonic clock. */
struct timespec monotonic_at(INT64 ms)
{
    return {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
}

/* What a client the server owes bytes has taken: when it last took
 * something (a write to it finished, or its socket's unsent bytes, SIOCOUTQ,
 * fell between two looks; a stopped client's kernel still answers window
 * probes, so acknowledgements are no sign) and the unsent bytes at the last
 * look. */
struct progress {
    INT64 at = 0;    // monotonic ms
    int unsent = -1; // -1: not looked at, or unknown
};

/* One thing for a secondary's client that another thread asked for: a copy
 * of the primary's frame or frame marker, the host's keyboard LEDs, or a
 * new desktop size. */
struct forward_item {
    enum { SURFACE_BITS, FRAME_MARKER, INDICATORS, RESIZE } kind = SURFACE_BITS;
    SURFACE_BITS_COMMAND bits{};               // its data is `data`
    std::shared_ptr<const std::vector<BYTE>> data;  // shared by every secondary
    SURFACE_FRAME_MARKER marker{};
    UINT16 indicators = 0;
    UINT32 width = 0, height = 0;
    INT64 queued = 0;                          // monotonic ms
    bool headers = false;                      // a frame that brings the codec's header blocks
    bool ends_catch_up = false;                // the whole picture a skipping secondary waits for
    bool repeats = false;                      // shows again the picture of the frames before it
    bool pass_only = false;                    // primary's: passed on to the secondaries, not written
    UINT64 picture = 0;                        // the picture a client has once it is written (the
                                               // place in the primary's stream of the last change)
    UINT64 base = 0;                           // a frame of changes: the picture they change
};

/* One client's writes, one at a time: FreeRDP writes an update in pieces
 * (a large one in fragments the client joins), so a write from another
 * thread in between would break the stream. Held by a peer's writer around
 * each item, by its connection's thread while the library connects or
 * activates it (the library writes then, and the activation's own writes
 * follow frames queued during it), and around this layer's other writes to
 * it. Recursive: a resize is written from inside an activation or an item.
 * Waits count on the monotonic clock. Shared by the entry and its writer,
 * which may outlive the entry by its join. */
class client_write_lock {
public:
    client_write_lock()
    {
        pthread_condattr_t clock;
        pthread_condattr_init(&clock);
        pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
        pthread_cond_init(&freed, &clock);
        pthread_condattr_destroy(&clock);
    }
    ~client_write_lock() { pthread_cond_destroy(&freed); }
    client_write_lock(const client_write_lock &) = delete;
    client_write_lock &operator=(const client_write_lock &) = delete;

    /* Takes it, waiting until monotonic ms `until` at most (0: as long as it
     * takes); whether it was taken. */
    bool lock(INT64 until = 0)
    {
        const pthread_t self = pthread_self();
        pthread_mutex_lock(&guard);
        while (depth > 0 && !pthread_equal(owner, self)) {
            if (!until) {
                pthread_cond_wait(&freed, &guard);
                continue;
            }
            const struct timespec at = monotonic_at(until);
            if (pthread_cond_timedwait(&freed, &guard, &at) == ETIMEDOUT && depth > 0 &&
                !pthread_equal(owner, self)) {
                pthread_mutex_unlock(&guard);
                return false;
            }
        }
        owner = self;
        depth++;
        pthread_mutex_unlock(&guard);
        return true;
    }
    void unlock()
    {
        pthread_mutex_lock(&guard);
        if (--depth == 0)
            pthread_cond_signal(&freed);
        pthread_mutex_unlock(&guard);
    }

private:
    pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t freed;
    pthread_t owner{};
    unsigned depth = 0;
};
using shared_write_lock = std::shared_ptr<client_write_lock>;

/* What is written to one client, by a thread of its own: a secondary's
 * (its forwarder) or the primary's (its writer, which also passes each of
 * its frames on to the secondaries as it starts on it). A client that stops
 * reading holds up only that thread, never the primary's connection thread
 * nor a lock another needs. */
struct forwarder {
    pthread_t thread;
    freerdp_peer *peer = nullptr;
    bool primary = false;                       // the primary's own writer (set before its thread starts)
    shared_write_lock writing;                  // its client's (set before its thread starts)
    pSurfaceBits surface_bits = nullptr;        // FreeRDP's own senders
    pSurfaceFrameMarker frame_marker = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards what follows
    pthread_cond_t wake;                       // monotonic clock
    std::deque<forward_item> queue;
    size_t bytes = 0;                          // of the frames queued
    bool busy = false;                         // an item is being written
    bool in_frame = false;                     // a frame's begin marker was taken, its end not yet
    unsigned resizes = 0;                      // desktop resizes of its client so far
    progress taken;                            // what its client took of what it was owed
    bool stop = false;
    bool activating = false;                   // its client (re-)activates: no frame is started
    bool ask_due = false;                      // primary's: a frame of all tiles is to be asked for
    INT64 asked_at = 0;                        // primary's: monotonic ms one was last asked for
};

/* A secondary that skipped frames catches up through one frame of all
 * tiles: asked for, then being written (frames it is not passed meanwhile
 * make it ask again once that one is written). */
enum catch_up_state { CAUGHT_UP, ASKED, SENDING };

struct entry {
    int type = TV_PEER_AUXILIARY;
    freerdp_listener *listener = nullptr;
    freerdp_peer *primary = nullptr;
    tv_peer_words words{};
    tv_peer_hook capabilities = nullptr;
    tv_peer_hook resize_complete = nullptr;
    tv_peer_hook client_ready = nullptr;
    tv_peer_hook output_report = nullptr;
    psPeerActivate activate = nullptr;
    psPeerPostConnect post_connect = nullptr;
    bool post_connected = false;
    psPeerCheckFileDescriptor check = nullptr;
    shared_write_lock writing = std::make_shared<client_write_lock>();
    bool resize_sent = false;
    bool ready = false;                       // activated and served; none while a resize is under way
    bool has_headers = false;                 // its decoder got the codec's header blocks
    catch_up_state catch_up = CAUGHT_UP;      // skipped frames and waits for a whole picture
    bool missed = false;                      // a change passed it by while SENDING
    UINT64 picture = 0;                       // the picture its client has once its queue is
                                              // written (see forward_item); 0: not known
    bool next_repeats = false;                // primary only: the next frame repeats the picture
    UINT64 frames_offered = 0;                // primary only: frames its connection thread sent
    UINT64 stream_picture = 0;                // primary only: the picture its last frame showed
    tv_peer_hook refresh = nullptr;           // primary only: asks for a frame of all tiles
    pSurfaceBits surface_bits = nullptr;      // primary only: FreeRDP's own senders
    pSurfaceFrameMarker frame_marker = nullptr;
    int pending_pointer = -1;                 // system pointer held until activation
    int held_indicators = -1;                 // keyboard LEDs held until it is ready
    std::vector<freerdp_peer *> secondaries;  // primary only
    int refs = 0;                             // primary only: its own and its dependants'
    bool owner_done = false;                  // primary only: its thread has freed it
    bool going = false;                       // primary only: its socket is shut down or closed
    progress taken;                           // primary only: what its client took of what it was owed
    unsigned long arrival = 0;                // order of acceptance
    std::string address;                      // the client's, for its share of the places
    bool logged_on = false;                   // its client has activated
    bool ended = false;                       // its socket was shut down here
    INT64 deadline = 0;                       // monotonic ms by which it must log on, or be
                                              // given a type while held
    forwarder *fw = nullptr;                  // a secondary's forwarder, or the primary's writer: set
                                              // and taken with forward_lock and registry_lock held
    INT64 registered_at = 0;                  // monotonic ms the library took it
    INT64 turn_at = 0;                        // monotonic ms it got its type
    INT64 reading_at = 0;                     // monotonic ms its thread first read its socket
    bool identified = false;                  // its client's log-on information arrived
    psPeerLogon logon = nullptr;
};

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
/* Held while what the primary sends is queued for its secondaries, and taken
 * before a secondary leaves its primary or loses its forwarder: a forwarder
 * being queued to is never freed. Never held while writing to a client.
 * Taken before registry_lock. */
pthread_mutex_t forward_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<freerdp_peer *, entry *> registry;
unsigned long arrivals;
/* Monotonic ms an address last had a connection ended or refused without
 * logging on; with registry_lock held. */
std::map<std::string, INT64> failed_at;

/* The watchdog ending peers that do not log on in time runs while the
 * library keeps peers; it waits on `watch` (monotonic clock) under
 * registry_lock. */
pthread_cond_t watch;
pthread_once_t watch_once = PTHREAD_ONCE_INIT;
bool watching;

entry *find(freerdp_peer *peer)
{
    auto it = registry.find(peer);
    return it == registry.end() ? nullptr : it->second;
}

// What the peer's entry has in `field` (a callback FreeRDP had before this
// layer wrapped it, or a hook); null for a peer no longer registered.
template <typename Callback> Callback saved_callback(freerdp_peer *peer, Callback entry::*field)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    Callback callback = e ? e->*field : nullptr;
    pthread_mutex_unlock(&registry_lock);
    return callback;
}

void destroy(freerdp_peer *peer)
{
    /* Without a context no transport owns the socket yet. */
    if (!peer->context && peer->sockfd > 0)
        close(peer->sockfd);
    freerdp_peer_context_free(peer);
    freerdp_peer_free(peer);
}

/* When the client last showed that it is there: now when it has sent
 * something, else when its TCP end last acknowledged anything (data or the
 * keep-alive probes), rounded down to the second; -1 when unknown. The
 * time of the acknowledgement and not of this look, or a client gone for
 * nearly a window would be given another whole one. */
INT64 last_heard(int fd, time_t now)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
        return now;
    struct tcp_info info;
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return (INT64)now - ((INT64)info.tcpi_last_ack_recv + 999) / 1000;
}

void keep_alive(int fd)
{
    int on = 1, idle = TV_PEER_KEEPALIVE_IDLE, interval = TV_PEER_KEEPALIVE_INTERVAL;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

BOOL check_trampoline(freerdp_peer *peer)
{
    psPeerCheckFileDescriptor check = nullptr;
    shared_write_lock writing;
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e) {
        check = e->check;
        /* Until it is served, the library connects or activates it: its
         * writes, and those of the activation, go before a frame. Once
         * served, its input is read without waiting on a frame's write. */
        if (!e->ready)
            writing = e->writing;
        if (!e->reading_at)
            e->reading_at = monotonic_ms();
        INT64 heard = peer->sockfd > 0 ? last_heard(peer->sockfd, time(nullptr)) : -1;
        if (heard > e->words.last_data) {
            e->words.last_data = heard;
            if (e->words.status_window > 0)
                e->words.status_expiry = heard + e->words.status_window;
        }
    }
    pthread_mutex_unlock(&registry_lock);
    if (!check)
        return FALSE;
    if (writing)
        writing->lock();
    const BOOL checked = check(peer);
    if (writing)
        writing->unlock();
    return checked;
}

void note_failure(const std::string &address)
{
    const INT64 now = monotonic_ms();
    if (failed_at.size() >= TV_PEER_FAILED_ADDRESSES) {
        for (auto it = failed_at.begin(); it != failed_at.end();)
            it = now - it->second > TV_PEER_FAILED_MEMORY * 1000 ? failed_at.erase(it) : std::next(it);
        if (failed_at.size() >= TV_PEER_FAILED_ADDRESSES)
            failed_at.erase(std::min_element(failed_at.begin(), failed_at.end(),
                                             [](const auto &a, const auto &b) { return a.second < b.second; }));
    }
    failed_at[address] = now;
}

bool failed_lately(const std::string &address)
{
    auto it = failed_at.find(address);
    return it != failed_at.end() && monotonic_ms() - it->second <= TV_PEER_FAILED_MEMORY * 1000;
}

/* Waiting to log on and not yet freed by its thread. */
bool waiting(const entry *e)
{
    return !e->logged_on && !e->owner_done;
}

/* No peer is waiting to log on: what a flood's connections used can go
 * back to the system (glibc keeps freed memory in each thread's arena
 * otherwise). With registry_lock held. */
bool none_waiting()
{
    for (auto &item : registry)
        if (waiting(item.second))
            return false;
    return true;
}

/* Holds one of the places the cap and the shares count. */
bool has_place(const entry *e)
{
    return waiting(e) && !e->ended;
}

/* What the kernel holds for a client that is sent frames is lag its user
 * sees and this layer does not: kept small, so that skipping frames bounds
 * the lag. */
void bound_send_buffer(freerdp_peer *peer)
{
    int size = TV_PEER_SNDBUF, unsent = TV_PEER_NOTSENT_LOWAT;
    if (peer->sockfd <= 0)
        return;
    setsockopt(peer->sockfd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(peer->sockfd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

/* Gives a held peer its place beside `primary`; with registry_lock held. */
void attach(freerdp_peer *peer, entry *e, entry *primary)
{
    e->primary = primary->primary;
    primary->refs++;
    if (primary->secondaries.size() < TV_PEER_MAX_SECONDARIES) {
        e->type = TV_PEER_SECONDARY;
        primary->secondaries.push_back(peer);
        bound_send_buffer(peer);
    } else {
        e->type = TV_PEER_AUXILIARY;
    }
    e->turn_at = monotonic_ms();
    e->deadline = e->turn_at + TV_PEER_HANDSHAKE_LIMIT * 1000;
}

void make_primary(freerdp_peer *peer, entry *e)
{
    e->type = TV_PEER_PRIMARY;
    e->primary = peer;
    e->refs = 1;
    /* Its stream is its own: it needs no whole picture until it skips. */
    e->has_headers = true;
    bound_send_buffer(peer);
    e->turn_at = monotonic_ms();
    e->deadline = e->turn_at + TV_PEER_HANDSHAKE_LIMIT * 1000;
}

/* The primary of `listener` that peers may still join, if any. */
entry *primary_of(freerdp_listener *listener)
{
    for (auto &item : registry)
        if (item.second->type == TV_PEER_PRIMARY && item.second->listener == listener && !item.second->owner_done)
            return item.second;
    return nullptr;
}

bool by_arrival(freerdp_peer *a, freerdp_peer *b)
{
    return registry[a]->arrival < registry[b]->arrival;
}

/* Held peers of `listener`, oldest first, those of addresses that failed
 * lately after the others. */
std::vector<freerdp_peer *> held_of(freerdp_listener *listener)
{
    std::vector<freerdp_peer *> held;
    for (auto &item : registry)
        if (item.second->type == TV_PEER_HELD && item.second->listener == listener)
            held.push_back(item.first);
    std::sort(held.begin(), held.end(), by_arrival);
    std::stable_partition(held.begin(), held.end(),
                          [](freerdp_peer *peer) { return !failed_lately(registry[peer]->address); });
    return held;
}

/* The held peer that takes the place of a primary that has gone; with
 * registry_lock held. After one that was ended without logging on
 * (`failed`), a peer from another address that has not failed lately goes
 * first, else the newest (the likeliest a client still waiting). */
freerdp_peer *successor(freerdp_listener *listener, const entry *gone, bool failed)
{
    std::vector<freerdp_peer *> held = held_of(listener);
    if (held.empty())
        return nullptr;
    if (!failed)
        return held.front();
    for (freerdp_peer *peer : held)
        if (registry[peer]->address != gone->address && !failed_lately(registry[peer]->address))
            return peer;
    std::sort(held.begin(), held.end(), by_arrival);
    return held.back();
}

struct typed_peer {
    freerdp_listener *listener;
    freerdp_peer *peer;
    bool refused = false;  // dropped by the library, never started
};

/* Hands peers that have just been given a type to their listener's accept
 * hook, which starts them, and frees those refused; without registry_lock. */
void dispatch(const std::vector<typed_peer> &typed)
{
    for (const typed_peer &t : typed)
        if (t.refused)
            destroy(t.peer);
        else if (t.listener && t.listener->PeerAccepted)
            t.listener->PeerAccepted(t.listener, t.peer);
}

/* Takes `peer` off the list of secondaries of `p` (none: nothing to do). */
void drop_secondary(entry *p, freerdp_peer *peer)
{
    if (p)
        p->secondaries.erase(std::remove(p->secondaries.begin(), p->secondaries.end(), peer), p->secondaries.end());
}

/* Stops a forwarder's writing to a client that is being ended, and drops
 * what it had queued. */
void halt_forwarder(forwarder *fw)
{
    if (!fw)
        return;
    pthread_mutex_lock(&fw->lock);
    fw->stop = true;
    fw->queue.clear();
    fw->bytes = 0;
    pthread_cond_signal(&fw->wake);
    pthread_mutex_unlock(&fw->lock);
}

/* Shuts the peer's socket down, so that its network loop (or a handshake
 * the library is blocked in) ends and its thread tears it down; it gives its
 * secondary place back at once. With registry_lock held. */
void end_connection(freerdp_peer *peer, entry *e)
{
    e->ended = true;
    halt_forwarder(e->fw);
    if (!e->logged_on)
        note_failure(e->address);
    drop_secondary(e->primary != peer ? find(e->primary) : nullptr, peer);
    if (peer->sockfd > 0)
        shutdown(peer->sockfd, SHUT_RDWR);
}

/* Looks at the socket's unsent bytes, noting a fall since the last look as
 * progress: the bytes, or -1 when unknown. */
int look_at(progress &taken, int sockfd, INT64 now)
{
    int unsent = -1;
    if (sockfd <= 0 || ioctl(sockfd, SIOCOUTQ, &unsent) != 0)
        return -1;
    if (taken.unsent >= 0 && unsent < taken.unsent)
        taken.at = now;
    taken.unsent = unsent;
    return unsent;
}

/* Whether a forwarder's client has taken nothing for TV_PEER_FORWARD_LIMIT_MS
 * while it was owed something (no item finished, and its socket's unsent
 * bytes never fell), or has more than TV_PEER_FORWARD_MAX_BYTES queued.
 * With fw->lock held. */
bool stalled(forwarder *fw, int sockfd, INT64 now)
{
    if (!fw->busy && fw->queue.empty())
        return false;
    look_at(fw->taken, sockfd, now);
    return now - fw->taken.at > TV_PEER_FORWARD_LIMIT_MS || fw->bytes > TV_PEER_FORWARD_MAX_BYTES;
}

/* Ends a secondary whose client takes nothing of what it is sent (its
 * receiver reconnects, as after any lost connection), with one line; with
 * registry_lock held. Whether it is still owed something (looked at again
 * soon). */
bool end_if_stalled(freerdp_peer *peer, entry *e, INT64 now)
{
    /* The primary is judged by its own, longer bound. */
    if (!e->fw || e->fw->primary || e->ended)
        return false;
    pthread_mutex_lock(&e->fw->lock);
    bool stuck = stalled(e->fw, peer->sockfd, now);
    bool owed = e->fw->busy || !e->fw->queue.empty();
    size_t bytes = e->fw->bytes;
    pthread_mutex_unlock(&e->fw->lock);
    if (!stuck)
        return owed;
    if (bytes > TV_PEER_FORWARD_MAX_BYTES)
        tv_syslog(LOG_ERR, "Secondary %s has %zu bytes waiting, more than %d: ending it\n", peer->hostname, bytes,
                  TV_PEER_FORWARD_MAX_BYTES);
    else
        tv_syslog(LOG_ERR, "Secondary %s has not taken what was sent to it within %d ms: ending it\n",
                  peer->hostname, TV_PEER_FORWARD_LIMIT_MS);
    end_connection(peer, e);
    return false;
}

/* Whether the kernel is retransmitting to the client: its data, or its
 * probes of a zero window, go unanswered (the link loses packets, or is cut
 * for a while). Both make TCP back off (tcpi_backoff); a client that
 * acknowledges a zero window answers every probe, which leaves the probes
 * counted at none. */
bool retransmitting(int sockfd)
{
    struct tcp_info info = {};
    socklen_t size = std::min((socklen_t)sizeof info, peer_tcp_info_size);
    if (sockfd <= 0 || getsockopt(sockfd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(struct tcp_info, tcpi_backoff) + sizeof info.tcpi_backoff)
        return false;
    return info.tcpi_backoff > 0 && (info.tcpi_retransmits > 0 || info.tcpi_probes > 0);
}

/* Ends a logged-on primary whose client takes nothing of what it is owed
 * (bytes wait unsent in its socket) for TV_PEER_PRIMARY_LIMIT_MS: no write
 * to it finished and its socket's unsent bytes never fell. Its socket is
 * shut down, as a stopped secondary's: a write blocked on it fails at once,
 * its network loop ends and tears the connection down, and the next
 * connection becomes the primary. A client on a slow link takes some of
 * what it is owed all the time, and is only slowed. With registry_lock
 * held. Whether it is owed something (looked at again soon). */
bool end_primary_if_stalled(freerdp_peer *peer, entry *e, INT64 now)
{
    if (e->type != TV_PEER_PRIMARY || e->primary != peer || !e->logged_on || e->ended || e->going)
        return false;
    const bool owed_before = e->taken.unsent > 0;
    if (look_at(e->taken, peer->sockfd, now) <= 0)
        return false;
    /* Owed from this look on: the client had taken everything before. */
    if (!owed_before)
        e->taken.at = now;
    if (now - e->taken.at <= TV_PEER_PRIMARY_LIMIT_MS)
        return true;
    /* The link, not the client: ending the primary would end every
     * receiver's session, so TCP's back-off is given time to find the link
     * back (or TCP gives up, which ends the connection by itself). */
    const int limit = retransmitting(peer->sockfd) ? TV_PEER_PRIMARY_OUTAGE_LIMIT_MS : TV_PEER_PRIMARY_LIMIT_MS;
    if (now - e->taken.at <= limit)
        return true;
    tv_syslog(LOG_ERR, "Primary %s has not taken what was sent to it within %d ms: ending it\n", peer->hostname,
              limit);
    end_connection(peer, e);
    return false;
}

/* A write to the primary's client finished: it took something. */
void note_written(freerdp_peer *primary)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary))
        e->taken.at = monotonic_ms();
    pthread_mutex_unlock(&registry_lock);
}

/* Keeps the latest keyboard LEDs for a client that is not activated and
 * served (FreeRDP's own flag is written by the peer's connection thread):
 * its activation writes them. Whether they were kept. */
bool hold_indicators(freerdp_peer *peer, UINT16 indicators)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    const bool hold = e && !e->ready;
    if (hold)
        e->held_indicators = indicators;
    pthread_mutex_unlock(&registry_lock);
    return hold;
}

/* Writes one item to the forwarder's client; in the forwarder's thread.
 * Whether it was written. */
bool send_item(forwarder *fw, forward_item &item)
{
    freerdp_peer *peer = fw->peer;
    if (!peer->context || !peer->settings || !peer->update)
        return false;
    switch (item.kind) {
    case forward_item::SURFACE_BITS:
        item.bits.bmp.codecID = (UINT16)peer->settings->RemoteFxCodecId;
        item.bits.bmp.bitmapData = item.data ? const_cast<BYTE *>(item.data->data()) : nullptr;
        return fw->surface_bits && fw->surface_bits(peer->context, &item.bits);
    case forward_item::FRAME_MARKER:
        return fw->frame_marker && fw->frame_marker(peer->context, &item.marker);
    case forward_item::INDICATORS:
        if (hold_indicators(peer, item.indicators))
            return true;
        return peer->update->SetKeyboardIndicators &&
               peer->update->SetKeyboardIndicators(peer->context, item.indicators);
    case forward_item::RESIZE:
        return peer_desktop_resize(peer, item.width, item.height);
    }
    return false;
}

/* Whether the primary's writer is to ask for a frame of all tiles now: one
 * is due, and none was asked for within TV_PEER_CATCH_UP_INTERVAL_MS (one
 * asked for sooner waits, and then serves every client waiting for one).
 * With fw->lock held. */
bool take_ask(forwarder *fw, INT64 now)
{
    if (!fw->ask_due || now - fw->asked_at < TV_PEER_CATCH_UP_INTERVAL_MS)
        return false;
    fw->ask_due = false;
    fw->asked_at = now;
    return true;
}

/* A client of `primary`'s stream skipped frames and waits for a whole
 * picture: one is asked for through the primary's refresh hook, now or once
 * the interval since the last has passed (its writer asks then). Without
 * the library's locks, from a thread the primary outlives. */
void ask_whole(freerdp_peer *primary)
{
    tv_peer_hook refresh = nullptr;
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p && p->fw) {
        pthread_mutex_lock(&p->fw->lock);
        p->fw->ask_due = true;
        if (take_ask(p->fw, monotonic_ms()))
            refresh = p->refresh;
        else
            pthread_cond_signal(&p->fw->wake);
        pthread_mutex_unlock(&p->fw->lock);
    }
    pthread_mutex_unlock(&registry_lock);
    if (refresh)
        refresh(primary);
}

/* The whole picture a skipping secondary waited for is written: it is
 * caught up, or, when frames passed it by meanwhile, asks the primary for
 * another (so whole pictures come at the pace of the slowest secondary).
 * In the forwarder's thread, without the library's locks. */
void caught_up(forwarder *fw)
{
    freerdp_peer *primary = nullptr;
    pthread_mutex_lock(&registry_lock);
    entry *e = find(fw->peer);
    if (e && e->catch_up == SENDING) {
        e->catch_up = e->missed ? ASKED : CAUGHT_UP;
        if (e->missed) {
            e->has_headers = false;
            e->picture = 0;
            primary = e->primary;
        }
        e->missed = false;
    }
    pthread_mutex_unlock(&registry_lock);
    /* A secondary holds its primary: it is there until the secondary (whose
     * forwarder this is) has been freed; the primary's writer is joined
     * before the primary is freed. */
    if (primary)
        ask_whole(primary);
}

void pass_on(freerdp_peer *primary, const forward_item &item);

/* The peer's write lock, held for one write of this layer's own while it
 * lives; nothing is held for a peer no longer registered. */
struct one_write {
    shared_write_lock writing;
    explicit one_write(freerdp_peer *peer)
    {
        pthread_mutex_lock(&registry_lock);
        entry *e = find(peer);
        if (e)
            writing = e->writing;
        pthread_mutex_unlock(&registry_lock);
        if (writing)
            writing->lock();
    }
    ~one_write()
    {
        if (writing)
            writing->unlock();
    }
    one_write(const one_write &) = delete;
    one_write &operator=(const one_write &) = delete;
};

/* Takes the client's write lock for the writer, in steps of 50 ms; false
 * once the writer is stopped meanwhile (whoever holds the lock may be the
 * one stopping it). */
bool writer_takes_lock(forwarder *fw)
{
    while (!fw->writing->lock(monotonic_ms() + 50)) {
        pthread_mutex_lock(&fw->lock);
        const bool stop = fw->stop;
        pthread_mutex_unlock(&fw->lock);
        if (stop)
            return false;
    }
    return true;
}

/* Writes what is queued for one client. The primary's writer also passes
 * each frame and frame marker on to the secondaries as it starts on it (so
 * they get what the primary's link carries, without waiting for it), and
 * asks for a frame of all tiles that had to wait for its interval. */
void *forward_loop(void *arg)
{
    forwarder *fw = (forwarder *)arg;
    pthread_setname_np(pthread_self(), "tv-writer");
    pthread_mutex_lock(&fw->lock);
    while (!fw->stop) {
        const INT64 now = monotonic_ms();
        if (fw->primary && take_ask(fw, now)) {
            pthread_mutex_unlock(&fw->lock);
            if (tv_peer_hook refresh = saved_callback(fw->peer, &entry::refresh))
                refresh(fw->peer);
            pthread_mutex_lock(&fw->lock);
            continue;
        }
        /* Frames wait while the client activates: the library writes the
         * activation's replies as the client's PDUs arrive, and a frame
         * between them would keep its input waiting on the write lock. */
        const bool waits = !fw->queue.empty() && fw->activating &&
                           (fw->queue.front().kind == forward_item::SURFACE_BITS ||
                            fw->queue.front().kind == forward_item::FRAME_MARKER);
        if (fw->queue.empty() || waits) {
            if (fw->primary && fw->ask_due) {
                const struct timespec until = monotonic_at(fw->asked_at + TV_PEER_CATCH_UP_INTERVAL_MS);
                pthread_cond_timedwait(&fw->wake, &fw->lock, &until);
            } else {
                pthread_cond_wait(&fw->wake, &fw->lock);
            }
            continue;
        }
        forward_item item = std::move(fw->queue.front());
        fw->queue.pop_front();
        if (item.data)
            fw->bytes -= item.data->size();
        if (item.kind == forward_item::FRAME_MARKER)
            fw->in_frame = item.marker.frameAction == SURFACECMD_FRAMEACTION_BEGIN;
        fw->busy = true;
        const unsigned resizes = fw->resizes;
        pthread_mutex_unlock(&fw->lock);
        const bool frame = item.kind == forward_item::SURFACE_BITS || item.kind == forward_item::FRAME_MARKER;
        bool sent = false, written = false;
        if (writer_takes_lock(fw)) {
            /* A resize while the item waited for the lock: a picture of the
             * old size is not shown (the end of a frame begun still goes). */
            pthread_mutex_lock(&fw->lock);
            const bool stale = fw->resizes != resizes &&
                               (item.kind == forward_item::SURFACE_BITS || item.ends_catch_up ||
                                (item.kind == forward_item::FRAME_MARKER &&
                                 item.marker.frameAction == SURFACECMD_FRAMEACTION_BEGIN));
            pthread_mutex_unlock(&fw->lock);
            if (!stale) {
                if (fw->primary && frame)
                    pass_on(fw->peer, item);
                written = !item.pass_only;
                sent = written && send_item(fw, item);
            }
            fw->writing->unlock();
        }
        item.data.reset();
        if (sent && fw->primary && frame)
            note_written(fw->peer);
        if (written && item.ends_catch_up)
            caught_up(fw);
        pthread_mutex_lock(&fw->lock);
        fw->busy = false;
        fw->taken.at = monotonic_ms();
    }
    pthread_mutex_unlock(&fw->lock);
    return nullptr;
}

/* A forwarder for a secondary of `p`, or the writer of the primary `p`
 * itself, its thread of the normal policy (whatever the calling thread's);
 * none when the thread cannot start. */
forwarder *start_forwarder(freerdp_peer *peer, const entry *own, const entry *p)
{
    forwarder *fw = new forwarder;
    fw->peer = peer;
    fw->writing = own->writing;
    fw->activating = !own->ready;
    fw->primary = p && p->primary == peer;
    fw->surface_bits = p ? p->surface_bits : nullptr;
    fw->frame_marker = p ? p->frame_marker : nullptr;
    fw->asked_at = monotonic_ms() - TV_PEER_CATCH_UP_INTERVAL_MS;
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&fw->wake, &clock);
    pthread_condattr_destroy(&clock);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param normal = {};
    pthread_attr_setschedparam(&attr, &normal);
    int rc = pthread_create(&fw->thread, &attr, forward_loop, fw);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        return fw;
    pthread_cond_destroy(&fw->wake);
    delete fw;
    return nullptr;
}

/* Ends a forwarder already taken from its entry and frees it: a write in
 * progress is cut short by shutting the socket down (the connection is
 * going). Without the library's locks. */
void stop_forwarder(forwarder *fw, int sockfd)
{
    if (!fw)
        return;
    pthread_mutex_lock(&fw->lock);
    fw->stop = true;
    bool busy = fw->busy;
    pthread_cond_signal(&fw->wake);
    pthread_mutex_unlock(&fw->lock);
    if (busy && sockfd > 0)
        shutdown(sockfd, SHUT_RDWR);
    pthread_join(fw->thread, nullptr);
    pthread_cond_destroy(&fw->wake);
    delete fw;
}

/* A frame or frame marker, other than the whole picture a client that
 * skipped waits for. */
bool skippable(const forward_item &item)
{
    return (item.kind == forward_item::SURFACE_BITS || item.kind == forward_item::FRAME_MARKER) &&
           !item.ends_catch_up;
}

/* Drops the forwarder's unstarted frames and frame markers but the end
 * marker of a frame it has begun (its client would wait for that end);
 * resizes and LED reports stay, in order. With fw->lock held. */
void drop_frames(forwarder *fw)
{
    bool keep_end = fw->in_frame;
    for (auto it = fw->queue.begin(); it != fw->queue.end();) {
        if (!skippable(*it)) {
            ++it;
            continue;
        }
        if (keep_end && it->kind == forward_item::FRAME_MARKER &&
            it->marker.frameAction == SURFACECMD_FRAMEACTION_END) {
            keep_end = false;
            ++it;
            continue;
        }
        if (it->data)
            fw->bytes -= it->data->size();
        it = fw->queue.erase(it);
    }
}

/* A client that reads below the picture's rate: once a frame it has not
 * started on has waited TV_PEER_SKIP_AFTER_MS, its unstarted frames and
 * frame markers go (newer ones supersede them). Whether they went; with
 * fw->lock held. */
bool skip_frames(forwarder *fw, INT64 now)
{
    if (std::none_of(fw->queue.begin(), fw->queue.end(), [&](const forward_item &item) {
            return skippable(item) && item.kind == forward_item::SURFACE_BITS &&
                   now - item.queued > TV_PEER_SKIP_AFTER_MS;
        }))
        return false;
    drop_frames(fw);
    return true;
}

/* Queues `item` for a secondary of `p`, or for the primary `p` itself,
 * never waiting on its client, and ends a secondary once its client takes
 * nothing. A frame that finds older ones of a slow client waiting has them
 * dropped, and itself too unless it brings the codec's headers (then it is
 * the whole picture the client catches up with): the client is passed no
 * frame until one that brings them. Whether the primary is to be asked for
 * a frame of all tiles; with forward_lock and registry_lock held. */
bool queue_locked(freerdp_peer *peer, entry *e, const entry *p, forward_item item)
{
    if (e->ended)
        return false;
    if (!e->fw && !(e->fw = start_forwarder(peer, e, p))) {
        tv_syslog(LOG_ERR, "%s %s: cannot start the thread that writes to it: ending it\n",
                  p->primary == peer ? "Primary" : "Secondary", peer->hostname);
        end_connection(peer, e);
        return false;
    }
    INT64 now = monotonic_ms();
    item.queued = now;
    bool ask = false, queue = true;
    pthread_mutex_lock(&e->fw->lock);
    if (item.kind == forward_item::SURFACE_BITS) {
        if (e->catch_up == CAUGHT_UP && skip_frames(e->fw, now)) {
            e->has_headers = false;
            e->picture = 0;
            e->catch_up = ASKED;
            ask = !item.headers;
            queue = item.headers;
        }
        /* It has that picture already; the primary's writer still passes
         * it on to the secondaries that lack it. */
        if (queue && item.repeats && item.picture && e->picture == item.picture && e->catch_up == CAUGHT_UP) {
            queue = e->fw->primary;
            item.pass_only = true;
        }
        if (queue && e->catch_up == ASKED) {
            e->catch_up = SENDING;
            item.ends_catch_up = true;
        }
        if (queue && !item.pass_only)
            e->picture = item.headers || e->picture == item.base ? item.picture : 0;
    }
    if (queue) {
        if (!e->fw->busy && e->fw->queue.empty())
            e->fw->taken.at = now;
        if (item.data)
            e->fw->bytes += item.data->size();
        e->fw->queue.push_back(std::move(item));
        pthread_cond_signal(&e->fw->wake);
    }
    pthread_mutex_unlock(&e->fw->lock);
    end_if_stalled(peer, e, now);
    return ask;
}

/* Queues `item` for each of `secondaries` still a secondary of `primary`;
 * with forward_lock held. Whether the primary is to be asked for a frame of
 * all tiles. */
bool queue_for(freerdp_peer *primary, const std::vector<freerdp_peer *> &secondaries, const forward_item &item)
{
    bool ask = false;
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    for (freerdp_peer *secondary : secondaries) {
        entry *e = find(secondary);
        if (p && e && std::find(p->secondaries.begin(), p->secondaries.end(), secondary) != p->secondaries.end())
            ask = queue_locked(secondary, e, p, item) || ask;
    }
    pthread_mutex_unlock(&registry_lock);
    return ask;
}

/* A desktop resize for a secondary's forwarder to write. */
forward_item resize_item(UINT32 width, UINT32 height)
{
    forward_item resize;
    resize.kind = forward_item::RESIZE;
    resize.width = width;
    resize.height = height;
    return resize;
}

/* What a desktop resize sent to the peer changes: it is served again once
 * its client has re-activated; with registry_lock held. */
void mark_resized(entry *e)
{
    e->resize_sent = true;
    e->ready = false;
    e->picture = 0;
    /* The primary's stream goes on after its client re-activates. */
    if (e->type != TV_PEER_PRIMARY)
        e->has_headers = false;
}

/* Whether one more auxiliary peer from `address` beside `primary` would pass
 * the auxiliaries' caps; with registry_lock held. */
bool auxiliary_place(const entry *primary, const std::string &address, int *all, int *of_address)
{
    *all = *of_address = 0;
    for (auto &item : registry)
        if (item.second->type == TV_PEER_AUXILIARY && item.second->primary == primary->primary) {
            ++*all;
            *of_address += item.second->address == address;
        }
    return *all < TV_PEER_MAX_AUXILIARIES && *of_address < TV_PEER_MAX_AUXILIARIES_PER_ADDRESS;
}

/* Gives held peers of a logged-on primary their type, oldest first (those
 * of addresses that failed lately last), while fewer than
 * TV_PEER_MAX_STARTING are setting up, and one of each address at a time (one
 * host's flood takes one turn, and sets up one connection after another, not
 * several side by side). Each but `except` goes to `typed` to be started; one
 * beyond the auxiliaries' caps is dropped, to be freed from `typed`. With
 * registry_lock held. */
void start_held(entry *primary, std::vector<typed_peer> &typed, freerdp_peer *except = nullptr)
{
    if (!primary->logged_on || primary->going || primary->ended || primary->owner_done)
        return;
    std::map<std::string, int> setting_up;
    int starting = 0;
    for (auto &item : registry)
        if (item.second->listener == primary->listener && item.second->type != TV_PEER_HELD &&
            waiting(item.second)) {
            setting_up[item.second->address]++;
            starting++;
        }
    std::vector<freerdp_peer *> held = held_of(primary->listener);
    while (starting < TV_PEER_MAX_STARTING && !held.empty()) {
        auto next = std::find_if(held.begin(), held.end(),
                                 [&](freerdp_peer *peer) { return !setting_up.count(registry[peer]->address); });
        if (next == held.end())
            break;
        freerdp_peer *peer = *next;
        held.erase(next);
        int all = 0, of_address = 0;
        if (primary->secondaries.size() >= TV_PEER_MAX_SECONDARIES &&
            !auxiliary_place(primary, registry[peer]->address, &all, &of_address)) {
            tv_syslog(LOG_ERR, "Connection from %s refused: %d auxiliary connections, %d of them from that address\n",
                      peer->hostname, all, of_address);
            delete registry[peer];
            registry.erase(peer);
            typed.push_back({primary->listener, peer, true});
            continue;
        }
        attach(peer, registry[peer], primary);
        setting_up[registry[peer]->address]++;
        starting++;
        if (peer != except)
            typed.push_back({primary->listener, peer});
    }
}

/* Bytes the client sent that the server has not read yet; 0 when unknown. */
int unread_bytes(int fd)
{
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
}

/* For a peer in its set-up turn that has not identified itself yet: the
 * monotonic ms by which its client must take the handshake's next step, or
 * 0 when it is the server's turn to speak. Only what Linux 3.14's tcp_info
 * holds: the ages of the last data each way, in kernel ticks (4 ms, 10 ms
 * at 100 Hz), which a fresh socket counts from its creation. With
 * registry_lock held. */
INT64 identify_deadline(freerdp_peer *peer, const entry *e, INT64 now)
{
    const INT64 limit = TV_PEER_IDENTIFY_LIMIT * 1000;
    struct tcp_info info = {};
    socklen_t size = std::min((socklen_t)sizeof info, peer_tcp_info_size);
    if (peer->sockfd <= 0 || getsockopt(peer->sockfd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(struct tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return 0;
    const INT64 sent_at = now - (INT64)info.tcpi_last_data_sent;
    const INT64 received_at = now - (INT64)info.tcpi_last_data_recv;
    const int unread = unread_bytes(peer->sockfd);
    /* Data "sent" no later than the socket came to this library is the
     * kernel's count from the socket's creation: the server has not
     * answered yet. (An answer within a few ticks of that is taken for
     * none: the rest of the request is then due as below, about when the
     * answer's is.) */
    if (sent_at <= e->registered_at + TV_PEER_TCP_TICKS_MS) {
        /* A client sends its request as it connects: one that has sent
         * nothing is due from its turn on. One that has sent something may
         * be waiting for a server still setting up (all it sent is unread);
         * once the server reads, the rest of a request that stopped
         * half-way is due. */
        if (!e->reading_at)
            return unread ? 0 : e->turn_at + limit;
        return std::max(e->reading_at, received_at) + limit;
    }
    /* The server spoke after the client's last data, or in the same tick
     * having read all of it: the client's answer is due. */
    if (sent_at > received_at || (sent_at == received_at && unread == 0))
        return sent_at + limit;
    return 0;
}

void *watchdog(void *)
{
    pthread_setname_np(pthread_self(), "tv-logon-watch");
    pthread_mutex_lock(&registry_lock);
    while (!registry.empty()) {
        INT64 now = monotonic_ms();
        INT64 next = now + 1000;
        std::vector<freerdp_peer *> dropped;
        for (auto &item : registry) {
            entry *e = item.second;
            /* A client that reads slowly is looked at often enough to see
             * its socket drain between two writes. */
            if (end_if_stalled(item.first, e, now) || end_primary_if_stalled(item.first, e, now))
                next = std::min(next, now + TV_PEER_PROGRESS_LOOK_MS);
            if (e->logged_on || e->ended || !e->deadline)
                continue;
            INT64 identify = e->type != TV_PEER_HELD && !e->identified ? identify_deadline(item.first, e, now) : 0;
            if (identify && now >= identify) {
                tv_syslog(LOG_ERR, "Connection from %s has not identified itself within %d s: ending it\n",
                          item.first->hostname, TV_PEER_IDENTIFY_LIMIT);
                end_connection(item.first, e);
                continue;
            }
            /* Its client may answer at any time: looked at again soon. */
            if (e->type != TV_PEER_HELD && !e->identified)
                next = std::min(next, identify ? std::min(identify, now + 250) : now + 250);
            if (now < e->deadline) {
                next = std::min(next, e->deadline);
            } else if (e->type == TV_PEER_HELD) {
                tv_syslog(LOG_ERR, "Connection from %s has waited %d s without being served: ending it\n",
                          item.first->hostname, TV_PEER_HELD_LIMIT);
                note_failure(e->address);
                dropped.push_back(item.first);
            } else {
                tv_syslog(LOG_ERR, "Connection from %s has not logged on within %d s: ending it\n",
                          item.first->hostname, TV_PEER_HANDSHAKE_LIMIT);
                end_connection(item.first, e);
            }
        }
        /* Never started: nothing but this library holds them. */
        for (freerdp_peer *peer : dropped) {
            delete registry[peer];
            registry.erase(peer);
        }
        if (!dropped.empty()) {
            const bool trim = none_waiting();
            pthread_mutex_unlock(&registry_lock);
            for (freerdp_peer *peer : dropped)
                destroy(peer);
            if (trim)
                malloc_trim(0);
            pthread_mutex_lock(&registry_lock);
            continue;
        }
        struct timespec until = {(time_t)(next / 1000), (long)(next % 1000) * 1000000};
        pthread_cond_timedwait(&watch, &registry_lock, &until);
    }
    watching = false;
    pthread_mutex_unlock(&registry_lock);
    return nullptr;
}

void init_watch()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&watch, &attr);
    pthread_condattr_destroy(&attr);
}

} // namespace

socklen_t peer_tcp_info_size = sizeof(struct tcp_info);

int peer_start_thread(void *(*body)(void *), void *arg)
{
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param normal = {};
    pthread_attr_setschedparam(&attr, &normal);
    int rc = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

namespace {

/* Starts the watchdog when it is not running; with registry_lock held. */
void watch_peers()
{
    pthread_once(&watch_once, init_watch);
    if (watching)
        return;
    if (peer_start_thread(watchdog, nullptr) == 0)
        watching = true;
    else
        tv_syslog(LOG_ERR, "peer_register: cannot start the log-on watchdog\n");
}

BOOL activate_trampoline(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    psPeerActivate activate = e ? e->activate : nullptr;
    tv_peer_hook resize_complete = e ? e->resize_complete : nullptr;
    tv_peer_hook client_ready = e ? e->client_ready : nullptr;
    psPeerPostConnect post_connect = e && !e->post_connected ? e->post_connect : nullptr;
    if (e)
        e->post_connected = true;
    /* A secondary's forwarder writes its desktop size under the lock. */
    UINT32 width = peer->settings->DesktopWidth, height = peer->settings->DesktopHeight;
    pthread_mutex_unlock(&registry_lock);

    if (post_connect && !post_connect(peer))
        return FALSE;
    pthread_mutex_lock(&registry_lock);
    UINT32 server_width = peer->settings->DesktopWidth, server_height = peer->settings->DesktopHeight;
    pthread_mutex_unlock(&registry_lock);
    if (post_connect && peer->settings->DesktopResize && (server_width != width || server_height != height)) {
        /* The server's desktop is not the size the client asked for: the
         * client resizes and activates again, and only then is it served. */
        peer_desktop_resize(peer, server_width, server_height);
        return TRUE;
    }

    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    bool resized = e && e->resize_sent;
    int pointer = e ? e->pending_pointer : -1;
    if (e) {
        e->resize_sent = false;
        e->pending_pointer = -1;
    }
    pthread_mutex_unlock(&registry_lock);

    if (activate && !activate(peer))
        return FALSE;

    /* Logged on: a primary takes the peers that waited for it, and a
     * secondary leaves its turn to set up to the next. One ended meanwhile
     * (by its deadline or for a place) is going, and takes nobody. */
    std::vector<typed_peer> typed;
    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    if (e && !e->logged_on && !e->ended) {
        e->logged_on = true;
        entry *primary = find(e->primary);
        if (primary)
            start_held(primary, typed);
    }
    pthread_mutex_unlock(&registry_lock);
    dispatch(typed);

    if (pointer >= 0) {
        POINTER_SYSTEM_UPDATE update = {};
        update.type = (UINT32)pointer;
        one_write hold(peer);
        peer->update->pointer->PointerSystem(peer->context, &update);
    }
    /* Ready before the server hears of it: the frame it sends for the new
     * client is forwarded. */
    int indicators = -1;
    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    if (e) {
        e->ready = true;
        indicators = e->held_indicators;
        e->held_indicators = -1;
        if (e->fw) {
            pthread_mutex_lock(&e->fw->lock);
            e->fw->activating = false;
            pthread_cond_signal(&e->fw->wake);
            pthread_mutex_unlock(&e->fw->lock);
        }
    }
    pthread_mutex_unlock(&registry_lock);
    if (indicators >= 0 && peer->update->SetKeyboardIndicators) {
        one_write hold(peer);
        peer->update->SetKeyboardIndicators(peer->context, (UINT16)indicators);
    }
    if (resized && resize_complete)
        resize_complete(peer);
    if (client_ready)
        client_ready(peer);
    return TRUE;
}

/* The primary's secondaries that can show a frame (`bits`, else a frame
 * marker) now: ready (activated and served), given a RemoteFX codec and,
 * unless the frame brings them, given the codec's header blocks; not one
 * whose whole picture to catch up with is being written (a frame that passes
 * it by has it ask for another). Those whose desktop is not the primary's are
 * queued a desktop resize instead and are served again once they have
 * re-activated. The secondaries' settings are read once they are ready
 * (their connection threads wrote them before) and written under
 * registry_lock. With forward_lock held. */
std::vector<freerdp_peer *> viewers_of(freerdp_peer *primary, bool bits, bool brings_headers, UINT64 picture)
{
    std::vector<freerdp_peer *> viewers;
    pthread_mutex_lock(&registry_lock);
    UINT32 width = primary->settings->DesktopWidth, height = primary->settings->DesktopHeight;
    entry *p = find(primary);
    /* A copy: a secondary found stalled leaves the list. */
    std::vector<freerdp_peer *> secondaries;
    if (p)
        secondaries = p->secondaries;
    for (freerdp_peer *secondary : secondaries) {
        entry *e = find(secondary);
        if (e && e->catch_up == SENDING) {
            e->missed = e->missed || (bits && picture != e->picture);
            continue;
        }
        if (!e || !e->ready || !(e->has_headers || brings_headers) || secondary->sockfd <= 0 ||
            !secondary->settings || !secondary->settings->RemoteFxCodecId)
            continue;
        if (secondary->settings->DesktopWidth == width && secondary->settings->DesktopHeight == height) {
            viewers.push_back(secondary);
            e->has_headers = true;
        } else if (secondary->settings->DesktopResize) {
            mark_resized(e);
            queue_locked(secondary, e, p, resize_item(width, height));
        }
    }
    pthread_mutex_unlock(&registry_lock);
    return viewers;
}

/* What the primary's writer starts to write goes to the secondaries that
 * can show it (one copy of a frame, however many it waits for); in the
 * writer's thread, without the library's locks. */
void pass_on(freerdp_peer *primary, const forward_item &item)
{
    const bool bits = item.kind == forward_item::SURFACE_BITS;
    bool ask = false;
    pthread_mutex_lock(&forward_lock);
    std::vector<freerdp_peer *> viewers = viewers_of(primary, bits, bits && item.headers, item.picture);
    if (!viewers.empty()) {
        forward_item copy = item;
        copy.ends_catch_up = false;
        copy.pass_only = false;
        ask = queue_for(primary, viewers, copy);
    }
    pthread_mutex_unlock(&forward_lock);
    /* A secondary skipped frames and catches up through a whole picture. */
    if (ask)
        ask_whole(primary);
}

/* Queues a frame or frame marker of the primary for its writer, by the
 * rules of a secondary's: a client that reads slowly skips the frames it has
 * not started on and catches up through a whole picture. FALSE once the
 * primary is going. From the primary's connection thread. */
BOOL queue_for_primary(freerdp_peer *primary, forward_item item)
{
    const bool bits = item.kind == forward_item::SURFACE_BITS;
    const bool brings_headers = bits && item.headers;
    bool ask = false, queued = false;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p && p->primary == primary && p->surface_bits && !p->ended && !p->going) {
        queued = true;
        if (p->catch_up == SENDING) {
            p->missed = p->missed || (bits && item.picture != p->picture);
        } else if (p->has_headers || brings_headers) {
            p->has_headers = true;
            ask = queue_locked(primary, p, p, std::move(item));
        }
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
    if (ask)
        ask_whole(primary);
    return queued;
}

BOOL surface_bits_trampoline(rdpContext *context, const SURFACE_BITS_COMMAND *command)
{
    /* A RemoteFX message that starts with a sync block carries the header
     * blocks. */
    const BYTE *data = command->bmp.bitmapData;
    forward_item item;
    item.bits = *command;
    item.bits.bmp.bitmapData = nullptr;
    item.headers = data && command->bmp.bitmapDataLength >= 2 && data[0] == 0xC0 && data[1] == 0xCC;
    if (data)
        item.data = std::make_shared<const std::vector<BYTE>>(data, data + command->bmp.bitmapDataLength);
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(context->peer)) {
        item.repeats = e->next_repeats;
        e->next_repeats = false;
        const UINT64 seq = ++e->frames_offered;
        item.base = e->stream_picture;
        if (!item.repeats)
            e->stream_picture = seq;
        item.picture = e->stream_picture;
    }
    pthread_mutex_unlock(&registry_lock);
    return queue_for_primary(context->peer, std::move(item));
}

BOOL frame_marker_trampoline(rdpContext *context, const SURFACE_FRAME_MARKER *marker)
{
    forward_item item;
    item.kind = forward_item::FRAME_MARKER;
    item.marker = *marker;
    return queue_for_primary(context->peer, std::move(item));
}

BOOL post_connect_trampoline(freerdp_peer *peer)
{
    (void)peer;
    return TRUE;
}

/* The library has the client's log-on information: past its TLS and MCS
 * steps, the client has identified itself. */
BOOL logon_trampoline(freerdp_peer *peer, SEC_WINNT_AUTH_IDENTITY *identity, BOOL automatic)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    psPeerLogon logon = e ? e->logon : nullptr;
    if (e)
        e->identified = true;
    pthread_mutex_unlock(&registry_lock);
    return logon ? logon(peer, identity, automatic) : TRUE;
}

/* The places of a listener's waiting peers, by client address, oldest
 * first. */
using place_map = std::map<std::string, std::vector<freerdp_peer *>>;

/* At the cap, the connection that gives its place to a newcomer from
 * `address`: the youngest of the address with the most places, the
 * newcomer counted; on a tie, of one that failed lately before one that did
 * not, then the youngest of those. None when that is the newcomer itself
 * (it is refused): one that has waited longest never goes, and an address
 * that keeps connecting without logging on does not push out one that does
 * not. With registry_lock held. */
freerdp_peer *youngest_of_most(const place_map &places, const std::string &address)
{
    auto count = [&](const std::string &of) {
        auto it = places.find(of);
        return (it != places.end() ? it->second.size() : 0) + (of == address);
    };
    size_t most = count(address);
    for (auto &other : places)
        most = std::max(most, other.second.size());
    bool any_failed = count(address) == most && failed_lately(address);
    for (auto &other : places)
        any_failed = any_failed || (count(other.first) == most && failed_lately(other.first));
    auto eligible = [&](const std::string &of) {
        return count(of) == most && (!any_failed || failed_lately(of));
    };
    freerdp_peer *youngest = nullptr;
    if (eligible(address))
        return nullptr;
    for (auto &other : places)
        if (eligible(other.first) && (!youngest || by_arrival(youngest, other.second.back())))
            youngest = other.second.back();
    return youngest;
}

} // namespace

int peer_register(freerdp_listener *listener, freerdp_peer *peer)
{
    entry *e = new entry;
    e->listener = listener;
    e->address = peer->hostname;
    time_t now = time(nullptr);
    e->words.status_window = TV_PEER_STATUS_WINDOW;
    e->words.last_data = now;
    e->words.status_expiry = now + TV_PEER_STATUS_WINDOW;
    e->words.next_interval = now + 1;

    freerdp_peer *dropped = nullptr;
    std::vector<typed_peer> typed;
    pthread_mutex_lock(&registry_lock);
    place_map places;
    int total = 0;
    for (auto &item : registry)
        if (item.second->listener == listener && has_place(item.second)) {
            places[item.second->address].push_back(item.first);
            total++;
        }
    for (auto &address : places)
        std::sort(address.second.begin(), address.second.end(), by_arrival);
    freerdp_peer *victim = nullptr;
    auto own = places.find(e->address);
    if (own != places.end() && own->second.size() >= TV_PEER_MAX_PER_ADDRESS) {
        /* At its address's share the address's oldest makes room (a
         * receiver's reconnect replaces its dying connection). The oldest
         * that keeps others waiting, held or a primary, goes first: one
         * setting up beside a logged-on primary has a turn of its own, and
         * ending it would only cost a teardown and a new set-up. */
        victim = own->second.front();
        for (freerdp_peer *candidate : own->second) {
            const entry *c = registry[candidate];
            if (c->type == TV_PEER_HELD || c->primary == candidate) {
                victim = candidate;
                break;
            }
        }
        tv_syslog(LOG_ERR, "%d connections from %s have not logged on: ending the oldest\n",
                  (int)own->second.size(), peer->hostname);
    } else if (total >= TV_PEER_MAX_PENDING) {
            victim = youngest_of_most(places, e->address);
        if (!victim) {
            tv_syslog(LOG_ERR, "%d connections have not logged on: refusing another, from %s\n", total,
                      peer->hostname);
            note_failure(e->address);
            pthread_mutex_unlock(&registry_lock);
            delete e;
            destroy(peer);
            return TV_PEER_REFUSED;
        }
        tv_syslog(LOG_ERR, "%d connections have not logged on: ending the newest, from %s\n", total,
                  victim->hostname);
    }
    if (victim) {
        entry *old = registry[victim];
        if (old->type == TV_PEER_HELD) {
            /* Never started: nothing but this library holds it. */
            note_failure(old->address);
            registry.erase(victim);
            delete old;
            dropped = victim;
        } else {
            end_connection(victim, old);
        }
    }

    e->arrival = ++arrivals;
    e->registered_at = monotonic_ms();
    keep_alive(peer->sockfd);
    e->check = peer->CheckFileDescriptor;
    peer->CheckFileDescriptor = check_trampoline;
    /* Every peer, auxiliaries too, logs on through the library's activation
     * and shows its identity through the log-on hook. */
    e->activate = peer->Activate;
    peer->Activate = activate_trampoline;
    e->post_connect = peer->PostConnect;
    peer->PostConnect = post_connect_trampoline;
    e->logon = peer->Logon;
    peer->Logon = logon_trampoline;
    registry[peer] = e;
    entry *primary = primary_of(listener);
    if (!primary) {
        make_primary(peer, e);
    } else {
        e->type = TV_PEER_HELD;
        e->deadline = monotonic_ms() + TV_PEER_HELD_LIMIT * 1000;
        start_held(primary, typed, peer);
    }
    /* Refused by the auxiliaries' caps, it is freed with the others. */
    entry *kept = find(peer);
    int type = kept ? kept->type : TV_PEER_REFUSED;
    watch_peers();
    pthread_mutex_unlock(&registry_lock);
    if (dropped)
        destroy(dropped);
    dispatch(typed);
    return type;
}

int peer_get_type(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    int type = e ? e->type : -1;
    pthread_mutex_unlock(&registry_lock);
    return type;
}

void peer_set_type(freerdp_peer *peer, int type)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e)
        e->type = type;
    pthread_mutex_unlock(&registry_lock);
}

freerdp_peer *peer_get_primary(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    freerdp_peer *primary = e ? e->primary : nullptr;
    pthread_mutex_unlock(&registry_lock);
    return primary;
}

BOOL peer_get_words(freerdp_peer *peer, tv_peer_words *words)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e)
        *words = e->words;
    pthread_mutex_unlock(&registry_lock);
    return e != nullptr;
}

BOOL peer_change_words(freerdp_peer *peer, void (*change)(tv_peer_words *words, void *arg), void *arg)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e)
        change(&e->words, arg);
    pthread_mutex_unlock(&registry_lock);
    return e != nullptr;
}

freerdp_peer *peer_get_secondary_peer(freerdp_peer *primary, freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    bool found = p && std::find(p->secondaries.begin(), p->secondaries.end(), peer) != p->secondaries.end();
    pthread_mutex_unlock(&registry_lock);
    return found ? peer : nullptr;
}

void peer_delete_secondary_peer(freerdp_peer *primary, freerdp_peer *peer)
{
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    drop_secondary(find(primary), peer);
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
}

void peer_remove_all_secondary_peers(freerdp_peer *primary)
{
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p) {
        for (freerdp_peer *secondary : p->secondaries) {
            if (entry *e = find(secondary))
                halt_forwarder(e->fw);
            if (secondary->sockfd > 0)
                shutdown(secondary->sockfd, SHUT_RDWR);
        }
        p->secondaries.clear();
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
}

void peer_set_callbacks(freerdp_peer *peer, tv_peer_hook capabilities, tv_peer_hook resize_complete,
                        tv_peer_hook client_ready, tv_peer_hook output_report)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e) {
        e->capabilities = capabilities;
        e->resize_complete = resize_complete;
        e->client_ready = client_ready;
        e->output_report = output_report;
        if (peer->Activate != activate_trampoline) {
            e->activate = peer->Activate;
            peer->Activate = activate_trampoline;
        }
        if (peer->PostConnect != post_connect_trampoline) {
            e->post_connect = peer->PostConnect;
            peer->PostConnect = post_connect_trampoline;
        }
        peer->Capabilities = capabilities;
        /* What the primary sends of its frames goes to its secondaries too. */
        if (e->type == TV_PEER_PRIMARY && peer->update && peer->update->SurfaceBits != surface_bits_trampoline) {
            e->surface_bits = peer->update->SurfaceBits;
            e->frame_marker = peer->update->SurfaceFrameMarker;
            peer->update->SurfaceBits = surface_bits_trampoline;
            peer->update->SurfaceFrameMarker = frame_marker_trampoline;
        }
    }
    pthread_mutex_unlock(&registry_lock);
}

/* RDP's keyboard indicator flags for the HID LED bits (Num, Caps, Scroll
 * Lock, Compose, Kana). */
static UINT16 indicators_of(INT32 leds)
{
    UINT16 flags = 0;
    if (leds & 0x01)
        flags |= KBD_SYNC_NUM_LOCK;
    if (leds & 0x02)
        flags |= KBD_SYNC_CAPS_LOCK;
    if (leds & 0x04)
        flags |= KBD_SYNC_SCROLL_LOCK;
    if (leds & 0x10)
        flags |= KBD_SYNC_KANA_LOCK;
    return flags;
}

void peer_frame_repeats_picture(freerdp_peer *primary)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary))
        e->next_repeats = true;
    pthread_mutex_unlock(&registry_lock);
}

void peer_set_refresh_hook(freerdp_peer *primary, tv_peer_hook refresh)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary))
        e->refresh = refresh;
    pthread_mutex_unlock(&registry_lock);
}

void peer_check_output_report(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    tv_peer_hook hook = e ? e->output_report : nullptr;
    pthread_mutex_unlock(&registry_lock);
    if (!hook || !hook(peer))
        return;

    /* The secondaries' clients are written to through their forwarders, a
     * primary's own through its writer (which writes its frames), any
     * other peer's here. */
    std::vector<freerdp_peer *> secondaries;
    forward_item item;
    item.kind = forward_item::INDICATORS;
    bool pending = false, own = false;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    if (e && e->words.led_pending) {
        e->words.led_pending = 0;
        item.indicators = indicators_of(e->words.led_report);
        pending = true;
        secondaries = e->secondaries;
        own = e->primary != peer || !e->surface_bits;
        if (!own && !e->ended && !e->going)
            queue_locked(peer, e, e, item);
    }
    pthread_mutex_unlock(&registry_lock);
    if (pending)
        queue_for(peer, secondaries, item);
    pthread_mutex_unlock(&forward_lock);
    if (pending && own && !hold_indicators(peer, item.indicators) && peer->update->SetKeyboardIndicators) {
        one_write hold(peer);
        peer->update->SetKeyboardIndicators(peer->context, item.indicators);
    }
}

BOOL peer_send_system_pointer(freerdp_peer *peer, UINT32 type)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    bool hold = e && !peer->activated;
    if (hold)
        e->pending_pointer = (int)type;
    pthread_mutex_unlock(&registry_lock);
    if (hold)
        return TRUE;
    POINTER_SYSTEM_UPDATE update = {};
    update.type = type;
    one_write writes(peer);
    return peer->update->pointer->PointerSystem(peer->context, &update);
}

/* Before a desktop resize of the primary's client, with its write lock
 * held (so no item is being written): its writer's frames not started on
 * are of the old size and go (the end marker of one begun stays), and so
 * does one it took and has not written yet. From the primary's connection,
 * network or events thread (its writer is stopped only after them). */
void settle_writer(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    forwarder *fw = e && e->fw && e->fw->primary ? e->fw : nullptr;
    if (fw) {
        pthread_mutex_lock(&fw->lock);
        drop_frames(fw);
        fw->resizes++;
        /* A whole picture waited for goes too: the client asks for one of
         * the new size as it re-activates. */
        for (auto it = fw->queue.begin(); it != fw->queue.end();) {
            if (!it->ends_catch_up) {
                ++it;
                continue;
            }
            if (it->data)
                fw->bytes -= it->data->size();
            it = fw->queue.erase(it);
        }
        if (e->catch_up == SENDING) {
            e->catch_up = CAUGHT_UP;
            e->missed = false;
        }
        e->picture = 0;
        pthread_mutex_unlock(&fw->lock);
    }
    pthread_mutex_unlock(&registry_lock);
}

BOOL peer_desktop_resize(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    if (!peer || !peer->context || !peer->settings)
        return FALSE;
    one_write hold(peer);
    settle_writer(peer);
    /* Under the lock: a secondary's size is read by the primary's thread and
     * written by its forwarder. */
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e)
        mark_resized(e);
    /* The client re-activates: its writer starts no frame until it has. */
    if (e && e->fw) {
        pthread_mutex_lock(&e->fw->lock);
        e->fw->activating = true;
        pthread_mutex_unlock(&e->fw->lock);
    }
    peer->settings->DesktopWidth = width;
    peer->settings->DesktopHeight = height;
    pthread_mutex_unlock(&registry_lock);
    return peer->update->DesktopResize(peer->context);
}

void peer_set_desktop_size(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    pthread_mutex_lock(&registry_lock);
    peer->settings->DesktopWidth = width;
    peer->settings->DesktopHeight = height;
    pthread_mutex_unlock(&registry_lock);
}

void peer_send_size_update(freerdp_peer *primary, UINT32 width, UINT32 height)
{
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p) {
        p->words.desktop_size_width = (INT32)width;
        p->words.desktop_size_height = (INT32)height;
    }
    /* A size of nothing (no picture) is kept in the pair only: a client
     * cannot show a desktop of no size. The secondaries' forwarders write
     * the resize: a copy of the list, as one found stalled leaves it. */
    if (p && width != 0 && height != 0) {
        std::vector<freerdp_peer *> secondaries = p->secondaries;
        const forward_item resize = resize_item(width, height);
        for (freerdp_peer *secondary : secondaries) {
            entry *e = find(secondary);
            if (!e || !secondary->context || !secondary->settings)
                continue;
            mark_resized(e);
            queue_locked(secondary, e, p, resize);
        }
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
}

void peer_disconnect(freerdp_peer *peer)
{
    /* A secondary leaves its primary's list and its forwarder ends first,
     * as does the primary's writer: no other thread writes to it while
     * FreeRDP closes it. */
    forwarder *fw = nullptr;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e && e->type == TV_PEER_PRIMARY && e->primary == peer)
        e->going = true;
    else if (e)
        drop_secondary(e->primary != peer ? find(e->primary) : nullptr, peer);
    if (e) {
        fw = e->fw;
        e->fw = nullptr;
    }
    int fd = peer->sockfd;
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
    stop_forwarder(fw, fd);

    pthread_mutex_lock(&registry_lock);
    if (peer->sockfd > 0) {
        peer->Disconnect(peer);
        peer->sockfd = 0;
    }
    pthread_mutex_unlock(&registry_lock);
}

void peer_shut_down(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e && e->type == TV_PEER_PRIMARY && e->primary == peer)
        e->going = true;
    if (peer->sockfd > 0)
        shutdown(peer->sockfd, SHUT_RDWR);
    pthread_mutex_unlock(&registry_lock);
}

void peer_free(freerdp_peer *peer)
{
    if (!peer)
        return;
    freerdp_peer *last_of_primary = nullptr;
    bool free_now = true;
    std::vector<typed_peer> typed;
    forwarder *fw = nullptr;

    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    entry *p = nullptr;
    if (e && e->type == TV_PEER_PRIMARY && e->primary == peer) {
        e->owner_done = true;
        fw = e->fw;
        e->fw = nullptr;
        if (--e->refs > 0)
            free_now = false;
        /* The primary has gone: a held peer takes its place, and the others
         * wait for that one in turn. */
        freerdp_peer *next = successor(e->listener, e, e->ended && !e->logged_on);
        if (next) {
            make_primary(next, registry[next]);
            typed.push_back({e->listener, next});
        }
    } else if (e) {
        /* A primary whose type the listener changed is its own. */
        p = e->primary != peer ? find(e->primary) : nullptr;
        fw = e->fw;
        e->fw = nullptr;
        drop_secondary(p, peer);
        if (p) {
            if (--p->refs == 0 && p->owner_done)
                last_of_primary = e->primary;
        }
    }
    if (e && free_now) {
        registry.erase(peer);
        delete e;
    }
    /* What it took is freed: the next held peer may set up. */
    if (p && !last_of_primary)
        start_held(p, typed);
    if (last_of_primary) {
        delete find(last_of_primary);
        registry.erase(last_of_primary);
    }
    if (registry.empty() && watching)
        pthread_cond_signal(&watch);
    const bool trim = e && none_waiting();
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);

    stop_forwarder(fw, peer->sockfd);
    if (free_now)
        destroy(peer);
    if (last_of_primary)
        destroy(last_of_primary);
    dispatch(typed);
    if (trim)
        malloc_trim(0);
}

void peer_forget_failures(void)
{
    pthread_mutex_lock(&registry_lock);
    failed_at.clear();
    pthread_mutex_unlock(&registry_lock);
}

int peer_count(void)
{
    pthread_mutex_lock(&registry_lock);
    int n = (int)registry.size();
    pthread_mutex_unlock(&registry_lock);
    return n;
}

void show_client_details(freerdp_peer *peer)
{
    if (!peer)
        return;
    fprintf(stderr, "Client %s, socket %d, type %d\n", peer->hostname, peer->sockfd, peer_get_type(peer));
}

void freerdp_print_thread_id(const char *name, pthread_t thread)
{
    fprintf(stderr, "%s thread id %lu\n", name ? name : "", (unsigned long)thread);
}

void *tv_calloc(size_t count, size_t size, const char *caller)
{
    void *p = calloc(count, size);
    if (!p)
        tv_syslog(LOG_ERR, "%s: out of memory (%zu x %zu bytes)\n", caller, count, size);
    return p;
}
