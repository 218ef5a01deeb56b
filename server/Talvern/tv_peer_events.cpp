/* The primary connection's handling of the events in its queue. */
#include "tv_peer.h"

#include "talvern_log.h"

#include <stdio.h>
#include <syslog.h>

static void send_resize(freerdp_peer *peer, tv_peer_context *context, UINT32 width, UINT32 height)
{
    tv_peer_words *words = peer_words(peer);
    if (words) {
        words->desktop_size_width = (INT32)width;
        words->desktop_size_height = (INT32)height;
    }
    peer_desktop_resize(peer, width, height);
    peer_send_size_update(peer, width, height);
    (void)context;
}

static void handle_resolution_change(freerdp_peer *peer, tv_peer_context *context)
{
    hif_initialise(context->rfx_context);
    if (fpga_detected_no_resolution(context->rfx_context) == 1)
        send_resize(peer, context, 0, 0);
    else
        send_resize(peer, context, context->rfx_context->width, context->rfx_context->height);
}

int tv_peer_check_fds(freerdp_peer *peer)
{
    tv_peer_context *context = (tv_peer_context *)peer->context;
    tv_event_queue *queue = context->event_queue;

    /* Wake-ups carry no event; their tokens go so the wait does not spin. */
    tv_clear_events(queue);
    if (!context->activated || tv_event_queue_length(queue) == 0)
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
    case TV_EVENT_AUDIO_IRQ:
        /* Frame and audio interrupts come only from the capture monitor,
         * which this build does not start. */
        break;
    case TV_EVENT_RESOLUTION_CHANGE_IRQ:
        handle_resolution_change(peer, context);
        break;
    case TV_EVENT_VSYNC_CHANGE_IRQ:
        if (((tv_event_value *)event)->value == 0)
            send_resize(peer, context, 0, 0);
        break;
    case TV_EVENT_TEST: {
        tv_event_test *test = (tv_event_test *)event;
        printf("Got a test event with mode %d\n", test->mode);
        context->settings->frame_mode = test->mode;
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
