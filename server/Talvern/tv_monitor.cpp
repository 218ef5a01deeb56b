/* The capture monitor: turns the capture driver's codes into events for the
 * primary connection's queue, cutting partially captured frames through. */
#include "tv_monitor.h"

#include "talvern_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

// Room for three codes of two bytes each.
#define TV_CODE_READ_SIZE 6
// The number of tiles at the end of an unfinished frame that partial_frame leaves for a later
// code.
#define TV_PARTIAL_HOLD_BACK 10
#define TV_RESIZE_WAIT_POLLS 501

static void exit_line(void)
{
    fprintf(stderr, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!Exiting tv_encode main loop!!!!!!!!!!!\n");
}

/* Waits (1 ms a poll, at most 501 polls) for a pending desktop resize to be
 * confirmed; the flag is read without the lock. */
static void wait_for_resize(tv_peer_context *context, const char *timeout_message)
{
    // Both ways out return to the caller in the same manner: after the timeout the interrupt is
    // handled as if the resize had been confirmed, so a client that never answers delays the
    // monitor by about half a second and does not block it.
    for (int polls = 0; __atomic_load_n(&context->resize_pending, __ATOMIC_SEQ_CST); polls++) {
        if (polls >= TV_RESIZE_WAIT_POLLS) {
            tv_syslog(LOG_ERR, "%s", timeout_message);
            return;
        }
        usleep(1000);
    }
}

/* Resolution change and sync return: no frame of the old size may be sent. */
static void resolution_change(tv_peer_context *context, const char *done_message)
{
    // tv_peer_signal clears the flag under the same lock, so a confirmation cannot come between
    // setting the flag and queueing the change. The purge comes before the push, so queued frame
    // events of the old size are gone when the new event is read.
    pthread_mutex_lock(&context->resize_lock);
    __atomic_store_n(&context->resize_pending, 1, __ATOMIC_SEQ_CST);
    tv_syslog(LOG_INFO, "%s", done_message);
    tv_event_purge(TV_EVENT_FPGA_IRQ, context->event_queue);
    tv_event_push(context->event_queue, tv_event_resolution_change_irq_new(0));
    pthread_mutex_unlock(&context->resize_lock);
    // Counting starts over: the next partial frame is expected in buffer 0, with none of its tiles
    // taken.
    context->tiles_taken = 0;
    context->next_partial_frame = 0;
}

static int frame_mode(const tv_peer_context *context)
{
    return __atomic_load_n(&context->settings->frame_mode, __ATOMIC_SEQ_CST);
}

static void frame_complete(tv_peer_context *context, int frame)
{
    TV_RFX_CONTEXT *rfx = context->rfx_context;
    // In mode 1 part of the frame may already be on its way, so only the tiles from tiles_taken up
    // to `changed` are queued. With 50 changed tiles and 30 taken, the event covers 30 to 50 and
    // ends the partial frame; with 0 taken it is a full frame.
    if (frame_mode(context) == 1) {
        int changed = fpga_get_changed_tile_count(rfx, frame);
        if (context->tiles_taken < changed) {
            int type = context->tiles_taken > 0 ? TV_FRAME_PARTIAL_END : TV_FRAME_FULL;
            tv_event_push(context->event_queue, tv_event_fpga_irq_new(frame, context->tiles_taken, changed, type));
            fpga_clear_partial_frame_detect(rfx, frame);
        } else {
            if (context->settings->verbose)
                printf("No tiles left for frame %d after getting decode done\n", frame);
            // Everything was taken by partial events, or nothing changed. No event goes out for
            // this frame, so it is marked as processed here.
            fpga_signal_frame_processed(rfx, frame);
        }
        fpga_signal_frame_captured(rfx, frame);
        // -1 matches no frame, so the first partial code of the next frame is seen as a start and
        // not as a repeat. The expected buffer moves on by one and wraps at TV_FRAME_BUFFERS.
        context->expected_repeat_frame = -1;
        context->tiles_taken = 0;
        context->next_partial_frame = (frame + 1) % TV_FRAME_BUFFERS;
    } else {
        fpga_signal_frame_captured(rfx, frame);
        tv_event_push(context->event_queue, tv_event_fpga_irq_new(frame, 0, 0, TV_FRAME_PARTIAL_START));
    }
}

static void partial_frame(tv_peer_context *context, int frame)
{
    // Buffers are expected in turn. A code for another one is logged and ignored, which leaves the
    // tile count of the current frame as it is.
    if (frame != context->next_partial_frame) {
        tv_syslog(LOG_ERR, "Received unexpected partial frame %d, expecting %d", frame, context->next_partial_frame);
        return;
    }
    TV_RFX_CONTEXT *rfx = context->rfx_context;
    int changed = fpga_get_changed_tile_count(rfx, frame);
    int previous_repeat = context->expected_repeat_frame;
    context->expected_repeat_frame = frame;
    // With 35 changed tiles and none taken, 25 are ready: tiles 0 to 25 go out as the start. If
    // the count then grows to 48, 38 are ready and 25 to 38 follow as a further part. The last 10
    // are left for frame_complete or a later code.
    int ready = changed - TV_PARTIAL_HOLD_BACK;
    if (changed != TV_PARTIAL_HOLD_BACK && ready >= 0 && context->tiles_taken < ready) {
        int type = previous_repeat == frame ? TV_FRAME_PARTIAL : TV_FRAME_PARTIAL_START;
        tv_event_push(context->event_queue, tv_event_fpga_irq_new(frame, context->tiles_taken, ready, type));
        // Signalled with the opening part only; frame_complete signals again when the whole frame
        // is in.
        if (type == TV_FRAME_PARTIAL_START)
            fpga_signal_frame_captured(rfx, frame);
        context->tiles_taken = ready;
    } else {
        tv_syslog(LOG_ERR, "Got negative tile change %d or negative starting_tile (%d) for frame %d, tcc=%d\n", ready,
                  context->tiles_taken, frame, ready);
    }
}

/* Handles the codes of one read; 1 when the rest of the read is dropped. */
static int handle_code(tv_peer_context *context, int type, int value)
{
    switch (type) {
    case 1:
        // Frame numbers run from 0 to 3. The code is skipped, but those after it in the same read
        // are still handled.
        if (value > 3) {
            tv_syslog(LOG_ERR, "Received invalid frame number from the Kernel (%d)\n", value);
            return 0;
        }
        frame_complete(context, value);
        return 0;
    case 2:
        tv_syslog(LOG_INFO, "Res change interrupt processing............");
        // An earlier resize must be settled first: its late confirmation would otherwise clear the
        // flag that is about to be set for this one.
        wait_for_resize(context, "In resolution change, Timeout waiting for desk resize to complete.");
        resolution_change(context, "Res change interrupt processed");
        return 1;
    case 3:
        if (frame_mode(context) == 1)
            partial_frame(context, value);
        return 0;
    case 4:
        // A value other than 0 reports that sync is back and is treated like a resolution change.
        // 0 reports its loss: the whole event queue is emptied, not only the frame events, and a
        // vsync event takes its place.
        if (value != 0) {
            tv_syslog(LOG_ERR, "sync return interrupt processing............");
            wait_for_resize(context, "In sync detect, resolution, Timeout waiting for desk resize to complete.");
            resolution_change(context, "sync detect restore interrupt processed");
            return 1;
        }
        tv_syslog(LOG_ERR, "sync loss interrupt processing............");
        wait_for_resize(context, "In sync detect, Timeout waiting for desk resize to complete.");
        pthread_mutex_lock(&context->resize_lock);
        __atomic_store_n(&context->resize_pending, 1, __ATOMIC_SEQ_CST);
        tv_syslog(LOG_ERR, "sync detect loss interrupt processed");
        tv_clear_event_queue(context->event_queue);
        context->next_partial_frame = 0;
        context->tiles_taken = 0;
        tv_event_push(context->event_queue, tv_event_vsync_change_irq_new(0));
        pthread_mutex_unlock(&context->resize_lock);
        return 1;
    // Accepted without any action, so that it does not end up in the log as an unknown type.
    case 5:
        return 0;
    default:
        tv_syslog(LOG_ERR, "tv_encode:Got interrupt of type (%d), which I cannot understand, second byte was %d\n",
                  type, value);
        printf("tv_encode:Got interrupt of type (%d), which I cannot understand, second byte was %d\n", type, value);
        return 0;
    }
}

int tv_monitor_handle_codes(tv_peer_context *context, const char *codes, int length)
{
    // Takes the bytes in pairs; a single byte left at the end is ignored. The digits "13" give
    // type 1 and value 3, a completed frame 3.
    for (int i = 0; i + 1 < length; i += 2) {
        int type = codes[i] - '0', value = codes[i + 1] - '0';
        // If either byte is not a digit, both are taken as plain numbers: the bytes 1 and 3 mean
        // the same as the digits "13", while "1x" becomes type 49 and is logged as unknown.
        if (codes[i] < '0' || codes[i] > '9' || codes[i + 1] < '0' || codes[i + 1] > '9')
            type = (unsigned char)codes[i], value = (unsigned char)codes[i + 1];
        if (handle_code(context, type, value))
            break;
    }
    return 0;
}

void *tv_monitor_updates(void *arg)
{
    // Waits in select for the capture driver, for audio while sound is streaming, and for the
    // control pipe. The pipe is never read here: tv_peer_monitor_thread_cleanup writes to it after
    // cancelling, so that select returns and the cancel test right behind it ends the thread.
    freerdp_peer *peer = (freerdp_peer *)arg;
    tv_peer_context *context = (tv_peer_context *)peer->context;
    tv_capture_state *capture = &context->rfx_context->capture;

    if (context->settings->verbose) {
        printf("Starting Monitor Thread - Interrupt Driven\n");
        if (frame_mode(context) == 1)
            printf("Partial Frames Cut Through\n");
    }
    if (capture->driver_fd < 0 && capture->audio_fd < 0) {
        tv_syslog(LOG_ERR, "Failed to open kernel driver, has it been installed?\n (%s)", strerror(errno));
        return NULL;
    }
    for (;;) {
        pthread_testcancel();
        int driver = capture->driver_fd, audio = capture->audio_fd;
        int sound = __atomic_load_n(&context->sound_state, __ATOMIC_SEQ_CST) == TV_SOUND_STATE_STREAMING && audio >= 0;
        fd_set set;
        FD_ZERO(&set);
        int max = -1;
        // FD_SET beyond FD_SETSIZE would write outside the set, so such a descriptor is left out.
        if (driver >= 0 && driver < FD_SETSIZE) {
            FD_SET(driver, &set);
            max = driver;
        }
        if (sound && audio < FD_SETSIZE) {
            FD_SET(audio, &set);
            max = audio > max ? audio : max;
        }
        int ctrl = context->ctrl_fds[0];
        if (ctrl >= 0 && ctrl < FD_SETSIZE) {
            FD_SET(ctrl, &set);
            max = ctrl > max ? ctrl : max;
        }
        if (select(max + 1, &set, NULL, NULL, NULL) < 0) {
            if (errno == EINTR)
                continue;
            tv_syslog(LOG_ERR, "%s: select failed on error: %s.\n", __func__, strerror(errno));
            exit_line();
            return NULL;
        }
        pthread_testcancel();
        if (driver >= 0 && FD_ISSET(driver, &set)) {
            char codes[TV_CODE_READ_SIZE];
            ssize_t n = read(driver, codes, sizeof codes);
            if (n < 0 && errno != EINPROGRESS && errno != EAGAIN) {
                tv_syslog(LOG_ERR, "%d %s: read failed on error: %s.\n", errno, __func__, strerror(errno));
                exit_line();
                return NULL;
            }
            // 0 bytes is the end of the stream, and an odd count would split a code and shift all
            // those after it, so both end the thread.
            if (n == 0 || (n > 0 && n % 2 != 0)) {
                tv_syslog(LOG_ERR, "Failed to read data from Kernel Pipe, received %d bytes in %s\n", (int)n,
                          __func__);
                exit_line();
                return NULL;
            }
            if (n > 0)
                tv_monitor_handle_codes(context, codes, (int)n);
        }
        // The sound data is not read here; the event carries the descriptor to whoever takes it
        // from the queue.
        if (sound && FD_ISSET(audio, &set))
            tv_event_push(context->event_queue, tv_event_audio_irq_new(audio));
    }
}

void *tv_frame_rate_thread(void *arg)
{
    freerdp_peer *peer = (freerdp_peer *)arg;
    tv_peer_context *context = (tv_peer_context *)peer->context;
    // The rate is read once, so a later change has no effect on a running thread. A rate of 0 has
    // to end it here, since it is the divisor below.
    int rate = context->frame_rate;
    if (rate == 0)
        return NULL;
    for (;;) {
        // The division is in whole microseconds: a rate of 25 gives 40000, a rate of 30 gives
        // 33333.
        usleep((useconds_t)(1000000 / rate));
        pthread_testcancel();
        tv_event_push(context->event_queue, tv_event_new(TV_EVENT_FRAME_TICK));
    }
}
