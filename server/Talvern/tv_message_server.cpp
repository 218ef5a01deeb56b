/*
 * Turns test messages that arrive over TCP into events on the primary connection's queue. The
 * thread that runs tv_message_server_initialise accepts sockets and puts them into a ring; one
 * worker thread takes them out, reads and decodes each message and pushes the event. The ring and
 * the running flag are shared under `lock`, with not_empty and not_full to wait on, while the
 * event queue pointer has its own queue_lock. A control thread waits for the stop semaphore, then
 * clears running and wakes the other two. tv_message_server_stop has to return before the context
 * is freed, because the threads use it until then.
 */
#include "tv_message_server.h"

#include "talvern_log.h"
#include "talvern_messages.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

/* ---------------------------------------------------------------- socket queue */

int *queue;
int queue_size;
// Counts the sockets now in the ring; it is not a position. `in` is the slot the next push writes
// and `out` the slot the next pop reads. These variables change together, so the server makes its
// calls to the fifo functions with the context's lock held.
int queue_index;
int in;
int out;

void fifo_init(int size)
{
    // If the allocation fails the size becomes 0: push then turns every value down and pop reports
    // an empty ring, both before they reach the modulo by queue_size.
    queue = (int *)calloc((size_t)size, sizeof(int));
    queue_size = queue ? size : 0;
    queue_index = in = out = 0;
}

void fifo_destroy(void)
{
    free(queue);
    queue = NULL;
    queue_size = queue_index = in = out = 0;
}

// The result holds only as long as the caller keeps the context's lock; another thread may push or
// pop as soon as it is released.
int fifo_length(void)
{
    return queue_index;
}

int fifo_empty(void)
{
    return queue_index == 0;
}

int push(int value)
{
    // A full ring refuses the value and returns 0, and the descriptor stays with the caller.
    // Without this test `in` would overwrite the slot that `out` is to read next.
    if (queue_index >= queue_size)
        return 0;
    queue[in] = value;
    in = (in + 1) % queue_size;
    // The index wraps at the end of the ring: with 100 slots, slot 99 is followed by (99 + 1) %
    // 100 = 0. The count is kept apart because `in` equals `out` both when the ring is empty and
    // when it is full.
    queue_index++;
    return 1;
}

int pop(void)
{
    // -1 is never a valid descriptor, so it can stand for an empty ring.
    if (queue_index == 0)
        return -1;
    int value = queue[out];
    out = (out + 1) % queue_size;
    queue_index--;
    return value;
}

void dump_queue(void)
{
    for (int i = 0; i < queue_index; i++)
        printf("[%d] --> [%d]\n", i, queue[i]);
}

/* ---------------------------------------------------------------- context */

tv_message_server_context *tv_message_server_context_new(void)
{
    // calloc leaves running, done, the thread flags and the event queue pointer at zero, so a new
    // context counts as stopped and without a queue.
    tv_message_server_context *context = (tv_message_server_context *)calloc(1, sizeof *context);
    if (!context)
        return NULL;
    context->capacity = TV_SOCKET_QUEUE_SIZE;
    context->high_water = TV_SOCKET_QUEUE_HIGH_WATER;
    // 0 would be a valid descriptor, so "not listening" has to be -1.
    context->listen_fd = -1;
    context->recv_stream = Stream_New(NULL, TV_MESSAGE_STREAM_SIZE);
    context->send_stream = Stream_New(NULL, TV_MESSAGE_STREAM_SIZE);
    // Both streams are tested before any lock or condition is initialised, so this failure path
    // has only memory to give back.
    if (!context->recv_stream || !context->send_stream) {
        Stream_Free(context->recv_stream, TRUE);
        Stream_Free(context->send_stream, TRUE);
        free(context);
        return NULL;
    }
    sem_init(&context->stop, 0, 0);
    pthread_mutex_init(&context->lock, NULL);
    pthread_cond_init(&context->not_empty, NULL);
    pthread_cond_init(&context->not_full, NULL);
    pthread_mutex_init(&context->queue_lock, NULL);
    pthread_mutex_init(&context->done_lock, NULL);
    pthread_cond_init(&context->done_cond, NULL);
    return context;
}

