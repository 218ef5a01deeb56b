// offline_banner: the network-lost screen of a first-generation receiver,
// shown for 6 seconds in an 800x600 display session.
//   offline_banner <retry attempt> [DirectFB options]
// Exit status 23 after showing it, 255 when the session cannot be had, 2
// without the retry attempt.
#include "offline_banner_screen.h"

#include "dfb_check.h"
#include "rdm.h"

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

static const int kShown = 23;
static const int kNoSession = 255;
static const int kUsage = 2;
static const int kShowSeconds = 6;

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: offline_banner <retry attempt> [DirectFB options]\n");
        return kUsage;
    }
    printf("BUILT: %s %s\n", __DATE__, __TIME__);
    rdm_handle *context = rdm_register();
    printf("rdm_register(). context:%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(context)));
    if (!context) {
        printf("rdm_register FAILED\n");
        return kNoSession;
    }
    uint32_t session_id = 0;
    if (rdm_session_request(context, 800, 600, 32, 0, &session_id) != RDM_SESSION_GRANTED) {
        printf("rdm_session_request FAILED\n");
        rdm_unregister(context);
        return kNoSession;
    }
    printf("rdm_session_request(). session_id:%x\n", session_id);
    rdm_session *session = rdm_find_session(context, session_id);
    printf("rdm_find_session(). session:%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(session)));
    // Pushes the session lines out before DirectFB starts and the wait begins, since output to a
    // pipe or file would otherwise sit in the buffer.
    fflush(stdout);

    // Taken before DirectFBInit, which removes the options it recognises and may change argc and
    // argv. The retry attempt must therefore come first on the command line.
    const char *attempt = argv[1];
    IDirectFB *dfb = nullptr;
    DFB_CHECKED(DirectFBInit(&argc, &argv));
    DFB_CHECKED(DirectFBCreate(&dfb));
    offline_banner_screen screen;
    offline_banner_show(dfb, attempt, OFFLINE_BANNER_IMAGE, OFFLINE_BANNER_FONT, &screen);
    // A handled signal ends a sleep early, so sleeping in one-second steps loses at most the rest
    // of one second rather than the whole showing time.
    for (int second = 0; second < kShowSeconds; second++)
        sleep(1);
    // Teardown runs backwards: the screen's objects, then DirectFB, then the session and the
    // registration, so nothing is still drawing when the session is given back.
    offline_banner_release(&screen);
    dfb->Release(dfb);

    // A failure here is only reported; the banner has been shown by now, so the exit status stays
    // 23.
    if (rdm_session_done(context, session_id) != 0)
        printf("rdm_session_done FAILED\n");
    rdm_unregister(context);
    fflush(stdout);
    return kShown;
}
