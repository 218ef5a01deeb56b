/* Capture devices: the capture FPGA's driver nodes, and a simulated capture
 * FPGA for machines without one.
 *
 * The simulated capture lives in a directory at the driver's node:
 *   picture    binary PPM that the capture sees (absent: a moving test
 *              picture of 1280x1024, or of the size "WIDTHxHEIGHT" that
 *              the file "size" holds)
 *   no-input   when present, no input signal (size 0x0)
 *   failed-reset  when present, the capture reports a failed reset
 * A picture replaced while the capture runs is seen from the next capture
 * on; one of another size is a resolution change (code "20"), after which
 * the capture stops until it is initialised again.
 * Once capture and encode are enabled it captures every 40 ms on a steady
 * clock, as the hardware follows its input, into frame buffers 0-3 in turn,
 * keeps the list of 64x64 tiles that changed since the previous capture
 * (every tile in all-tiles mode) and writes the code "1N" (frame N complete)
 * on the driver descriptor, as the driver does. A frame buffer stays taken
 * until the frame is signalled processed; a capture that finds its buffer
 * taken, or the code stream full, is counted as dropped.
 *
 * The simulation runs in its own thread, named TV_CAPTURE_SIM_THREAD, so that
 * what it costs can be told apart from the server's own work. It does only
 * what the picture needs: rows the picture did not change since the last
 * capture are neither compared nor copied, and a frame buffer holds only
 * its changed tiles, the ones its headers list. */
#include "talvern_capture_device.h"
#include "talvern_capture.h"
#include "talvern_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kCapturePeriodMs = 40;
const uint32_t kTestPictureWidth = 1280;
const uint32_t kTestPictureHeight = 1024;

struct frame_buffer {
    uint16_t *tiles;  /* pairs of (x index, y index) */
    uint8_t *pixels;  /* the listed tiles as this frame captured them, RGB */
    int count;
    int busy;
    int repeats;      /* of all tiles, none of them changed since the capture before */
};

} // namespace

struct tv_capture_device {
    int simulated;
    pthread_mutex_t lock;
    int flags[4];
    int driver_fd;   /* read ends handed to the server */
    int audio_fd;
    int code_w;      /* simulated: write end of the code stream */
    int audio_w;
    int stop_r;
    int stop_w;
    pthread_t thread;
    int has_thread;
    char dir[256];
    uint32_t width;
    uint32_t height;
    int no_input;
    uint8_t *picture;     /* what the capture sees, RGB */
    struct timespec picture_time;  /* modification time of the picture file */
    int resolution_changed;
    uint8_t *previous;    /* the last capture, to find changed tiles */
    uint32_t dirty_top;   /* rows [top, bottom) of the picture may differ */
    uint32_t dirty_bottom;/* from the last capture; elsewhere they match */
    uint8_t *composing;   /* the tiles whose headers were read last */
    unsigned int tick;
    int periods;          /* capture periods the simulation has run */
    int moving;
    struct frame_buffer frames[TV_FRAME_BUFFERS];
    int next_frame;
};

static struct tv_capture_device *device_alloc(void)
{
    struct tv_capture_device *device = (struct tv_capture_device *)calloc(1, sizeof *device);
    if (!device)
        return NULL;
    pthread_mutex_init(&device->lock, NULL);
    device->driver_fd = device->audio_fd = -1;
    device->code_w = device->audio_w = -1;
    device->stop_r = device->stop_w = -1;
    return device;
}

static void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

struct tv_capture_device *tv_capture_driver_open(const char *node, const char *audio_node)
{
    struct tv_capture_device *device = device_alloc();
    if (!device)
        return NULL;
    device->driver_fd = open(node, O_RDONLY | O_NONBLOCK);
    if (device->driver_fd < 0) {
        tv_syslog(LOG_ERR, "Failed to open %s (%s)\n", node, strerror(errno));
        tv_capture_device_close(device);
        return NULL;
    }
    device->audio_fd = open(audio_node, O_RDONLY | O_NONBLOCK);
    if (device->audio_fd < 0)
        tv_syslog(LOG_ERR, "Failed to open %s (%s)\n", audio_node, strerror(errno));
    /* The driver reports no size of its own here; the board's register map
     * is not part of this library. */
    device->no_input = 1;
    return device;
}

