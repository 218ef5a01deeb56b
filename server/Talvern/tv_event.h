/* Events for the primary connection's thread and the queue that carries them.
 *
 * An event is a heap record whose first field is its type. The queue owns
 * the events it holds; whoever pops one owns it and frees it with
 * tv_event_free (or its type's free operation). Each queued event has one
 * 4-byte token in the queue's pipe, so a consumer can wait for events with
 * select beside its network descriptors. */
#ifndef TV_EVENT_H
#define TV_EVENT_H

#include <pthread.h>
#include <stdint.h>

struct _SURFACE_BITS_COMMAND;

enum tv_event_type {
    TV_EVENT_REGION = 0,
    TV_EVENT_FRAME_TICK = 1,
    TV_EVENT_IMAGE_FILE = 2,
    TV_EVENT_TILE_FILE = 3,
    TV_EVENT_RFX_SURFACE_COMMAND = 4,
    TV_EVENT_FPGA_TILE = 5,
    TV_EVENT_CORRUPT_FPGA_TILE = 6,
    TV_EVENT_FPGA_IRQ = 7,
    TV_EVENT_AUDIO_IRQ = 8,
    TV_EVENT_RESOLUTION_CHANGE_IRQ = 9,
    TV_EVENT_VSYNC_CHANGE_IRQ = 10,
    TV_EVENT_TEST = 11,
    TV_EVENT_NO_OP = 12,
};

/* Frame types of an FPGA interrupt. */
enum tv_frame_type {
    TV_FRAME_FULL = 0,
    TV_FRAME_PARTIAL_START = 1,
    TV_FRAME_PARTIAL = 2,
    TV_FRAME_PARTIAL_END = 3,
};

#define TV_EVENT_FILE_NAME_SIZE 256

typedef struct tv_event {
    int32_t type;
} tv_event;

typedef struct tv_event_region {
    int32_t type;
    int32_t x, y, width, height, value;
} tv_event_region;

/* Image file, tile file and FPGA tile events. */
typedef struct tv_event_file {
    int32_t type;
    int32_t x, y, width, height;
    char name[TV_EVENT_FILE_NAME_SIZE];
} tv_event_file;

typedef struct tv_event_rfx_surface_command {
    int32_t type;
    struct _SURFACE_BITS_COMMAND *command;
} tv_event_rfx_surface_command;

typedef struct tv_event_corrupt_fpga_tile {
    int32_t type;
    int32_t a, b;
} tv_event_corrupt_fpga_tile;

typedef struct tv_event_fpga_irq {
    int32_t type;
    int32_t frame, first_tile, tile_count, frame_type;
} tv_event_fpga_irq;

/* Audio interrupt, resolution change and vsync change events. */
typedef struct tv_event_value {
    int32_t type;
    int32_t value;
} tv_event_value;

typedef struct tv_event_test {
    int32_t type;
    int32_t mode, a, threshold;
} tv_event_test;

tv_event *tv_event_new(int type);
void tv_event_free(tv_event *event);
tv_event *tv_event_region_new(int x, int y, int width, int height, int value);
void tv_event_region_free(tv_event *event);
tv_event *tv_event_image_file_new(int x, int y, int width, int height, const char *name);
void tv_event_image_file_free(tv_event *event);
tv_event *tv_event_tile_file_new(int x, int y, int width, int height, const char *name);
void tv_event_tile_file_free(tv_event *event);
/* Takes ownership of `command`, which is freed with the event. */
tv_event *tv_event_rfx_surface_command_new(struct _SURFACE_BITS_COMMAND *command);
void tv_event_rfx_surface_command_free(tv_event *event);
tv_event *tv_event_fpga_tile_new(int x, int y, int width, int height, const char *name);
void tv_event_fpga_tile_free(tv_event *event);
tv_event *tv_event_corrupt_fpga_tile_new(int a, int b);
void tv_event_corrupt_fpga_tile_free(tv_event *event);
tv_event *tv_event_fpga_irq_new(int frame, int first_tile, int tile_count, int frame_type);
void tv_event_fpga_irq_free(tv_event *event);
tv_event *tv_event_audio_irq_new(int descriptor);
void tv_event_audio_irq_free(tv_event *event);
tv_event *tv_event_resolution_change_irq_new(int value);
void tv_event_resolution_change_irq_free(tv_event *event);
/* 0 = sync lost, 1 = sync back; any other state gives 0. */
tv_event *tv_event_vsync_change_irq_new(int state);
void tv_event_vsync_change_irq_free(tv_event *event);
tv_event *tv_event_test_new(int mode, int a, int threshold);
void tv_event_test_free(tv_event *event);

/* Producers (the capture monitor, the message server) and the primary's
 * connection thread share it: the array, its length and capacity under
 * `lock`. */
typedef struct tv_event_queue {
    int capacity;
    int length;
    int read_fd;
    int write_fd;
    tv_event **events;
    pthread_mutex_t lock;
} tv_event_queue;

tv_event_queue *tv_event_queue_new(void);
/* Closes the pipe, frees the events still queued and the array. The record
 * itself stays the caller's. Accepts none. */
void tv_event_queue_free(tv_event_queue *queue);
int tv_event_push(tv_event_queue *queue, tv_event *event);
tv_event *tv_event_peek(tv_event_queue *queue);
tv_event *tv_event_pop(tv_event_queue *queue);
int tv_event_queue_length(tv_event_queue *queue);
int tv_event_queue_size(tv_event_queue *queue);
/* Turns every queued event of `type` into a no-op. */
void tv_event_purge(int type, tv_event_queue *queue);
/* Pops and frees every queued event, with its token. */
void tv_clear_event_queue(tv_event_queue *queue);

int tv_set_event(tv_event_queue *queue);
int tv_clear_event(tv_event_queue *queue);
int tv_is_event_set(tv_event_queue *queue);
/* Drains every token without touching the events. 0 when drained. */
int tv_clear_events(tv_event_queue *queue);

/* The signal pair: a pipe {read, write} that wakes a thread. */
int tv_signal_set(int pair[2]);
int tv_signal_clear(int pair[2]);
int tv_is_signal_set(int pair[2]);

#endif
