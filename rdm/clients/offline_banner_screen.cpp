/*
 * Builds the banner off screen and copies it to a window in one step. offline_banner_show sets up
 * the layer and window, renders the picture and the text into a larger surface, then blits that
 * surface to the window and flips it. The interfaces it obtains are kept in the caller's
 * offline_banner_screen, which offline_banner_release later empties; that has to happen before the
 * caller releases DirectFB.
 */
#include "offline_banner_screen.h"

#include "dfb_check.h"

#include <stdio.h>
#include <string.h>

void offline_banner_show(IDirectFB *dfb, const char *attempt, const char *image, const char *font,
                         offline_banner_screen *screen)
{
    // Null marks an interface not yet obtained, which is what offline_banner_release tests for.
    memset(screen, 0, sizeof *screen);
    DFB_CHECKED(dfb->GetDisplayLayer(dfb, DLID_PRIMARY, &screen->layer));
    // The default shared level does not allow the layer's configuration to be changed, so this has
    // to come before SetConfiguration.
    DFB_CHECKED(screen->layer->SetCooperativeLevel(screen->layer, DLSCL_ADMINISTRATIVE));
    DFBDisplayLayerConfig config;
    memset(&config, 0, sizeof config);
    // Only the fields named in the flags are applied; the rest of the layer's configuration stays
    // as it is.
    config.flags = static_cast<DFBDisplayLayerConfigFlags>(DLCONF_WIDTH | DLCONF_HEIGHT);
    config.width = OFFLINE_BANNER_WIDTH;
    config.height = OFFLINE_BANNER_HEIGHT;
    DFB_CHECKED(screen->layer->SetConfiguration(screen->layer, &config));

    DFBWindowDescription window;
    memset(&window, 0, sizeof window);
    window.flags = static_cast<DFBWindowDescriptionFlags>(DWDESC_POSX | DWDESC_POSY | DWDESC_WIDTH | DWDESC_HEIGHT);
    window.posx = 0;
    window.posy = 0;
    window.width = OFFLINE_BANNER_WIDTH;
    window.height = OFFLINE_BANNER_HEIGHT;
    DFB_CHECKED(screen->layer->CreateWindow(screen->layer, &window, &screen->window));
    // A new DirectFB window starts fully transparent and would stay invisible without this.
    DFB_CHECKED(screen->window->SetOpacity(screen->window, 0xFF));
    DFB_CHECKED(screen->window->GetSurface(screen->window, &screen->window_surface));
    DFB_CHECKED(screen->window_surface->GetSize(screen->window_surface, &screen->width, &screen->height));

    IDirectFBFont *text_font = nullptr;
    DFBFontDescription font_desc;
    memset(&font_desc, 0, sizeof font_desc);
    font_desc.flags = DFDESC_HEIGHT;
    font_desc.height = OFFLINE_BANNER_FONT_HEIGHT;
    DFB_CHECKED(dfb->CreateFont(dfb, font, &font_desc, &text_font));

    DFB_CHECKED(dfb->CreateImageProvider(dfb, image, &screen->provider));
    DFBSurfaceDescription picture;
    DFB_CHECKED(screen->provider->GetSurfaceDescription(screen->provider, &picture));
    screen->image_width = picture.width;
    screen->image_height = picture.height;
    // Room beside and below the picture for the line of text.
    picture.width += 600;
    // A 240x160 picture gives an 840x260 surface. The text's bottom edge lies at 160 + 50 = 210,
    // inside the added 100 rows; a larger text gap needs more room here.
    picture.height += 100;
    DFB_CHECKED(dfb->CreateSurface(dfb, &picture, &screen->surface));
    // Keeps the picture at its own size; with a null rectangle it would be stretched over the
    // whole enlarged surface.
    DFBRectangle at = {0, 0, screen->image_width, screen->image_height};
    DFB_CHECKED(screen->provider->RenderTo(screen->provider, screen->surface, &at));

    DFB_CHECKED(screen->surface->SetColor(screen->surface, 0xFF, 0xFF, 0xFF, 0xFF));
    DFB_CHECKED(screen->surface->SetFont(screen->surface, text_font));
    // The surface holds its own reference to the font, so the local one can go before the text is
    // drawn.
    text_font->Release(text_font);
    char line[256];
    // An overlong attempt text is cut so that the line fits 255 characters and its terminator.
    snprintf(line, sizeof line, "Network Connection Lost. Retry Attempt:%s", attempt);
    // The length -1 means up to the terminating null, and DSTF_BOTTOM makes the y coordinate the
    // bottom of the text rather than its top.
    DFB_CHECKED(screen->surface->DrawString(screen->surface, line, -1, 0,
                                            screen->image_height + OFFLINE_BANNER_TEXT_GAP,
                                            static_cast<DFBSurfaceTextFlags>(DSTF_LEFT | DSTF_BOTTOM)));
    // Both offsets shift the whole surface, so for a 160-pixel-high picture the text ends at
    // window row 100 + 210 = 310. What reaches past the window's edge is clipped.
    DFB_CHECKED(screen->window_surface->Blit(screen->window_surface, screen->surface, nullptr,
                                             OFFLINE_BANNER_X, OFFLINE_BANNER_Y));
    DFB_CHECKED(screen->window_surface->Flip(screen->window_surface, nullptr, DSFLIP_NONE));
}

// Skips null members and clears the struct at the end, so a second call finds nothing to release.
void offline_banner_release(offline_banner_screen *screen)
{
    if (screen->window)
        screen->window->Release(screen->window);
    if (screen->provider)
        screen->provider->Release(screen->provider);
    if (screen->surface)
        screen->surface->Release(screen->surface);
    if (screen->layer)
        screen->layer->Release(screen->layer);
    if (screen->window_surface)
        screen->window_surface->Release(screen->window_surface);
    memset(screen, 0, sizeof *screen);
}