int tv_read_ppm(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    unsigned int w = 0, h = 0, max = 0;
    int ok = fscanf(f, "P6 %u %u %u", &w, &h, &max) == 3 && fgetc(f) != EOF && max == 255 &&
             w > 0 && h > 0 && w <= 8192 && h <= 8192;
    uint8_t *data = NULL;
    if (ok) {
        size_t size = (size_t)w * h * 3;
        data = (uint8_t *)malloc(size);
        ok = data && fread(data, 1, size, f) == size;
    }
    fclose(f);
    if (!ok) {
        free(data);
        return -1;
    }
    *pixels = data;
    *width = w;
    *height = h;
    return 0;
}

static int exists_in(const char *dir, const char *name)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

/* The test picture: colour bars with a light square moving across them,
 * 16 pixels a capture, always in the same band of rows. The whole picture
 * is drawn once; later ticks redraw only the band. */
static const uint32_t kBox = 128;

static uint32_t box_top(const struct tv_capture_device *device)
{
    return (device->height - kBox) / 2;
}

static void draw_test_rows(struct tv_capture_device *device, uint32_t top, uint32_t bottom)
{
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    uint32_t w = device->width;
    uint32_t bx = (device->tick * 16) % (w - kBox), by = box_top(device);
    for (uint32_t y = top; y < bottom; y++) {
        uint8_t *row = device->picture + (size_t)y * w * 3;
        if (y == top) {
            for (uint32_t x = 0; x < w; x++)
                memcpy(row + x * 3, bars[x * 8 / w], 3);
        } else {
            memcpy(row, device->picture + (size_t)top * w * 3, (size_t)w * 3);
        }
    }
    for (uint32_t y = top > by ? top : by; y < bottom && y < by + kBox; y++)
        memset(device->picture + ((size_t)y * w + bx) * 3, 0xF0, (size_t)kBox * 3);
}

static void mark_dirty(struct tv_capture_device *device, uint32_t top, uint32_t bottom)
{
    if (device->dirty_top >= device->dirty_bottom) {
        device->dirty_top = top;
        device->dirty_bottom = bottom;
        return;
    }
    if (top < device->dirty_top)
        device->dirty_top = top;
    if (bottom > device->dirty_bottom)
        device->dirty_bottom = bottom;
}

static void draw_test_picture(struct tv_capture_device *device)
{
    draw_test_rows(device, 0, device->height);
    mark_dirty(device, 0, device->height);
}

static void move_test_picture(struct tv_capture_device *device)
{
    device->tick++;
    uint32_t by = box_top(device);
    draw_test_rows(device, by, by + kBox);
    mark_dirty(device, by, by + kBox);
}

/* Where tile (tx, ty) lies in the picture: byte offset of its first row,
 * bytes a row and rows, cut at the picture's edges. */
static void tile_area(const struct tv_capture_device *device, uint32_t tx, uint32_t ty, size_t *at, size_t *bytes,
                      uint32_t *rows)
{
    uint32_t x0 = tx * TV_TILE_SIZE, y0 = ty * TV_TILE_SIZE;
    uint32_t x1 = x0 + TV_TILE_SIZE > device->width ? device->width : x0 + TV_TILE_SIZE;
    uint32_t y1 = y0 + TV_TILE_SIZE > device->height ? device->height : y0 + TV_TILE_SIZE;
    *at = ((size_t)y0 * device->width + x0) * 3;
    *bytes = (size_t)(x1 - x0) * 3;
    *rows = y1 - y0;
}

static void copy_tile(const struct tv_capture_device *device, uint8_t *to, const uint8_t *from, uint32_t tx,
                      uint32_t ty)
{
    size_t at, bytes;
    uint32_t rows;
    tile_area(device, tx, ty, &at, &bytes, &rows);
    size_t stride = (size_t)device->width * 3;
    for (uint32_t y = 0; y < rows; y++, at += stride)
        memcpy(to + at, from + at, bytes);
}