void tv_message_server_context_free(tv_message_server_context *context)
{
    // The threads must have ended by now: destroying a mutex or condition that one of them still
    // uses is undefined. The event queue is not freed, as it belongs to the primary connection.
    if (!context)
        return;
    Stream_Free(context->recv_stream, TRUE);
    Stream_Free(context->send_stream, TRUE);
    sem_destroy(&context->stop);
    pthread_mutex_destroy(&context->lock);
    pthread_cond_destroy(&context->not_empty);
    pthread_cond_destroy(&context->not_full);
    pthread_mutex_destroy(&context->queue_lock);
    pthread_mutex_destroy(&context->done_lock);
    pthread_cond_destroy(&context->done_cond);
    free(context);
}

void tv_message_server_set_queue(tv_message_server_context *context, tv_event_queue *queue_)
{
    if (!context)
        return;
    // tv_message_server_push holds the same lock for its whole push. Once this call has returned
    // with no queue set, no push can still be working on the old queue, and the connection may
    // free it.
    pthread_mutex_lock(&context->queue_lock);
    context->event_queue = queue_;
    pthread_mutex_unlock(&context->queue_lock);
}

int tv_message_server_push(tv_message_server_context *context, tv_event *event)
{
    // Takes the event over in every case: it goes either to the queue or to tv_event_free. The
    // caller must not touch it after the call, whatever the result.
    int result = -1;
    if (context) {
        pthread_mutex_lock(&context->queue_lock);
        if (context->event_queue) {
            result = tv_event_push(context->event_queue, event);
            // The queue has the event now; clearing the pointer keeps the free below away from it.
            event = NULL;
        }
        pthread_mutex_unlock(&context->queue_lock);
    }
    tv_event_free(event);
    return result;
}

// Returns -1 without a queue, which callers tell apart from 0 for an empty one. The length is a
// snapshot and may have changed once the lock is released.
static int queued_events(tv_message_server_context *context)
{
    pthread_mutex_lock(&context->queue_lock);
    int length = context->event_queue ? tv_event_queue_length(context->event_queue) : -1;
    pthread_mutex_unlock(&context->queue_lock);
    return length;
}

static void stream_init(wStream *s, size_t size)
{
    // The position goes back first, so that the capacity is measured from the start of the buffer
    // and not from where the last message ended.
    Stream_SetPosition(s, 0);
    Stream_EnsureRemainingCapacity(s, size);
}

void tv_message_server_recv_stream_init(tv_message_server_context *context, size_t size)
{
    stream_init(context->recv_stream, size);
}

void tv_message_server_send_stream_init(tv_message_server_context *context, size_t size)
{
    stream_init(context->send_stream, size);
}

/* ---------------------------------------------------------------- requests */

/* Reads until the sender closes (or falls silent); -1 when the message is
 * larger than the server takes. */
static int receive_message(int socket, wStream *s)
{
    for (;;) {
        // Room is made in steps of 32000 bytes. With a buffer of 300000 bytes the first growth
        // comes once more than 268000 are filled; it is refused when position + 32000 would pass
        // 9437184, the 9 MB limit.
        if (Stream_GetRemainingCapacity(s) < 32000) {
            if (Stream_GetPosition(s) + 32000 > TV_MESSAGE_MAX_SIZE)
                return -1;
            if (!Stream_EnsureRemainingCapacity(s, 32000))
                return -1;
        }
        ssize_t n = recv(socket, Stream_Pointer(s), Stream_GetRemainingCapacity(s), 0);
        if (n > 0) {
            Stream_Seek(s, (size_t)n);
            continue;
        }
        // A signal only interrupts the wait, so the read is tried again. End of stream, the
        // receive timeout and other errors all end the message with 0, and the caller works on the
        // bytes that did arrive.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            perror("recv");
        return 0;
    }
}

static void reply(int socket, tv_message_server_context *context, test_message *message)
{
    // The answer is the request itself with its status set to 1. The position is reset so that
    // encoding starts at the front of the buffer, which is where send reads from.
    message->status = 1;
    Stream_SetPosition(context->send_stream, 0);
    if (encode_test_message(message, context->send_stream) &&
        send(socket, Stream_Buffer(context->send_stream), TEST_MESSAGE_SIZE, MSG_NOSIGNAL) != TEST_MESSAGE_SIZE)
        perror("send");
}

