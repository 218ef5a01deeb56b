// pattern_display: the second generation's test image, shown full screen in
// a 1280x1024, 32-bit display session and redrawn every 5 seconds.
#pragma once

#include "rdm.h"

#include <directfb.h>

#define PATTERN_DISPLAY_IMAGE "/usr/local/test.png"
#define PATTERN_DISPLAY_WIDTH 1280
#define PATTERN_DISPLAY_HEIGHT 1024
#define PATTERN_DISPLAY_PERIOD 5 /* seconds */

extern rdm_handle *rdm_context;
extern uint32_t rdm_session_id;
extern volatile int finish;

// Registers and takes the session; 0, or -1 when registration failed.
int rdm_init(void);
void rdm_deinit(void);
// Shows the image until finish_test is called; 0, or -1 without a session.
int test_image(int *argc, char ***argv);
void finish_test(void);

// One frame: the screen filled with the surface's colour, then the image
// blitted at its top-left corner, flipped on the next vertical sync.
void pattern_display_frame(IDirectFBSurface *primary, IDirectFBSurface *image, int width, int height);
// The image rendered into a surface of its own size.
IDirectFBSurface *pattern_display_load(IDirectFB *dfb, const char *path);