static int tile_changed(const struct tv_capture_device *device, uint32_t tx, uint32_t ty, int threshold)
{
    size_t at, n;
    uint32_t rows;
    tile_area(device, tx, ty, &at, &n, &rows);
    size_t stride = (size_t)device->width * 3;
    int differing = 0;
    for (uint32_t y = 0; y < rows; y++, at += stride) {
        if (memcmp(device->picture + at, device->previous + at, n) == 0)
            continue;
        for (size_t i = 0; i < n; i++)
            differing += device->picture[at + i] != device->previous[at + i];
        if (differing > threshold)
            return 1;
    }
    return 0;
}

static int picture_time(const char *dir, struct timespec *time)
{
    char path[512];
    struct stat st;
    snprintf(path, sizeof path, "%s/picture", dir);
    if (stat(path, &st) != 0)
        return -1;
    *time = st.st_mtim;
    return 0;
}

/* Takes in a picture file that changed since it was read. */
static void reload_picture(struct tv_capture_device *device)
{
    struct timespec now;
    if (picture_time(device->dir, &now) != 0 || (now.tv_sec == device->picture_time.tv_sec &&
                                                 now.tv_nsec == device->picture_time.tv_nsec))
        return;
    char path[512];
    snprintf(path, sizeof path, "%s/picture", device->dir);
    uint8_t *pixels = NULL;
    uint32_t width = 0, height = 0;
    if (tv_read_ppm(path, &pixels, &width, &height) != 0)
        return;  /* being written: tried again at the next capture */
    device->picture_time = now;
    if (width == device->width && height == device->height) {
        free(device->picture);
        device->picture = pixels;
        mark_dirty(device, 0, height);
        return;
    }
    free(pixels);
    device->resolution_changed = 1;
    if (write(device->code_w, "20", 2) != 2)
        tv_syslog(LOG_ERR, "Simulated capture: resolution change code lost\n");
}

/* One capture into the next frame buffer; called with the lock held. */
static void capture_frame(struct tv_capture_device *device)
{
    if (!device->flags[TV_CAPTURE_ENABLED] || device->no_input || device->resolution_changed)
        return;
    if (!device->moving)
        reload_picture(device);
    if (device->resolution_changed)
        return;
    struct frame_buffer *frame = &device->frames[device->next_frame];
    /* A buffer is taken until its frame was processed and its changed
     * tiles read and cleared. */
    if (frame->busy || frame->count > 0) {
        device->flags[TV_CAPTURE_DROPPED]++;
        return;
    }
    if (device->moving)
        move_test_picture(device);
    uint32_t columns = (device->width + TV_TILE_SIZE - 1) / TV_TILE_SIZE;
    uint32_t rows = (device->height + TV_TILE_SIZE - 1) / TV_TILE_SIZE;
    int all = device->flags[TV_CAPTURE_ALL_TILES];
    /* Tiles outside the changed rows are as the last capture saw them. */
    const uint32_t dirty_first = device->dirty_top / TV_TILE_SIZE;
    const uint32_t dirty_end = device->dirty_top < device->dirty_bottom
                                   ? (device->dirty_bottom + TV_TILE_SIZE - 1) / TV_TILE_SIZE
                                   : dirty_first;
    uint32_t first_row = all ? 0 : dirty_first;
    uint32_t end_row = all ? rows : dirty_end;
    int changed = 0;
    frame->count = 0;
    for (uint32_t ty = first_row; ty < end_row; ty++)
        for (uint32_t tx = 0; tx < columns; tx++) {
            const int differs = ty >= dirty_first && ty < dirty_end &&
                                tile_changed(device, tx, ty, device->flags[TV_CAPTURE_THRESHOLD]);
            changed += differs;
            if (all || differs) {
                frame->tiles[frame->count * 2] = (uint16_t)tx;
                frame->tiles[frame->count * 2 + 1] = (uint16_t)ty;
                frame->count++;
                copy_tile(device, frame->pixels, device->picture, tx, ty);
            }
        }
    frame->repeats = all && changed == 0;
    if (device->dirty_top < device->dirty_bottom) {
        size_t stride = (size_t)device->width * 3;
        memcpy(device->previous + device->dirty_top * stride, device->picture + device->dirty_top * stride,
               (device->dirty_bottom - device->dirty_top) * stride);
    }
    device->dirty_top = device->dirty_bottom = 0;
    if (frame->count == 0)
        return;
    char code[3];
    snprintf(code, sizeof code, "1%d", device->next_frame);
    if (write(device->code_w, code, 2) != 2) {
        frame->count = 0;
        device->flags[TV_CAPTURE_DROPPED]++;
        return;
    }
    frame->busy = 1;
    device->next_frame = (device->next_frame + 1) % TV_FRAME_BUFFERS;
}

