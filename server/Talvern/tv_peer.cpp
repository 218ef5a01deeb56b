/*
 * Runs each RDP connection in a thread of its own, from the accepted peer to its last free.
 * tv_peer_accepted picks the thread body by peer type: the primary runs tv_peer_core_loop, which
 * handles queued events and starts a second thread for the network, while other peers run the
 * network loop directly. The primary's context owns the event queue, and later clients reach its
 * video state through peer_get_primary. Callbacks and timers mostly set atomic flags and wake the
 * event queue, so the connection thread does the work between frames. Teardown joins the helper
 * threads before it frees what they use.
 */
#include "tv_peer.h"

#include "kfile.h"
#include "physmem.h"
#include "talvern_log.h"
#include "tv_input.h"
#include "tv_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <freerdp/channels/wtsvc.h>
#include <freerdp/codec/color.h>
#include <freerdp/locale/keyboard.h>
#include <freerdp/pointer.h>
#include <winpr/path.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#define TV_NTO_FILE "/usr/local/NTO"
#define TV_TILESET_FILE "tile3.bin"
#define TV_SIM_WIDTH 1280
#define TV_SIM_HEIGHT 1024
// Size of the descriptor arrays filled for select; additions made here are checked against it.
#define TV_MAX_FDS 32

static pthread_mutex_t running_lock = PTHREAD_MUTEX_INITIALIZER;
// Counts connection threads, under running_lock. tv_peer_accepted adds one before it starts a
// thread, and the thread takes it off after freeing its peer, so 0 means that no connection thread
// still holds a peer.
static int running_threads;

int tv_peer_running_threads(void)
{
    pthread_mutex_lock(&running_lock);
    int n = running_threads;
    pthread_mutex_unlock(&running_lock);
    return n;
}

static void running_add(int delta)
{
    pthread_mutex_lock(&running_lock);
    running_threads += delta;
    pthread_mutex_unlock(&running_lock);
}

// Gives NULL for a missing peer and also for one whose context has not been made yet; callers that
// may meet either have to test for it.
static tv_peer_context *context_of(freerdp_peer *peer)
{
    return peer ? (tv_peer_context *)peer->context : NULL;
}

/* The primary's context, which a secondary may use for as long as it runs;
 * none until the primary has made it. */
static tv_peer_context *primary_context_of(freerdp_peer *peer)
{
    return context_of(peer_get_primary(peer));
}

/* Simulator values other than 0 and 2 serve a fixed 1280x1024 desktop. */
static int fixed_desktop(const tv_settings *settings)
{
    return settings->simulator != 0 && settings->simulator != 2;
}

/* ---------------------------------------------------------------- accept */

BOOL tv_peer_accepted(freerdp_listener *listener, freerdp_peer *peer, tv_settings *settings,
                      tv_message_server_context *message_server)
{
    // -1 means that the peer has not been registered so far. A peer that was held comes through
    // here a second time with its type already set, and is then not registered again.
    int type = peer_get_type(peer);
    if (type == -1)
        type = peer_register(listener, peer);
    /* The library hands it back here once the primary has logged on or
     * ended; one it refused it has freed. */
    if (type == TV_PEER_HELD || type == TV_PEER_REFUSED)
        return TRUE;

    void *(*body)(void *) = NULL;
    switch (type) {
    case TV_PEER_PRIMARY:
        body = tv_peer_core_loop;
        break;
    case TV_PEER_SECONDARY:
        body = tv_peer_secondary_loop;
        break;
    case TV_PEER_AUXILIARY:
        body = tv_peer_aux_loop;
        break;
    default:
        tv_syslog(LOG_ERR, "%s: unrecognised peer type %d.", __func__, type);
        peer_free(peer);
        return FALSE;
    }

    // The thread reads these four values after this function has returned, so they live on the
    // heap. On success the configuration belongs to the thread; on each failure below it is freed
    // here.
    tv_peer_configuration *configuration =
        (tv_peer_configuration *)tv_calloc(1, sizeof *configuration, __func__);
    if (!configuration) {
        peer_free(peer);
        return FALSE;
    }
    configuration->peer = peer;
    configuration->message_server = message_server;
    configuration->settings = settings;
    configuration->listener = listener;

    // Counted before the start: a thread that ended at once would otherwise take its one off
    // first, and a reader could see the count too low.
    running_add(1);
    int rc = peer_start_thread(body, configuration);
    if (rc != 0) {
        running_add(-1);
        tv_syslog(LOG_ERR, "%s: cannot start a thread for the peer (%s)", __func__, strerror(rc));
        free(configuration);
        peer_free(peer);
        return FALSE;
    }
    return TRUE;
}

/* ---------------------------------------------------------------- context */

BOOL tv_peer_context_new(freerdp_peer *peer, rdpContext *ctx)
{
    tv_peer_context *context = (tv_peer_context *)ctx;

    // Set before anything can fail. tv_peer_context_free closes every entry that is not -1, and a
    // zeroed context would make it close descriptor 0.
    context->ctrl_fds[0] = context->ctrl_fds[1] = -1;
    freerdp_keyboard_init(0);
    context->rfx_context = tv_rfx_context_new();
    if (!context->rfx_context)
        return FALSE;
    context->expected_repeat_frame = -1;
    context->tiles_taken = 0;
    context->next_partial_frame = 0;
    pthread_mutex_init(&context->resize_lock, NULL);
    pthread_mutex_init(&context->closing_lock, NULL);
    context->vcm = WTSOpenServerA((LPSTR)peer->context);
    // A missing pipe does not refuse the client: the capture monitor leaves a control descriptor
    // of -1 out of its select.
    if (pipe2(context->ctrl_fds, O_CLOEXEC) != 0) {
        printf("Error: Failed to open ctrl fds\n");
        context->ctrl_fds[0] = context->ctrl_fds[1] = -1;
    }
    hif_initialise(context->rfx_context);
    peer->settings->DesktopWidth = context->rfx_context->width;
    peer->settings->DesktopHeight = context->rfx_context->height;
    rfx_context_set_pixel_format(context->rfx_context->rfx, PIXEL_FORMAT_RGB24);
    tv_rfx_context_reset(context->rfx_context);
    context->mouse_throttle = 0;
    context->s = Stream_New(NULL, TV_OUTPUT_STREAM_SIZE);
    return context->s != NULL;
}

