/* The peer layer's admission: registering peers and giving them their
 * roles, the places and shares, the set-up turns, the log-on, identify and
 * progress deadlines and their watchdog, the activation, disconnecting and
 * freeing (see talvern_peer.h). */
#include "talvern_peer_internal.h"
#include "talvern_log.h"

#include <algorithm>
#include <errno.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <freerdp/pointer.h>

using namespace talvern_peer_detail;

namespace talvern_peer_detail {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;

/* Held while what the primary sends is queued for its secondaries, and taken
 * before a secondary leaves its primary or loses its writer: a writer
 * being queued to is never freed. Never held while writing to a client.
 * Taken before registry_lock. */
pthread_mutex_t forward_lock = PTHREAD_MUTEX_INITIALIZER;

std::map<freerdp_peer *, entry *> registry;

std::map<freerdp_listener *, UINT16> host_indicators;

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
        if (!e->served)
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

/* Shuts the peer's socket down, so that its network loop (or a handshake
 * the library is blocked in) ends and its thread tears it down; it gives its
 * secondary place back at once. With registry_lock held. */
void end_connection(freerdp_peer *peer, entry *e)
{
    e->ended = true;
    halt_writer(e->writer);
    if (!e->logged_on)
        note_failure(e->address);
    drop_secondary(e->primary != peer ? find(e->primary) : nullptr, peer);
    if (peer->sockfd > 0)
        shutdown(peer->sockfd, SHUT_RDWR);
}

/* The progress bounds, the secondaries' and the primary's, both here. */

/* Looks at the client's socket: its unsent bytes (SIOCOUTQ) and, from one
 * reading of TCP_INFO, whether its TCP end acknowledged data since the last
 * look (progress, however full a writer keeps the socket) and whether the
 * kernel holds segments lost on the link that it resends on its backed-off
 * timer. Where TCP_INFO has no count of the bytes acknowledged (Linux before
 * 4.1), a fall of the unsent bytes is the progress. */
look look_at(progress &taken, int sockfd, INT64 now)
{
    look seen;
    if (sockfd <= 0 || ioctl(sockfd, SIOCOUTQ, &seen.unsent) != 0)
        return look{};
    struct tcp_info info = {};
    socklen_t size = std::min((socklen_t)sizeof info, peer_tcp_info_size);
    if (getsockopt(sockfd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        size = 0;
    const INT64 acked = size >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked
                            ? (INT64)info.tcpi_bytes_acked
                            : -1;
    if (acked >= 0 ? taken.acked >= 0 && acked > taken.acked : taken.unsent >= 0 && seen.unsent < taken.unsent)
        taken.at = now;
    taken.acked = acked;
    taken.unsent = seen.unsent;
    /* An acknowledgement that advances resets the retransmission count,
     * not the segments still lost nor the timer's back-off. A client that
     * acknowledges a zero window has none lost and answers every probe. */
    seen.link_lost = size >= offsetof(struct tcp_info, tcpi_lost) + sizeof info.tcpi_lost && info.tcpi_backoff > 0 &&
                     (info.tcpi_retransmits > 0 || info.tcpi_probes > 0 || info.tcpi_lost > 0);
    return seen;
}

/* Whether a writer's client has taken nothing for TV_PEER_FORWARD_LIMIT_MS
 * while it was owed something (no item finished, and its TCP end
 * acknowledged no data), or has more than TV_PEER_FORWARD_MAX_BYTES queued.
 * While the writer writes an item, a socket with nothing unsent is progress:
 * the client took all that was written, and the time goes to the write
 * itself (the library's work on a loaded machine), not to the client. With
 * writer->lock held. */
bool stalled(client_writer *writer, int sockfd, INT64 now)
{
    if (!writer->busy && writer->queue.empty())
        return false;
    if (look_at(writer->taken, sockfd, now).unsent == 0 && writer->in_write)
        writer->taken.at = now;
    return now - writer->taken.at > TV_PEER_FORWARD_LIMIT_MS || writer->bytes > TV_PEER_FORWARD_MAX_BYTES;
}

/* Ends a secondary whose client takes nothing of what it is sent (its
 * receiver reconnects, as after any lost connection), with one line; with
 * registry_lock held. Whether it is still owed something (looked at again
 * soon). */
bool end_if_stalled(freerdp_peer *peer, entry *e, INT64 now)
{
    /* The primary is judged by its own, longer bound. */
    if (!e->writer || e->writer->primary || e->ended)
        return false;
    pthread_mutex_lock(&e->writer->lock);
    bool stuck = stalled(e->writer, peer->sockfd, now);
    bool owed = e->writer->busy || !e->writer->queue.empty();
    size_t bytes = e->writer->bytes;
    pthread_mutex_unlock(&e->writer->lock);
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

/* A write to the primary's client finished: it took something. */
void note_written(freerdp_peer *primary)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary))
        e->taken.at = monotonic_ms();
    pthread_mutex_unlock(&registry_lock);
}

/* Ends a logged-on primary whose client takes nothing of what it is owed
 * (bytes wait unsent in its socket) for TV_PEER_PRIMARY_LIMIT_MS: no write
 * to it finished and its TCP end acknowledged no data. Its socket is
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
    const look seen = look_at(e->taken, peer->sockfd, now);
    if (seen.unsent <= 0)
        return false;
    /* Owed from this look on: the client had taken everything before. */
    if (!owed_before)
        e->taken.at = now;
    if (now - e->taken.at <= TV_PEER_PRIMARY_LIMIT_MS)
        return true;
    /* The link, not the client: ending the primary would end every
     * receiver's session, so TCP's back-off is given time to find the link
     * back (or TCP gives up, which ends the connection by itself). */
    const int limit = seen.link_lost ? TV_PEER_PRIMARY_OUTAGE_LIMIT_MS : TV_PEER_PRIMARY_LIMIT_MS;
    if (now - e->taken.at <= limit)
        return true;
    tv_syslog(LOG_ERR, "Primary %s has not taken what was sent to it within %d ms: ending it\n", peer->hostname,
              limit);
    end_connection(peer, e);
    return false;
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
void start_held(entry *primary, std::vector<typed_peer> &typed, freerdp_peer *except)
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
             * it take something between two looks. */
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

/* What one activation of a client runs, taken as it begins: the hooks,
 * post-connect on its first activation only, and the size the client
 * confirmed (the server's post-connect may change the settings' size). */
struct activation {
    psPeerActivate activate = nullptr;
    psPeerPostConnect post_connect = nullptr;
    tv_peer_hook resize_complete = nullptr;
    tv_peer_hook client_ready = nullptr;
    UINT32 width = 0, height = 0;
    bool resized = false; // it re-activates after a desktop resize
    int pointer = -1;     // the system pointer due to it, or none
};

static activation begin_activation(freerdp_peer *peer)
{
    activation a;
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(peer)) {
        a.activate = e->activate;
        a.resize_complete = e->resize_complete;
        a.client_ready = e->client_ready;
        a.post_connect = e->post_connected ? nullptr : e->post_connect;
        e->post_connected = true;
    }
    /* A secondary's writer writes its desktop size under the lock. */
    a.width = peer->settings->DesktopWidth;
    a.height = peer->settings->DesktopHeight;
    pthread_mutex_unlock(&registry_lock);
    return a;
}