static void add_ms(struct timespec *t, long ms)
{
    t->tv_nsec += ms * 1000000L;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec++;
    }
}

static int before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void *sim_thread(void *arg)
{
    struct tv_capture_device *device = (struct tv_capture_device *)arg;
    struct pollfd stop = {device->stop_r, POLLIN, 0};
    /* Captures keep to their period however long each one takes. */
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    add_ms(&next, kCapturePeriodMs);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec wait = {0, 0};
        if (before(&now, &next)) {
            wait.tv_sec = next.tv_sec - now.tv_sec;
            wait.tv_nsec = next.tv_nsec - now.tv_nsec;
            if (wait.tv_nsec < 0) {
                wait.tv_nsec += 1000000000L;
                wait.tv_sec--;
            }
        }
        int ready = ppoll(&stop, 1, &wait, NULL);
        if (ready != 0 && !(ready < 0 && errno == EINTR))
            break;
        if (ready < 0)
            continue;
        pthread_mutex_lock(&device->lock);
        capture_frame(device);
        device->periods++;
        pthread_mutex_unlock(&device->lock);
        add_ms(&next, kCapturePeriodMs);
        /* Held up for more than a period (a loaded machine): the captures
         * missed are gone, and the period starts again from now. */
        struct timespec late = next;
        add_ms(&late, kCapturePeriodMs);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(&late, &now))
            next = now;
    }
    return NULL;
}

static int make_pipe(int *r, int *w, int nonblocking_write)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    if (nonblocking_write)
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
    *r = fds[0];
    *w = fds[1];
    return 0;
}

/* Reads what the capture sees (picture, test picture or no input) and makes
 * its buffers. 0 on success. */
static int sim_load(struct tv_capture_device *device)
{
    const char *dir = device->dir;
    char path[512];
    snprintf(path, sizeof path, "%s/picture", dir);
    if (exists_in(dir, "no-input")) {
        device->no_input = 1;
    } else if (access(path, F_OK) == 0) {
        picture_time(dir, &device->picture_time);
        if (tv_read_ppm(path, &device->picture, &device->width, &device->height) != 0) {
            tv_syslog(LOG_ERR, "Simulated capture: %s is not a binary PPM picture\n", path);
            device->no_input = 1;
        } else {
            mark_dirty(device, 0, device->height);
        }
    } else {
        device->moving = 1;
        device->width = kTestPictureWidth;
        device->height = kTestPictureHeight;
        unsigned int width, height;
        char size_path[512];
        snprintf(size_path, sizeof size_path, "%s/size", dir);
        FILE *size = fopen(size_path, "r");
        if (size && fscanf(size, "%ux%u", &width, &height) == 2 && width >= 256 && height >= 128 &&
            width <= 4096 && height <= 4096) {
            device->width = width;
            device->height = height;
        }
        if (size)
            fclose(size);
        device->picture = (uint8_t *)calloc((size_t)device->width * device->height, 3);
        if (device->picture)
            draw_test_picture(device);
        else
            device->no_input = 1;
    }
    if (device->no_input)
        return 0;
    size_t tiles = (size_t)((device->width + TV_TILE_SIZE - 1) / TV_TILE_SIZE) *
                   ((device->height + TV_TILE_SIZE - 1) / TV_TILE_SIZE);
    size_t bytes = (size_t)device->width * device->height * 3;
    device->previous = (uint8_t *)calloc(bytes, 1);
    device->composing = (uint8_t *)calloc(bytes, 1);
    int ok = device->previous && device->composing;
    for (int i = 0; ok && i < TV_FRAME_BUFFERS; i++) {
        device->frames[i].tiles = (uint16_t *)calloc(tiles, 2 * sizeof(uint16_t));
        device->frames[i].pixels = (uint8_t *)malloc(bytes);
        ok = device->frames[i].tiles && device->frames[i].pixels;
    }
    return ok ? 0 : -1;
}