void tv_peer_context_free(freerdp_peer *peer, rdpContext *ctx)
{
    // Gives back what tv_peer_context_new and tv_peer_init put into the context, apart from the
    // event queue, which free_event_queue must already have taken care of. The locks go last, so
    // no other thread may still be using the context.
    tv_peer_context *context = (tv_peer_context *)ctx;
    if (!context)
        return;
    free(context->configuration);
    context->configuration = NULL;
    // The sound context was created on the channel manager, so it is stopped and freed before the
    // manager is closed.
    if (context->rdpsnd) {
        context->rdpsnd->Stop(context->rdpsnd);
        rdpsnd_server_context_free(context->rdpsnd);
        context->rdpsnd = NULL;
        /* The sound server leaves its static channel open: close it. */
        HANDLE channel = WTSChannelGetHandleByName(peer, "rdpsnd");
        if (channel)
            WTSVirtualChannelClose(channel);
    }
    if (context->vcm) {
        WTSCloseServer(context->vcm);
        context->vcm = NULL;
    }
    fprintf(stderr, "Closing ctrl_fds in %s\n", __func__);
    for (int i = 0; i < 2; i++)
        if (context->ctrl_fds[i] != -1) {
            close(context->ctrl_fds[i]);
            context->ctrl_fds[i] = -1;
        }
    Stream_Free(context->s, TRUE);
    Stream_Free(context->tileset_stream, TRUE);
    Stream_Free(context->work_stream, TRUE);
    Stream_Free(context->header_stream, TRUE);
    context->s = context->tileset_stream = context->work_stream = context->header_stream = NULL;
    tv_rfx_context_free(context->rfx_context);
    context->rfx_context = NULL;
    free(context->tile_image);
    free(context->background_image);
    context->tile_image = context->background_image = NULL;
    pthread_mutex_destroy(&context->resize_lock);
    pthread_mutex_destroy(&context->closing_lock);
}

/* The desktop size pair, and a status that never expires on a unit with
 * the switch for it. */
static void set_primary_words(tv_peer_words *words, void *arg)
{
    const tv_peer_context *context = (const tv_peer_context *)arg;
    words->desktop_size_width = (INT32)context->rfx_context->width;
    words->desktop_size_height = (INT32)context->rfx_context->height;
    if (access(TV_NTO_FILE, F_OK) == 0) {
        words->status_expiry = 2147483647;
        words->status_window = 0;
    }
}

BOOL tv_peer_init(tv_peer_configuration *configuration)
{
    // Makes the context for any type of peer. If that fails the configuration is freed here;
    // otherwise the context owns it and tv_peer_context_free releases it, also when this function
    // returns FALSE later on. Either way the caller must not free it.
    freerdp_peer *peer = configuration->peer;
    tv_settings *settings = configuration->settings;

    peer->ContextSize = sizeof(tv_peer_context);
    peer->ContextNew = tv_peer_context_new;
    peer->ContextFree = tv_peer_context_free;
    if (!freerdp_peer_context_new(peer)) {
        free(configuration);
        return FALSE;
    }
    tv_peer_context *context = context_of(peer);
    context->configuration = configuration;
    context->settings = settings;

    if (peer_get_type(peer) != TV_PEER_PRIMARY) {
        tv_peer_context *primary = primary_context_of(peer);
        // A secondary shows the primary's picture, so it takes over the desktop size and needs
        // none of the queue, streams or tiles set up below.
        if (primary && primary != context) {
            peer->settings->DesktopWidth = primary->_p.settings->DesktopWidth;
            peer->settings->DesktopHeight = primary->_p.settings->DesktopHeight;
        }
        return TRUE;
    }

    context->frame_rate = settings->frame_rate;
    context->activations = 0;
    context->activated = 0;
    context->bad_frames = 0;
    context->event_queue = tv_event_queue_new();
    // From here on test messages can reach the queue, even if a later step fails. The caller
    // therefore has to detach the queue on failure too, which free_event_queue does.
    tv_message_server_set_queue(configuration->message_server, context->event_queue);
    context->tile_size = TV_TILE_SIZE;
    context->tileset_stream = Stream_New(NULL, TV_TILESET_STREAM_SIZE);
    context->work_stream = Stream_New(NULL, TV_WORK_STREAM_SIZE);
    context->header_stream = Stream_New(NULL, TV_HEADER_STREAM_SIZE);
    if (!context->event_queue || !context->tileset_stream || !context->work_stream || !context->header_stream)
        return FALSE;
    create_tileset_data_from_file(context->tileset_stream, settings->tiles_per_frame, settings->random_tiles,
                                  TV_TILESET_FILE, (int)context->rfx_context->width,
                                  (int)context->rfx_context->height);

    if (fixed_desktop(settings)) {
        context->rfx_context->width = TV_SIM_WIDTH;
        context->rfx_context->height = TV_SIM_HEIGHT;
    }
    // Comes after the fixed size has been set, so that a simulated desktop is published as
    // 1280x1024 and not with the capture's size.
    peer_change_words(peer, set_primary_words, context);
    return TRUE;
}

/* ---------------------------------------------------------------- callbacks */

BOOL tv_peer_capabilities(freerdp_peer *peer)
{
    // Marks a resize as outstanding. The flag stays set until tv_peer_signal or
    // tv_peer_signal_client_ready clears it, and the capture monitor waits for that before it
    // handles the next resolution change.
    tv_peer_context *context = context_of(peer);
    pthread_mutex_lock(&context->resize_lock);
    __atomic_store_n(&context->resize_pending, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&context->resize_lock);
    return TRUE;
}

BOOL tv_peer_signal(freerdp_peer *peer)
{
    tv_peer_context *context = context_of(peer);
    tv_syslog(LOG_INFO, "Desktop Resize Complete....\n");
    // The lock makes this wait for a resolution change that the monitor is just queueing, so the
    // flag is not cleared in the middle of it.
    pthread_mutex_lock(&context->resize_lock);
    __atomic_store_n(&context->resize_pending, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&context->resize_lock);
    return TRUE;
}

BOOL tv_peer_read_output_report(freerdp_peer *peer)
{
    tv_read_and_process_outputReport(peer);
    return TRUE;
}

/* The next frame the primary sends is of all tiles, with the codec's
 * header blocks: for a client that joined, or a secondary that skipped
 * frames. It goes to the primary's client and every ready secondary too
 * (see talvern_peer.h for what that costs). */
