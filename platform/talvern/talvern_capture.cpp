/* Capture calls over the capture device found at TV_CAPTURE_NODE. */
#include "talvern_capture.h"
#include "talvern_capture_device.h"
#include "talvern_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

TV_RFX_CONTEXT *tv_rfx_context_new(void)
{
    // Zeroed memory gives the fields not set below a usable start: no device, size 0x0, no message
    // bound and no `message_ends` array.
    TV_RFX_CONTEXT *context = (TV_RFX_CONTEXT *)calloc(1, sizeof *context);
    if (!context)
        return NULL;
    context->rfx = rfx_context_new(TRUE);
    if (!context->rfx) {
        free(context);
        return NULL;
    }
    context->rfx->mode = RLGR1;
    // Descriptor 0 is a valid one, so the zero left by calloc could not mean closed.
    context->capture.driver_fd = -1;
    context->capture.audio_fd = -1;
    return context;
}

void tv_rfx_context_free(TV_RFX_CONTEXT *context)
{
    if (!context)
        return;
    // Goes first because closing stops a simulation's thread before the buffers it uses are freed;
    // a null device is accepted.
    tv_capture_device_close(context->device);
    context->device = NULL;
    rfx_context_free(context->rfx);
    free(context->message_ends);
    free(context);
}

void tv_rfx_context_reset(TV_RFX_CONTEXT *context)
{
    // The size is the one hif_initialise stored last, so a new resolution reaches the encoder only
    // when this runs after it.
    if (context && context->rfx)
        rfx_context_reset(context->rfx, context->width, context->height);
}

