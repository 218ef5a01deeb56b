/* What the transmitter's RDP libraries add to FreeRDP's peers.
 *
 * Every accepted peer has a type: the first peer while no primary is
 * connected is the primary (live video, sound and input); further peers are
 * secondaries attached to it, up to TV_PEER_MAX_SECONDARIES, and any beyond
 * that are auxiliary (bare connections). A secondary holds a reference to
 * its primary, so the primary's context stays valid until its last
 * secondary or auxiliary peer has been freed.
 *
 * A connection has logged on once its client has activated; until then it
 * is waiting, and it costs what it took until its thread has freed it. One
 * that arrives while the primary has not logged on yet, or is going away,
 * is held untyped (TV_PEER_HELD) and costs only its socket. When the primary
 * logs on, the held peers become secondaries (or auxiliaries) oldest first
 * (those of addresses that failed lately, below, after the others), at most TV_PEER_MAX_STARTING of them setting up at a time and one of each
 * client address: the next one starts as one logs on or is freed. When the
 * primary ends, the oldest held peer becomes the primary (the oldest: every
 * held peer has a deadline of its own, so the oldest is still waiting); but
 * after a primary this library ended without its logging on, a held peer
 * from another address that has not failed lately goes first, or else the
 * newest (the likeliest a client still waiting, as a receiver's quick
 * reconnect is). A held peer that gets its type is handed to its listener's accept
 * hook again.
 *
 * Deadlines, as OpenSSH's grace time: a peer held TV_PEER_HELD_LIMIT seconds
 * is ended; a peer with a type that has not logged on TV_PEER_HANDSHAKE_LIMIT
 * seconds after it got it is ended (its socket shut down, which ends its
 * network loop and also a handshake blocked in the library), whatever its
 * status expiry says. Places, as OpenSSH's MaxStartups and
 * PerSourceMaxStartups: at most TV_PEER_MAX_PENDING waiting peers of a
 * listener, and TV_PEER_MAX_PER_ADDRESS of one client address, hold a place
 * (an ended one holds none, though it counts as setting up until freed). A
 * peer arriving at its address's share ends that address's oldest waiting
 * peer (of them, those that keep others waiting, held ones or a primary, go
 * before one setting up beside a logged-on primary, which has a turn of its
 * own). At the cap the address with the most places, the newcomer counted,
 * gives up its youngest (the newcomer itself is refused); on a tie, an
 * address that failed lately (a connection of it ended or refused here
 * without logging on, within TV_PEER_FAILED_MEMORY seconds) before one that
 * did not, and then the youngest connection of those: one that has waited
 * longest is never the one thrown out, and a receiver that arrives during a
 * flood from many addresses takes the place of a flooding one. Failed
 * addresses also come after the others for the place of a primary and for
 * the set-up turns. A secondary place goes only to a peer that holds a
 * place: an ended one gives its place back.
 *
 * A peer in its set-up turn identifies itself early, or is ended
 * TV_PEER_IDENTIFY_LIMIT seconds after it stopped: its client has sent
 * something by then after the turn began (a client sends its X.224
 * request as it connects), the rest of a request stopped half-way is due
 * that long after the server began to read, and until the client's log-on
 * information arrives (past TLS and MCS, the library's log-on hook) it
 * answers whatever the server sent within that time (its TLS ClientHello
 * after the confirm, its key exchange after the server's TLS hello), as the
 * socket shows: the ages of the last data each way (all Linux 3.14's
 * TCP_INFO has for this; the same age, one tick, with nothing of the
 * client's left unread, counts as the server having spoken last) and the
 * bytes unread. So a connection that sends
 * nothing, or stops in its handshake, takes a turn for seconds, not the
 * whole log-on time. (A client that asks its user about the certificate
 * before it goes on is ended too: the receivers' clients do not ask.)
 *
 * Every peer logs on through the library's activation, auxiliaries too, and
 * stays once logged on. A peer beyond TV_PEER_MAX_SECONDARIES is auxiliary;
 * at most TV_PEER_MAX_AUXILIARIES of them in all,
 * TV_PEER_MAX_AUXILIARIES_PER_ADDRESS of one client address (counted until
 * freed): one beyond is refused when its turn comes, with one log line
 * naming its address.
 *
 * Freed memory goes back to the system whenever a peer is freed and none is
 * waiting (the allocator keeps what a flood's connections used otherwise).
 *
 * The library also keeps the settings words FreeRDP lacks (the desktop size
 * pair that the size update announces, the status expiry, the interval-task
 * time, two timing words and the keyboard LED report) and calls the server's
 * capabilities, desktop-resize-complete and client-ready hooks: resize
 * complete when the client re-activates after a desktop resize, client ready
 * when the client has finished an activation. The server's post-connect hook
 * runs when the client first activates, once its capabilities are known
 * and its channels connected (so that it can refuse a client by its
 * capabilities and start channels the client listens on); updates a client
 * cannot take before its activation are kept until then.
 *
 * What other threads send to a secondary's client (copies of the primary's
 * frames and frame markers, the host's keyboard LEDs, a desktop resize)
 * is queued for a thread of that secondary's own, its writer, which writes
 * it: a client that stops reading holds up only that thread, never the
 * primary's, nor a lock another thread needs. The primary's own frames and
 * frame markers are queued the same way for the primary's writer (its
 * connection thread composes the next frame meanwhile), which passes each
 * on to the secondaries as it starts to write it: they get the frames the
 * primary's link carries, and no later than its client does. A desktop
 * resize of the primary's client drops its frames not started on (of the
 * old size) and waits for the one being written. A client is written one
 * update at a time (FreeRDP writes a large one in fragments): its writer's
 * items, the library's writes while it connects or activates the client,
 * and this layer's other writes to it (pointer, LEDs, resize) never come
 * between one another.
 *
 * A frame is one item, written whole: the messages the primary's
 * connection thread sends between a frame's begin and end markers (a
 * frame larger than a client takes in one update is composed as several,
 * within peer_frame_part_limit), or a message sent alone. A frame the
 * library refuses to write (a message larger than the client announced it
 * takes) is not taken as written: that client's decoder may lack the
 * codec's header blocks it brought, so the client is passed no frame until
 * one that brings them, and a whole picture is asked for, as for a client
 * that skipped frames (below); the log says so once for each client. A
 * frame whose write fails because the client's connection broke (the
 * client went away) ends that client as a lost connection does, with no
 * whole picture asked for it. RemoteFX updates are written without the
 * library's bulk compression (their data are entropy-coded already).
 *
 * A client is served once it has activated, and again once it has
 * re-activated after a desktop resize; until then it is written nothing
 * but the library's own replies to its handshake and activation (a write
 * between two steps of the handshake breaks it). A size the host changes to
 * meanwhile is kept, the latest, as the size due to it: its activation
 * resizes it to that size, once, when it is not the size it has, and it is
 * served only after that re-activation. So a client is never sent a
 * desktop resize before it has finished the one before, and the server's
 * resize-complete hook runs once it is served. Each client, as it is served
 * (the first time and after each re-activation), is written the host's last
 * keyboard LEDs; LED reports while it is not served are not written to it.
 * A client slow to re-activate is judged by the progress bounds below like
 * any other. Reading its input, which holds the client's write lock while
 * the library answers the handshake and activation, waits at most for a
 * write of this layer's begun before (a frame it had started on, or a
 * resize); once it is served, reading its input waits on none.
 *
 * Lock order: a client's write lock (never two at once), then the lock that
 * guards queuing for the secondaries (forward_lock), then the library's
 * registry lock, then a writer's own lock. A wait on a write lock has no
 * bound of its own: it lasts as long as the write under way, which for a
 * client that takes nothing the progress bounds below end by shutting its
 * socket down (the write then fails at once): TV_PEER_FORWARD_LIMIT_MS for
 * a secondary, TV_PEER_PRIMARY_LIMIT_MS for the primary, and
 * TV_PEER_PRIMARY_OUTAGE_LIMIT_MS (55 s) while the primary's link is down,
 * each plus a second at most; a resize or the pointer from the primary's
 * connection thread may so wait that long. A writer waiting for the lock
 * gives up once it is stopped.
 *
 * A client that reads, but below the picture's rate, the primary's or a
 * secondary's, is slowed, not ended: when a frame is queued for it while
 * one it has not started on has waited TV_PEER_SKIP_AFTER_MS, its unstarted
 * frames and frame markers are dropped (but the end marker of a frame it
 * has begun; resizes and LED reports stay, in order), it is passed no frame
 * until one that brings the codec's header blocks (which the composer adds
 * only to a frame that lists every tile), and the primary is asked, through
 * its refresh hook, for one frame of all tiles; the client asks again only
 * once that whole frame has been written to it and a change passed it by
 * meanwhile (a frame that repeats the picture is none: see
 * peer_frame_repeats_picture). A still picture so costs nothing once every
 * client has had its whole picture. So it shows whole pictures at its own pace, at most about the
 * time one takes through its link plus what the kernel holds (its send
 * buffer is TV_PEER_SNDBUF) behind the host. Frames of all tiles are asked
 * for at most once every TV_PEER_CATCH_UP_INTERVAL_MS for all clients
 * together: one asked for sooner is asked for by the primary's writer when
 * the interval has passed, and serves every client then waiting for one.
 * What that costs the others: each goes to every client of the primary's
 * stream in place of a frame of changed tiles, so at most one a second
 * costs nothing more while the whole picture changes, and one whole picture
 * less a frame of changes a second while a part of it does (about a fifth
 * more when half the picture changes every 0.2 s, whatever the number of
 * slow secondaries). The README's table has what was measured.
 *
 * A secondary whose client takes nothing of what it is owed for
 * TV_PEER_FORWARD_LIMIT_MS (no item finished, and its TCP end acknowledged
 * no data, however full its writer keeps the socket: TCP_INFO's count of
 * the bytes acknowledged, or where the kernel has none, its socket's
 * unsent bytes, SIOCOUTQ, never fell; while its writer writes an item, an
 * empty socket counts as taken: the write itself is then what takes the
 * time), or that
 * has more than TV_PEER_FORWARD_MAX_BYTES queued, is ended (its socket shut
 * down) with one log line naming its address: the check runs with every
 * item queued and every TV_PEER_PROGRESS_LOOK_MS while it is owed
 * something, so a stopped client goes within a fraction of a second of the
 * bound; its receiver reconnects as after any lost connection.
 *
 * The primary's client that has logged on and takes nothing of what it is
 * owed (bytes wait unsent in its socket) for TV_PEER_PRIMARY_LIMIT_MS, by
 * the same rule (no write of a frame or frame marker to it finished, and its
 * TCP end acknowledged no data), is ended the same way, with one log
 * line naming its address: its socket shut down, so that a write blocked on
 * it fails at once and its network loop ends and tears it down (in the
 * order of peer_shut_down). The next connection then becomes the primary, one held
 * meanwhile first. Its socket is
 * looked at every second while it is owed nothing and every
 * TV_PEER_PROGRESS_LOOK_MS while it is, so a stopped client goes at most
 * about a second past the bound after its socket first held bytes for it.
 * A client on a slow link acknowledges some data all the time, and is only
 * slowed. While the kernel holds segments to the primary's client lost and
 * resends them on its backed-off timer (nothing comes back: its link is
 * down; also after an acknowledgement that reset the retransmission count,
 * while the rest is still lost) the bound is
 * TV_PEER_PRIMARY_OUTAGE_LIMIT_MS, so that a short outage ends no session;
 * once the link is back, every acknowledgement is progress. The
 * secondaries meanwhile get the frames the primary's link carries, that is
 * none until it is back. */