static void sim_unload(struct tv_capture_device *device)
{
    for (int i = 0; i < TV_FRAME_BUFFERS; i++) {
        free(device->frames[i].tiles);
        free(device->frames[i].pixels);
    }
    memset(device->frames, 0, sizeof device->frames);
    free(device->picture);
    free(device->previous);
    free(device->composing);
    device->picture = device->previous = device->composing = NULL;
    device->width = device->height = 0;
    device->no_input = device->moving = device->resolution_changed = 0;
    device->dirty_top = device->dirty_bottom = 0;
    device->next_frame = 0;
    device->tick = 0;
    memset(&device->picture_time, 0, sizeof device->picture_time);
}

static int sim_start(struct tv_capture_device *device)
{
    if (pthread_create(&device->thread, NULL, sim_thread, device) != 0) {
        tv_syslog(LOG_ERR, "Simulated capture: thread failed\n");
        return -1;
    }
    device->has_thread = 1;
    pthread_setname_np(device->thread, TV_CAPTURE_SIM_THREAD);
    return 0;
}

static void sim_stop(struct tv_capture_device *device)
{
    if (!device->has_thread)
        return;
    if (write(device->stop_w, "s", 1) != 1)
        tv_syslog(LOG_ERR, "Simulated capture: cannot stop the capture thread\n");
    pthread_join(device->thread, NULL);
    device->has_thread = 0;
    char drained[64];
    while (read(device->stop_r, drained, sizeof drained) > 0) {
    }
}

struct tv_capture_device *tv_capture_sim_open(const char *dir)
{
    struct tv_capture_device *device = device_alloc();
    if (!device)
        return NULL;
    device->simulated = 1;
    snprintf(device->dir, sizeof device->dir, "%s", dir);
    if (sim_load(device) != 0 || make_pipe(&device->driver_fd, &device->code_w, 1) != 0 ||
        make_pipe(&device->audio_fd, &device->audio_w, 1) != 0 ||
        make_pipe(&device->stop_r, &device->stop_w, 0) != 0) {
        tv_syslog(LOG_ERR, "Simulated capture: cannot set up (%s)\n", strerror(errno));
        tv_capture_device_close(device);
        return NULL;
    }
    fcntl(device->stop_r, F_SETFL, O_NONBLOCK);
    if (sim_start(device) != 0) {
        tv_capture_device_close(device);
        return NULL;
    }
    return device;
}

int tv_capture_sim_restart(struct tv_capture_device *device)
{
    if (!device || !device->simulated)
        return -1;
    sim_stop(device);
    pthread_mutex_lock(&device->lock);
    sim_unload(device);
    /* Codes of the old capture would name frames that are gone. */
    char drained[64];
    int flags = fcntl(device->driver_fd, F_GETFL);
    fcntl(device->driver_fd, F_SETFL, flags | O_NONBLOCK);
    while (read(device->driver_fd, drained, sizeof drained) > 0) {
    }
    fcntl(device->driver_fd, F_SETFL, flags);
    int result = sim_load(device);
    device->flags[TV_CAPTURE_ALL_TILES] = 1;  /* the new picture goes out whole */
    pthread_mutex_unlock(&device->lock);
    if (result != 0)
        return -1;
    return sim_start(device);
}

void tv_capture_device_close(struct tv_capture_device *device)
{
    if (!device)
        return;
    sim_stop(device);
    close_fd(&device->driver_fd);
    close_fd(&device->audio_fd);
    close_fd(&device->code_w);
    close_fd(&device->audio_w);
    close_fd(&device->stop_r);
    close_fd(&device->stop_w);
    sim_unload(device);
    pthread_mutex_destroy(&device->lock);
    free(device);
}

int tv_capture_device_simulated(struct tv_capture_device *device)
{
    return device && device->simulated;
}

void tv_capture_device_size(struct tv_capture_device *device, uint32_t *width, uint32_t *height)
{
    *width = device && !device->no_input ? device->width : 0;
    *height = device && !device->no_input ? device->height : 0;
}

int tv_capture_device_driver_fd(struct tv_capture_device *device)
{
    return device ? device->driver_fd : -1;
}

int tv_capture_device_audio_fd(struct tv_capture_device *device)
{
    return device ? device->audio_fd : -1;
}

