/* RDP connections: every peer the listener accepts is served by a thread of
 * its own, by its type (primary, secondary, auxiliary). */
#ifndef TV_PEER_H
#define TV_PEER_H

#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/server/rdpsnd.h>
#include <pthread.h>

#include "talvern_capture.h"
#include "talvern_peer.h"
#include "tv_event.h"
#include "tv_message_server.h"
#include "tv_settings.h"

/* Frame source of the current frame: the capture FPGA. */
#define TV_FRAME_SOURCE_FPGA 8

/* The USB device controller, whose detach bit makes the host re-enumerate
 * the HID gadget. */
#define TV_UDPHS_BASE 0xFFF70000u
#define TV_UDPHS_SIZE 0x10000u
#define TV_UDPHS_CONTROL 0x8000u
#define TV_UDPHS_DETACH 0x200u

#define TV_OUTPUT_STREAM_SIZE 65536
#define TV_TILESET_STREAM_SIZE 131072
#define TV_WORK_STREAM_SIZE 10000
#define TV_HEADER_STREAM_SIZE 37792

/* The sound context's state in which audio interrupts are taken: the
 * client has activated the sound channel. */
#define TV_SOUND_STATE_STREAMING 3

/* Sending statistics: accumulators since start,
 * their copies at the last report and that report's results. */
typedef struct tv_peer_stats {
    UINT32 bytes, tiles, messages, frames;
    UINT32 last_bytes, last_tiles, last_messages, last_frames;
    float bytes_per_second, messages_per_second, frames_per_second, tiles_per_message;
    INT16 dropped_per_second;
    UINT64 report_time; /* ms of the time of day */
} tv_peer_stats;

typedef struct tv_peer_configuration {
    freerdp_peer *peer;
    tv_message_server_context *message_server;
    tv_settings *settings;
    freerdp_listener *listener;
} tv_peer_configuration;

/* Who touches what, for the primary: its connection thread (the event
 * loop, which composes and sends the frames), its network loop (FreeRDP's
 * callbacks and the input), the capture monitor, and the secondaries'
 * threads. A field not said otherwise is the connection thread's, or is
 * set before the other threads start. */
typedef struct tv_peer_context {
    rdpContext _p;

    int frame_rate;
    wStream *s;               /* RemoteFX output; the connection thread's, as the encoder */
    wStream *tileset_stream;
    wStream *work_stream;
    wStream *header_stream;
    tv_peer_configuration *configuration;
    tv_settings *settings;
    /* Counted by the network loop; read by the frame sender (atomically). */
    int activations;
    /* Set by each activation, which leaves to the connection thread what
     * it owns: an encoder starting afresh, and the grey background when it
     * is drawn. Taken by the connection thread before its next frame
     * (atomically). */
    int activation_pending;
    /* Set by the activation (atomically), cleared with `closing`. */
    int activated;
    /* Primary: held by the connection's thread while it handles an event,
     * that is around every write it makes to the client; the network loop
     * takes it to clear `activated` and set `closing` once it has ended,
     * after shutting the socket down, so that it never waits on a slow
     * write. From then on the connection's thread writes nothing more and
     * disconnects the peer itself. */
    pthread_mutex_t closing_lock;
    int closing;
    /* Started by the network loop at the first activation; joined by the
     * connection thread once it has joined the network loop. */
    pthread_t monitor_thread;
    int has_monitor_thread;
    pthread_t events_thread;
    int has_events_thread;
    /* Guards resize_pending's changes; the capture monitor polls it
     * without the lock (atomically). */
    pthread_mutex_t resize_lock;
    int resize_pending;
    /* The encoder and the captured size are the connection thread's once
     * the client has activated (post-connect reads the size before); the
     * capture calls on it guard themselves, and the capture state's
     * synchronize byte is the input's alone. */
    TV_RFX_CONTEXT *rfx_context;
    tv_event_queue *event_queue;
    int tile_size;
    int failed_resets;        /* the network loop's */
    /* Set by the network loop when the capture failed to reset: the
     * connection thread initialises the capture again and resizes the
     * client before its next frame (atomically). */
    int reinitialise_pending;
    HANDLE vcm;
    /* Made by the network loop at the client's first activation and
     * published then (release): the connection thread reads it with
     * acquire (sound_of). Freed with the context. */
    RdpsndServerContext *rdpsnd;
    AUDIO_FORMAT sound_format;
    int frame_number;
    int first_tile;
    int tile_count;
    int frame_type;
    int frame_source;
    int ctrl_fds[2];
    /* The capture monitor's. */
    int expected_repeat_frame;
    int tiles_taken;
    int next_partial_frame;
    /* Written by the secondaries' threads and read by the frame sender:
     * atomically. */
    int client_ready;
    int client_ready_wait;
    /* Primary: how often a client asked for an all-tiles frame; a frame
     * sent clears the capture's all-tiles mode only when no client asked
     * while it was being composed and sent. */
    int all_tiles_requests;
    /* Secondary: it paused the primary's video at its log-on and its client
     * has not reported ready since (atomically, as client_ready). */
    int paused_video;
    int bad_frames;
    /* Written by the statistics in the connection thread, read by the
     * mouse events of the network loop (atomically). */
    int mouse_throttle;
    /* Written by the sound channel's activation (network loop) and a sync
     * loss (connection thread), read by the capture monitor (atomically). */
    int sound_state;
    tv_peer_stats stats;
    UINT32 composed_time, stats_time, sent_time;
    UINT32 frame_id;
    int last_x, last_y;      /* the pointer's last position, for movements; under the input lock */
    /* Simulated desktop: the test tile, a background of the same size, the
     * tile size used for drawing and the last drawn place. */
    BYTE *tile_image;
    BYTE *background_image;
    int tile_width, tile_height;
    int draw_tile_size;
    int last_draw_x, last_draw_y;
} tv_peer_context;