/* Kept in three files, as a driver keeps its probe, its data path and its
 * control path apart: talvern_peer.cpp registers peers, gives them their
 * roles and places and keeps every deadline: the log-on and identify ones
 * and both progress bounds (the secondaries' and the primary's), which its
 * watchdog and the writers' queuing check;
 * talvern_peer_writers.cpp has each client's writer, the forwarding of the
 * primary's frames and the catch-up frames; talvern_peer_control.cpp the
 * pointer, LED and resize writes. What they share is
 * talvern_peer_internal.h. */
#ifndef TALVERN_PEER_H
#define TALVERN_PEER_H

#include <freerdp/listener.h>
#include <pthread.h>
#include <sys/socket.h>
#include <freerdp/peer.h>

#define TV_PEER_PRIMARY 0
#define TV_PEER_SECONDARY 1
#define TV_PEER_AUXILIARY 2
#define TV_PEER_MAX_SECONDARIES 8
/* Not typed yet: waiting for the primary to log on or end. */
#define TV_PEER_HELD (-2)
/* Refused at the cap: the library has freed it. */
#define TV_PEER_REFUSED (-3)

/* Seconds a peer has to log on once it has a type: a receiver over a
 * 300 ms round trip takes 5.1 to 7.1 s (the primary's post-connect alone
 * waits 3 s for the HID gadget). xfreerdp waits far longer for a server
 * that stops answering (30 to 40 s), so this deadline is what bounds it;
 * one that has stopped identifying itself is ended sooner (below). */
