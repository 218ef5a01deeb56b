/* What the test message server shares with the primary connection: the
 * primary's event queue, handed over and taken back under a lock. */
#ifndef TV_MESSAGE_SERVER_H
#define TV_MESSAGE_SERVER_H

#include <pthread.h>

#include "tv_event.h"

typedef struct tv_message_server_context {
    int verbose;
    pthread_mutex_t queue_lock;
    tv_event_queue *event_queue;  /* the primary's, or none */
} tv_message_server_context;

tv_message_server_context *tv_message_server_context_new(void);
void tv_message_server_context_free(tv_message_server_context *context);
/* Hands the primary's queue over, or takes it back with none, under the
 * lock; accepts a missing context. */
void tv_message_server_set_queue(tv_message_server_context *context, tv_event_queue *queue);
/* Pushes `event` on the primary's queue under the lock. Without a queue the
 * event is freed; -1 then. */
int tv_message_server_push(tv_message_server_context *context, tv_event *event);

#endif
