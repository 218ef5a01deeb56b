/*
 * Builds typed event records and carries them in a growable first-in, first-out array whose pipe
 * lets a consumer wait with select. A push stores the event under the lock and then writes one
 * token. A pop takes the lock, reads one token and hands out the oldest event, so array length and
 * token count move together. Purging rewrites events in place rather than removing them, which
 * keeps that pairing. The signal functions at the end use the same tokens on a bare pipe without
 * any array or lock.
 */
#include "tv_event.h"

#include "talvern_log.h"
#include "talvern_messages.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

// Only the size matters to readers: they check that four bytes arrived and do not compare the
// contents. Every write and read must use this size, or tokens in the pipe would no longer line up
// with events.
static const char kToken[4] = {'s', 'i', 'g', '\0'};

/* ---------------------------------------------------------------- events */

static tv_event *event_alloc(int type, size_t size)
{
    // `size` must be that of the record which belongs to `type`, since later code casts on the
    // type alone. Zeroing leaves unset fields at 0 or null.
    tv_event *event = (tv_event *)calloc(1, size);
    if (event)
        event->type = type;
    return event;
}

tv_event *tv_event_new(int type)
{
    // Allocates the type field alone, so it suits types without further fields. With
    // TV_EVENT_RFX_SURFACE_COMMAND, tv_event_free would read a command pointer beyond the end of
    // the record.
    return event_alloc(type, sizeof(tv_event));
}

void tv_event_free(tv_event *event)
{
    if (!event)
        return;
    // The type decides whether there is a command to free. An event purged to a no-op skips this
    // branch, so its command is not freed twice.
    if (event->type == TV_EVENT_RFX_SURFACE_COMMAND)
        surface_bits_command_free(((tv_event_rfx_surface_command *)event)->command);
    free(event);
}

tv_event *tv_event_region_new(int x, int y, int width, int height, int value)
{
    tv_event_region *event = (tv_event_region *)event_alloc(TV_EVENT_REGION, sizeof(tv_event_region));
    if (event) {
        event->x = x;
        event->y = y;
        event->width = width;
        event->height = height;
        event->value = value;
    }
    return (tv_event *)event;
}

static tv_event *file_event_new(int type, int x, int y, int width, int height, const char *name)
{
    tv_event_file *event = (tv_event_file *)event_alloc(type, sizeof(tv_event_file));
    if (event) {
        event->x = x;
        event->y = y;
        event->width = width;
        event->height = height;
        // Cuts a longer name to 255 characters plus the terminating zero, and turns a null name
        // into an empty one.
        snprintf(event->name, sizeof event->name, "%s", name ? name : "");
    }
    return (tv_event *)event;
}

tv_event *tv_event_image_file_new(int x, int y, int width, int height, const char *name)
{
    return file_event_new(TV_EVENT_IMAGE_FILE, x, y, width, height, name);
}

tv_event *tv_event_tile_file_new(int x, int y, int width, int height, const char *name)
{
    return file_event_new(TV_EVENT_TILE_FILE, x, y, width, height, name);
}

tv_event *tv_event_fpga_tile_new(int x, int y, int width, int height, const char *name)
{
    return file_event_new(TV_EVENT_FPGA_TILE, x, y, width, height, name);
}

tv_event *tv_event_rfx_surface_command_new(struct _SURFACE_BITS_COMMAND *command)
{
    tv_event_rfx_surface_command *event = (tv_event_rfx_surface_command *)event_alloc(
        TV_EVENT_RFX_SURFACE_COMMAND, sizeof(tv_event_rfx_surface_command));
    // If the allocation fails, null is returned and the command has not been touched, so the
    // caller still has to free it.
    if (event)
        event->command = command;
    return (tv_event *)event;
}