#define TV_PEER_HANDSHAKE_LIMIT 12
/* Seconds a peer may wait held: as long as the primary before it has to log
 * on. */
#define TV_PEER_HELD_LIMIT 12
/* Waiting peers of one listener that hold a place: the primary and every
 * secondary connecting together, and a few more. */
#define TV_PEER_MAX_PENDING 12
/* Places of one client address: a receiver's connection, its quick
 * reconnect while the one before is being torn down, and room to spare; a
 * third of the cap, so that one host's flood leaves places to the others. */
#define TV_PEER_MAX_PER_ADDRESS 4
/* Seconds a peer in its set-up turn may keep the server waiting for its
 * handshake's next step (its X.224 request, its TLS ClientHello, its key
 * exchange): a receiver over a 300 ms round trip answers each within
 * 0.4 s; a connection that sends nothing or stalls gives its turn back in
 * about 2 s, not 12 (a tie of the two ages of its socket's last data
 * counts as the client's turn). */
#define TV_PEER_IDENTIFY_LIMIT 2
/* The kernel's TCP times count in ticks (4 ms at 250 Hz, 10 ms at 100 Hz):
 * a last send this close to the peer's arrival is the socket's creation,
 * not an answer. */
#define TV_PEER_TCP_TICKS_MS 20
/* Seconds an address is remembered for a connection ended or refused
 * without logging on; of at most TV_PEER_FAILED_ADDRESSES addresses, the
 * oldest forgotten first, whatever the number a flood uses. */
