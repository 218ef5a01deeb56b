/* The primary connection's handling of the events in its queue. */
#include "tv_peer.h"

#include "talvern_log.h"
#include "tv_desktop.h"

#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

/* A new captured size: the client's desktop and the size pair take it, and
 * the client and the secondaries are told. */
static void send_resize(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    peer_desktop_resize(peer, width, height);
    peer_send_size_update(peer, width, height);
}

/* No picture (no resolution detected, or sync lost): only the size pair
 * becomes 0x0; the client's desktop keeps its size, since a client cannot
 * show a desktop of no size, and is sent that size again. */
static void send_no_picture(freerdp_peer *peer)
{
    peer_desktop_resize(peer, peer->settings->DesktopWidth, peer->settings->DesktopHeight);
    peer_send_size_update(peer, 0, 0);
}

static void handle_resolution_change(freerdp_peer *peer, tv_peer_context *context)
{
    hif_initialise(context->rfx_context);
    if (fpga_detected_no_resolution(context->rfx_context) == 1)
        send_no_picture(peer);
    else
        send_resize(peer, context->rfx_context->width, context->rfx_context->height);
}

/* The per-frame log follows the entry "/usr/local/log": on while it
 * exists, off when it goes (the logger stays). */
static void follow_log_switch(tv_settings *settings)
{
    int wanted = access(TV_LOG_SWITCH, F_OK) == 0;
    if (wanted && !settings->log_data) {
        if (!settings->logger)
            settings->logger = tv_logger_new(settings->log_file);
        if (settings->logger && tv_start_logger(settings->logger) == 0) {
            settings->log_data = 1;
            printf("Starting logging to %s..............................\n", settings->log_file);
            tv_log(settings->logger, "Frame_Number Encode_Done_Time Dropped_Frame_Count Tiles_Changing "
                                     "HIF_Read_Done_Time TCP_Start_Time TCP_End_Time Size Frame_Type\n");
        }
    } else if (!wanted && settings->log_data) {
        settings->log_data = 0;
        printf("Stopping logging to %s..............................\n", settings->log_file);
    }
}

static void handle_frame_ready(freerdp_peer *peer, tv_peer_context *context, const tv_event_fpga_irq *irq)
{
    tv_settings *settings = context->settings;
    TV_RFX_CONTEXT *rfx = context->rfx_context;
    context->frame_source = TV_FRAME_SOURCE_FPGA;
    context->frame_number = irq->frame;
    follow_log_switch(settings);
    if (settings->frame_mode != 1)
        return;
    context->first_tile = irq->first_tile;
    context->tile_count = irq->tile_count;
    context->frame_type = irq->frame_type;
    rfx->capture.frame_type = irq->frame_type;
    int completes = irq->frame_type == TV_FRAME_FULL || irq->frame_type == TV_FRAME_PARTIAL_END;
    if (settings->log_data) {
        int dropped = -1;
        if (completes) {
            dropped = fpga_get_dropped_frame_count(rfx);
            fpga_clear_dropped_frame_count(rfx);
        }
        tv_log(settings->logger, " %d %u %d ", irq->frame, tv_log_get_mstime(), dropped);
    }
    if (completes && irq->frame >= 0 && irq->frame < TV_FRAME_BUFFERS)
        fpga_signal_frame_processed(rfx, irq->frame);
    if (tv_peer_process_tiles(peer, irq->first_tile, irq->tile_count) != 0) {
        tv_syslog(LOG_ERR, "Error processing tile in %s", __func__);
        context->bad_frames++;
        hif_initialise(rfx);
        send_resize(peer, rfx->width, rfx->height);
    }
}

/* Audio samples wait on the capture's audio descriptor: the sound server
 * has no capture call here, so they are taken and dropped. */
static void handle_audio(const tv_event_value *audio)
{
    char samples[4096];
    while (audio->value >= 0 && read(audio->value, samples, sizeof samples) > 0) {
    }
}

/* What an activation left to this thread, the encoder's owner: a client
 * that (re-)activated decodes afresh, from a message with the codec's
 * header blocks. */
static void take_activation(freerdp_peer *peer, tv_peer_context *context)
{
    if (!__atomic_exchange_n(&context->activation_pending, 0, __ATOMIC_SEQ_CST))
        return;
    tv_rfx_context_reset(context->rfx_context);
    if (context->settings->background && !tv_pcap_file)
        tv_virtual_desktop_draw_background(peer);
}

int tv_peer_check_fds(freerdp_peer *peer)
{
    tv_peer_context *context = (tv_peer_context *)peer->context;
    tv_event_queue *queue = context->event_queue;

    /* Wake-ups carry no event; their tokens go so the wait does not spin. */
    tv_clear_events(queue);
    if (!__atomic_load_n(&context->activated, __ATOMIC_SEQ_CST))
        return 1;
    take_activation(peer, context);
    /* A capture that failed to reset, which the network loop found. */
    if (__atomic_exchange_n(&context->reinitialise_pending, 0, __ATOMIC_SEQ_CST)) {
        hif_initialise(context->rfx_context);
        send_resize(peer, context->rfx_context->width, context->rfx_context->height);
    }
    if (tv_event_queue_length(queue) == 0)
        return 1;

    /* Taken off the queue first: whatever the handling does, the event is
     * this thread's alone and is freed once. */
    tv_event *event = tv_event_pop(queue);
    if (!event)
        return 1;
    switch (event->type) {
    case TV_EVENT_CORRUPT_FPGA_TILE: {
        tv_event_corrupt_fpga_tile *corrupt = (tv_event_corrupt_fpga_tile *)event;
        context->rfx_context->capture.corrupt_tile_a = corrupt->a;
        context->rfx_context->capture.corrupt_tile_b = corrupt->b;
        break;
    }
    case TV_EVENT_FPGA_IRQ:
        handle_frame_ready(peer, context, (tv_event_fpga_irq *)event);
        break;
    case TV_EVENT_AUDIO_IRQ:
        handle_audio((tv_event_value *)event);
        break;
    case TV_EVENT_RESOLUTION_CHANGE_IRQ:
        handle_resolution_change(peer, context);
        break;
    case TV_EVENT_VSYNC_CHANGE_IRQ:
        if (((tv_event_value *)event)->value == 0) {
            send_no_picture(peer);
            __atomic_store_n(&context->sound_state, TV_SOUND_STATE_STREAMING, __ATOMIC_SEQ_CST);
        }
        break;
    case TV_EVENT_TEST: {
        tv_event_test *test = (tv_event_test *)event;
        printf("Got a test event with mode %d\n", test->mode);
        __atomic_store_n(&context->settings->frame_mode, test->mode, __ATOMIC_SEQ_CST);
        fpga_set_tile_change_detection_threshold(context->rfx_context, test->threshold);
        break;
    }
    case TV_EVENT_NO_OP:
        printf("Handling NO_OP event after res change");
        break;
    default:
        fprintf(stderr, "tv_peer: Unknown event received (%d)\n", event->type);
        break;
    }
    fflush(stdout);
    tv_event_free(event);
    return 1;
}
