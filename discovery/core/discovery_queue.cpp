/*
 * Passes event pointers between threads, oldest first, and mirrors the queue in a pipe so that a
 * consumer can wait on a descriptor. eq_push stores the event under the mutex and then writes a
 * token; eq_pop reads one token and takes one event, which keeps the two in step. The thread that
 * pops an event hands it to eq_event_free when done. The signal functions move the same tokens
 * without touching the event array.
 */
#include "discovery_queue.h"

#include "discovery_alloc.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Four bytes are far below PIPE_BUF, so tokens written by several threads at once do not
// interleave in the pipe.
constexpr char TOKEN[4] = {'s', 'i', 'g', '\0'};
// eq_show_event_type prints this type as EQ_EVENT_NO_OP.
constexpr int PURGED_EVENT_TYPE = 1;

int write_token(int fd)
{
    ssize_t written;
    do {
        written = ::write(fd, TOKEN, sizeof TOKEN);
    } while (written < 0 && errno == EINTR);
    return static_cast<int>(written);
}

int read_token(int fd)
{
    char token[sizeof TOKEN];
    ssize_t got;
    do {
        got = ::read(fd, token, sizeof token);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

// Doubles the event array; on failure the queue is left as it was.
bool grow(eq_queue *queue)
{
    // Runs with the queue's mutex held. The first test keeps the doubled int in range, the second
    // the byte count: 64 slots become 128, or 1024 bytes with 8-byte pointers.
    if (queue->capacity > INT_MAX / 2 ||
        static_cast<std::size_t>(queue->capacity) > SIZE_MAX / 2 / sizeof(eq_event *))
        return false;
    const int capacity = queue->capacity * 2;
    // Held in a local first, so a null result does not overwrite the pointer to the old array.
    void *events = xrealloc(queue->events, static_cast<std::size_t>(capacity) * sizeof(eq_event *));
    if (events == nullptr)
        return false;
    queue->events = static_cast<eq_event **>(events);
    queue->capacity = capacity;
    return true;
}

} // namespace

eq_queue *eq_queue_new()
{
    // count and name get no value here, so the block has to come back zeroed.
    auto *queue = static_cast<eq_queue *>(xzalloc(sizeof(eq_queue)));
    if (queue == nullptr)
        return nullptr;
    queue->events = static_cast<eq_event **>(xzalloc(EQ_QUEUE_INITIAL_CAPACITY * sizeof(eq_event *)));
    if (queue->events == nullptr) {
        xfree(queue);
        return nullptr;
    }
    queue->capacity = EQ_QUEUE_INITIAL_CAPACITY;
    // Not fatal: with both ends at -1, eq_push refuses events and eq_queue_free skips the closes.
    if (::pipe(queue->fds) != 0) {
        std::printf("eq_queue_new: pipe failed\n");
        queue->fds[0] = -1;
        queue->fds[1] = -1;
    }
    pthread_mutex_init(&queue->mutex, nullptr);
    return queue;
}

// No other thread may still use the queue, since its mutex is destroyed and its memory released
// without taking the lock.
void eq_queue_free(eq_queue *queue)
{
    if (queue == nullptr)
        return;
    for (int &fd : queue->fds) {
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
    }
    xfree(queue->events);
    pthread_mutex_destroy(&queue->mutex);
    xfree(queue);
}

void eq_set_name(eq_queue *queue, const char *name)
{
    if (queue == nullptr || name == nullptr)
        return;
    std::strncpy(queue->name, name, EQ_QUEUE_NAME_SIZE - 1);
    // strncpy writes no terminator when the name fills the 255 bytes it may copy.
    queue->name[EQ_QUEUE_NAME_SIZE - 1] = '\0';
}

int eq_get_queue_fd(eq_queue *queue)
{
    return queue == nullptr ? -1 : queue->fds[0];
}

// A push either queues the event and reports its token, or queues nothing
// and returns -1, so a caller that frees the event after -1 never frees one
// that a consumer may still pop.
int eq_push(eq_queue *queue, eq_event *event)
{
    if (queue == nullptr)
        return 0;
    pthread_mutex_lock(&queue->mutex);
    // Refusing a queue without a pipe keeps eq_pop from meeting an event that has no token to
    // read.
    if (queue->fds[1] < 0 || (queue->count == queue->capacity && !grow(queue))) {
        pthread_mutex_unlock(&queue->mutex);
        return -1;
    }
    queue->events[queue->count++] = event;
    pthread_mutex_unlock(&queue->mutex);
    // Written after the unlock because eq_pop can block in its read while holding the mutex; a
    // writer that needed the lock would never wake it.
    const int written = write_token(queue->fds[1]);
    if (written == static_cast<int>(sizeof TOKEN))
        return written;
    // No token: take the event back unless a consumer has popped it already,
    // in which case it was delivered and is not the caller's any more.
    pthread_mutex_lock(&queue->mutex);
    // Searched by pointer, since other threads may have shifted the array while the lock was free.
    for (int i = 0; i < queue->count; ++i) {
        if (queue->events[i] == event) {
            --queue->count;
            // With five events and i at 1, count drops to 4 and three pointers move down one slot.
            std::memmove(queue->events + i, queue->events + i + 1,
                         static_cast<std::size_t>(queue->count - i) * sizeof(eq_event *));
            pthread_mutex_unlock(&queue->mutex);
            return -1;
        }
    }
    pthread_mutex_unlock(&queue->mutex);
    // The event now belongs to a consumer, so a write error becomes 0; a -1 would tell the caller
    // to free it.
    return written < 0 ? 0 : written;
}

eq_event *eq_pop(eq_queue *queue)
{
    if (queue == nullptr)
        return nullptr;
    pthread_mutex_lock(&queue->mutex);
    // Tested before the read, which would otherwise block on an empty pipe with the mutex held.
    if (queue->count == 0) {
        pthread_mutex_unlock(&queue->mutex);
        return nullptr;
    }
    // May wait for the pusher of this event, which writes without the lock.
    read_token(queue->fds[0]);
    eq_event *event = queue->events[0];
    --queue->count;
    std::memmove(queue->events, queue->events + 1, static_cast<std::size_t>(queue->count) * sizeof(eq_event *));
    pthread_mutex_unlock(&queue->mutex);
    return event;
}

// The event stays queued and its token unread, so the pointer still belongs to the queue.
eq_event *eq_peek(eq_queue *queue)
{
    if (queue == nullptr)
        return nullptr;
    pthread_mutex_lock(&queue->mutex);
    eq_event *event = queue->count > 0 ? queue->events[0] : nullptr;
    pthread_mutex_unlock(&queue->mutex);
    return event;
}

// Answers the number of slots, not of events: a new queue gives 64 while eq_queue_length gives 0.
int eq_queue_size(eq_queue *queue)
{
    if (queue == nullptr)
        return 0;
    pthread_mutex_lock(&queue->mutex);
    const int capacity = queue->capacity;
    pthread_mutex_unlock(&queue->mutex);
    return capacity;
}

int eq_queue_length(eq_queue *queue)
{
    if (queue == nullptr)
        return 0;
    pthread_mutex_lock(&queue->mutex);
    const int count = queue->count;
    pthread_mutex_unlock(&queue->mutex);
    return count;
}

void eq_clear_events(eq_queue *queue)
{
    if (queue == nullptr)
        return;
    // The lock is released between pops, so events pushed meanwhile are freed too.
    while (eq_event *event = eq_pop(queue))
        eq_event_free(event);
}

void eq_purge(int type, eq_queue *queue)
{
    if (queue == nullptr)
        return;
    pthread_mutex_lock(&queue->mutex);
    for (int i = 0; i < queue->count; ++i) {
        // Retyping in place leaves the event queued, so the count still matches the tokens in the
        // pipe.
        if (queue->events[i]->type == type)
            queue->events[i]->type = PURGED_EVENT_TYPE;
    }
    pthread_mutex_unlock(&queue->mutex);
    eq_show_event_type(type);
}

// Adds a token that has no event behind it; eq_clear_event takes one out again and blocks when the
// pipe is empty.
int eq_set_event(eq_queue *queue)
{
    if (queue == nullptr)
        return -1;
    return write_token(queue->fds[1]);
}

int eq_clear_event(eq_queue *queue)
{
    if (queue == nullptr)
        return -1;
    return read_token(queue->fds[0]);
}

int eq_signal_set(const int fds[2])
{
    return write_token(fds[1]);
}

int eq_signal_clear(const int fds[2])
{
    return read_token(fds[0]);
}

int eq_is_signal_set(eq_queue *queue)
{
    if (queue == nullptr)
        return 0;
    // A zero timeout makes poll return at once, and the token stays in the pipe.
    pollfd readable = {queue->fds[0], POLLIN, 0};
    if (readable.fd < 0)
        return 0;
    return (::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN)) ? 1 : 0;
}