tv_event *tv_event_corrupt_fpga_tile_new(int a, int b)
{
    tv_event_corrupt_fpga_tile *event = (tv_event_corrupt_fpga_tile *)event_alloc(
        TV_EVENT_CORRUPT_FPGA_TILE, sizeof(tv_event_corrupt_fpga_tile));
    if (event) {
        event->a = a;
        event->b = b;
    }
    return (tv_event *)event;
}

tv_event *tv_event_fpga_irq_new(int frame, int first_tile, int tile_count, int frame_type)
{
    tv_event_fpga_irq *event = (tv_event_fpga_irq *)event_alloc(TV_EVENT_FPGA_IRQ, sizeof(tv_event_fpga_irq));
    if (event) {
        event->frame = frame;
        event->first_tile = first_tile;
        event->tile_count = tile_count;
        event->frame_type = frame_type;
    }
    return (tv_event *)event;
}

static tv_event *value_event_new(int type, int value)
{
    tv_event_value *event = (tv_event_value *)event_alloc(type, sizeof(tv_event_value));
    if (event)
        event->value = value;
    return (tv_event *)event;
}

tv_event *tv_event_audio_irq_new(int descriptor)
{
    return value_event_new(TV_EVENT_AUDIO_IRQ, descriptor);
}

tv_event *tv_event_resolution_change_irq_new(int value)
{
    return value_event_new(TV_EVENT_RESOLUTION_CHANGE_IRQ, value);
}

tv_event *tv_event_vsync_change_irq_new(int state)
{
    return value_event_new(TV_EVENT_VSYNC_CHANGE_IRQ, state == 1 ? 1 : 0);
}

tv_event *tv_event_test_new(int mode, int a, int threshold)
{
    tv_event_test *event = (tv_event_test *)event_alloc(TV_EVENT_TEST, sizeof(tv_event_test));
    if (event) {
        event->mode = mode;
        event->a = a;
        event->threshold = threshold;
    }
    return (tv_event *)event;
}

/* Every type's record frees what it carries through tv_event_free. */
void tv_event_region_free(tv_event *event) { tv_event_free(event); }
void tv_event_image_file_free(tv_event *event) { tv_event_free(event); }
void tv_event_tile_file_free(tv_event *event) { tv_event_free(event); }
void tv_event_rfx_surface_command_free(tv_event *event) { tv_event_free(event); }
void tv_event_fpga_tile_free(tv_event *event) { tv_event_free(event); }
void tv_event_corrupt_fpga_tile_free(tv_event *event) { tv_event_free(event); }
void tv_event_fpga_irq_free(tv_event *event) { tv_event_free(event); }
void tv_event_audio_irq_free(tv_event *event) { tv_event_free(event); }
void tv_event_resolution_change_irq_free(tv_event *event) { tv_event_free(event); }
void tv_event_vsync_change_irq_free(tv_event *event) { tv_event_free(event); }
void tv_event_test_free(tv_event *event) { tv_event_free(event); }

/* ---------------------------------------------------------------- queue */

tv_event_queue *tv_event_queue_new(void)
{
    tv_event_queue *queue = (tv_event_queue *)calloc(1, sizeof *queue);
    if (!queue)
        return NULL;
    // The capacity must start above zero because tv_event_push grows it by doubling.
    queue->capacity = 16;
    queue->events = (tv_event **)calloc((size_t)queue->capacity, sizeof(tv_event *));
    if (!queue->events) {
        free(queue);
        return NULL;
    }
    queue->read_fd = queue->write_fd = -1;
    int fds[2];
    // A failed pipe does not fail the queue: both descriptors stay -1, events can still be pushed
    // and popped, but nothing can wake a select. The pipe is left in blocking mode.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        tv_syslog(LOG_ERR, "tv_event_queue_new: pipe failed\n");
    } else {
        queue->read_fd = fds[0];
        queue->write_fd = fds[1];
    }
    pthread_mutex_init(&queue->lock, NULL);
    return queue;
}

