/*
 * Draws a grey background, tiles and an icon on a connected peer's desktop by encoding images and
 * sending them as surface-bits commands. The loaders turn a text PPM into pixels kept in the peer
 * context, together with a grey image of the same size. Tile and icon drawing need such an image
 * and an activated connection, and return without drawing otherwise; the background needs neither.
 * The drawing functions share the context's stream and rewind it for each message, so one message
 * must be sent before the next is composed. The last drawn position stays in the context, where
 * the icon uses it to erase what was there.
 */
#include "tv_desktop.h"

#include "talvern_log.h"
#include "tv_peer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#define TV_DESKTOP_STREAM_ROOM 65536
// Bytes skipped at the start of the stream. With the 22-byte header after them, the background's
// image data begins at offset 28.
#define TV_COMMAND_ROOM 6
/* Stream surface-bits header: type, four edges, bpp, two zero bytes, codec,
 * width, height, data length. */
#define TV_COMMAND_HEADER_SIZE 22
// fgets takes at most 49 characters, newline included. A longer line in a tile file would be read
// as two and shift everything after it.
#define TV_LINE_SIZE 50

static tv_peer_context *context_of(freerdp_peer *peer)
{
    return (tv_peer_context *)peer->context;
}

// Either codec is enough to pass this check; drawing the background asks for RemoteFX separately
// before it encodes.
static int codec_supported(freerdp_peer *peer)
{
    return peer->settings->RemoteFxCodec || peer->settings->NSCodec;
}

/* Drawing of tiles and the icon: a live connection with a tile loaded. */
static int can_draw(freerdp_peer *peer)
{
    tv_peer_context *context = context_of(peer);
    return !tv_pcap_file && context->tile_image && __atomic_load_n(&context->activated, __ATOMIC_SEQ_CST);
}

// Sends data that still lies in the shared stream: the command holds a pointer, not a copy, so the
// stream must stay untouched until SurfaceBits returns. The destination edges are desktop
// coordinates, while width and height describe the encoded image and are cut to 16 bits.
static void send_bits(freerdp_peer *peer, const BYTE *data, UINT32 size, UINT32 left, UINT32 top, UINT32 right,
                      UINT32 bottom, UINT32 width, UINT32 height)
{
    SURFACE_BITS_COMMAND command;
    memset(&command, 0, sizeof command);
    command.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
    command.destLeft = left;
    command.destTop = top;
    command.destRight = right;
    command.destBottom = bottom;
    command.bmp.bpp = 32;
    command.bmp.codecID = (UINT16)peer->settings->RemoteFxCodecId;
    command.bmp.width = (UINT16)width;
    command.bmp.height = (UINT16)height;
    command.bmp.bitmapDataLength = size;
    command.bmp.bitmapData = (BYTE *)data;
    peer->update->SurfaceBits(peer->context, &command);
}

// Sets each byte to the same value, so with three bytes a pixel the result is a shade of grey. The
// product is formed in size_t; 3 * 1920 * 1080 gives 6220800 bytes. Returns NULL for a dimension
// below 1 or when memory runs out, and the caller frees the image.
BYTE *tv_encode_create_image(int bytes_per_pixel, int width, int height, int fill)
{
    if (bytes_per_pixel < 1 || width < 1 || height < 1)
        return NULL;
    size_t size = (size_t)bytes_per_pixel * (size_t)width * (size_t)height;
    BYTE *image = (BYTE *)malloc(size);
    if (image)
        memset(image, fill, size);
    return image;
}