static BOOL tv_peer_request_all_tiles(freerdp_peer *primary)
{
    tv_peer_context *context = context_of(primary);
    if (!context)
        return FALSE;
    fpga_set_all_tiles_mode(context->rfx_context);
    __atomic_add_fetch(&context->all_tiles_requests, 1, __ATOMIC_SEQ_CST);
    return TRUE;
}

BOOL tv_peer_signal_client_ready(freerdp_peer *peer)
{
    // Called for the primary's client and for secondaries alike; it undoes the pause that
    // tv_peer_post_connect put on the primary when a secondary joined. With paused_video back at
    // 0, run_other_peer will not restore the primary's state a second time when this peer leaves.
    tv_peer_context *context = context_of(peer);
    tv_peer_context *primary = primary_context_of(peer);
    printf("____________CLIENT SIDE IS READY_____________\n");
    __atomic_store_n(&context->paused_video, 0, __ATOMIC_SEQ_CST);
    if (primary) {
        __atomic_store_n(&primary->client_ready, 1, __ATOMIC_SEQ_CST);
        // The client that has just become ready has no earlier tiles to build on, so the next
        // frame has to carry them all.
        tv_peer_request_all_tiles(primary->_p.peer);
    }
    pthread_mutex_lock(&context->resize_lock);
    __atomic_store_n(&context->resize_pending, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&context->resize_lock);
    printf("_____________Enabling Video____________\n");
    // Capture starts last, when the resize flag is cleared and the request for all tiles is in
    // place.
    if (primary)
        fpga_enable_capture_and_encode(primary->rfx_context);
    fflush(stdout);
    return TRUE;
}

static void write_size_file(const char *path, int value, int *failed)
{
    // The flag carries over between calls: after one file could not be opened, the calls that
    // follow do nothing.
    if (*failed)
        return;
    int fd = open(platform_kernel_file(path), O_WRONLY);
    if (fd < 0) {
        fprintf(stderr, "Cannot open /sys/kernel/debug/talvern_x_res for write: %s\n", strerror(errno));
        *failed = 1;
        return;
    }
    char text[16] = {0};
    snprintf(text, sizeof text, "%d", value);
    // Four bytes are written whatever the number's length. The buffer is zero-filled, so 1280 goes
    // out as its four digits and 800 as three digits and a zero byte.
    if (write(fd, text, 4) != 4)
        fprintf(stderr, "Cannot write %s: %s\n", path, strerror(errno));
    close(fd);
}

/* Detaches the USB device controller, gives the HID gadget the desktop size
 * as its pointer range, attaches again and opens the HID devices anew. */
static void tv_peer_reenumerate_usb(freerdp_peer *peer)
{
    // The control register is reached through a mapping of physical memory. If that cannot be
    // made, nothing has been detached yet and the function can simply return.
    struct physmem_window udphs;
    int mapped = physmem_map(&udphs, TV_UDPHS_BASE, TV_UDPHS_SIZE);
    if (mapped == PHYSMEM_OPEN_FAILED) {
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
        return;
    }
    if (mapped != PHYSMEM_OK) {
        fprintf(stderr, "Failed to map UDPHS space 0x%08x:0x%08x (%s)\n", TV_UDPHS_BASE, TV_UDPHS_SIZE,
                strerror(errno));
        return;
    }
    // The register is changed by reading it and setting or clearing one bit, which keeps its other
    // bits. It is volatile so that both writes really reach the device, in this order.
    volatile uint32_t *control = (volatile uint32_t *)((volatile uint8_t *)udphs.addr + TV_UDPHS_CONTROL);
    *control |= TV_UDPHS_DETACH;

    int width = (int)peer->settings->DesktopWidth, height = (int)peer->settings->DesktopHeight;
    tv_syslog(LOG_ERR, "Cursor Resolution: %dX%d\n", width, height);
    int failed = 0;
    write_size_file("/sys/kernel/debug/hid_x_max_logical", width, &failed);
    write_size_file("/sys/kernel/debug/hid_x_max_physical", width, &failed);
    write_size_file("/sys/kernel/debug/hid_y_max_logical", height, &failed);
    write_size_file("/sys/kernel/debug/hid_y_max_physical", height, &failed);

    *control &= ~TV_UDPHS_DETACH;
    // The controller has been attached again at this point whether or not the sizes were written;
    // after a failure only the reopening of the HID devices is left out.
    physmem_unmap(&udphs);
    if (failed)
        return;
    // The devices are closed, and opened again 3 seconds later. The sleep runs inside the
    // post-connect callback, so the thread serving this client's network waits as well.
    tv_input_deinit();
    sleep(3);
    tv_input_reopen();
}

/* The sound context, once the network loop has published it. */
static RdpsndServerContext *sound_of(tv_peer_context *context)
{
    // The acquire pairs with the release store in tv_peer_rdpsnd_init: a thread that sees the
    // pointer also sees everything that was set up before it.
    return __atomic_load_n(&context->rdpsnd, __ATOMIC_ACQUIRE);
}

static void tv_peer_rdpsnd_activated(RdpsndServerContext *context)
{
    // The capture monitor adds the audio descriptor to its select only in this state, so no audio
    // events are queued before the client has accepted the sound.
    __atomic_store_n(&((tv_peer_context *)context->data)->sound_state, TV_SOUND_STATE_STREAMING, __ATOMIC_SEQ_CST);
    printf("RDP Sound Activated.\n");
    fflush(stdout);
}

