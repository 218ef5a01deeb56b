/* The test message server: in simulator mode, test messages from a test
 * computer on TCP port 1574 become events in the primary connection's
 * queue. Accepted sockets wait in a bounded socket queue for one worker. */
#ifndef TV_MESSAGE_SERVER_H
#define TV_MESSAGE_SERVER_H

#include <pthread.h>
#include <semaphore.h>
#include <winpr/stream.h>

#include "tv_event.h"

#define TV_MESSAGE_PORT 1574
#define TV_MESSAGE_BACKLOG 5
#define TV_SOCKET_QUEUE_SIZE 100
#define TV_SOCKET_QUEUE_HIGH_WATER 90
#define TV_MESSAGE_STREAM_SIZE 300000
#define TV_MESSAGE_SEND_SIZE 1024
/* A message may not be larger; a sender silent this long is given up. */
#define TV_MESSAGE_MAX_SIZE (9u * 1024 * 1024)
#define TV_MESSAGE_RECEIVE_TIMEOUT_S 5
#define TV_MESSAGE_QUEUE_LIMIT 501
#define TV_MESSAGE_STOP_DELAY_S 4

typedef struct tv_message_server_context {
    int verbose;
    volatile int running;
    sem_t stop;
    pthread_attr_t attr;
    pthread_t control_thread;
    int has_control_thread;
    pthread_t handler_thread;
    int has_handler_thread;
    pthread_mutex_t lock;       /* the socket queue and the running flag */
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    pthread_mutex_t queue_lock; /* the primary's event queue pointer */
    tv_event_queue *event_queue;
    int capacity;
    int high_water;
    int listen_fd;
    pthread_mutex_t done_lock;  /* the listening thread has ended */
    pthread_cond_t done_cond;
    int started;
    int done;
    wStream *recv_stream;
    wStream *send_stream;
} tv_message_server_context;

tv_message_server_context *tv_message_server_context_new(void);
void tv_message_server_context_free(tv_message_server_context *context);
/* Hands the primary's queue over, or takes it back with none, under the
 * lock; accepts a missing context. */
void tv_message_server_set_queue(tv_message_server_context *context, tv_event_queue *queue);
/* Pushes `event` on the primary's queue under the lock. Without a queue the
 * event is freed; -1 then. */
int tv_message_server_push(tv_message_server_context *context, tv_event *event);

/* Thread body: starts the control thread and serves until stopped; 0. */
void *tv_message_server_initialise(void *context);
/* Asks the server to stop and waits until its threads have ended. */
void tv_message_server_stop(tv_message_server_context *context);
int tv_message_server_start(tv_message_server_context *context);
void *tv_message_server_request_handler(void *context);
void tv_message_server_process_request(int socket, tv_message_server_context *context);
void *tv_server_control_thread(void *context);
void tv_message_server_recv_stream_init(tv_message_server_context *context, size_t size);
void tv_message_server_send_stream_init(tv_message_server_context *context, size_t size);

/* The socket queue: a process-wide ring of descriptors. */
extern int *queue;
extern int queue_size;
extern int queue_index;
extern int in;
extern int out;
void fifo_init(int size);
void fifo_destroy(void);
int fifo_length(void);
int fifo_empty(void);
int push(int value);
int pop(void);
void dump_queue(void);

#endif
