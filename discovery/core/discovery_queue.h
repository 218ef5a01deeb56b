// Event queues between the discovery threads: a locked FIFO of event pointers
// paired with a pipe holding one 4-byte token per queued event, so that a
// consumer can wait on several queues (and sockets) with one select().
//
// Any number of threads may push; one consumer selects on the read end and
// pops. The token is written after the event is stored and the lock released,
// so a consumer woken by a token always finds its event.
#pragma once

#include "discovery_message.h"

#include <pthread.h>

constexpr int EQ_QUEUE_INITIAL_CAPACITY = 64;
constexpr int EQ_QUEUE_NAME_SIZE = 256;

struct eq_event {
    int type;
    int reserved; // always zero here
    DiscoveryData data;
};

struct eq_queue {
    int capacity;       // slots in `events`, guarded by `mutex`
    int count;          // queued events, guarded by `mutex`
    int fds[2];         // pipe: read end, write end; -1 when not made
    eq_event **events;  // oldest first, guarded by `mutex`
    pthread_mutex_t mutex;
    char name[EQ_QUEUE_NAME_SIZE];
};

// Null only when the queue itself cannot be allocated; a queue whose pipe
// could not be made has both ends -1.
eq_queue *eq_queue_new();
// Closes the pipe and releases the queue; events still queued are not freed.
void eq_queue_free(eq_queue *queue);
void eq_set_name(eq_queue *queue, const char *name);
int eq_get_queue_fd(eq_queue *queue);

// Appends `event` and writes its token. Returns 0 for a null queue; -1 when the
// event is not queued (the queue cannot grow, it has no pipe, or the token
// could not be written and the event was taken back): the caller still owns
// it. Otherwise the event is the queue's and the result is that of writing
// the token (0 if a consumer took the event although its token failed).
int eq_push(eq_queue *queue, eq_event *event);
// Oldest event, or null for a null or empty queue.
eq_event *eq_pop(eq_queue *queue);
eq_event *eq_peek(eq_queue *queue);
int eq_queue_size(eq_queue *queue);
int eq_queue_length(eq_queue *queue);
// Pops and frees every queued event.
void eq_clear_events(eq_queue *queue);
// Turns every queued event of `type` into type 1, then prints the type's name.
void eq_purge(int type, eq_queue *queue);

int eq_set_event(eq_queue *queue);
int eq_clear_event(eq_queue *queue);
int eq_signal_set(const int fds[2]);
int eq_signal_clear(const int fds[2]);
// 1 when the read end is readable right now, else 0.
int eq_is_signal_set(eq_queue *queue);

eq_event *eq_event_new(int type);
void eq_event_free(eq_event *event);
void eq_show_event_type(int type);