void tv_event_queue_free(tv_event_queue *queue)
{
    if (!queue)
        return;
    // No other thread may use the queue from here on, because this runs without the lock and ends
    // by destroying it.
    for (int i = 0; i < queue->length; i++)
        tv_event_free(queue->events[i]);
    queue->length = 0;
    if (queue->read_fd != -1)
        close(queue->read_fd);
    if (queue->write_fd != -1)
        close(queue->write_fd);
    queue->read_fd = queue->write_fd = -1;
    free(queue->events);
    queue->events = NULL;
    pthread_mutex_destroy(&queue->lock);
}

int tv_event_push(tv_event_queue *queue, tv_event *event)
{
    if (!queue || !event)
        return -1;
    pthread_mutex_lock(&queue->lock);
    // Grows only when full, from 16 to 32 to 64 and so on. The result goes into its own variable
    // so that the old array is still there if realloc fails.
    if (queue->length == queue->capacity) {
        tv_event **grown = (tv_event **)realloc(queue->events, sizeof(tv_event *) * (size_t)queue->capacity * 2);
        if (!grown) {
            pthread_mutex_unlock(&queue->lock);
            tv_syslog(LOG_ERR, "tv_event_push: out of memory, event type %d dropped\n", event->type);
            tv_event_free(event);
            return -1;
        }
        queue->events = grown;
        queue->capacity *= 2;
    }
    queue->events[queue->length++] = event;
    pthread_mutex_unlock(&queue->lock);
    // The token is written after unlocking, so a full pipe blocks this producer without holding
    // the lock. A -1 from here means the event is queued but has no token, while a -1 after failed
    // growth means it was freed. In both cases the caller must not free it.
    return tv_set_event(queue);
}

tv_event *tv_event_peek(tv_event_queue *queue)
{
    if (!queue)
        return NULL;
    pthread_mutex_lock(&queue->lock);
    // The queue still owns the event and its token stays in the pipe. The pointer is good only
    // until somebody pops and frees the event, so peeking belongs to the consuming thread.
    tv_event *event = queue->length > 0 ? queue->events[0] : NULL;
    pthread_mutex_unlock(&queue->lock);
    return event;
}

tv_event *tv_event_pop(tv_event_queue *queue)
{
    if (!queue)
        return NULL;
    pthread_mutex_lock(&queue->lock);
    if (queue->length == 0) {
        pthread_mutex_unlock(&queue->lock);
        return NULL;
    }
    // An event may be visible here just before its producer has written the token. The read then
    // waits for that write, which needs no lock and so can complete. The result is ignored, so a
    // failed read still delivers the event.
    tv_clear_event(queue);
    tv_event *event = queue->events[0];
    // Closes the gap at the front to keep arrival order. With three events queued, two pointers
    // move; with one, nothing does.
    memmove(queue->events, queue->events + 1, sizeof(tv_event *) * (size_t)(queue->length - 1));
    queue->length--;
    pthread_mutex_unlock(&queue->lock);
    return event;
}

/* Under the lock, as every producer changes them beside the consumer. */
int tv_event_queue_length(tv_event_queue *queue)
{
    if (!queue)
        return 0;
    pthread_mutex_lock(&queue->lock);
    int length = queue->length;
    pthread_mutex_unlock(&queue->lock);
    return length;
}

int tv_event_queue_size(tv_event_queue *queue)
{
    if (!queue)
        return 0;
    pthread_mutex_lock(&queue->lock);
    int capacity = queue->capacity;
    pthread_mutex_unlock(&queue->lock);
    return capacity;
}

void tv_event_purge(int type, tv_event_queue *queue)
{
    if (!queue)
        return;
    pthread_mutex_lock(&queue->lock);
    for (int i = 0; i < queue->length; i++) {
        tv_event *event = queue->events[i];
        if (event->type != type)
            continue;
        /* A no-op carries nothing: what the event carried goes now. */
        if (type == TV_EVENT_RFX_SURFACE_COMMAND) {
            surface_bits_command_free(((tv_event_rfx_surface_command *)event)->command);
            ((tv_event_rfx_surface_command *)event)->command = NULL;
        }
        // The record keeps its place, so the length and the tokens still agree. The consumer will
        // pop this no-op and has to free it like any other event.
        event->type = TV_EVENT_NO_OP;
    }
    pthread_mutex_unlock(&queue->lock);
}

