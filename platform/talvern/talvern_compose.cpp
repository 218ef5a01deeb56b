/* RemoteFX composition of captured tiles and of pictures at a place on the
 * desktop, over FreeRDP's encoder. */
#include "talvern_capture.h"
#include "talvern_capture_device.h"
#include "talvern_log.h"

#include <algorithm>
#include <stdlib.h>
#include <syslog.h>
#include <vector>

/* What FreeRDP's split leaves a message beside its tiles: it keeps a
 * kilobyte of each for its other blocks, and each message repeats the
 * frame's rectangles (8 bytes each) and quantisation values. */
#define TV_MESSAGE_BLOCKS 1024
/* The least room for tiles a split is given: a tile of noise takes about
 * 7 KB, and a message too small for one carries it alone. */
#define TV_MESSAGE_LEAST 4096

/* Room for `count` message ends in the context; whether there is. */
static bool room_for_ends(TV_RFX_CONTEXT *context, size_t count)
{
    if (count <= context->message_room)
        return true;
    size_t *ends = (size_t *)realloc(context->message_ends, count * sizeof *ends);
    if (!ends)
        return false;
    context->message_ends = ends;
    context->message_room = count;
    return true;
}

/* Frees the `count` messages FreeRDP's encoder made, `split` by a limit or
 * one. FreeRDP 2 leaves the messages' own rectangles to its caller, one
 * array for all the messages of a split frame, and frees the messages of a
 * split frame only as the array they are part of. */
static void free_messages(RFX_CONTEXT *rfx, RFX_MESSAGE *messages, size_t count, bool split)
{
    std::vector<RFX_RECT *> rect_arrays;
    for (size_t m = 0; m < count; m++) {
        RFX_MESSAGE *message = &messages[m];
        if (!message->freeRects && message->rects &&
            std::find(rect_arrays.begin(), rect_arrays.end(), message->rects) == rect_arrays.end())
            rect_arrays.push_back(message->rects);
        message->rects = NULL;
        if (split)
            message->freeArray = TRUE;
        rfx_message_free(rfx, message);
    }
    for (RFX_RECT *array : rect_arrays)
        free(array);
    if (split)
        free(messages);
}

/* Encodes `rects` of `image` and writes its messages to `out` one after the
 * other (their ends in the context), each within `limit` bytes (0: one
 * message), their tiles and rectangles moved by (dx, dy) (multiples of the
 * tile size). */
static int compose(TV_RFX_CONTEXT *context, wStream *out, const RFX_RECT *rects, size_t n, const BYTE *image,
                   UINT32 width, UINT32 height, UINT32 stride, UINT32 dx, UINT32 dy, size_t limit)
{
    size_t count = 1;
    RFX_MESSAGE *messages;
    if (limit) {
        const size_t blocks = TV_MESSAGE_BLOCKS + 8 * n;
        const size_t room = limit > blocks + TV_MESSAGE_LEAST ? limit - blocks : TV_MESSAGE_LEAST;
        messages = rfx_encode_messages_ex(context->rfx, rects, n, image, width, height, stride, &count, room);
    } else {
        messages = rfx_encode_message(context->rfx, rects, n, image, width, height, stride);
    }
    if (!messages)
        return -1;
    bool written = room_for_ends(context, count);
    context->messages = 0;
    for (size_t m = 0; m < count && written; m++) {
        RFX_MESSAGE *message = &messages[m];
        for (UINT16 i = 0; i < message->numTiles; i++) {
            message->tiles[i]->x = (UINT16)(message->tiles[i]->x + dx);
            message->tiles[i]->y = (UINT16)(message->tiles[i]->y + dy);
            message->tiles[i]->xIdx = (UINT16)(message->tiles[i]->xIdx + dx / TV_TILE_SIZE);
            message->tiles[i]->yIdx = (UINT16)(message->tiles[i]->yIdx + dy / TV_TILE_SIZE);
        }
        /* The messages of a split frame share their rectangles: moved once. */
        if (m == 0 || message->rects != messages[m - 1].rects)
            for (UINT16 i = 0; i < message->numRects; i++) {
                message->rects[i].x = (UINT16)(message->rects[i].x + dx);
                message->rects[i].y = (UINT16)(message->rects[i].y + dy);
            }
        written = rfx_write_message(context->rfx, out, message);
        context->message_ends[context->messages++] = Stream_GetPosition(out);
    }
    free_messages(context->rfx, messages, count, limit != 0);
    return written ? 0 : -1;
}