static void regular_message(int socket, tv_message_server_context *context, test_message *message)
{
    // Types that set `event` share the push and the reply after the switch. Types 3, 9 and 10 push
    // their events themselves and clear `answered`, as does an unknown type, so those get neither
    // a reply nor the out-of-memory log line.
    tv_event *event = NULL;
    int answered = 1;
    switch (message->type) {
    case 0:
        event = tv_event_region_new(message->x, message->y, message->width, message->height, message->value);
        break;
    case 1:
        printf("Added TILE_FILE message to the queue\n");
        event = tv_event_tile_file_new(message->x, message->y, message->width, message->height, message->file_name);
        break;
    case 2:
        printf("Added IMAGE_FILE message to the queue\n");
        event = tv_event_image_file_new(message->x, message->y, message->width, message->height, message->file_name);
        break;
    case 3: {
        printf("Got RFX message\n");
        answered = 0;
        // The receive stream is used again here: the request in it has already been decoded into
        // `message`, so the surface command named by the file can be loaded in its place.
        wStream *s = context->recv_stream;
        if (load_surface_command_message(s, message->file_name)) {
            SURFACE_BITS_COMMAND *command = decode_surface_command_message(s);
            if (command)
                tv_message_server_push(context, tv_event_rfx_surface_command_new(command));
        }
        break;
    }
    case 6:
        printf("Added FPGA_TILE message to the queue\n");
        event = tv_event_fpga_tile_new(message->x, message->y, message->width, message->height, message->file_name);
        break;
    case 7:
        printf("Added CORRUPT_FPGA_TILE message to the queue\n");
        event = tv_event_corrupt_fpga_tile_new(message->x, message->y);
        break;
    case 9:
        printf("Got resolution change message");
        tv_message_server_push(context, tv_event_resolution_change_irq_new(0));
        answered = 0;
        break;
    case 10:
        printf("Got test message");
        tv_message_server_push(context, tv_event_test_new(0, message->x, message->y));
        answered = 0;
        break;
    default:
        printf("Received unknown event type for test mode %d\n", message->type);
        answered = 0;
        break;
    }
    if (event) {
        tv_message_server_push(context, event);
        reply(socket, context, message);
    } else if (answered) {
        tv_syslog(LOG_ERR, "Message_server: no memory for a type %d event\n", message->type);
    }
}

