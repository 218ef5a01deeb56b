/* What the three parts of the peer layer share: the registry of peers and
 * its locks (talvern_peer.cpp: admission, roles and every deadline: log-on,
 * identify and both progress bounds), the writers that write to each
 * client, the forwarding of the primary's frames and the catch-up frames
 * (talvern_peer_writers.cpp), and the pointer, LED and resize writes
 * (talvern_peer_control.cpp). Internal to the library. */
#ifndef TALVERN_PEER_INTERNAL_H
#define TALVERN_PEER_INTERNAL_H

#include "talvern_peer.h"

#include <deque>
#include <errno.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <time.h>
#include <vector>

#include <freerdp/update.h>

namespace talvern_peer_detail {

inline INT64 monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (INT64)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Monotonic ms as a time for pthread_cond_timedwait on a monotonic clock. */
inline struct timespec monotonic_at(INT64 ms)
{
    return {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
}

/* What a client the server owes bytes has taken: when it last took
 * something (a write to it finished, or its TCP end acknowledged data
 * between two looks, however full a writer keeps its socket; a stopped
 * client's kernel answers window probes but acknowledges no data; on a
 * kernel whose TCP_INFO does not count the bytes acknowledged, its
 * socket's unsent bytes, SIOCOUTQ, fell) and what the last look found. */
struct progress {
    INT64 at = 0;     // monotonic ms
    int unsent = -1;  // -1: not looked at, or unknown
    INT64 acked = -1; // tcpi_bytes_acked; -1: not looked at, or not counted
};

/* What one look at a client's socket found. */
struct look {
    int unsent = -1;        // SIOCOUTQ; -1: unknown
    bool link_lost = false; // the kernel resends segments lost on the link on its backed-off timer
};

/* One RemoteFX message of a frame: FreeRDP's surface-bits command, whose
 * data are `data`. */
struct frame_part {
    SURFACE_BITS_COMMAND bits{};
    std::vector<BYTE> data;
};

/* One thing for a client that another thread asked for: a copy
 * of the primary's frame or frame marker, the host's keyboard LEDs, or a
 * desktop resize to the size due to it. A frame is its messages, written
 * together, between a begin and an end marker (with `marker`'s id) when it
 * was sent between them. */
struct write_item {
    enum { SURFACE_BITS, FRAME_MARKER, INDICATORS, RESIZE } kind = SURFACE_BITS;
    std::shared_ptr<const std::vector<frame_part>> parts;  // shared by every client it goes to
    size_t bytes = 0;                          // of its parts
    bool framed = false;
    SURFACE_FRAME_MARKER marker{};
    UINT16 indicators = 0;
    INT64 queued = 0;                          // monotonic ms
    bool headers = false;                      // a frame that brings the codec's header blocks
    bool ends_catch_up = false;                // the whole picture a skipping secondary waits for
    bool repeats_picture = false;              // shows again the picture of the frames before it
    bool pass_on_only = false;                 // primary's: passed on to the secondaries, not written
    UINT64 shows = 0;                          // the picture a client shows once it is written: the
                                               // place in the primary's stream of the last change
    UINT64 applies_to = 0;                     // a frame of changes: the picture they change
};

/* The still-picture rule, for a frame `frame` and a client that shows the
 * picture `shown` once what is queued for it is written (pictures are
 * named by the place in the primary's stream of their last change; 0: not
 * known): whether the frame changes what the client shows (one that shows
 * again the picture the client shows does not: it is not sent to the
 * client, and a client catching up missed nothing by it), and the picture
 * the client shows once the frame is written too: a frame with the codec's
 * header blocks (every tile) brings its whole picture, a frame of changes
 * its picture only onto the picture it changes. */
struct picture_change {
    bool changes;
    UINT64 shows;
};
picture_change change_of(const write_item &frame, UINT64 shown);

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

/* What is written to one client, by a thread of its own, a secondary's or
 * the primary's (the primary's also passes each of its frames on to the
 * secondaries as it starts on it). A client that stops
 * reading holds up only that thread, never the primary's connection thread
 * nor a lock another needs. */
struct client_writer {
    pthread_t thread;
    freerdp_peer *peer = nullptr;
    bool primary = false;                       // the primary's own writer (set before its thread starts)
    shared_write_lock writing;                  // its client's (set before its thread starts)
    pSurfaceBits surface_bits = nullptr;        // FreeRDP's own senders
    pSurfaceFrameMarker frame_marker = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards what follows
    pthread_cond_t wake;                       // monotonic clock
    std::deque<write_item> queue;
    size_t bytes = 0;                          // of the frames queued
    bool busy = false;                         // an item is being written
    bool in_write = false;                     // busy, and holding its client's write lock for it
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
    bool resize_sent = false;                 // a desktop resize was sent, its re-activation not finished
    bool served = false;                      // activated: not logging on nor re-activating (see served())
    UINT32 due_width = 0, due_height = 0;     // the size its client is to have, written once it is
                                              // served (0: none other than the one it has)
    bool has_headers = false;                 // its decoder got the codec's header blocks
    UINT32 max_request = 0;                   // the largest update its client takes (announced at
                                              // its last activation; 0: not known yet)
    bool refusal_said = false;                // a frame not written to it was logged
    bool open_frame = false;                  // primary only: its connection thread sends a frame
    SURFACE_FRAME_MARKER open_frame_marker{}; // between a begin marker (this) and an end marker,
    std::vector<frame_part> open_frame_parts; // these messages of it so far
    catch_up_state catch_up = CAUGHT_UP;      // skipped frames and waits for a whole picture
    bool missed_change = false;               // a change passed it by while SENDING
    UINT64 shows = 0;                         // the picture its client shows once its queue is
                                              // written (see write_item); 0: not known
    bool next_repeats_picture = false;        // primary only: the next frame repeats the picture
    UINT64 frames_offered = 0;                // primary only: frames its connection thread sent
    UINT64 stream_shows = 0;                  // primary only: the picture its last frame showed
    tv_peer_hook refresh = nullptr;           // primary only: asks for a frame of all tiles
    pSurfaceBits surface_bits = nullptr;      // primary only: FreeRDP's own senders
    pSurfaceFrameMarker frame_marker = nullptr;
    int pointer_due = -1;                     // system pointer written at its activation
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
    client_writer *writer = nullptr;          // its client's writer (a primary's or a secondary's): set
                                              // and taken with forward_lock and registry_lock held
    INT64 registered_at = 0;                  // monotonic ms the library took it
    INT64 turn_at = 0;                        // monotonic ms it got its type
    INT64 reading_at = 0;                     // monotonic ms its thread first read its socket
    bool identified = false;                  // its client's log-on information arrived
    psPeerLogon logon = nullptr;
};

extern pthread_mutex_t registry_lock;

/* Held while what the primary sends is queued for its secondaries, and taken
 * before a secondary leaves its primary or loses its writer: a writer
 * being queued to is never freed. Never held while writing to a client.
 * Taken before registry_lock. */
extern pthread_mutex_t forward_lock;

extern std::map<freerdp_peer *, entry *> registry;

/* The host's last keyboard LEDs (RDP's indicator flags) by listener, for
 * each client as it is served; with registry_lock held. */
extern std::map<freerdp_listener *, UINT16> host_indicators;

extern unsigned long arrivals;

/* Monotonic ms an address last had a connection ended or refused without
 * logging on; with registry_lock held. */
extern std::map<std::string, INT64> failed_at;

/* The watchdog ending peers that do not log on in time runs while the
 * library keeps peers; it waits on `watch` (monotonic clock) under
 * registry_lock. */
extern pthread_cond_t watch;

extern pthread_once_t watch_once;

extern bool watching;

inline entry *find(freerdp_peer *peer)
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

struct typed_peer {
    freerdp_listener *listener;
    freerdp_peer *peer;
    bool refused = false;  // dropped by the library, never started
};

/* The places of a listener's waiting peers, by client address, oldest
 * first. */
using place_map = std::map<std::string, std::vector<freerdp_peer *>>;

void destroy(freerdp_peer *peer);
INT64 last_heard(int fd, time_t now);
void keep_alive(int fd);
BOOL check_trampoline(freerdp_peer *peer);
void note_failure(const std::string &address);
bool failed_lately(const std::string &address);
bool waiting(const entry *e);
bool none_waiting();
bool has_place(const entry *e);
void bound_send_buffer(freerdp_peer *peer);
void attach(freerdp_peer *peer, entry *e, entry *primary);
void make_primary(freerdp_peer *peer, entry *e);
entry *primary_of(freerdp_listener *listener);
bool by_arrival(freerdp_peer *a, freerdp_peer *b);
std::vector<freerdp_peer *> held_of(freerdp_listener *listener);
freerdp_peer *successor(freerdp_listener *listener, const entry *gone, bool failed);
void dispatch(const std::vector<typed_peer> &typed);
void drop_secondary(entry *p, freerdp_peer *peer);
void halt_writer(client_writer *writer);
void end_connection(freerdp_peer *peer, entry *e);
look look_at(progress &taken, int sockfd, INT64 now);
bool stalled(client_writer *writer, int sockfd, INT64 now);
bool end_if_stalled(freerdp_peer *peer, entry *e, INT64 now);
bool end_primary_if_stalled(freerdp_peer *peer, entry *e, INT64 now);
void note_written(freerdp_peer *primary);
bool served(freerdp_peer *peer);
bool send_item(client_writer *writer, write_item &item);
void not_delivered(client_writer *writer, const write_item &item);
bool take_ask(client_writer *writer, INT64 now);
void ask_whole(freerdp_peer *primary);
void caught_up(client_writer *writer);
bool writer_takes_lock(client_writer *writer);
void *writer_loop(void *arg);
client_writer *start_writer(freerdp_peer *peer, const entry *own, const entry *p);
void stop_writer(client_writer *writer, int sockfd);
bool skippable(const write_item &item);
void drop_frames(client_writer *writer, bool whole_too = false);
bool skip_frames(client_writer *writer, INT64 now);
bool queue_locked(freerdp_peer *peer, entry *e, const entry *p, write_item item);
bool queue_for(freerdp_peer *primary, const std::vector<freerdp_peer *> &secondaries, const write_item &item);
write_item resize_item();
void resize_secondary(freerdp_peer *peer, entry *e, const entry *p, UINT32 width, UINT32 height);
bool take_due_size(freerdp_peer *peer, entry *e, UINT32 *width, UINT32 *height);
BOOL write_resize(freerdp_peer *peer, UINT32 width, UINT32 height);
void mark_resized(entry *e);
bool auxiliary_place(const entry *primary, const std::string &address, int *all, int *of_address);
void start_held(entry *primary, std::vector<typed_peer> &typed, freerdp_peer *except = nullptr);
int unread_bytes(int fd);
INT64 identify_deadline(freerdp_peer *peer, const entry *e, INT64 now);
void *watchdog(void *);
void init_watch();
void watch_peers();
BOOL activate_trampoline(freerdp_peer *peer);
std::vector<freerdp_peer *> viewers_of(freerdp_peer *primary, const write_item &item);
void pass_on(freerdp_peer *primary, const write_item &item);
BOOL queue_for_primary(freerdp_peer *primary, write_item item);
BOOL surface_bits_trampoline(rdpContext *context, const SURFACE_BITS_COMMAND *command);
BOOL frame_marker_trampoline(rdpContext *context, const SURFACE_FRAME_MARKER *marker);
BOOL post_connect_trampoline(freerdp_peer *peer);
BOOL logon_trampoline(freerdp_peer *peer, SEC_WINNT_AUTH_IDENTITY *identity, BOOL automatic);
freerdp_peer *youngest_of_most(const place_map &places, const std::string &address);
void settle_writer(freerdp_peer *peer);

/* The peer's write lock, held for one write of this layer's own while it
 * lives; nothing is held for a peer no longer registered. Taking it waits
 * as long as the write under way, without a bound of its own (see
 * talvern_peer.h: up to a progress bound for a client that takes
 * nothing). */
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

} // namespace talvern_peer_detail

#endif
