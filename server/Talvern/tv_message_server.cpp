#include "tv_message_server.h"

#include <stdlib.h>

tv_message_server_context *tv_message_server_context_new(void)
{
    tv_message_server_context *context = (tv_message_server_context *)calloc(1, sizeof *context);
    if (context)
        pthread_mutex_init(&context->queue_lock, NULL);
    return context;
}

void tv_message_server_context_free(tv_message_server_context *context)
{
    if (!context)
        return;
    pthread_mutex_destroy(&context->queue_lock);
    free(context);
}

void tv_message_server_set_queue(tv_message_server_context *context, tv_event_queue *queue)
{
    if (!context)
        return;
    pthread_mutex_lock(&context->queue_lock);
    context->event_queue = queue;
    pthread_mutex_unlock(&context->queue_lock);
}

int tv_message_server_push(tv_message_server_context *context, tv_event *event)
{
    int result = -1;
    if (context) {
        pthread_mutex_lock(&context->queue_lock);
        if (context->event_queue) {
            result = tv_event_push(context->event_queue, event);
            event = NULL;
        }
        pthread_mutex_unlock(&context->queue_lock);
    }
    tv_event_free(event);
    return result;
}