#define TV_PEER_FAILED_MEMORY 30
#define TV_PEER_FAILED_ADDRESSES 1024
/* Auxiliary (logged-on beyond the secondaries) peers of a primary, in all and
 * of one client address: each costs a whole connection (about 30
 * descriptors and 12 threads), and nothing checks a password. */
#define TV_PEER_MAX_AUXILIARIES 8
#define TV_PEER_MAX_AUXILIARIES_PER_ADDRESS 2
/* Peers with a type that set up at the same time (a whole connection
 * context each, about 30 descriptors and 12 threads), ended ones until
 * freed: held peers wait their turn. Room for the receivers joining a
 * primary together, one per address. */
#define TV_PEER_MAX_STARTING 4

/* A client that reads drains some of its socket's send buffer far more
 * often than this, however slow its link; a stopped one freezes nobody's
 * picture (its own stops). */
#define TV_PEER_FORWARD_LIMIT_MS 2000
/* The primary's bound: longer, as ending the primary interrupts every
 * receiver's picture, so that a link that pauses (five retransmission
 * time-outs in a row from the least, 200 ms, add up to 6.2 s) is not taken
 * for a stopped client; a client on a slow link takes something all the
 * time and is never ended. */
#define TV_PEER_PRIMARY_LIMIT_MS 8000
/* The primary's bound while the kernel holds segments to it lost and
 * resends them on its backed-off timer (the link loses everything: a
 * pulled cable, a switch restarting): TCP's retransmissions back off,
 * doubling from the time-out (about 200 ms on a LAN, more after an outage
 * has spread its round-trip times), so the one
 * that finds a link back after 15 s comes at most about twice that and a
 * few seconds after the loss: every session is kept. Short of the status
 * window, which ends a client not heard from at all. A primary whose
 * kernel gets acknowledgements of a zero window (the client is there and
 * takes nothing) has the bound above. */
#define TV_PEER_PRIMARY_OUTAGE_LIMIT_MS 55000
/* Room left in a client's largest update for what FreeRDP writes around
 * a frame's RemoteFX data: the fast-path update header and the surface
 * command (22 bytes), and more to spare. */