static void tv_peer_rdpsnd_init(tv_peer_context *context)
{
    RdpsndServerContext *sound = rdpsnd_server_context_new(context->vcm);
    if (!sound) {
        tv_syslog(LOG_ERR, "%s: cannot create the sound context\n", __func__);
        return;
    }
    /* The sound context frees its formats with itself. */
    AUDIO_FORMAT *format = audio_formats_new(1);
    if (!format) {
        rdpsnd_server_context_free(sound);
        return;
    }
    format->wFormatTag = WAVE_FORMAT_PCM;
    // Two channels of 16 bits make 2 * 2 = 4 bytes a block, and 16000 blocks a second make 64000
    // bytes a second. These fields depend on each other and have to be changed together.
    format->nChannels = 2;
    format->nSamplesPerSec = 16000;
    format->nBlockAlign = 4;
    format->wBitsPerSample = 16;
    format->nAvgBytesPerSec = 16000 * 4;
    sound->server_formats = format;
    sound->num_server_formats = 1;
    // The sound context keeps a pointer to this copy, which lives in the connection's context and
    // so outlasts it. The copy is filled in before Initialize is called.
    sound->src_format = &context->sound_format;
    context->sound_format = *format;
    sound->Activated = tv_peer_rdpsnd_activated;
    sound->data = context;
    printf("%s: initialising sound ------------------\n", __func__);
    // FALSE asks for no thread of its own: the network loop watches the channel's event and
    // handles the messages in sound_check.
    if (sound->Initialize(sound, FALSE) != CHANNEL_RC_OK) {
        tv_syslog(LOG_ERR, "%s: sound channel could not be initialised\n", __func__);
        rdpsnd_server_context_free(sound);
        return;
    }
    // Published last, because the connection thread begins to serve the channel manager as soon as
    // it sees the pointer.
    __atomic_store_n(&context->rdpsnd, sound, __ATOMIC_RELEASE);
}

// SYSPTR_NULL hides the client's own pointer.
static BOOL send_system_pointer(freerdp_peer *peer)
{
    return peer_send_system_pointer(peer, SYSPTR_NULL);
}

BOOL tv_peer_post_connect(freerdp_peer *peer)
{
    // Runs in the thread of the network loop once the client has connected. A secondary only
    // pauses the video and gets its pointer hidden; the rest sets up desktop size, USB and sound
    // for the primary.
    tv_peer_context *context = context_of(peer);
    rdpSettings *settings = peer->settings;

    if (peer_get_type(peer) != TV_PEER_PRIMARY) {
        /* Only a secondary that has logged on pauses the primary's video:
         * a connection that never does takes nothing from the others. */
        tv_peer_context *primary = primary_context_of(peer);
        if (primary && primary != context) {
            // The pause ends in one of two ways: the client reports that it is ready, or
            // run_other_peer finds paused_video still set when the connection ends.
            __atomic_store_n(&primary->client_ready, 0, __ATOMIC_SEQ_CST);
            __atomic_store_n(&context->paused_video, 1, __ATOMIC_SEQ_CST);
        }
        fprintf(stderr, "_______________Disabling VIDEO on new secondary client join__________________\n");
        return send_system_pointer(peer);
    }

    printf("Client %s is activated", peer->hostname);
    if (settings->AutoLogonEnabled)
        printf(" and wants to login automatically as %s\\%s ", settings->Domain ? settings->Domain : "",
               settings->Username ? settings->Username : "");
    printf("\n");
    if (context->settings->verbose)
        printf("Client requested desktop: %dx%dx%d\n", (int)settings->DesktopWidth, (int)settings->DesktopHeight,
               (int)settings->ColorDepth);
    // The desktop is sent as RemoteFX tiles, so a client without the codec is refused by returning
    // FALSE.
    if (!settings->RemoteFxCodec) {
        printf("Client does not support RemoteFX\n");
        fflush(stdout);
        return FALSE;
    }
    peer_set_desktop_size(peer, context->rfx_context->width, context->rfx_context->height);
    fprintf(stderr, "%s: setting width to %d\n", __func__, (int)settings->DesktopWidth);
    // Uses the desktop size just set as the pointer range, so it has to come before the step below
    // that may set the size to 0x0.
    tv_peer_reenumerate_usb(peer);
    /* The fixed desktop stays, with or without a capture. */
    if (!fixed_desktop(context->settings) && fpga_detected_no_resolution(context->rfx_context) == 1) {
        peer_set_desktop_size(peer, 0, 0);
        fprintf(stderr, "%s: no res: setting width to %d\n", __func__, (int)settings->DesktopWidth);
    }
    send_system_pointer(peer);

    // Sound is set up only if the client has joined the channel. The comparison covers the first
    // six characters, and the loop stops at the first match so that only one sound context is
    // made.
    size_t count = 0;
    char **names = WTSGetAcceptedChannelNames(peer, &count);
    for (size_t i = 0; names && i < count; i++) {
        if (names[i] && strncmp(names[i], "rdpsnd", 6) == 0 && WTSIsChannelJoinedByName(peer, names[i])) {
            tv_peer_rdpsnd_init(context);
            break;
        }
    }
    free(names);
    fflush(stdout);
    return TRUE;
}

BOOL tv_peer_activate(freerdp_peer *peer)
{
    tv_peer_context *context = context_of(peer);
    /* The connection thread may be composing a frame: the encoder starts
     * afresh, and the background is drawn, in that thread, before its next
     * frame. */
    __atomic_store_n(&context->activation_pending, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&context->activated, 1, __ATOMIC_SEQ_CST);
    // With a capture file given, the recording is played to the client in this callback, and
    // neither the monitor nor the event loop wake-up below is reached.
    if (tv_pcap_file) {
        tv_peer_dump_rfx(peer, context);
        return TRUE;
    }
    // A client may activate more than once, for instance after a resize. Only the first one, where
    // the count goes from 0 to 1, empties the queue of older events and starts the capture
    // monitor, so there is never a second monitor thread.
    if (__atomic_add_fetch(&context->activations, 1, __ATOMIC_SEQ_CST) == 1) {
        tv_clear_events(context->event_queue);
        if (context->settings->simulator == 1)
            printf("Server is running in Simulation Mode 1....monitor thread will not run\n");
        else if (context->settings->simulator == 2)
            printf("Server is running in Simulation Mode 2....monitor thread will run\n");
        fflush(stdout);
        if (context->settings->simulator != 1) {
            if (pthread_create(&context->monitor_thread, NULL, tv_monitor_updates, peer) == 0) {
                // tv_peer_monitor_thread_cleanup joins the thread only when this is set; without a
                // thread the handle would be meaningless.
                context->has_monitor_thread = 1;
                pthread_setname_np(context->monitor_thread, "tv-monitor");
            } else {
                tv_syslog(LOG_ERR, "%s: cannot start the capture monitor\n", __func__);
            }
        }
    }
    /* Wakes the event loop for what the activation left to it (and, at the
     * first, for the first messages of the sound channel joined at
     * post-connect, which wait for it to take the channel manager in). */
    tv_set_event(context->event_queue);
    return TRUE;
}

/* ---------------------------------------------------------------- timing */