void tv_virtual_desktop_draw_background(freerdp_peer *peer)
{
    if (!codec_supported(peer))
        return;
    tv_peer_context *context = context_of(peer);
    int width = (int)peer->settings->DesktopWidth, height = (int)peer->settings->DesktopHeight;
    if (width < 1 || height < 1)
        return;
    wStream *s = context->s;
    Stream_SetPosition(s, 0);
    // The stream room and the image are both secured before the frame begins, so no early return
    // can leave a frame open.
    if (!Stream_EnsureRemainingCapacity(s, TV_DESKTOP_STREAM_ROOM))
        return;
    BYTE *image = tv_encode_create_image(3, width, height, TV_DESKTOP_GREY);
    if (!image)
        return;
    tv_peer_begin_frame(peer);
    Stream_Seek(s, TV_COMMAND_ROOM);
    size_t header = Stream_GetPosition(s);
    Stream_Write_UINT16(s, CMDTYPE_STREAM_SURFACE_BITS);
    Stream_Write_UINT16(s, 0);
    Stream_Write_UINT16(s, 0);
    Stream_Write_UINT16(s, (UINT16)width);
    Stream_Write_UINT16(s, (UINT16)height);
    Stream_Write_UINT8(s, 32);
    Stream_Write_UINT16(s, 0);
    Stream_Write_UINT8(s, (UINT8)peer->settings->RemoteFxCodecId);
    Stream_Write_UINT16(s, (UINT16)width);
    Stream_Write_UINT16(s, (UINT16)height);
    // The length is not known until the image is encoded, so its place is remembered and filled
    // with zero for now.
    size_t length_at = Stream_GetPosition(s);
    Stream_Write_UINT32(s, 0);
    size_t data_at = Stream_GetPosition(s);
    RFX_RECT rect = {0, 0, (UINT16)width, (UINT16)height};
    // rfx_compose_message_rdvh reports success as 0. Without RemoteFX, or when encoding fails,
    // nothing is sent but the frame is still closed.
    if (peer->settings->RemoteFxCodec &&
        rfx_compose_message_rdvh(context->rfx_context, s, &rect, 1, image, width, height, width * 3, 0, 0) == 0) {
        // The size has to be taken before the stream moves back to the length field, because it
        // comes from the current position.
        UINT32 size = (UINT32)(Stream_GetPosition(s) - data_at);
        Stream_SetPosition(s, length_at);
        Stream_Write_UINT32(s, size);
        (void)header;
        /* The update takes the RemoteFX data after the header written
         * above, which FreeRDP writes itself. */
        send_bits(peer, Stream_Buffer(s) + data_at, size, 0, 0, (UINT32)width, (UINT32)height, (UINT32)width,
                  (UINT32)height);
    }
    tv_peer_end_frame(peer);
    free(image);
}

void tv_virtual_desktop_draw_tile(freerdp_peer *peer, int x, int y)
{
    if (!can_draw(peer))
        return;
    tv_peer_context *context = context_of(peer);
    int size = context->draw_tile_size;
    int mode = context->settings->mode;
    RFX_RECT rect = {0, 0, (UINT16)size, (UINT16)size};
    wStream *s = context->s;
    Stream_SetPosition(s, 0);
    int ok;
    // Mode 1 hands x and y to the encoder, the other modes do not. The two encoders also report
    // success differently, 0 for the first and nonzero for the second, hence the comparison on one
    // side only.
    if (mode == 1)
        ok = rfx_compose_message_rdvh(context->rfx_context, s, &rect, 1, context->tile_image, context->tile_width,
                                      context->tile_height, context->tile_width * 3, x, y) == 0;
    else
        ok = rfx_compose_message(context->rfx_context->rfx, s, &rect, 1, context->tile_image,
                                 (UINT32)context->tile_width, (UINT32)context->tile_height,
                                 (UINT32)context->tile_width * 3);
    if (ok) {
        tv_peer_begin_frame(peer);
        // In mode 1 the destination starts at the desktop's corner, since the position is already
        // in the message. A 64-pixel tile at 64,64 is sent as 0,0 to 128,128 there, and as 64,64
        // to 128,128 in the other modes.
        send_bits(peer, Stream_Buffer(s), (UINT32)Stream_GetPosition(s), mode == 1 ? 0 : (UINT32)x,
                  mode == 1 ? 0 : (UINT32)y, (UINT32)(x + size), (UINT32)(y + size), (UINT32)size, (UINT32)size);
        tv_peer_end_frame(peer);
    }
    // Recorded even when encoding failed, so the position is the last one asked for.
    context->last_draw_x = x;
    context->last_draw_y = y;
}

void tv_virtual_desktop_tile_background(freerdp_peer *peer)
{
    tv_peer_context *context = context_of(peer);
    // The tile size is set when a tile is loaded. The fallback keeps the step above zero before
    // that, as a step of 0 would never leave the loops.
    int step = context->draw_tile_size > 0 ? context->draw_tile_size : TV_TILE_SIZE;
    // Each tile is sent in a frame of its own. Tiles in the last row or column may reach past the
    // desktop: with a step of 64 and a height of 1080 the last row spans 1024 to 1088.
    for (int y = 0; y < (int)peer->settings->DesktopHeight; y += step)
        for (int x = 0; x < (int)peer->settings->DesktopWidth; x += step)
            tv_virtual_desktop_draw_tile(peer, x, y);
}

void tv_virtual_desktop_two_tile_test(freerdp_peer *peer)
{
    tv_virtual_desktop_draw_tile(peer, 0, 0);
    tv_virtual_desktop_draw_tile(peer, TV_TILE_SIZE, TV_TILE_SIZE);
}