/* Its first activation, once post-connect has run: a client whose size is
 * not the server's, or not the one a size update left due to it
 * meanwhile, is resized and activates again, and only then is it served.
 * Whether it was resized. */
static bool resize_first_activation(freerdp_peer *peer, activation &a)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e && !e->due_width) {
        e->due_width = peer->settings->DesktopWidth;
        e->due_height = peer->settings->DesktopHeight;
    }
    const bool resize = e && take_due_size(peer, e, &a.width, &a.height);
    pthread_mutex_unlock(&registry_lock);
    if (resize)
        write_resize(peer, a.width, a.height);
    return resize;
}

/* What was left for this activation: whether it follows a desktop resize,
 * and the system pointer due to it. */
static void take_what_is_due(freerdp_peer *peer, activation &a)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(peer)) {
        a.resized = e->resize_sent;
        a.pointer = e->pointer_due;
        e->resize_sent = false;
        e->pointer_due = -1;
    }
    pthread_mutex_unlock(&registry_lock);
}

/* Logged on: a primary takes the peers that waited for it, and a secondary
 * leaves its turn to set up to the next. One ended meanwhile (by its
 * deadline or for a place) is going, and takes nobody. */
static void log_on(freerdp_peer *peer)
{
    std::vector<typed_peer> typed;
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e && !e->logged_on && !e->ended) {
        e->logged_on = true;
        if (entry *primary = find(e->primary))
            start_held(primary, typed);
    }
    pthread_mutex_unlock(&registry_lock);
    dispatch(typed);
}

