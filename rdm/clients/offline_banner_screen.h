// The network-lost screen: the offline picture with the retry line below it,
// in an 800x600 window on the primary layer.
#pragma once

#include <directfb.h>

#define OFFLINE_BANNER_IMAGE "/opt/vostrane/network-offline.png"
#define OFFLINE_BANNER_FONT "/usr/lib/fonts/DejaVuSans.ttf"
#define OFFLINE_BANNER_FONT_HEIGHT 30
#define OFFLINE_BANNER_WIDTH 800
#define OFFLINE_BANNER_HEIGHT 600
#define OFFLINE_BANNER_X 100
#define OFFLINE_BANNER_Y 100
#define OFFLINE_BANNER_TEXT_GAP 50

struct offline_banner_screen {
    IDirectFBDisplayLayer *layer;
    IDirectFBWindow *window;
    IDirectFBSurface *window_surface;
    IDirectFBImageProvider *provider;
    IDirectFBSurface *surface;
    int width;        // the window surface's size
    int height;
    int image_width;  // the picture's size
    int image_height;
};

// Draws the screen for retry attempt `attempt` and flips it.
void offline_banner_show(IDirectFB *dfb, const char *attempt, const char *image, const char *font,
                         offline_banner_screen *screen);
// Releases what offline_banner_show made (DirectFB itself stays).
void offline_banner_release(offline_banner_screen *screen);
