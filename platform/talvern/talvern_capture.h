/* Capture and tile calls of the transmitter's RDP libraries.
 *
 * Every call takes the RemoteFX context, which holds FreeRDP's encoder, the
 * captured size and the capture state. The capture itself is found at
 * TV_CAPTURE_NODE when hif_initialise runs: a character device is the
 * capture FPGA's driver (its descriptor yields the driver's code stream, the
 * audio node TV_AUDIO_NODE the audio readiness); a directory there is a
 * simulated capture FPGA (see talvern_capture_device.cpp), which produces
 * frames of the picture found in that directory. */
#ifndef TALVERN_CAPTURE_H
#define TALVERN_CAPTURE_H

#include <freerdp/codec/rfx.h>
#include <winpr/stream.h>

#define TV_CAPTURE_NODE "/dev/tvcapture"
#define TV_AUDIO_NODE "/dev/tvaudio"
/* The name of a simulated capture's thread: its CPU time is the hardware's,
 * not the server's. */
#define TV_CAPTURE_SIM_THREAD "tvcapture-sim"

/* Tile geometry of the capture: 64x64 tiles, 32-byte tile headers. */
#define TV_TILE_SIZE 64
#define TV_TILE_HEADER_SIZE 32
#define TV_FRAME_BUFFERS 4

typedef struct tv_capture_state {
    int driver_fd;            /* code stream of the capture driver, -1 closed */
    int audio_fd;             /* readable when audio samples wait, -1 closed */
    int frame_type;           /* of the frame being composed */
    int corrupt_tile_a;
    int corrupt_tile_b;
    int average_tile_size;
    unsigned int tile_size_total;
    unsigned int tile_size_count;
    unsigned char synchronize;
} tv_capture_state;

struct tv_capture_device;

typedef struct tv_rfx_context {
    RFX_CONTEXT *rfx;         /* FreeRDP's RemoteFX encoder */
    UINT32 width;             /* captured size, set by hif_initialise */
    UINT32 height;
    tv_capture_state capture;
    struct tv_capture_device *device;
    /* The most bytes one message of a frame composed from the capture may
     * take, set before composing (0: no bound): a larger frame is composed
     * as several messages, its tiles shared out among them, the first
     * bringing the codec's header blocks when the frame has them. */
    size_t message_limit;
    /* Where each message of the frame composed last ends in the output
     * stream, in order: `messages` of them. */
    size_t *message_ends;
    size_t messages;
    size_t message_room;
} TV_RFX_CONTEXT;

/* A RemoteFX encoder context in entropy mode RLGR1, no capture open. */
TV_RFX_CONTEXT *tv_rfx_context_new(void);
/* Closes the capture and frees the context; accepts none. */
void tv_rfx_context_free(TV_RFX_CONTEXT *context);
/* Resets the encoder to the captured size. */
void tv_rfx_context_reset(TV_RFX_CONTEXT *context);

/* Opens (or re-opens) the capture: the driver and audio descriptors, and the
 * captured width and height. 0 on success, -1 when no capture is found (the
 * size is then 0x0 and both descriptors -1). */
int hif_initialise(TV_RFX_CONTEXT *context);
/* 1 when the capture sees no input signal, else 0. */
int fpga_detected_no_resolution(TV_RFX_CONTEXT *context);

int fpga_get_changed_tile_count(TV_RFX_CONTEXT *context, int frame);
/* Appends the headers of changed tiles [first, end) of `frame` to `stream`;
 * the number appended, below 1 on error. */
int fpga_read_n_tile_headers(TV_RFX_CONTEXT *context, int frame, wStream *stream, int first, int end);
void fpga_clear_changed_tile_count(TV_RFX_CONTEXT *context, int frame);
/* 1 when `frame` is one of all tiles in which none changed since the capture
 * before it (all-tiles mode on a still picture): it shows again what the
 * frames before it showed. Read before its changed-tile count is cleared. */
int fpga_frame_repeats_picture(TV_RFX_CONTEXT *context, int frame);
void fpga_signal_frame_captured(TV_RFX_CONTEXT *context, int frame);
void fpga_signal_frame_processed(TV_RFX_CONTEXT *context, int frame);
void fpga_clear_partial_frame_detect(TV_RFX_CONTEXT *context, int frame);

void fpga_set_all_tiles_mode(TV_RFX_CONTEXT *context);
int fpga_is_all_tiles_mode_set(TV_RFX_CONTEXT *context);
void fpga_unset_all_tiles_mode(TV_RFX_CONTEXT *context);
void fpga_enable_capture_and_encode(TV_RFX_CONTEXT *context);
void fpga_set_tile_change_detection_threshold(TV_RFX_CONTEXT *context, int threshold);
/* Non-zero when the capture failed to come out of reset. */
int fpga_check_for_failed_reset(TV_RFX_CONTEXT *context);
int fpga_get_dropped_frame_count(TV_RFX_CONTEXT *context);
void fpga_clear_dropped_frame_count(TV_RFX_CONTEXT *context);

/* Composes the RemoteFX messages of a frame into `out`, one after the
 * other, each within the context's message limit (their ends in the
 * context), from the first `headers` tile headers of `header_stream` (as
 * fpga_read_n_tile_headers left them): those tiles of frame buffer `frame`
 * as it was captured, within rects[0]; `work` is scratch space. 0 on
 * success, -1 on error. */
int rfx_compose_message_rdvh_from_list(TV_RFX_CONTEXT *context, wStream *out, const RFX_RECT *rects, int n,
                                       int headers, int frame, wStream *header_stream, wStream *work);
/* Composes one RemoteFX message into `out` of the `rects` of `image`
 * (width x height, `stride` bytes a row, RGB) placed on the desktop at
 * (x, y), multiples of the tile size. 0 on success, -1 on error. */
int rfx_compose_message_rdvh(TV_RFX_CONTEXT *context, wStream *out, const RFX_RECT *rects, int n,
                             const BYTE *image, int width, int height, int stride, int x, int y);

/* Fills `stream` with `tiles` 64x64 tiles (RGB, 3 bytes a pixel) taken from
 * the image file `file` (a binary PPM), in order or, with `random` set, at
 * random places. Returns the number of tiles loaded, -1 on error. */
int create_tileset_data_from_file(wStream *stream, int tiles, int random, const char *file,
                                  int width, int height);

/* Read-only view of a simulated capture for tests: the tile-change detection
 * threshold, the capture-enabled flag and the number of capture periods run
 * (a test waits for one to pass before it says that nothing was captured);
 * -1 when the capture is not simulated. */
int tv_capture_sim_threshold(TV_RFX_CONTEXT *context);
int tv_capture_sim_enabled(TV_RFX_CONTEXT *context);
int tv_capture_sim_periods(TV_RFX_CONTEXT *context);

#endif
