/*
 * Takes a display session and repaints one image on DirectFB's primary surface until told to stop.
 * test_image drives it: rdm_init comes first, the image is decoded once by pattern_display_load,
 * and pattern_display_frame then reuses that surface for each repaint. The session's handle and id
 * are globals that rdm_init fills and rdm_deinit uses, so rdm_deinit may run only after a
 * successful rdm_init.
 */
#include "pattern_display.h"

#include "dfb_check.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

rdm_handle *rdm_context;
uint32_t rdm_session_id;
// Volatile makes the drawing loop read it again on each pass. It is not set back to 0 here, so a
// later test_image call in the same process would draw no frame.
volatile int finish;

int rdm_init(void)
{
    fprintf(stderr, "RDM version number is %d", rdm_get_version());
    rdm_context = rdm_register();
    if (!rdm_context) {
        fprintf(stderr, "rdm_register() FAILED\n");
        return -1;
    }
    fprintf(stderr, "Client starting on %s %s\n", __DATE__, __TIME__);
    if (rdm_session_request(rdm_context, PATTERN_DISPLAY_WIDTH, PATTERN_DISPLAY_HEIGHT, 32, 0, &rdm_session_id) == 0)
        rdm_find_session(rdm_context, rdm_session_id);
    rdm_context->s->dispNumMonitors = 1;
    return 0;
}

void rdm_deinit(void)
{
    if (rdm_session_done(rdm_context, rdm_session_id) != 0)
        fprintf(stderr, "rdm_cleanup: rdm_session_done failed in %s\n", "rdm_deinit");
    else
        fprintf(stderr, "rdm_cleanup: rdm_session_done Succeeded in %s for session id=%ld\n", "rdm_deinit",
                static_cast<long>(rdm_session_id));
    rdm_unregister(rdm_context);
    rdm_context = nullptr;
}

// Only raises the flag; the loop sees it after the current sleep, so stopping can take about 5
// seconds unless a signal cuts the sleep short.
void finish_test(void)
{
    finish = 1;
}

// The caller owns the returned surface and must release it. The provider is needed only while
// rendering.
IDirectFBSurface *pattern_display_load(IDirectFB *dfb, const char *path)
{
    IDirectFBImageProvider *provider = nullptr;
    IDirectFBSurface *image = nullptr;
    DFBSurfaceDescription desc;
    DFB_CHECKED(dfb->CreateImageProvider(dfb, path, &provider));
    DFB_CHECKED(provider->GetSurfaceDescription(provider, &desc));
    DFB_CHECKED(dfb->CreateSurface(dfb, &desc, &image));
    // A null rectangle fills the whole surface, and as that was created from the image's own
    // description, nothing is scaled.
    DFB_CHECKED(provider->RenderTo(provider, image, nullptr));
    provider->Release(provider);
    return image;
}

void pattern_display_frame(IDirectFBSurface *primary, IDirectFBSurface *image, int width, int height)
{
    // Flipping swaps buffers, so the one drawn now may hold older content; the fill covers
    // whatever the image does not reach.
    DFB_CHECKED(primary->FillRectangle(primary, 0, 0, width, height));
    DFB_CHECKED(primary->SetBlittingFlags(primary, DSBLIT_NOFX));
    DFB_CHECKED(primary->Blit(primary, image, nullptr, 0, 0));
    DFB_CHECKED(primary->Flip(primary, nullptr, DSFLIP_WAITFORSYNC));
}

// A failed registration ends the program: without a session it must not
// take the screen.
int test_image(int *argc, char ***argv)
{
    if (rdm_init() != 0)
        return -1;
    int width = PATTERN_DISPLAY_WIDTH;
    int height = PATTERN_DISPLAY_HEIGHT;
    IDirectFB *dfb = nullptr;
    IDirectFBSurface *primary = nullptr;
    DFB_CHECKED(DirectFBInit(argc, argv));
    DFB_CHECKED(DirectFBCreate(&dfb));
    DFBSurfaceDescription desc;
    memset(&desc, 0, sizeof desc);
    // No size is given, so the primary surface takes that of the current mode. GetSize then
    // replaces the 1280x1024 starting values, and the fill matches the real screen.
    desc.flags = DSDESC_CAPS;
    desc.caps = static_cast<DFBSurfaceCapabilities>(DSCAPS_PRIMARY | DSCAPS_FLIPPING);
    DFB_CHECKED(dfb->CreateSurface(dfb, &desc, &primary));
    DFB_CHECKED(primary->GetSize(primary, &width, &height));
    IDirectFBSurface *image = pattern_display_load(dfb, PATTERN_DISPLAY_IMAGE);
    while (!finish) {
        pattern_display_frame(primary, image, width, height);
        sleep(PATTERN_DISPLAY_PERIOD);
    }
    image->Release(image);
    primary->Release(primary);
    dfb->Release(dfb);
    fprintf(stderr, "\n\n\n\nSHOW TEST IMAGE EXITING\n\n\n");
    // Comes last, so the session is held until the surfaces and DirectFB have been released.
    rdm_deinit();
    return 0;
}