int tv_peer_get_timeout_interval(freerdp_peer *peer, struct timeval *timeout)
{
    // Gives the time until the next interval tasks or the expiry of the status, whichever is
    // sooner. At time 100, with tasks due at 101 and expiry at 500, that is 1 second.
    tv_peer_words words;
    time_t now = time(NULL);
    timeout->tv_sec = 0;
    timeout->tv_usec = 0;
    // The timeout stays at zero when one of the two times has passed or the words cannot be read.
    // select then returns at once and the network loop goes straight to the interval tasks.
    if (peer_get_words(peer, &words) && words.next_interval > now && words.status_expiry > now) {
        INT64 first = words.next_interval < words.status_expiry ? words.next_interval : words.status_expiry;
        timeout->tv_sec = (time_t)(first - now);
    }
    return 0;
}

// Carries the current time into next_interval and its verdict back out, as peer_change_words
// passes a single argument.
struct interval_check {
    time_t now;
    int live;
};

/* Whether the status is still live; if so the next interval tasks are due
 * a second from now. */
static void next_interval(tv_peer_words *words, void *arg)
{
    interval_check *check = (interval_check *)arg;
    check->live = words->status_expiry > check->now;
    if (check->live)
        words->next_interval = check->now + 1;
}

int tv_peer_process_interval_tasks(freerdp_peer *peer)
{
    // Returns 0 when the status has expired or the peer's words cannot be changed, and the network
    // loop then ends the connection. `live` starts at 0, so it counts as expired unless the
    // callback says otherwise.
    interval_check check = {time(NULL), 0};
    if (!peer_change_words(peer, next_interval, &check) || !check.live)
        return 0;

    if (peer_get_type(peer) == TV_PEER_PRIMARY) {
        tv_peer_context *context = context_of(peer);
        if (fpga_check_for_failed_reset(context->rfx_context))
            context->failed_resets++;
        pthread_mutex_lock(&context->resize_lock);
        int pending = __atomic_load_n(&context->resize_pending, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&context->resize_lock);
        // Failed checks add up over the rounds, and a good one in between does not clear the
        // count. At three the capture is to be initialised anew, but not during a resize: the
        // count is then kept and tried again in a later round.
        if (context->failed_resets >= 3 && !pending) {
            context->failed_resets = 0;
            tv_syslog(LOG_ERR, "****** FPGA reset check failed, forcing Resolution change at %u", tv_log_get_mstime());
            /* The connection thread may be composing from the capture. */
            __atomic_store_n(&context->reinitialise_pending, 1, __ATOMIC_SEQ_CST);
            tv_set_event(context->event_queue);
        }
    }
    return 1;
}

BOOL tv_peer_get_fds(freerdp_peer *peer, void **fds, int *count)
{
    if (!peer->GetFileDescriptor(peer, fds, count))
        return FALSE;
    tv_peer_context *context = context_of(peer);
    // Adds the event queue to the peer's own descriptors, so that one select wakes for both. An
    // array that is already full is left as it is.
    if (context && context->event_queue && context->event_queue->read_fd >= 0 && *count < TV_MAX_FDS)
        fds[(*count)++] = (void *)(long)context->event_queue->read_fd;
    return TRUE;
}

/* ---------------------------------------------------------------- threads */

void tv_peer_set_specific_thread_priority(pthread_t thread, int policy, int priority)
{
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = priority;
    pthread_setschedparam(thread, policy, &param);
}

void tv_peer_set_thread_priority(pthread_t thread)
{
    // Keeps the policy the thread already has and raises it to that policy's highest priority.
    // Nothing changes if the policy cannot be read.
    int policy;
    struct sched_param param;
    if (pthread_getschedparam(thread, &policy, &param) != 0)
        return;
    tv_peer_set_specific_thread_priority(thread, policy, sched_get_priority_max(policy));
}

void tv_peer_mouse_events_thread_cleanup(tv_peer_context *context, const char *name)
{
    // Without a thread there is nothing to do, which also makes a second call harmless. The cancel
    // takes effect only in the stretches where tv_peer_monitor_events allows it, so the join may
    // wait for a message that is being handled.
    if (!context->has_events_thread)
        return;
    tv_syslog(LOG_INFO, "%s cancelling (%d).", name, 0);
    freerdp_print_thread_id(name, context->events_thread);
    pthread_cancel(context->events_thread);
    tv_syslog(LOG_INFO, "%s ending.", name);
    pthread_join(context->events_thread, NULL);
    context->has_events_thread = 0;
}

void tv_peer_monitor_thread_cleanup(tv_peer_context *context, const char *name)
{
    if (!context->has_monitor_thread)
        return;
    tv_syslog(LOG_INFO, "%s cancelling ", name);
    freerdp_print_thread_id(name, context->monitor_thread);
    // The cancel is requested before the pipe is signalled. The monitor then leaves its select
    // with the request already pending and ends at its next cancel test instead of going round
    // again.
    pthread_cancel(context->monitor_thread);
    fprintf(stderr, "...>>Signalling Control FD\n");
    tv_signal_set(context->ctrl_fds);
    tv_syslog(LOG_INFO, "%s ending.", name);
    // After the join nobody but the connection itself pushes capture events, so the queue can be
    // freed later.
    pthread_join(context->monitor_thread, NULL);
    context->has_monitor_thread = 0;
}

/* ---------------------------------------------------------------- network loop */

static void free_scratch(void *stream)
{
    // Has the form of a thread cleanup handler, so that the stream is freed whether the network
    // loop ends normally or is cancelled.
    Stream_Free((wStream *)stream, TRUE);
}

// Gives -1 while there is no sound or no event for it, and the callers leave a negative descriptor
// out.
static int sound_fd(tv_peer_context *context)
{
    if (!context || !context->rdpsnd)
        return -1;
    HANDLE event = rdpsnd_server_get_event_handle(context->rdpsnd);
    return event ? GetEventFileDescriptor(event) : -1;
}

/* Handles every sound message the peer's check has queued: one check of
 * the peer may bring several. */
static int sound_check(tv_peer_context *context)
{
    // At most 64 messages are handled in one go, so that a busy sound channel cannot keep the loop
    // from the rest of the connection. Reaching the limit is not an error; what is left waits for
    // the next round.
    for (int i = 0; i < 64; i++) {
        UINT rc = rdpsnd_server_handle_messages(context->rdpsnd);
        if (rc == ERROR_NO_DATA)
            return 0;
        if (rc != CHANNEL_RC_OK)
            return -1;
    }
    return 0;
}

