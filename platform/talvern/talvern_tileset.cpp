/* Tile sets: tiles of 64x64 RGB pixels read from a tile file (whole tiles,
 * one after another) for the simulated desktop. */
#include "talvern_capture.h"
#include "talvern_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

int create_tileset_data_from_file(wStream *stream, int tiles, int random, const char *file,
                                  int width, int height)
{
    const size_t tile_bytes = TV_TILE_SIZE * TV_TILE_SIZE * 3;
    /* The desktop's size bounds where the simulated desktop draws the tiles,
     * not which tiles are loaded. */
    (void)width;
    (void)height;
    if (!stream || !file || tiles < 0)
        return -1;
    if (tiles == 0)
        return 0;
    FILE *f = fopen(file, "rb");
    if (!f) {
        tv_syslog(LOG_ERR, "create_tileset_data_from_file: cannot open %s (%s)\n", file, strerror(errno));
        return -1;
    }
    long in_file = 0;
    if (fseek(f, 0, SEEK_END) == 0)
        in_file = ftell(f) / (long)tile_bytes;
    int loaded = 0;
    while (loaded < tiles && in_file > 0 && Stream_GetRemainingCapacity(stream) >= tile_bytes) {
        long which = random ? rand() % in_file : loaded % in_file;
        if (fseek(f, which * (long)tile_bytes, SEEK_SET) != 0 ||
            fread(Stream_Pointer(stream), 1, tile_bytes, f) != tile_bytes)
            break;
        Stream_Seek(stream, tile_bytes);
        loaded++;
    }
    fclose(f);
    return loaded;
}
