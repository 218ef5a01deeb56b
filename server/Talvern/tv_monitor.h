/* The capture monitor thread and the frame-rate thread of the primary
 * connection. */
#ifndef TV_MONITOR_H
#define TV_MONITOR_H

#include "tv_peer.h"

/* Thread body, started on the primary's first activation; ends when it is
 * cancelled or the driver's code stream fails. */
void *tv_monitor_updates(void *peer);
/* Handles the codes of one read of the driver's code stream (two digits
 * each); 0. */
int tv_monitor_handle_codes(tv_peer_context *context, const char *codes, int length);
/* Thread body: a frame tick every 1 / frame rate seconds; none at rate 0. */
void *tv_frame_rate_thread(void *peer);

#endif
