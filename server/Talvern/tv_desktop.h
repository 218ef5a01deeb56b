/* The simulated desktop: the primary connection paints the client's screen
 * itself (a grey background, tiles of a test picture, a moving icon). */
#ifndef TV_DESKTOP_H
#define TV_DESKTOP_H

#include <freerdp/freerdp.h>

#define TV_DESKTOP_GREY 160
#define TV_DESKTOP_TILE_FILE "test_tile.ppm"
#define TV_DESKTOP_TILE_DIR "dumpedtiles"

void tv_virtual_desktop_draw_background(freerdp_peer *peer);
void tv_virtual_desktop_draw_tile(freerdp_peer *peer, int x, int y);
void tv_virtual_desktop_tile_background(freerdp_peer *peer);
void tv_virtual_desktop_two_tile_test(freerdp_peer *peer);
void tv_virtual_desktop_draw_icon(freerdp_peer *peer, int x, int y);
/* Load the tile picture ("test_tile.ppm", or "dumpedtiles/<name>") and a
 * background of the same size; none when the file is missing or bad. */
BYTE *tv_virtual_desktop_load_tile(freerdp_peer *peer);
BYTE *tv_encode_create_image_from_file(freerdp_peer *peer, const char *name);
/* width x height x bytes_per_pixel bytes of `fill`; none on failure. */
BYTE *tv_encode_create_image(int bytes_per_pixel, int width, int height, int fill);
void tv_encode_profiler_create(void);
void tv_encode_profiler_free(void);
void tv_encode_profiler_print(void);

#endif