int rfx_compose_message_rdvh_from_list(TV_RFX_CONTEXT *context, wStream *out, const RFX_RECT *rects, int n,
                                       int headers, int frame, wStream *header_stream, wStream *work)
{
    if (!context || !out || !rects || n < 1 || headers < 1 || !header_stream || !work)
        return -1;
    (void)frame; /* its tiles were read last: they are being composed */
    const uint8_t *pixels = tv_capture_device_composing(context->device);
    if (!pixels)
        return -1;
    const RFX_RECT *area = &rects[0];
    UINT32 right = area->x + area->width, bottom = area->y + area->height;
    if (right > context->width)
        right = context->width;
    if (bottom > context->height)
        bottom = context->height;

    /* The tiles' rectangles, built in the work stream. */
    Stream_SetPosition(work, 0);
    if (!Stream_EnsureCapacity(work, (size_t)headers * sizeof(RFX_RECT)))
        return -1;
    RFX_RECT *tiles = (RFX_RECT *)Stream_Buffer(work);
    size_t count = 0, listed = 0;
    if (Stream_GetPosition(header_stream) < (size_t)headers * TV_TILE_HEADER_SIZE)
        return -1;
    const BYTE *header = Stream_Buffer(header_stream);
    for (int i = 0; i < headers; i++, header += TV_TILE_HEADER_SIZE) {
        UINT32 y = (UINT32)(header[0] | header[1] << 8) * TV_TILE_SIZE;
        UINT32 x = (UINT32)(header[2] | header[3] << 8) * TV_TILE_SIZE;
        if (x < area->x || y < area->y || x >= right || y >= bottom)
            continue;
        listed++;
        UINT16 width = (UINT16)(x + TV_TILE_SIZE > right ? right - x : TV_TILE_SIZE);
        UINT16 height = (UINT16)(y + TV_TILE_SIZE > bottom ? bottom - y : TV_TILE_SIZE);
        /* A tile next to the previous one on its row widens its rectangle:
         * the client paints fewer, larger pieces. */
        RFX_RECT *last = count ? &tiles[count - 1] : NULL;
        if (last && last->y == y && last->height == height && last->x + last->width == x) {
            last->width = (UINT16)(last->width + width);
            continue;
        }
        tiles[count].x = (UINT16)x;
        tiles[count].y = (UINT16)y;
        tiles[count].width = width;
        tiles[count].height = height;
        count++;
    }
    /* A run that continues one of the row above lengthens that one. */
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        RFX_RECT *above = NULL;
        for (size_t j = 0; j < kept && !above; j++)
            if (tiles[j].x == tiles[i].x && tiles[j].width == tiles[i].width &&
                tiles[j].y + tiles[j].height == tiles[i].y)
                above = &tiles[j];
        if (above)
            above->height = (UINT16)(above->height + tiles[i].height);
        else
            tiles[kept++] = tiles[i];
    }
    count = kept;
    if (count == 0)
        return -1;
    /* A frame of all tiles is for a client that has just joined or skipped
     * frames: it starts with the codec's header blocks, which its decoder
     * needs first, and which so mark a whole picture. A frame captured
     * before all tiles were asked for lists only the changed ones, and
     * brings none. */
    const UINT32 columns = (right - area->x + TV_TILE_SIZE - 1) / TV_TILE_SIZE;
    const UINT32 rows = (bottom - area->y + TV_TILE_SIZE - 1) / TV_TILE_SIZE;
    if (fpga_is_all_tiles_mode_set(context) && listed == (size_t)columns * rows)
        rfx_context_reset(context->rfx, context->width, context->height);
    return compose(context, out, tiles, count, pixels, context->width, context->height, context->width * 3, 0, 0,
                   context->message_limit);
}

int rfx_compose_message_rdvh(TV_RFX_CONTEXT *context, wStream *out, const RFX_RECT *rects, int n,
                             const BYTE *image, int width, int height, int stride, int x, int y)
{
    if (!context || !out || !rects || n < 1 || !image || width < 1 || height < 1 || x < 0 || y < 0 ||
        x % TV_TILE_SIZE || y % TV_TILE_SIZE) {
        tv_syslog(LOG_ERR, "rfx_compose_message_rdvh: bad picture or place (%d, %d)\n", x, y);
        return -1;
    }
    /* The rectangles are the picture's own; the message places it. */
    return compose(context, out, rects, (size_t)n, image, (UINT32)width, (UINT32)height, (UINT32)stride,
                   (UINT32)x, (UINT32)y, 0);
}
