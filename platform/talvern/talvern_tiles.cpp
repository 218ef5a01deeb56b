/*
 * Reads and writes tile headers, raw tile pixels and per-frame changed-tile counts in the capture
 * FPGA's memory. Each access maps its physical range, copies and unmaps again, so no mapping
 * outlives a call. Calls that take a frame and tile check them first and then compute the address
 * from them; headers and counts are converted byte by byte, lowest byte first. Loading a tile
 * stores its pixels, then its header, then raises the count, so the count covers the tile only
 * once its contents are in place.
 */
#include "talvern_tiles.h"

#include "physmem.h"
#include "talvern_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

static volatile void *map_window(struct physmem_window *window, UINT32 address, UINT32 size)
{
    if (physmem_map(window, address, size) != PHYSMEM_OK) {
        tv_syslog(LOG_ERR, "host-interface memory 0x%x (%u bytes): %s\n", address, size, strerror(errno));
        return NULL;
    }
    return window->addr;
}

int hif_fifo_memory_read(TV_RFX_CONTEXT *context, UINT32 address, BYTE *buffer, UINT32 size)
{
    (void)context;
    struct physmem_window window;
    // Size 0 maps nothing and succeeds: `at` is then NULL too, and the size tells that case (0)
    // from a failed mapping (-1).
    volatile void *at = size ? map_window(&window, address, size) : NULL;
    if (!at)
        return size ? -1 : 0;
    memcpy(buffer, (const void *)at, size);
    physmem_unmap(&window);
    return 0;
}

int hif_fifo_memory_write_fast(TV_RFX_CONTEXT *context, UINT32 address, const BYTE *buffer, UINT32 size)
{
    (void)context;
    struct physmem_window window;
    volatile void *at = size ? map_window(&window, address, size) : NULL;
    if (!at)
        return size ? -1 : 0;
    memcpy((void *)at, buffer, size);
    physmem_unmap(&window);
    return 0;
}

fpga_tile_header *fpga_tile_header_new(void)
{
    return (fpga_tile_header *)calloc(1, sizeof(fpga_tile_header));
}

void fpga_tile_header_free(fpga_tile_header *header)
{
    free(header);
}

void fpga_show_tile_header(const fpga_tile_header *header)
{
    printf("Tile header:\n  y index: %u\n  x index: %u\n  word 0: 0x%08x\n  word 1: 0x%08x\n  word 2: 0x%08x\n",
           header->y_index, header->x_index, header->word[0], header->word[1], header->word[2]);
}

void fpga_show_compact_tile_header(const fpga_tile_header *header)
{
    printf("y=%u x=%u 0x%08x 0x%08x 0x%08x\n", header->y_index, header->x_index, header->word[0], header->word[1],
           header->word[2]);
}

// Must pass before any address is computed: an index past its range would land in another frame's
// area. With 32-byte headers the tile limit is 0x10000 / 32 = 2048.
static int valid(int frame, int tile)
{
    return frame >= 0 && frame < TV_FRAME_BUFFERS && tile >= 0 && tile < (int)TV_TILE_HEADERS_PER_FRAME;
}

// Frame 1, tile 2 gives 0x2A00000 + 0x10000 + 2 * 32 = 0x2A10040.
static UINT32 header_address(int frame, int tile)
{
    return TV_TILE_HEADER_BASE + (UINT32)frame * TV_TILE_HEADER_AREA + (UINT32)tile * TV_TILE_HEADER_SIZE;
}

static void encode_header(const fpga_tile_header *header, BYTE *bytes)
{
    // The fields fill only the first 16 bytes; the rest must go out as zeros, not stack contents.
    memset(bytes, 0, TV_TILE_HEADER_SIZE);
    bytes[0] = (BYTE)header->y_index;
    bytes[1] = (BYTE)(header->y_index >> 8);
    bytes[2] = (BYTE)header->x_index;
    bytes[3] = (BYTE)(header->x_index >> 8);
    // A word[1] of 0x11223344 lands in bytes 8 to 11 as 44 33 22 11.
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            bytes[4 + w * 4 + b] = (BYTE)(header->word[w] >> (8 * b));
}

static void decode_header(const BYTE *bytes, fpga_tile_header *header)
{
    header->y_index = (UINT16)(bytes[0] | bytes[1] << 8);
    header->x_index = (UINT16)(bytes[2] | bytes[3] << 8);
    for (int w = 0; w < 3; w++) {
        // The bytes are ORed in, so bits left in the caller's struct would otherwise survive.
        header->word[w] = 0;
        for (int b = 0; b < 4; b++)
            header->word[w] |= (UINT32)bytes[4 + w * 4 + b] << (8 * b);
    }
}

int fpga_write_tile_header(TV_RFX_CONTEXT *context, int frame, int tile, const fpga_tile_header *header)
{
    if (!valid(frame, tile) || !header)
        return -1;
    BYTE bytes[TV_TILE_HEADER_SIZE];
    encode_header(header, bytes);
    return hif_fifo_memory_write_fast(context, header_address(frame, tile), bytes, sizeof bytes);
}