static int add_fd(fd_set *set, int fd, int max)
{
    // An unusable descriptor leaves both the set and the maximum alone, so callers can pass -1
    // without a test of their own.
    if (fd < 0 || fd >= FD_SETSIZE)
        return max;
    FD_SET(fd, set);
    return fd > max ? fd : max;
}

void *tv_peer_monitor_events(void *arg)
{
    // The network loop for every type of peer: the primary runs it in its own thread, while
    // run_other_peer calls it directly. Each round collects the descriptors, waits, lets the
    // library and the sound channel handle what came in, and runs the interval tasks when the time
    // is up.
    freerdp_peer *peer = (freerdp_peer *)arg;
    tv_peer_context *context = context_of(peer);
    wStream *scratch = Stream_New(NULL, 4096);
    struct timeval timeout = {1, 0};

    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
    pthread_cleanup_push(free_scratch, scratch);
    for (;;) {
        // Cancelling is allowed only at this point and around select. Anywhere else a cancel could
        // strike inside the library, with a lock held or a message half handled.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);

        void *rfds[TV_MAX_FDS];
        int rcount = 0;
        memset(rfds, 0, sizeof rfds);
        if (!peer->GetFileDescriptor(peer, rfds, &rcount)) {
            show_client_details(peer);
            tv_syslog(LOG_ERR, "%s: Failed to get FreeRDP file descriptor.\n", __func__);
            break;
        }
        int snd = sound_fd(context);
        if (snd >= 0 && rcount < TV_MAX_FDS)
            rfds[rcount++] = (void *)(long)snd;

        fd_set set;
        FD_ZERO(&set);
        int max = 0;
        for (int i = 0; i < rcount; i++)
            max = add_fd(&set, (int)(long)rfds[i], max);
        // Nothing usable to wait for means that the connection is gone; select would otherwise
        // block without any descriptor of the peer.
        if (rcount == 0 || max == 0)
            break;
        /* The host's keyboard LED reports reach the clients through the
         * primary. */
        int leds = peer_get_type(peer) == TV_PEER_PRIMARY ? tv_input_keyboard_fd() : -1;
        max = add_fd(&set, leds, max);

        tv_peer_get_timeout_interval(peer, &timeout);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
        int ready = select(max + 1, &set, NULL, NULL, &timeout);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
        // An interrupted wait is not a failure; the checks below simply find nothing new.
        if (ready < 0 && errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
            tv_syslog(LOG_ERR, "%s: select failed on error: %s.\n", __func__, strerror(errno));
            break;
        }
        if (ready > 0 && leds >= 0 && FD_ISSET(leds, &set))
            peer_check_output_report(peer);
        if (!peer->CheckFileDescriptor(peer)) {
            tv_syslog(LOG_ERR, "%s: Failed to check freerdp file descriptor for Peer", __func__);
            show_client_details(peer);
            break;
        }
        if (context->rdpsnd && sound_check(context) != 0) {
            tv_syslog(LOG_ERR, "%s: Failed to check rdpsnd file descriptor for Peer.\n", __func__);
            break;
        }
        // Linux leaves the unused time in the timeout. If data came 0.3 seconds into a wait of 1
        // second, about 0.7 remain and the tasks are not due; after a full wait both fields are 0
        // and they run.
        if (timeout.tv_sec > 0 || timeout.tv_usec > 0)
            continue;
        if (!tv_peer_process_interval_tasks(peer)) {
            tv_syslog(LOG_INFO, ">>>>NETWORK FAILURE (status expiration)<<<<\n");
            break;
        }
    }
    // Every break above lands here, and the argument 1 makes it run free_scratch.
    pthread_cleanup_pop(1);

    if (peer_get_type(peer) != TV_PEER_PRIMARY || !context) {
        peer_disconnect(peer);
        return NULL;
    }
    /* The primary's connection thread may be inside a write to this client
     * (a frame, a resize, sound): disconnecting here would free the
     * transport under that write. The socket is only shut down, which ends
     * the write at once; the connection thread, once it has seen `closing`,
     * writes nothing more and disconnects the peer itself. */
    peer_shut_down(peer);
    // Taking closing_lock waits for an event that the connection thread is still handling. From
    // then on that thread finds `closing` set and writes nothing more.
    pthread_mutex_lock(&context->closing_lock);
    __atomic_store_n(&context->activated, 0, __ATOMIC_SEQ_CST);
    context->closing = 1;
    pthread_mutex_unlock(&context->closing_lock);
    // The connection thread sleeps in a select without a timeout, so it needs this event to notice
    // the flag.
    if (context->event_queue)
        tv_set_event(context->event_queue);
    return NULL;
}

/* ---------------------------------------------------------------- connections */