static void write_pointer(freerdp_peer *peer, int pointer)
{
    if (pointer < 0)
        return;
    POINTER_SYSTEM_UPDATE update = {};
    update.type = (UINT32)pointer;
    one_write writing(peer);
    peer->update->pointer->PointerSystem(peer->context, &update);
}

/* Serves the client, or, when a size became due to it since its resize,
 * resizes it once more (*again then holds what that write gave): it is
 * served once it has re-activated. Served before the server hears of it,
 * so that the frame the server sends for it is passed on; it is written
 * the host's last LEDs, under its write lock, so that a LED report that
 * comes meanwhile is written after them, not before. Whether it is
 * served. */
static bool serve(freerdp_peer *peer, BOOL *again)
{
    one_write writing(peer);
    int indicators = -1;
    pthread_mutex_lock(&registry_lock);
    UINT32 width = peer->settings->DesktopWidth, height = peer->settings->DesktopHeight;
    entry *e = find(peer);
    const bool resize = e && take_due_size(peer, e, &width, &height);
    if (e && !resize) {
        e->served = true;
        /* What it takes, as it confirmed this activation. */
        e->max_request = peer->settings->MultifragMaxRequestSize;
        auto host = host_indicators.find(e->listener);
        if (host != host_indicators.end() && (e->type == TV_PEER_PRIMARY || e->type == TV_PEER_SECONDARY))
            indicators = host->second;
        if (e->writer) {
            pthread_mutex_lock(&e->writer->lock);
            e->writer->activating = false;
            pthread_cond_signal(&e->writer->wake);
            pthread_mutex_unlock(&e->writer->lock);
        }
    }
    pthread_mutex_unlock(&registry_lock);
    if (resize) {
        *again = write_resize(peer, width, height);
        return false;
    }
    if (indicators >= 0 && peer->update->SetKeyboardIndicators)
        peer->update->SetKeyboardIndicators(peer->context, (UINT16)indicators);
    return true;
}

BOOL activate_trampoline(freerdp_peer *peer)
{
    activation a = begin_activation(peer);
    if (a.post_connect && !a.post_connect(peer))
        return FALSE;
    if (a.post_connect && resize_first_activation(peer, a))
        return TRUE;
    take_what_is_due(peer, a);
    if (a.activate && !a.activate(peer))
        return FALSE;
    log_on(peer);
    write_pointer(peer, a.pointer);
    BOOL again = TRUE;
    if (!serve(peer, &again))
        return again;
    if (a.resized && a.resize_complete)
        a.resize_complete(peer);
    if (a.client_ready)
        a.client_ready(peer);
    return TRUE;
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

} // namespace talvern_peer_detail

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
                halt_writer(e->writer);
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

void peer_disconnect(freerdp_peer *peer)
{
    /* A secondary leaves its primary's list and its writer ends first,
     * as does the primary's writer: no other thread writes to it while
     * FreeRDP closes it. */
    client_writer *writer = nullptr;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e && e->type == TV_PEER_PRIMARY && e->primary == peer)
        e->going = true;
    else if (e)
        drop_secondary(e->primary != peer ? find(e->primary) : nullptr, peer);
    if (e) {
        writer = e->writer;
        e->writer = nullptr;
    }
    int fd = peer->sockfd;
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
    stop_writer(writer, fd);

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
    client_writer *writer = nullptr;

    /* A primary's writer ends while the primary is still its own thread's:
     * once that thread lets it go below, the last of its secondaries may
     * free it at any time, and nothing here reads it any more. */
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    int fd = peer->sockfd;
    if (e && e->type == TV_PEER_PRIMARY && e->primary == peer) {
        e->going = true;
        writer = e->writer;
        e->writer = nullptr;
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
    stop_writer(writer, fd);
    writer = nullptr;

    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    fd = peer->sockfd;
    entry *p = nullptr;
    if (e && e->type == TV_PEER_PRIMARY && e->primary == peer) {
        e->owner_done = true;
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
        writer = e->writer;
        e->writer = nullptr;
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

    stop_writer(writer, fd);
    if (free_now)
        destroy(peer);
    if (last_of_primary)
        destroy(last_of_primary);
    dispatch(typed);
    if (trim)
        malloc_trim(0);
}

void peer_forget_history(void)
{
    pthread_mutex_lock(&registry_lock);
    failed_at.clear();
    host_indicators.clear();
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