int fpga_read_tile_header(TV_RFX_CONTEXT *context, int frame, int tile, fpga_tile_header *header)
{
    BYTE bytes[TV_TILE_HEADER_SIZE];
    if (!valid(frame, tile) || !header ||
        hif_fifo_memory_read(context, header_address(frame, tile), bytes, sizeof bytes) != 0)
        return -1;
    // Decoded only after a successful read, so on failure the caller's header keeps its old
    // values.
    decode_header(bytes, header);
    return 0;
}

static int changed_count(TV_RFX_CONTEXT *context, int frame, UINT32 *count)
{
    BYTE bytes[4];
    if (hif_fifo_memory_read(context, TV_TILE_COUNT_BASE + (UINT32)frame * 4, bytes, 4) != 0)
        return -1;
    *count = (UINT32)bytes[0] | (UINT32)bytes[1] << 8 | (UINT32)bytes[2] << 16 | (UINT32)bytes[3] << 24;
    return 0;
}

static int append_headers(TV_RFX_CONTEXT *context, int frame, wStream *stream, UINT32 n)
{
    // Keeps the read inside this frame's header area, whatever the count in memory or the caller
    // asks for.
    if (n > TV_TILE_HEADERS_PER_FRAME)
        n = TV_TILE_HEADERS_PER_FRAME;
    if (n == 0)
        return 0;
    if (!Stream_EnsureRemainingCapacity(stream, (size_t)n * TV_TILE_HEADER_SIZE))
        return -1;
    // Reads straight into the stream, so capacity is ensured first, as growing may move the
    // buffer. The position advances only on success.
    if (hif_fifo_memory_read(context, header_address(frame, 0), Stream_Pointer(stream), n * TV_TILE_HEADER_SIZE) != 0)
        return -1;
    Stream_Seek(stream, (size_t)n * TV_TILE_HEADER_SIZE);
    return (int)n;
}

int fpga_read_tile_headers(TV_RFX_CONTEXT *context, int frame, wStream *stream, int n)
{
    UINT32 count;
    // Tile 0 is always in range, so this checks just the frame. A negative n must be refused
    // before the cast below turns it into a huge count.
    if (!valid(frame, 0) || !stream || n < 0 || changed_count(context, frame, &count) != 0)
        return -1;
    return append_headers(context, frame, stream, count < (UINT32)n ? count : (UINT32)n);
}

int fpga_read_tile_headers_debug(TV_RFX_CONTEXT *context, int frame, wStream *stream, int n)
{
    if (!valid(frame, 0) || !stream || n < 0)
        return -1;
    return append_headers(context, frame, stream, (UINT32)n);
}

static UINT32 data_address(int frame, int tile)
{
    return TV_TILE_DATA_BASE + (UINT32)frame * TV_TILE_DATA_AREA + (UINT32)tile * TV_TILE_DATA_SIZE;
}

int fpga_write_tile(TV_RFX_CONTEXT *context, int frame, int tile, const char *file, const fpga_tile_header *header)
{
    if (!valid(frame, tile) || !header)
        return -1;
    FILE *in = fopen(file, "rb");
    if (!in) {
        fprintf(stderr, "Cannot open tile file %s: %s\n", file, strerror(errno));
        return -1;
    }
    // The zeroed buffer supplies the padding when the file is shorter than a tile.
    BYTE *data = (BYTE *)calloc(1, TV_TILE_DATA_SIZE);
    size_t got = data ? fread(data, 1, TV_TILE_DATA_SIZE, in) : 0;
    (void)got;
    fclose(in);
    if (!data)
        return -1;
    int result = hif_fifo_memory_write_fast(context, data_address(frame, tile), data, TV_TILE_DATA_SIZE);
    free(data);
    if (result == 0)
        result = fpga_write_tile_header(context, frame, tile, header);
    UINT32 count;
    // The count only grows: loading tile 5 raises a count of 3 to 6, which also takes in tiles 3
    // and 4, while a count of 9 stays.
    if (result == 0 && changed_count(context, frame, &count) == 0 && count < (UINT32)tile + 1) {
        count = (UINT32)tile + 1;
        BYTE bytes[4] = {(BYTE)count, (BYTE)(count >> 8), (BYTE)(count >> 16), (BYTE)(count >> 24)};
        result = hif_fifo_memory_write_fast(context, TV_TILE_COUNT_BASE + (UINT32)frame * 4, bytes, 4);
    }
    return result;
}

int fpga_read_tile(TV_RFX_CONTEXT *context, int frame, int tile, BYTE *data)
{
    if (!valid(frame, tile) || !data)
        return -1;
    return hif_fifo_memory_read(context, data_address(frame, tile), data, TV_TILE_DATA_SIZE);
}

int save_tile_data(const char *file, const BYTE *data, UINT32 size)
{
    FILE *out = fopen(file, "wb");
    if (!out) {
        fprintf(stderr, "Cannot write tile file %s: %s\n", file, strerror(errno));
        return -1;
    }
    int ok = fwrite(data, 1, size, out) == size;
    // fclose runs even after a short write, and its result matters because buffered data may fail
    // only when flushed.
    return fclose(out) == 0 && ok ? 0 : -1;
}

int random_in_range(int low, int high)
{
    // For 3 to 7 the remainder is 0 to 4, giving 3 to 7. high must not be below low.
    return low + rand() % (high - low + 1);
}