// Owns the socket: every way out of here closes it. The two streams have no lock of their own,
// which works because a single worker handles one request at a time.
void tv_message_server_process_request(int socket, tv_message_server_context *context)
{
    tv_message_server_recv_stream_init(context, TV_MESSAGE_STREAM_SIZE);
    tv_message_server_send_stream_init(context, TV_MESSAGE_SEND_SIZE);
    if (context->verbose)
        printf("servicing Request in thread for Client %d...........\n", socket);
    wStream *s = context->recv_stream;
    if (socket >= 0) {
        // There is one worker for all senders, so one that connects and then stays silent would
        // hold up the rest. With the timeout, each wait for data ends after 5 seconds.
        struct timeval limit = {TV_MESSAGE_RECEIVE_TIMEOUT_S, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (receive_message(socket, s) != 0) {
            tv_syslog(LOG_ERR, "Message_server: message larger than %u bytes refused\n", TV_MESSAGE_MAX_SIZE);
            close(socket);
            return;
        }
    }
    size_t length = Stream_GetPosition(s);
    // The bytes received become the stream's length and reading starts at 0, so the decoders see
    // where the message ends.
    Stream_SetLength(s, length);
    Stream_SetPosition(s, 0);
    if (length == 0) {
        close(socket);
        return;
    }
    test_message *message = NULL;
    // The first byte decides the format: with the marker it is a test message, and anything else
    // is decoded as a bare surface command further down.
    if (Stream_Buffer(s)[0] == TEST_MESSAGE_MARKER) {
        printf("tv_message_server_process_request: Got regular message\n");
        message = decode_test_message(s);
        if (!message) {
            tv_syslog(LOG_ERR, "Message_server: test message of %u bytes, %d expected\n", (unsigned)length,
                      TEST_MESSAGE_SIZE);
            close(socket);
            return;
        }
        printf("tv_message_server_process_request: processed regular message\n");
        if (context->verbose)
            show_test_message(message);
    }
    // No queue means that no primary connection is set up, so there is nowhere to push and the
    // request is dropped without a reply.
    if (queued_events(context) < 0) {
        printf("Message_server: Queue not initialised. Have you connected the client?");
        fflush(stdout);
        test_message_free(message);
        close(socket);
        return;
    }
    if (message) {
        regular_message(socket, context, message);
        test_message_free(message);
    } else {
        SURFACE_BITS_COMMAND *command = decode_surface_command_message(s);
        if (!command) {
            // Surface commands are dropped while the primary lags behind: with 500 events queued
            // the command still goes in, with 501 it is freed and a dot is printed. Test messages
            // are not held to this limit.
            tv_syslog(LOG_ERR, "Message_server: surface command cut short\n");
        } else if (queued_events(context) < TV_MESSAGE_QUEUE_LIMIT) {
            tv_message_server_push(context, tv_event_rfx_surface_command_new(command));
        } else {
            fprintf(stderr, ".");
            surface_bits_command_free(command);
        }
    }
    fflush(stdout);
    close(socket);
}

void *tv_message_server_request_handler(void *arg)
{
    // The lock is held at each test of running and each pop, and released while a request is
    // served, so that the listening thread can go on queueing sockets during a slow read.
    tv_message_server_context *context = (tv_message_server_context *)arg;
    if (context->verbose)
        printf("tv_message_server: request_handler running\n");
    pthread_mutex_lock(&context->lock);
    while (context->running) {
        // A loop and not a single test, because a wait may return without a signal and because the
        // stop also wakes it while the ring is empty.
        while (fifo_empty() && context->running)
            pthread_cond_wait(&context->not_empty, &context->lock);
        if (!context->running)
            break;
        int socket = pop();
        pthread_mutex_unlock(&context->lock);
        pthread_cond_signal(&context->not_full);
        if (socket != -1)
            tv_message_server_process_request(socket, context);
        pthread_mutex_lock(&context->lock);
    }
    pthread_mutex_unlock(&context->lock);
    if (context->verbose)
        printf("request_handler complete\n");
    return NULL;
}

/* ---------------------------------------------------------------- listening */

int tv_message_server_start(tv_message_server_context *context)
{
    // Runs the whole accept loop and returns 0 only after the stop; -1 comes back at once when the
    // port cannot be opened. The ring exists before the worker is started, since the worker looks
    // at it first.
    pthread_mutex_lock(&context->lock);
    fifo_init(context->capacity);
    pthread_mutex_unlock(&context->lock);
    context->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(TV_MESSAGE_PORT);
    if (context->listen_fd < 0 || setsockopt(context->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(context->listen_fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(context->listen_fd, TV_MESSAGE_BACKLOG) != 0) {
        tv_syslog(LOG_ERR, "Message_server: cannot listen on port %d (%s)\n", TV_MESSAGE_PORT, strerror(errno));
        if (context->listen_fd >= 0)
            close(context->listen_fd);
        context->listen_fd = -1;
        pthread_mutex_lock(&context->lock);
        fifo_destroy();
        pthread_mutex_unlock(&context->lock);
        return -1;
    }
    if (pthread_create(&context->handler_thread, NULL, tv_message_server_request_handler, context) == 0) {
        pthread_setname_np(context->handler_thread, "tv-msg-handler");
        __atomic_store_n(&context->has_handler_thread, 1, __ATOMIC_RELEASE);
    }

    while (context->running) {
        if (context->verbose)
            printf("tv_message_server: server waiting\n");
        int client = accept4(context->listen_fd, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) {
            if (!context->running)
                break;
            // Shutting a listening socket down makes a blocked accept fail with EINVAL. Other
            // errors, such as a client that is gone again, only lead to the next accept.
            if (errno == EINVAL || errno == EBADF) /* the socket was shut down */
                break;
            continue;
        }
        if (context->verbose)
            printf("tv_message_server: Adding request for %d to the queue...\n", client);
        pthread_mutex_lock(&context->lock);
        // Accepting pauses at 90 waiting sockets, below the 100 the ring holds, and goes on once
        // the worker has brought the count down to 89. Clients that connect meanwhile wait in the
        // kernel's backlog.
        if (fifo_length() >= context->high_water) {
            fprintf(stderr, "Queue is %d in lenght...waiting\n", fifo_length());
            while (fifo_length() >= context->high_water && context->running)
                pthread_cond_wait(&context->not_full, &context->lock);
        }
        // Stopped while waiting for room: this socket is not in the ring yet, so the final sweep
        // would miss it and it is closed here.
        if (!context->running) {
            pthread_mutex_unlock(&context->lock);
            close(client);
            break;
        }
        push(client);
        pthread_mutex_unlock(&context->lock);
        pthread_cond_signal(&context->not_empty);
        if (context->verbose) {
            pthread_mutex_lock(&context->lock);
            dump_queue();
            pthread_mutex_unlock(&context->lock);
        }
    }
    if (context->has_handler_thread) {
        // The worker may be asleep on an empty ring. It has to be joined before the ring is
        // destroyed below, because it pops from it.
        pthread_mutex_lock(&context->lock);
        pthread_cond_broadcast(&context->not_empty);
        pthread_mutex_unlock(&context->lock);
        pthread_join(context->handler_thread, NULL);
        context->has_handler_thread = 0;
    }
    if (context->verbose)
        printf("Closing Server Socket\n");
    close(context->listen_fd);
    context->listen_fd = -1;
    if (context->verbose)
        printf("Destroying queue\n");
    // Clients that were accepted but not served get their connection closed; freeing the ring
    // alone would leak their descriptors.
    pthread_mutex_lock(&context->lock);
    while (!fifo_empty()) {
        int left = pop();
        if (left >= 0)
            close(left);
    }
    fifo_destroy();
    pthread_mutex_unlock(&context->lock);
    return 0;
}

void *tv_server_control_thread(void *arg)
{
    tv_message_server_context *context = (tv_message_server_context *)arg;
    // sem_wait also returns when a signal interrupts it; only a real post may start the shutdown.
    while (sem_wait(&context->stop) != 0 && errno == EINTR) {
    }
    sleep(TV_MESSAGE_STOP_DELAY_S);
    // The flag changes under the lock that both waiters hold when they test it, so neither can
    // miss the change between its test and its wait. It is cleared before the shutdown, so the
    // failing accept already finds it at 0. The socket is only shut down here; the listening
    // thread closes it.
    pthread_mutex_lock(&context->lock);
    context->running = 0;
    /* The listening thread wakes from accept. */
    if (context->listen_fd >= 0)
        shutdown(context->listen_fd, SHUT_RDWR);
    pthread_cond_broadcast(&context->not_empty);
    pthread_cond_broadcast(&context->not_full);
    pthread_mutex_unlock(&context->lock);
    printf("Exiting server_control\n");
    fflush(stdout);
    return NULL;
}

void *tv_message_server_initialise(void *arg)
{
    tv_message_server_context *context = (tv_message_server_context *)arg;
    pthread_attr_init(&context->attr);
    pthread_attr_setscope(&context->attr, PTHREAD_SCOPE_SYSTEM);
    // Set before the control thread exists, so that a stop already posted cannot have its cleared
    // flag overwritten.
    context->running = 1;
    if (pthread_create(&context->control_thread, &context->attr, tv_server_control_thread, context) == 0) {
        pthread_setname_np(context->control_thread, "tv-msg-control");
        context->has_control_thread = 1;
    }
    pthread_attr_destroy(&context->attr);
    tv_message_server_start(context);
    // Reached after a normal stop and also when the port could not be opened, so
    // tv_message_server_stop does not wait forever after a failed start.
    pthread_mutex_lock(&context->done_lock);
    context->done = 1;
    pthread_cond_broadcast(&context->done_cond);
    pthread_mutex_unlock(&context->done_lock);
    return NULL;
}

void tv_message_server_stop(tv_message_server_context *context)
{
    if (!context)
        return;
    fprintf(stderr, "Stopping Message Server\n");
    // The semaphore keeps the post even if the control thread is not waiting yet. The join then
    // takes at least the 4 seconds that thread sleeps before it clears running.
    sem_post(&context->stop);
    if (context->has_control_thread) {
        pthread_join(context->control_thread, NULL);
        context->has_control_thread = 0;
    }
    /* The listening thread ends once it sees the flag cleared. */
    pthread_mutex_lock(&context->done_lock);
    while (context->started && !context->done)
        pthread_cond_wait(&context->done_cond, &context->done_lock);
    pthread_mutex_unlock(&context->done_lock);
}