int hif_initialise(TV_RFX_CONTEXT *context)
{
    if (!context)
        return -1;
    /* A re-initialisation starts the capture afresh, as after a resolution
     * change on the board. A simulated capture keeps its code stream, which
     * the capture monitor may be waiting on. */
    struct stat st;
    // Restarting in place keeps the pipes open, so the descriptors already stored in `capture`
    // stay valid. If the node is no longer a directory, the device is closed and opened anew
    // below.
    if (context->device && tv_capture_device_simulated(context->device) && stat(TV_CAPTURE_NODE, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        int result = tv_capture_sim_restart(context->device);
        tv_capture_device_size(context->device, &context->width, &context->height);
        return result;
    }
    // The size and descriptor copies are cleared before anything can fail, so an early return
    // leaves no closed descriptor behind.
    tv_capture_device_close(context->device);
    context->device = NULL;
    context->capture.driver_fd = -1;
    context->capture.audio_fd = -1;
    context->width = 0;
    context->height = 0;

    if (stat(TV_CAPTURE_NODE, &st) != 0) {
        tv_syslog(LOG_ERR, "hif_initialise: no capture at %s (%s)\n", TV_CAPTURE_NODE, strerror(errno));
        return -1;
    }
    if (S_ISDIR(st.st_mode))
        context->device = tv_capture_sim_open(TV_CAPTURE_NODE);
    else
        context->device = tv_capture_driver_open(TV_CAPTURE_NODE, TV_AUDIO_NODE);
    if (!context->device)
        return -1;
    // Success does not promise a picture: a device without input, which includes each one opened
    // through the driver, gives 0x0 here.
    tv_capture_device_size(context->device, &context->width, &context->height);
    // These are copies: the device owns both descriptors and closes them.
    context->capture.driver_fd = tv_capture_device_driver_fd(context->device);
    context->capture.audio_fd = tv_capture_device_audio_fd(context->device);
    return 0;
}

int fpga_detected_no_resolution(TV_RFX_CONTEXT *context)
{
    return !context || !context->device || tv_capture_device_no_input(context->device);
}

int fpga_get_changed_tile_count(TV_RFX_CONTEXT *context, int frame)
{
    return context ? tv_capture_device_changed_tiles(context->device, frame) : 0;
}

int fpga_read_n_tile_headers(TV_RFX_CONTEXT *context, int frame, wStream *stream, int first, int end)
{
    // `end` is cut to the tiles listed: with 6 changed tiles, asking for [0, 10) appends 6
    // headers, 192 bytes. Each tile's pixels are also copied to the device's composing picture, so
    // read the headers before composing.
    return context ? tv_capture_device_read_headers(context->device, frame, stream, first, end) : -1;
}

int fpga_frame_repeats_picture(TV_RFX_CONTEXT *context, int frame)
{
    return context ? tv_capture_device_frame_repeats(context->device, frame) : 0;
}

void fpga_clear_changed_tile_count(TV_RFX_CONTEXT *context, int frame)
{
    // Frees only half of the buffer: the simulation refills it once the count is 0 and
    // fpga_signal_frame_processed has also run, in either order.
    if (context)
        tv_capture_device_clear_changed(context->device, frame);
}

// Has no effect: the simulation marks a buffer busy itself when it writes the frame's code.
void fpga_signal_frame_captured(TV_RFX_CONTEXT *context, int frame)
{
    (void)context;
    (void)frame;
}

void fpga_signal_frame_processed(TV_RFX_CONTEXT *context, int frame)
{
    if (context)
        tv_capture_device_release_frame(context->device, frame);
}

void fpga_clear_partial_frame_detect(TV_RFX_CONTEXT *context, int frame)
{
    (void)context;
    (void)frame;
}

void fpga_set_all_tiles_mode(TV_RFX_CONTEXT *context)
{
    // Applies from the next capture: a 1280x1024 picture then lists 20 x 16 = 320 tiles, changed
    // or not. A simulation's restart sets this mode too.
    if (context)
        tv_capture_device_set_flag(context->device, TV_CAPTURE_ALL_TILES, 1);
}

int fpga_is_all_tiles_mode_set(TV_RFX_CONTEXT *context)
{
    return context ? tv_capture_device_get_flag(context->device, TV_CAPTURE_ALL_TILES) : 0;
}

void fpga_unset_all_tiles_mode(TV_RFX_CONTEXT *context)
{
    if (context)
        tv_capture_device_set_flag(context->device, TV_CAPTURE_ALL_TILES, 0);
}

void fpga_enable_capture_and_encode(TV_RFX_CONTEXT *context)
{
    // The flag survives a simulation's restart, but a newly opened device starts with it clear.
    if (context)
        tv_capture_device_set_flag(context->device, TV_CAPTURE_ENABLED, 1);
}

void fpga_set_tile_change_detection_threshold(TV_RFX_CONTEXT *context, int threshold)
{
    // The simulation counts differing colour bytes in a tile and lists it only above the
    // threshold: at 3, one pixel changed in all three channels is not enough.
    if (context)
        tv_capture_device_set_flag(context->device, TV_CAPTURE_THRESHOLD, threshold);
}

int fpga_check_for_failed_reset(TV_RFX_CONTEXT *context)
{
    return context ? tv_capture_device_failed_reset(context->device) : 0;
}

int fpga_get_dropped_frame_count(TV_RFX_CONTEXT *context)
{
    return context ? tv_capture_device_get_flag(context->device, TV_CAPTURE_DROPPED) : 0;
}

void fpga_clear_dropped_frame_count(TV_RFX_CONTEXT *context)
{
    if (context)
        tv_capture_device_set_flag(context->device, TV_CAPTURE_DROPPED, 0);
}

int tv_capture_sim_threshold(TV_RFX_CONTEXT *context)
{
    if (!context || !tv_capture_device_simulated(context->device))
        return -1;
    return tv_capture_device_get_flag(context->device, TV_CAPTURE_THRESHOLD);
}

int tv_capture_sim_enabled(TV_RFX_CONTEXT *context)
{
    if (!context || !tv_capture_device_simulated(context->device))
        return -1;
    return tv_capture_device_get_flag(context->device, TV_CAPTURE_ENABLED);
}

int tv_capture_sim_periods(TV_RFX_CONTEXT *context)
{
    // Needs no check for a simulation, as the device call itself gives -1 without one. Periods in
    // which nothing was captured count too.
    return context ? tv_capture_device_sim_periods(context->device) : -1;
}