// Moves the icon: the grey image is drawn over the last position, then the tile image at x, y,
// both within one frame.
void tv_virtual_desktop_draw_icon(freerdp_peer *peer, int x, int y)
{
    if (!can_draw(peer))
        return;
    tv_peer_context *context = context_of(peer);
    int size = context->draw_tile_size;
    wStream *s = context->s;
    RFX_RECT rect = {0, 0, (UINT16)context->tile_width, (UINT16)context->tile_height};
    tv_peer_begin_frame(peer);
    // A negative value means nothing has been drawn yet, so there is nothing to erase.
    if (context->last_draw_x >= 0) {
        Stream_SetPosition(s, 0);
        if (rfx_compose_message_rdvh(context->rfx_context, s, &rect, 1, context->background_image,
                                     context->tile_width, context->tile_height, context->tile_width * 3,
                                     context->last_draw_x, context->last_draw_y) == 0)
            send_bits(peer, Stream_Buffer(s), (UINT32)Stream_GetPosition(s), 0, 0,
                      (UINT32)(context->last_draw_x + size), (UINT32)(context->last_draw_y + size),
                      (UINT32)context->tile_width, (UINT32)context->tile_height);
    }
    // The erasing message has been sent by now, so its bytes may be overwritten.
    Stream_SetPosition(s, 0);
    if (rfx_compose_message(context->rfx_context->rfx, s, &rect, 1, context->tile_image,
                            (UINT32)context->tile_width, (UINT32)context->tile_height,
                            (UINT32)context->tile_width * 3))
        send_bits(peer, Stream_Buffer(s), (UINT32)Stream_GetPosition(s), (UINT32)x, (UINT32)y,
                  (UINT32)(x + context->tile_width), (UINT32)(y + context->tile_height), (UINT32)context->tile_width,
                  (UINT32)context->tile_height);
    tv_peer_end_frame(peer);
    context->last_draw_x = x;
    context->last_draw_y = y;
}

/* A plain-text PPM, one sample a line; none when missing or malformed. */
static BYTE *read_text_ppm(const char *path, int *width, int *height)
{
    FILE *file = fopen(path, "r");
    if (!file)
        return NULL;
    char line[TV_LINE_SIZE];
    int w = 0, h = 0, ok = 1;
    // Reads exactly four header lines and looks only at the third, the size. The file must
    // therefore have one line, usually a comment, between the format and the size, and the fourth,
    // the maximum value, is not applied.
    for (int i = 0; i < 4 && ok; i++) {
        ok = fgets(line, sizeof line, file) != NULL;
        if (ok && i == 2)
            ok = sscanf(line, "%d %d", &w, &h) == 2 && w > 0 && h > 0 && w <= 4096 && h <= 4096;
    }
    // Both sides are at most 4096 here, so the image takes no more than 50331648 bytes.
    BYTE *image = ok ? (BYTE *)malloc((size_t)w * (size_t)h * 3) : NULL;
    // A file that ends early gives no image at all instead of a partly filled one.
    for (size_t i = 0; image && i < (size_t)w * (size_t)h * 3; i++) {
        if (!fgets(line, sizeof line, file)) {
            free(image);
            image = NULL;
            break;
        }
        // Text that is not a number counts as 0, and only the low eight bits are kept, so 256
        // becomes 0 as well.
        image[i] = (BYTE)atoi(line);
    }
    fclose(file);
    if (image) {
        *width = w;
        *height = h;
    }
    return image;
}

// The returned pixels belong to the peer context, which frees them on the next load, so a caller
// must not free them or keep them beyond that.
static BYTE *load_tile(freerdp_peer *peer, const char *path)
{
    if (!codec_supported(peer))
        return NULL;
    tv_peer_context *context = context_of(peer);
    int width = 0, height = 0;
    BYTE *image = read_text_ppm(path, &width, &height);
    if (!image)
        return NULL;
    // Both images must exist before the old ones are freed. If anything fails up to here, the
    // context keeps its previous tile and can still draw it.
    BYTE *background = tv_encode_create_image(3, width, height, TV_DESKTOP_GREY);
    if (!background) {
        free(image);
        return NULL;
    }
    free(context->tile_image);
    free(context->background_image);
    context->tile_image = image;
    context->background_image = background;
    context->tile_width = width;
    context->tile_height = height;
    context->draw_tile_size = TV_TILE_SIZE;
    return image;
}

BYTE *tv_virtual_desktop_load_tile(freerdp_peer *peer)
{
    return load_tile(peer, TV_DESKTOP_TILE_FILE);
}

// A file that can't be read leaves the current tile in place and returns NULL. The name is cut at
// 255 characters, and snprintf cuts the path as a whole to the buffer.
BYTE *tv_encode_create_image_from_file(freerdp_peer *peer, const char *name)
{
    char path[TV_EVENT_FILE_NAME_SIZE + sizeof TV_DESKTOP_TILE_DIR + 1];
    snprintf(path, sizeof path, "%s/%.255s", TV_DESKTOP_TILE_DIR, name ? name : "");
    return load_tile(peer, path);
}

void tv_encode_profiler_create(void) {}
void tv_encode_profiler_free(void) {}
void tv_encode_profiler_print(void) {}
