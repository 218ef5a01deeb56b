/* Tile calls of the host-interface tile test tool: the capture FPGA's tile
 * and tile-header memory and host-interface memory, reached through
 * physical memory ("/dev/mem", a simulated unit's memory file).
 *
 * Physical layout used here: tile headers of frame buffer N (0-3) at
 * TV_TILE_HEADER_BASE + N * TV_TILE_HEADER_AREA, 32 bytes each (y index and
 * x index, 16 bits each, then three 32-bit words, then zeros); the changed-
 * tile count of frame N at TV_TILE_COUNT_BASE + N * 4; the raw tile data
 * (64x64 RGB) of frame N, tile T at TV_TILE_DATA_BASE + N *
 * TV_TILE_DATA_AREA + T * TV_TILE_DATA_SIZE. */
#ifndef TALVERN_TILES_H
#define TALVERN_TILES_H

#include "talvern_capture.h"

#define TV_TILE_HEADER_BASE 0x2A00000u
#define TV_TILE_HEADER_AREA 0x10000u
#define TV_TILE_HEADERS_PER_FRAME (TV_TILE_HEADER_AREA / TV_TILE_HEADER_SIZE)
#define TV_TILE_COUNT_BASE 0x2A40000u
#define TV_TILE_DATA_BASE 0x10000000u
#define TV_TILE_DATA_SIZE (TV_TILE_SIZE * TV_TILE_SIZE * 3)
#define TV_TILE_DATA_AREA (TV_TILE_HEADERS_PER_FRAME * TV_TILE_DATA_SIZE)

typedef struct fpga_tile_header {
    UINT16 y_index;
    UINT16 x_index;
    UINT32 word[3];
} fpga_tile_header;

/* Host-interface memory: 0 on success, -1 when it cannot be reached. */
int hif_fifo_memory_read(TV_RFX_CONTEXT *context, UINT32 address, BYTE *buffer, UINT32 size);
int hif_fifo_memory_write_fast(TV_RFX_CONTEXT *context, UINT32 address, const BYTE *buffer, UINT32 size);

fpga_tile_header *fpga_tile_header_new(void);
void fpga_tile_header_free(fpga_tile_header *header);
void fpga_show_tile_header(const fpga_tile_header *header);
void fpga_show_compact_tile_header(const fpga_tile_header *header);

/* Writes the header of tile `tile` of frame `frame`; 0 or -1. */
int fpga_write_tile_header(TV_RFX_CONTEXT *context, int frame, int tile, const fpga_tile_header *header);
int fpga_read_tile_header(TV_RFX_CONTEXT *context, int frame, int tile, fpga_tile_header *header);
/* Appends the headers of the frame's first min(n, changed) changed tiles to
 * `stream`; the number appended, -1 on error. */
int fpga_read_tile_headers(TV_RFX_CONTEXT *context, int frame, wStream *stream, int n);
/* Appends n headers of the frame whatever its changed-tile count says. */
int fpga_read_tile_headers_debug(TV_RFX_CONTEXT *context, int frame, wStream *stream, int n);
/* Loads the tile data file `file` (64x64 RGB, shorter files zero-filled) as
 * tile `tile` of frame `frame` with its header, and counts it changed; 0 or
 * -1. */
int fpga_write_tile(TV_RFX_CONTEXT *context, int frame, int tile, const char *file, const fpga_tile_header *header);
/* Reads the data of tile `tile` of frame `frame` (TV_TILE_DATA_SIZE bytes). */
int fpga_read_tile(TV_RFX_CONTEXT *context, int frame, int tile, BYTE *data);
/* Writes the data to the file; 0 or -1. */
int save_tile_data(const char *file, const BYTE *data, UINT32 size);
/* A number from low to high, both included. */
int random_in_range(int low, int high);

#endif