#define TV_PEER_UPDATE_HEADER 1024
/* A frame not started on after this long is superseded by the next: a
 * receiver on the LAN takes a frame within milliseconds. */
#define TV_PEER_SKIP_AFTER_MS 500
/* Frames of all tiles asked for clients that skipped frames, the primary's
 * and its secondaries' together, come at most this often: each goes to
 * every client in place of a frame of changed tiles. */
#define TV_PEER_CATCH_UP_INTERVAL_MS 1000
/* The send buffer of a client that is sent frames, the primary's and each
 * secondary's (the kernel doubles it): 0.4 s of a 10 Mbit/s link, and room
 * for 13 Mbit/s over a 300 ms round trip. */
#define TV_PEER_SNDBUF (256 * 1024)
/* Of that, what may wait unsent behind the bytes in flight (TCP's
 * TCP_NOTSENT_LOWAT): a frame starts behind at most this much of the one
 * before, 0.25 s of a 2 Mbit/s link, while the link is kept busy. */
#define TV_PEER_NOTSENT_LOWAT (64 * 1024)
/* How often a secondary that is owed something is looked at for progress:
 * its send buffer drains by half between two writes. */
#define TV_PEER_PROGRESS_LOOK_MS 200
/* A 100 Mbit/s link carries 25 MB in those 2 s: a client that keeps up never
 * has more queued. It bounds what a slow secondary costs when the frames
 * are large. */
#define TV_PEER_FORWARD_MAX_BYTES (32 * 1024 * 1024)

/* Seconds without any data or TCP acknowledgement from a client after which
 * its status expires; TCP keep-alive probes (after TV_PEER_KEEPALIVE_IDLE
 * seconds, then every TV_PEER_KEEPALIVE_INTERVAL) keep an idle client that
 * is still there acknowledging. */
#define TV_PEER_STATUS_WINDOW 60
#define TV_PEER_KEEPALIVE_IDLE 10
#define TV_PEER_KEEPALIVE_INTERVAL 10

typedef BOOL (*tv_peer_hook)(freerdp_peer *peer);

typedef struct tv_peer_words {
    INT32 desktop_size_width;   /* the pair the size update announces */
    INT32 desktop_size_height;
    INT64 status_expiry;        /* time() after which the status has expired */
    INT64 next_interval;        /* time() of the next interval tasks */
    INT64 status_window;        /* seconds one arrival of data extends the status; 0: never */
    INT64 last_data;            /* time() the client was last heard from (data or an acknowledgement) */
    INT32 led_report;
    INT32 led_pending;
} tv_peer_words;

/* Registers an accepted peer and gives it its type, or TV_PEER_HELD; or
 * frees it and gives TV_PEER_REFUSED. */
int peer_register(freerdp_listener *listener, freerdp_peer *peer);
/* Starts body(arg) on a detached thread of the normal scheduling policy,
 * whatever the policy of the calling thread (a connection's real-time
 * thread starts held peers): 0 or pthread_create's error. */
int peer_start_thread(void *(*body)(void *), void *arg);
/* The peer's type, TV_PEER_HELD, or -1 for a peer not registered. */
int peer_get_type(freerdp_peer *peer);
/* Changes the type the library gave; for a listener that decides itself. */
void peer_set_type(freerdp_peer *peer, int type);
/* The primary of the peer's listener (the peer itself for a primary); none
 * when there is none. */
freerdp_peer *peer_get_primary(freerdp_peer *peer);
/* A copy of the library's settings words of the peer: FALSE for a peer not
 * registered. */
BOOL peer_get_words(freerdp_peer *peer, tv_peer_words *words);
/* Runs change(words, arg) on the peer's settings words under the library's
 * lock (the network loop updates them from another thread): FALSE, without
 * calling it, for a peer not registered. */
BOOL peer_change_words(freerdp_peer *peer, void (*change)(tv_peer_words *words, void *arg), void *arg);

/* `peer` when it is still a secondary of `primary`, else none. */
freerdp_peer *peer_get_secondary_peer(freerdp_peer *primary, freerdp_peer *peer);
void peer_delete_secondary_peer(freerdp_peer *primary, freerdp_peer *peer);
/* Ends the connections of every secondary of `primary`: each is removed from
 * the primary and its socket shut down, so that its network loop ends. */