int tv_capture_device_no_input(struct tv_capture_device *device)
{
    return !device || device->no_input || (device->simulated && exists_in(device->dir, "no-input"));
}

int tv_capture_device_failed_reset(struct tv_capture_device *device)
{
    return device && device->simulated && exists_in(device->dir, "failed-reset");
}

int tv_capture_device_get_flag(struct tv_capture_device *device, enum tv_capture_flag flag)
{
    if (!device)
        return 0;
    pthread_mutex_lock(&device->lock);
    int value = device->flags[flag];
    pthread_mutex_unlock(&device->lock);
    return value;
}

int tv_capture_device_sim_periods(struct tv_capture_device *device)
{
    if (!device || !device->simulated)
        return -1;
    pthread_mutex_lock(&device->lock);
    int periods = device->periods;
    pthread_mutex_unlock(&device->lock);
    return periods;
}

void tv_capture_device_set_flag(struct tv_capture_device *device, enum tv_capture_flag flag, int value)
{
    if (!device)
        return;
    pthread_mutex_lock(&device->lock);
    device->flags[flag] = value;
    pthread_mutex_unlock(&device->lock);
}

static struct frame_buffer *frame_at(struct tv_capture_device *device, int frame)
{
    if (!device || !device->simulated || device->no_input || frame < 0 || frame >= TV_FRAME_BUFFERS)
        return NULL;
    return &device->frames[frame];
}

int tv_capture_device_changed_tiles(struct tv_capture_device *device, int frame)
{
    struct frame_buffer *buffer = frame_at(device, frame);
    if (!buffer)
        return 0;
    pthread_mutex_lock(&device->lock);
    int count = buffer->count;
    pthread_mutex_unlock(&device->lock);
    return count;
}

int tv_capture_device_frame_repeats(struct tv_capture_device *device, int frame)
{
    struct frame_buffer *buffer = frame_at(device, frame);
    if (!buffer)
        return 0;
    pthread_mutex_lock(&device->lock);
    int repeats = buffer->count > 0 && buffer->repeats;
    pthread_mutex_unlock(&device->lock);
    return repeats;
}

void tv_capture_device_clear_changed(struct tv_capture_device *device, int frame)
{
    struct frame_buffer *buffer = frame_at(device, frame);
    if (!buffer)
        return;
    pthread_mutex_lock(&device->lock);
    buffer->count = 0;
    pthread_mutex_unlock(&device->lock);
}

void tv_capture_device_release_frame(struct tv_capture_device *device, int frame)
{
    struct frame_buffer *buffer = frame_at(device, frame);
    if (!buffer)
        return;
    pthread_mutex_lock(&device->lock);
    buffer->busy = 0;
    pthread_mutex_unlock(&device->lock);
}

int tv_capture_device_read_headers(struct tv_capture_device *device, int frame, wStream *stream,
                                   int first, int end)
{
    struct frame_buffer *buffer = frame_at(device, frame);
    if (!buffer || !stream || first < 0)
        return -1;
    pthread_mutex_lock(&device->lock);
    if (end > buffer->count)
        end = buffer->count;
    int n = 0;
    for (int i = first; i < end; i++, n++) {
        if (!Stream_EnsureRemainingCapacity(stream, TV_TILE_HEADER_SIZE)) {
            n = -1;
            break;
        }
        /* The tile is composed as captured, as the board reads it from its
         * frame buffer. */
        copy_tile(device, device->composing, buffer->pixels, buffer->tiles[i * 2], buffer->tiles[i * 2 + 1]);
        /* Tile header: y index, x index, frame buffer, place in the list. */
        Stream_Write_UINT16(stream, buffer->tiles[i * 2 + 1]);
        Stream_Write_UINT16(stream, buffer->tiles[i * 2]);
        Stream_Write_UINT32(stream, (UINT32)frame);
        Stream_Write_UINT32(stream, (UINT32)i);
        Stream_Zero(stream, TV_TILE_HEADER_SIZE - 12);
    }
    pthread_mutex_unlock(&device->lock);
    return n;
}

const uint8_t *tv_capture_device_composing(struct tv_capture_device *device)
{
    return device && device->simulated && !device->no_input ? device->composing : NULL;
}