static BOOL apply_peer_settings(freerdp_peer *peer)
{
    rdpSettings *settings = peer->settings;
    if (!settings->ConfigPath) {
        /* A server's settings carry no configuration path of their own: the
         * one FreeRDP's programs use ($XDG_CONFIG_HOME/freerdp). */
        char *path = GetKnownSubPath(KNOWN_PATH_XDG_CONFIG_HOME, "freerdp");
        if (path)
            freerdp_settings_set_string(settings, FreeRDP_ConfigPath, path);
        free(path);
    }
    const char *config = settings->ConfigPath ? settings->ConfigPath : ".";
    char dir[1024];
    // The key files belong in a "server" folder below the configuration path. The folder is
    // created if needed, but the files are not: a missing one is only logged, and the result
    // reports whether the settings could be stored.
    snprintf(dir, sizeof dir, "%s/server", config);
    if (access(dir, F_OK) != 0) {
        /* Parents first: a fresh unit has no configuration folder at all. */
        for (char *slash = strchr(dir + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
            *slash = '\0';
            mkdir(dir, 0700);
            *slash = '/';
        }
        // For "/home/a/freerdp/server" the loop makes "/home", "/home/a" and "/home/a/freerdp",
        // and this call the last part. mkdir fails on folders that are already there, which does
        // no harm. The search starts behind the first character so that a leading slash gives no
        // empty path.
        mkdir(dir, 0700);
    }
    static const struct {
        const char *name;
        size_t id;
    } files[] = {{"server.crt", FreeRDP_CertificateFile},
                 {"server.key", FreeRDP_PrivateKeyFile},
                 {"rdp.key", FreeRDP_RdpKeyFile}};
    BOOL ok = TRUE;
    char missing[64] = "";
    for (const auto &file : files) {
        char path[1100];
        snprintf(path, sizeof path, "%s/%s", dir, file.name);
        // Once one path could not be stored `ok` stays FALSE, but the loop goes on so that the log
        // names every file that is missing.
        ok = ok && freerdp_settings_set_string(settings, file.id, path);
        if (access(path, R_OK) != 0)
            snprintf(missing + strlen(missing), sizeof missing - strlen(missing), "%s%s", missing[0] ? ", " : "",
                     file.name);
    }
    /* Without them the library refuses every client, and says only that it
     * cannot open a key file. */
    if (missing[0])
        tv_syslog(LOG_ERR, "%s: no %s in %s: clients will be refused\n", __func__, missing, dir);
    settings->RemoteFxCodec = TRUE;
    settings->NlaSecurity = FALSE;
    settings->ColorDepth = 32;
    return ok;
}

static void greet(freerdp_peer *peer, tv_settings *settings, const char *name)
{
    if (settings->verbose)
        fprintf(stderr, "%s: We've got a client %s\n", name, peer->hostname);
}

static void free_event_queue(tv_peer_context *context)
{
    // Has to run before the context is freed, because the message server is found through the
    // configuration the context owns. The threads that push to the queue must have been joined
    // first.
    if (!context->event_queue)
        return;
    /* Whoever else holds the queue loses it before it goes. */
    tv_message_server_set_queue(context->configuration ? context->configuration->message_server : NULL, NULL);
    tv_event_queue_free(context->event_queue);
    free(context->event_queue);
    context->event_queue = NULL;
}

void *tv_peer_core_loop(void *arg)
{
    // Sets the primary up, starts its network thread, serves the event queue until that thread has
    // ended, and then takes everything down. It owns the peer and frees it on every way out.
    tv_peer_configuration *configuration = (tv_peer_configuration *)arg;
    freerdp_peer *peer = configuration->peer;
    tv_settings *settings = configuration->settings;
    // Copied now because tv_peer_init frees the configuration when the context cannot be made, and
    // the failure path below still needs the message server.
    tv_message_server_context *message_server = configuration->message_server;
    char status[256] = "unknown";

    /* Each of the server's threads has a name, so that one left over says
     * which it is. */
    pthread_setname_np(pthread_self(), "tv-connection");
    fprintf(stderr, "%s:starting.......................\n", __func__);
    greet(peer, settings, __func__);
    if (settings->verbose)
        fprintf(stderr, "Threading Enabled - Using Separate Thread for handling mouse/keyboard events ..... ");

    if (!tv_peer_init(configuration)) {
        tv_syslog(LOG_ERR, "%s: cannot set the connection up\n", __func__);
        if (peer->context)
            free_event_queue(context_of(peer));
        else
            tv_message_server_set_queue(message_server, NULL);
        peer_free(peer);
        running_add(-1);
        return NULL;
    }
    tv_peer_context *context = context_of(peer);
    // No frames count as wanted until the client reports that it is ready.
    __atomic_store_n(&context->client_ready, 0, __ATOMIC_SEQ_CST);

    BOOL ok = apply_peer_settings(peer);
    // All callbacks are in place before Initialize, and before the network thread starts to call
    // them.
    peer->Capabilities = tv_peer_capabilities;
    peer->PostConnect = tv_peer_post_connect;
    peer->Activate = tv_peer_activate;
    peer_set_callbacks(peer, tv_peer_capabilities, tv_peer_signal, tv_peer_signal_client_ready,
                       tv_peer_read_output_report);
    peer_set_refresh_hook(peer, tv_peer_request_all_tiles);
    tv_input_register_callbacks(peer->input);
    ok = ok && peer->Initialize(peer);
    if (!ok) {
        snprintf(status, sizeof status, "%s", "peer initialisation failed");
        tv_syslog(LOG_ERR, "%s: Failed to initialise the peer\n", __func__);
        peer_disconnect(peer);
    }

    /* Round robin one above the default policy's lowest priority: 1. */
    tv_peer_set_specific_thread_priority(pthread_self(), SCHED_RR, sched_get_priority_min(SCHED_OTHER) + 1);
    if (ok) {
        if (settings->verbose)
            fprintf(stderr, "Starting main events thread for %ld........\n", (long)pthread_self());
        // If the thread cannot be started nobody would read from the client, so the peer is
        // disconnected, and the loop below then finds no socket to serve.
        if (pthread_create(&context->events_thread, NULL, tv_peer_monitor_events, peer) == 0) {
            context->has_events_thread = 1;
            pthread_setname_np(context->events_thread, "tv-events");
            tv_peer_set_specific_thread_priority(context->events_thread, SCHED_FIFO, 99);
        } else {
            snprintf(status, sizeof status, "%s", "no events thread");
            peer_disconnect(peer);
        }
    }

    /* Until the network loop has ended, or the peer was disconnected before
     * it started. */
    int closing = 0;
    while (peer->sockfd > 0 && !closing) {
        fd_set set;
        FD_ZERO(&set);
        int max = add_fd(&set, context->event_queue->read_fd, 0);
        // The channel manager's descriptors are watched only once the sound context is published.
        // tv_peer_activate sends an event afterwards, which brings this loop round to pick them
        // up.
        if (sound_of(context)) {
            void *fds[TV_MAX_FDS];
            int count = 0;
            WTSVirtualChannelManagerGetFileDescriptor(context->vcm, fds, &count);
            for (int i = 0; i < count && i < TV_MAX_FDS; i++)
                max = add_fd(&set, (int)(long)fds[i], max);
        }
        if (select(max + 1, &set, NULL, NULL, NULL) < 0 && errno != EINPROGRESS && errno != EAGAIN &&
            errno != EINTR) {
            fprintf(stderr, "%s: select failed on error: %s.\n", __func__, strerror(errno));
            snprintf(status, sizeof status, "select failed on error: %s in tv_peer_main_loop.", strerror(errno));
            break;
        }
        /* The look at `closing` and this event's writes go together: once
         * the network loop has ended, nothing more is written here. */
        pthread_mutex_lock(&context->closing_lock);
        closing = context->closing;
        // While closing, the check is skipped and counts as passed, so an orderly end is not
        // logged as a failed check.
        int checked = closing || tv_peer_check_fds(peer) == 1;
        if (!closing && checked && sound_of(context) && !WTSVirtualChannelManagerCheckFileDescriptor(context->vcm))
            fprintf(stderr, "%s: Failed to check vcm file descriptor for Peer.\n", __func__);
        pthread_mutex_unlock(&context->closing_lock);
        if (!checked) {
            fprintf(stderr, "%s: Failed to check xfreerdp file descriptor.\n", __func__);
            snprintf(status, sizeof status, "Failed to check xfreerdp file descriptor in %s.", __func__);
            break;
        }
    }
    // Only an unset status is replaced, so an earlier and more exact reason reaches the final log
    // line.
    if ((peer->sockfd <= 0 || closing) && strcmp(status, "unknown") == 0) {
        if (settings->verbose)
            fprintf(stderr, "%s: Monitor_Events_Thread has exited.\n", __func__);
        snprintf(status, sizeof status, "%s", "Monitor thread exited");
    }

    // The order matters from here on. Secondaries go first, because they use this context through
    // the primary; then both helper threads are joined; only after that are the transport, the
    // queue and the peer itself freed.
    fprintf(stderr, "***** Removing all secondary peers in main loop\n");
    peer_remove_all_secondary_peers(peer);
    fprintf(stderr, "***** freeing context in main loop\n");
    tv_peer_mouse_events_thread_cleanup(context, "mouse_events_thread");
    tv_peer_monitor_thread_cleanup(context, "updates_monitor_thread");
    /* The last writer: the network loop, which only shut the socket down,
     * has been joined. */
    peer_disconnect(peer);
    fprintf(stderr, "***** freeing queue in main loop\n");
    free_event_queue(context);
    tv_input_unregister_callbacks(peer->input);
    fprintf(stderr, "***** freeing client in main loop\n");
    peer_free(peer);
    tv_syslog(LOG_INFO, "Server exiting: status was %s", status);
    // The last step, so that whoever waits for the count to reach 0 knows that this connection's
    // memory has been given back.
    running_add(-1);
    return NULL;
}

/* A secondary's size, status and timing are its primary's. */
static void take_primary_words(tv_peer_words *words, void *arg)
{
    const tv_peer_words *of_primary = (const tv_peer_words *)arg;
    words->desktop_size_width = of_primary->desktop_size_width;
    words->desktop_size_height = of_primary->desktop_size_height;
    words->status_expiry = of_primary->status_expiry;
    words->next_interval = of_primary->next_interval;
    words->status_window = of_primary->status_window;
    words->last_data = of_primary->last_data;
}

static void *run_other_peer(tv_peer_configuration *configuration, int secondary, const char *name)
{
    // Serves a secondary or an auxiliary peer from start to end in the current thread. Only a
    // secondary gets the post-connect step, input callbacks and the primary's words, and only a
    // secondary has to be taken off the primary's list.
    freerdp_peer *peer = configuration->peer;
    tv_settings *settings = configuration->settings;
    /* Not the name of the thread that started it (the listener's). */
    pthread_setname_np(pthread_self(), secondary ? "tv-secondary" : "tv-auxiliary");
    greet(peer, settings, name);

    tv_peer_context *primary = primary_context_of(peer);
    if (secondary && primary)
        fpga_set_tile_change_detection_threshold(primary->rfx_context, 32);
    if (!tv_peer_init(configuration)) {
        tv_syslog(LOG_ERR, "%s: cannot set the connection up\n", name);
        peer_free(peer);
        running_add(-1);
        return NULL;
    }
    BOOL ok = apply_peer_settings(peer);
    // A secondary needs the ready callback to end the pause of the primary's video. It has no part
    // in resizes or LED reports, so those callbacks stay empty.
    if (secondary) {
        peer->PostConnect = tv_peer_post_connect;
        peer_set_callbacks(peer, NULL, NULL, tv_peer_signal_client_ready, NULL);
        tv_input_register_callbacks(peer->input);
    }
    ok = ok && peer->Initialize(peer);
    if (!ok)
        tv_syslog(LOG_ERR, "%s: Failed to initialise the peer\n", name);

    if (ok && secondary) {
        // The words are first read from the primary into a local copy and then written to this
        // peer, so the two peers are handled one after the other.
        tv_peer_words of_primary;
        if (peer_get_words(peer_get_primary(peer), &of_primary) &&
            peer_change_words(peer, take_primary_words, &of_primary))
            fprintf(stderr, "%s ASSIGNING with=%d, height=%d\n", name, (int)of_primary.desktop_size_width,
                    (int)of_primary.desktop_size_height);
    }
    // Returns when the connection has ended, and for these peers it has disconnected them by then.
    // A peer that was never initialised is disconnected here instead.
    if (ok)
        tv_peer_monitor_events(peer);
    else
        peer_disconnect(peer);

    /* Gone before its client was ready: the primary's video goes on. */
    if (primary && __atomic_load_n(&context_of(peer)->paused_video, __ATOMIC_SEQ_CST))
        __atomic_store_n(&primary->client_ready, 1, __ATOMIC_SEQ_CST);
    if (secondary) {
        freerdp_peer *primary_peer = peer_get_primary(peer);
        // The primary may still be using this peer to send a frame. It is therefore marked for
        // removal, looked up once a second until the primary's list no longer has it, and only
        // then freed.
        peer_delete_secondary_peer(primary_peer, peer);
        while (peer_get_secondary_peer(primary_peer, peer)) {
            fprintf(stderr, "%s:waiting for secondary peer to finish\n", name);
            sleep(1);
        }
        fprintf(stderr, "%s:Secondary peer has finished\n", name);
        tv_input_unregister_callbacks(peer->input);
    }
    peer_free(peer);
    if (settings->verbose)
        tv_syslog(LOG_INFO, "%s: Completed.", name);
    // Comes after peer_free, as in the primary's thread, so the count covers the whole life of the
    // peer.
    running_add(-1);
    return NULL;
}

void *tv_peer_secondary_loop(void *arg)
{
    // The 1 selects the secondary's steps; the function's name is passed on for the log lines.
    return run_other_peer((tv_peer_configuration *)arg, 1, __func__);
}

void *tv_peer_aux_loop(void *arg)
{
    return run_other_peer((tv_peer_configuration *)arg, 0, __func__);
}