void peer_remove_all_secondary_peers(freerdp_peer *primary);

/* Installs the server's hooks. The activation hook already installed on the
 * peer is kept and called first. Any hook may be none. */
void peer_set_callbacks(freerdp_peer *peer, tv_peer_hook capabilities, tv_peer_hook resize_complete,
                        tv_peer_hook client_ready, tv_peer_hook output_report);

/* The most bytes of RemoteFX data one surface-bits update of the
 * primary's frames may carry: what each client of its stream takes (the
 * largest update its client announced at its last activation, the
 * multifragment request size), the least of them, less the update's own
 * header; 0 while none is known. */
UINT32 peer_frame_part_limit(freerdp_peer *primary);

/* Installs the primary's refresh hook, which asks for one frame of all
 * tiles for a secondary that skipped frames; called from any thread, without
 * the library's locks. */
void peer_set_refresh_hook(freerdp_peer *primary, tv_peer_hook refresh);

/* The next frame the primary's connection thread sends shows again the
 * picture of the frames before it (a frame of all tiles captured without a
 * change): a client that has that picture (the frame that brought it
 * whole, or it and every frame of changes since, were queued for it) is not
 * sent it, and one being written a whole picture of it meanwhile missed
 * nothing by it. From the primary's connection thread, just before it
 * sends that frame. */
void peer_frame_repeats_picture(freerdp_peer *primary);

/* Runs the peer's output-report hook (the host's keyboard LEDs may have
 * changed); a LED report it left pending is kept as the host's last LEDs
 * (written to each client as it is served), and goes to the peer's client
 * (a primary's through its writer, behind the frames queued before it) and
 * is queued for its secondaries' clients, as keyboard indicators, those
 * served now. */
void peer_check_output_report(freerdp_peer *peer);

/* Sends a system pointer update, or has the client's activation send it. */
BOOL peer_send_system_pointer(freerdp_peer *peer, UINT32 type);

/* Sends a desktop resize to the client with the given size (the primary's
 * frames not yet started on, of the old size, are dropped first); to a
 * client not served (logging on, or re-activating after a resize) the size
 * is kept due, and its activation resizes it. */
BOOL peer_desktop_resize(freerdp_peer *peer, UINT32 width, UINT32 height);
/* Sets the desktop size in the peer's settings, under the library's lock:
 * the primary's is read by other threads as its frames are passed on. */
void peer_set_desktop_size(freerdp_peer *peer, UINT32 width, UINT32 height);
/* Announces a new desktop size: the primary's size pair and a desktop
 * resize queued for each of its secondaries served now, kept due for the
 * others (none for a size of 0x0, kept in the pair only). */
void peer_send_size_update(freerdp_peer *primary, UINT32 width, UINT32 height);

/* Disconnects the peer (FreeRDP closes its socket and frees what its
 * transport holds) and marks the socket closed (0). A secondary first
 * leaves its primary's list and its writing thread is ended, so that
 * nothing else writes to it as it closes; a primary's own threads must
 * have stopped writing to it (see peer_shut_down). A primary disconnected
 * is going away: peers arriving from then on are held until it has been
 * freed. */
void peer_disconnect(freerdp_peer *peer);
/* Shuts the peer's socket down without closing it: a write in progress,
 * and every read and write after, fails at once, while FreeRDP's transport
 * stays for peer_disconnect. A primary shut down is going away, as one
 * disconnected. */
void peer_shut_down(freerdp_peer *peer);

/* Frees the peer's context and the peer once nobody holds it any more; the
 * library forgets the peer. */
void peer_free(freerdp_peer *peer);
/* Number of peers the library still keeps. */
int peer_count(void);
/* For tests: forgets what the library keeps from one connection to the
 * next, the addresses that failed lately and the host's keyboard LEDs
 * (each test starts with none). */
void peer_forget_history(void);
/* For tests: the size of tcp_info asked of the kernel, all of this build's
 * by default; a smaller one gives only what an older kernel fills. */
extern socklen_t peer_tcp_info_size;

void show_client_details(freerdp_peer *peer);
void freerdp_print_thread_id(const char *name, pthread_t thread);

/* Allocation tagged with the caller's name: a failure is logged with it. */
void *tv_calloc(size_t count, size_t size, const char *caller);

#endif