eq_event *eq_event_new(int type)
{
    auto *event = static_cast<eq_event *>(xzalloc(sizeof(eq_event)));
    if (event != nullptr)
        event->type = type;
    return event;
}

void eq_event_free(eq_event *event)
{
    xfree(event);
}

void eq_show_event_type(int type)
{
    std::printf("Event Type:");
    switch (type) {
    case 0: std::printf("EQ_EVENT_MARKER"); break;
    case 1: std::printf("EQ_EVENT_NO_OP"); break;
    case 2: std::printf("EQ_EVENT_CONTROL"); break;
    case 3: std::printf("EQ_EVENT_END,"); break;
    case 4: std::printf("EQ_EVENT_MOUSE"); break;
    case 6: std::printf("EQ_EVENT_RESOLUTION_CHANGE"); break;
    case 7: std::printf("EQ_EVENT_SYNC_LOSS"); break;
    case 8: std::printf("EQ_EVENT_NEW_CONNECTION"); break;
    case 9: std::printf("EQ_EVENT_VIDEO_FRAME(%d)", type); break;
    case 10: std::printf("EQ_EVENT_DESKTOP_RESIZE"); break;
    case 23: std::printf("EQ_EVENT_DECODE_DONE(%d)", type); break;
    default: std::printf("unknown event %d\n", type); break;
    }
    std::printf("\n");
}