void tv_clear_event_queue(tv_event_queue *queue)
{
    if (!queue)
        return;
    tv_event *event;
    // Each pop takes and releases the lock, so events pushed meanwhile are freed too. It ends at
    // the first pop that finds the queue empty.
    while ((event = tv_event_pop(queue)) != NULL)
        tv_event_free(event);
}

/* ---------------------------------------------------------------- tokens */

static int readable_now(int fd)
{
    // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would write beyond the set, so such a
    // descriptor counts as not readable.
    if (fd < 0 || fd >= FD_SETSIZE)
        return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // A zero timeout makes select poll and return at once.
    struct timeval none = {0, 0};
    return select(fd + 1, &set, NULL, NULL, &none) > 0;
}

int tv_set_event(tv_event_queue *queue)
{
    // A pipe write this small is atomic, so tokens of concurrent producers do not mix and no lock
    // is needed.
    if (write(queue->write_fd, kToken, sizeof kToken) != (ssize_t)sizeof kToken) {
        tv_syslog(LOG_ERR, "tv_set_event: error\n");
        return -1;
    }
    return 0;
}

int tv_clear_event(tv_event_queue *queue)
{
    char token[sizeof kToken];
    // Blocks while the pipe is empty, so call it only when a token is there or about to be
    // written.
    if (read(queue->read_fd, token, sizeof token) != (ssize_t)sizeof token) {
        tv_syslog(LOG_ERR, "tv_clear_event: error\n");
        return -1;
    }
    return 0;
}

int tv_is_event_set(tv_event_queue *queue)
{
    // This can be true with no event queued, after a bare tv_set_event. tv_event_pop then returns
    // null and leaves the token, so tv_clear_events is needed to stop the descriptor from staying
    // readable.
    return queue && readable_now(queue->read_fd);
}

int tv_clear_events(tv_event_queue *queue)
{
    if (!queue)
        return 0;
    /* Tokens of events still queued stay, so that every queued event keeps
     * its token; only tokens without an event (wake-ups) are drained. */
    pthread_mutex_lock(&queue->lock);
    int available = 0;
    int status = 0;
    if (queue->read_fd >= 0 && ioctl(queue->read_fd, FIONREAD, &available) == 0) {
        // With 12 bytes in the pipe and two events queued, 12 / 4 - 2 = 1 token is spare and is
        // read. A zero or negative result reads nothing, which also keeps the loop from blocking
        // on an empty pipe.
        int spare = available / (int)sizeof kToken - queue->length;
        for (; spare > 0; spare--)
            if (tv_clear_event(queue) != 0) {
                status = -1;
                break;
            }
    }
    pthread_mutex_unlock(&queue->lock);
    return status;
}

/* ---------------------------------------------------------------- signal pair */

int tv_signal_set(int pair[2])
{
    // Signals add up: two sets leave two tokens, and the pair stays set until both are cleared.
    ssize_t n = write(pair[1], kToken, sizeof kToken);
    if (n != (ssize_t)sizeof kToken) {
        tv_syslog(LOG_ERR, "tv_signal_set: error %d\n", (int)n);
        return -1;
    }
    return 0;
}

int tv_signal_clear(int pair[2])
{
    char token[sizeof kToken];
    // Waits for a signal if none is pending; check tv_is_signal_set first where blocking is not
    // wanted.
    if (read(pair[0], token, sizeof token) != (ssize_t)sizeof token) {
        tv_syslog(LOG_ERR, "tv_signal_clear: error\n");
        return -1;
    }
    return 0;
}

int tv_is_signal_set(int pair[2])
{
    return readable_now(pair[0]);
}
