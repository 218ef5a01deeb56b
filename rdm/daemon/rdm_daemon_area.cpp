/*
 * Brings the shared area to its initial state, both when the daemon starts and when a "99"
 * arrives. rdm_reset_shared first decides whether the locks may be remade; if so it wipes the
 * whole area and has rdm_daemon_init_sync create the mutexes and conditions. Both cases then go
 * through the same list of data fields, followed by the signatures, the display words and the
 * ready flag. That order matters to other processes, which may use the area as soon as they see
 * the flag.
 */
#include "rdm_daemon.h"

#include "control.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Shown as 57005 when printed in decimal.
static const uint32_t kDisplayWordsUnclaimed = 0xDEAD;

static void rdm_daemon_fail(const char *what)
{
    perror(what);
    exit(1);
}

// Every mutex and condition of the area, all eight engines' included: a
// message for any engine may arrive and must find its objects usable.
static void rdm_daemon_init_sync(rdm_shared_area *area)
{
    rdm_private_data *pd = &area->pd;
    pthread_mutexattr_t mutexAttr;
    pthread_condattr_t condAttr;

    if (pthread_mutexattr_init(&mutexAttr) != 0)
        rdm_daemon_fail("mutexattr_init");
    if (pthread_mutexattr_setpshared(&mutexAttr, PTHREAD_PROCESS_SHARED) != 0)
        rdm_daemon_fail("mutexattr_setpshared");
    // A client killed while holding one must not block the daemon and the
    // other clients for good.
    if (pthread_mutexattr_setrobust(&mutexAttr, PTHREAD_MUTEX_ROBUST) != 0)
        rdm_daemon_fail("mutexattr_setrobust");
    if (pthread_condattr_init(&condAttr) != 0)
        rdm_daemon_fail("condattr_init");
    if (pthread_condattr_setpshared(&condAttr, PTHREAD_PROCESS_SHARED) != 0)
        rdm_daemon_fail("condattr_setpshared");
    for (int engine = 0; engine < 8; engine++) {
        pthread_mutex_init(&pd->eng_2d_mutex[engine], &mutexAttr);
        pthread_cond_init(&pd->eng_2d_done_event[engine], &condAttr);
    }
    pthread_mutex_init(&pd->codec_mutex_alloc, &mutexAttr);
    pthread_cond_init(&pd->codec_event_alloc, &condAttr);
    pthread_mutex_init(&pd->eng_mutex_alloc, &mutexAttr);
    pthread_cond_init(&pd->eng_event_alloc, &condAttr);
    pthread_mutex_init(&pd->mutex, &mutexAttr);
    pthread_mutex_init(&pd->session_mutex, &mutexAttr);
    pthread_mutex_init(&pd->frame_buffers_in_use_mutex, &mutexAttr);
    pthread_mutex_init(&pd->decoded_frames_av_mutex, &mutexAttr);
    pthread_cond_init(&pd->decoded_frames_av_event, &condAttr);
    // The attributes can go now, because an initialised mutex or condition no longer refers to
    // them.
    pthread_condattr_destroy(&condAttr);
    pthread_mutexattr_destroy(&mutexAttr);
    // Besides making the two remaining mutexes, this points the daemon's own driver_globals at the
    // area.
    ct_driver_global_init(&area->driver_globals);
}

void rdm_reset_shared(rdm_shared_area *area, bool starting)
{
    rdm_private_data *pd = &area->pd;
    // One wrong signature is enough: without both, nothing shows that the locks in the area were
    // ever made.
    const bool fresh = starting || pd->signature1 != RDM_SIGNATURE1 || pd->signature2 != RDM_SIGNATURE2;

    if (fresh) {
        // This wipes the mutexes too, so the initialisation has to follow at once. On a "99" it
        // would destroy a lock that a client holds.
        memset(area, 0, sizeof *area);
        rdm_daemon_init_sync(area);
    }

    // The data fields, one by one; the synchronisation objects between them
    // stay as they are.
    memset(pd->sessions, 0, sizeof pd->sessions);
    pd->max_frame_buffers_in_use = 0;
    pd->waiting_for_codec1 = 0;
    pd->waiting_for_codec2 = 0;
    pd->frame_buffers_in_use = 0;
    pd->max_rects_per_frame = 0;
    memset(pd->reserved1, 0, sizeof pd->reserved1);
    memset(pd->eng_2d_busy, 0, sizeof pd->eng_2d_busy);
    pd->codec_busy_bit = 0;
    memset(pd->reserved2, 0, sizeof pd->reserved2);
    pd->dec_is_setup = 0;
    pd->frames_written_to_decoder = 0;
    memset(pd->reserved3, 0, sizeof pd->reserved3);
    pd->blt_thread_frames_processed = 0;
    pd->blt_cmd_fifo_ops_requested = 0;
    pd->blt_rops_requested = 0;
    pd->decoded_frames_av = 0;
    pd->decoder_state = RDM_CODEC_INITIALISED;
    pd->blt_state = RDM_BLT_INITIALISED;
    memset(area->driver_globals.reserved, 0, sizeof area->driver_globals.reserved);
    pd->max_sessions = RDM_MAX_SESSIONS;

    pd->signature1 = RDM_SIGNATURE1;
    pd->signature2 = RDM_SIGNATURE2;
    area->dispUseSecondaryMode = kDisplayWordsUnclaimed;
    area->dispNumMonitors = kDisplayWordsUnclaimed;
    // The release order makes the writes above visible to a process that reads ready as 1 with an
    // acquire load. Set earlier, the flag could let a client lock a mutex that is not made yet. A
    // "99" does not clear it first, so whoever wants to see a reset finish must zero it
    // beforehand.
    __atomic_store_n(&pd->ready, 1u, __ATOMIC_RELEASE);
}
