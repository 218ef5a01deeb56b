/* The capture device behind the capture calls: the capture FPGA's driver or
 * a simulated capture FPGA. Internal to the library. */
#ifndef TALVERN_CAPTURE_DEVICE_H
#define TALVERN_CAPTURE_DEVICE_H

#include <stdint.h>
#include <winpr/stream.h>

struct tv_capture_device;

enum tv_capture_flag {
    TV_CAPTURE_ALL_TILES,
    TV_CAPTURE_ENABLED,
    TV_CAPTURE_THRESHOLD,
    TV_CAPTURE_DROPPED,
};

struct tv_capture_device *tv_capture_driver_open(const char *node, const char *audio_node);
struct tv_capture_device *tv_capture_sim_open(const char *dir);
/* Starts a simulated capture afresh (what it sees, its size, its frame
 * buffers) keeping its descriptors, so that a thread waiting on the code
 * stream goes on waiting; -1 for a driver. */
int tv_capture_sim_restart(struct tv_capture_device *device);
/* Stops the device's work and closes its descriptors; accepts none. */
void tv_capture_device_close(struct tv_capture_device *device);

int tv_capture_device_simulated(struct tv_capture_device *device);
void tv_capture_device_size(struct tv_capture_device *device, uint32_t *width, uint32_t *height);
int tv_capture_device_driver_fd(struct tv_capture_device *device);
int tv_capture_device_audio_fd(struct tv_capture_device *device);
int tv_capture_device_no_input(struct tv_capture_device *device);
int tv_capture_device_failed_reset(struct tv_capture_device *device);
int tv_capture_device_get_flag(struct tv_capture_device *device, enum tv_capture_flag flag);
/* Capture periods a simulated capture has run, captured or not: whatever a
 * period would have written on the code stream is there once it is counted.
 * -1 for a driver. */
int tv_capture_device_sim_periods(struct tv_capture_device *device);
void tv_capture_device_set_flag(struct tv_capture_device *device, enum tv_capture_flag flag, int value);
int tv_capture_device_changed_tiles(struct tv_capture_device *device, int frame);
/* 1 when the frame lists all tiles and none of them changed since the
 * capture before it: it shows the picture again. */
int tv_capture_device_frame_repeats(struct tv_capture_device *device, int frame);
void tv_capture_device_clear_changed(struct tv_capture_device *device, int frame);
void tv_capture_device_release_frame(struct tv_capture_device *device, int frame);
/* The picture (RGB, the captured size) of the frame whose tile headers were
 * read last, as it was captured; none for a driver. */
const uint8_t *tv_capture_device_composing(struct tv_capture_device *device);
int tv_capture_device_read_headers(struct tv_capture_device *device, int frame, wStream *stream,
                                   int first, int end);

/* A binary PPM (P6, maximum 255): RGB pixels, 3 bytes each. 0 on success;
 * the caller frees *pixels. */
int tv_read_ppm(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height);

#endif