BOOL tv_peer_accepted(freerdp_listener *listener, freerdp_peer *peer, tv_settings *settings,
                      tv_message_server_context *message_server);
BOOL tv_peer_init(tv_peer_configuration *configuration);
BOOL tv_peer_context_new(freerdp_peer *peer, rdpContext *context);
void tv_peer_context_free(freerdp_peer *peer, rdpContext *context);

BOOL tv_peer_capabilities(freerdp_peer *peer);
BOOL tv_peer_post_connect(freerdp_peer *peer);
BOOL tv_peer_activate(freerdp_peer *peer);
BOOL tv_peer_signal(freerdp_peer *peer);
BOOL tv_peer_signal_client_ready(freerdp_peer *peer);
/* Reads the keyboard's LED report and hands it to the client. */
BOOL tv_peer_read_output_report(freerdp_peer *peer);

void *tv_peer_core_loop(void *configuration);
void *tv_peer_secondary_loop(void *configuration);
void *tv_peer_aux_loop(void *configuration);
void *tv_peer_monitor_events(void *peer);

int tv_peer_get_timeout_interval(freerdp_peer *peer, struct timeval *timeout);
int tv_peer_process_interval_tasks(freerdp_peer *peer);
BOOL tv_peer_get_fds(freerdp_peer *peer, void **fds, int *count);
void tv_peer_set_thread_priority(pthread_t thread);
void tv_peer_set_specific_thread_priority(pthread_t thread, int policy, int priority);
void tv_peer_monitor_thread_cleanup(tv_peer_context *context, const char *name);
void tv_peer_mouse_events_thread_cleanup(tv_peer_context *context, const char *name);

/* Handles the head event of the primary's queue; always 1. */
int tv_peer_check_fds(freerdp_peer *peer);
/* Builds and sends one frame of the current frame's tiles; 0 or -1. */
int tv_peer_process_tiles(freerdp_peer *peer, int first_tile, int tile_count);
/* Accounts one message and reports every minute. */
void tv_peer_calculate_average_bitrate(tv_peer_context *context, UINT32 bytes, UINT32 tiles);
/* Replays the recorded surface commands of tv_pcap_file. */
void tv_peer_dump_rfx(freerdp_peer *peer, tv_peer_context *context);
void tv_peer_begin_frame(freerdp_peer *peer);
void tv_peer_end_frame(freerdp_peer *peer);
void tv_peer_stream_init(tv_peer_context *context);
/* Name of a frame type as the per-frame log prints it. */
const char *tv_frame_type_name(int type);

/* The replay file: surface commands recorded in FreeRDP's capture format,
 * replayed at activation instead of live video (set from -o). */
extern char *tv_pcap_file;
/* Milliseconds of the time of day, for the statistics; tests set their own
 * clock. */
extern UINT64 (*tv_peer_stats_clock)(void);
#define TV_FRAME_STATS_FILE "/tmp/frame_stats"
#define TV_LOG_SWITCH "/usr/local/log"

/* Threads of connections that are still running, for a clean shut-down. */
int tv_peer_running_threads(void);

#endif
