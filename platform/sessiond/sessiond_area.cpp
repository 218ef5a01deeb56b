#include "sessiond_area.h"

#include "control.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const uint32_t kDisplayWordsUnclaimed = 0xDEAD;
static const uint32_t kCodecInitialised = 1;
static const uint32_t kBltInitialised = 1;

static void sessiond_fail(const char *what)
{
    perror(what);
    exit(1);
}

static void sessiond_init_mutex(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    if (pthread_mutex_init(mutex, attr) != 0)
        sessiond_fail("pthread_mutex_init");
}

static void sessiond_init_cond(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    if (pthread_cond_init(cond, attr) != 0)
        sessiond_fail("pthread_cond_init");
}

static const int kSessionMutexWaitMs = 10000;

void sessiond_reset_area(rdm_shared_area *area, bool starting)
{
    rdm_private_data *pd = &area->pd;
    const rdm_session session = pd->session;
    pthread_mutexattr_t mutexAttr;
    pthread_condattr_t condAttr;

    // Clients requesting and releasing sessions hold session_mutex while they
    // touch the area, and others may sleep on it. Once the area has been set
    // up, the reset waits for the current holder and keeps that mutex as it
    // is: re-making it under a holder or a sleeper loses their wake-ups and
    // lets two clients in at once. A holder that died inside is seen at once
    // (the mutex is robust); one that never lets go gets a fresh mutex after
    // the clients' own wait. A starting daemon makes every lock afresh.
    const bool initialised =
        !starting && pd->signature1 == RDM_SIGNATURE1 && pd->signature2 == RDM_SIGNATURE2;
    const bool holding = initialised && ct_wait_mutex(&pd->session_mutex, kSessionMutexWaitMs) == 0;

    if (holding) {
        // Never zeroed, not even for a moment: a client trying it must find
        // it held.
        unsigned char *bytes = reinterpret_cast<unsigned char *>(area);
        unsigned char *mutexStart = reinterpret_cast<unsigned char *>(&pd->session_mutex);
        unsigned char *mutexEnd = mutexStart + sizeof pd->session_mutex;
        memset(bytes, 0, static_cast<size_t>(mutexStart - bytes));
        memset(mutexEnd, 0, static_cast<size_t>(bytes + sizeof *area - mutexEnd));
    } else {
        memset(area, 0, sizeof *area);
    }
    pd->session = session;

    if (pthread_mutexattr_init(&mutexAttr) != 0)
        sessiond_fail("mutexattr_init");
    if (pthread_mutexattr_setpshared(&mutexAttr, PTHREAD_PROCESS_SHARED) != 0)
        sessiond_fail("mutexattr_setpshared");
    if (pthread_mutexattr_setrobust(&mutexAttr, PTHREAD_MUTEX_ROBUST) != 0)
        sessiond_fail("mutexattr_setrobust");
    if (pthread_condattr_init(&condAttr) != 0)
        sessiond_fail("condattr_init");
    if (pthread_condattr_setpshared(&condAttr, PTHREAD_PROCESS_SHARED) != 0)
        sessiond_fail("condattr_setpshared");

    // All eight engines, not only the first: a message for any engine may
    // arrive and must find its objects usable.
    for (int engine = 0; engine < 8; engine++) {
        sessiond_init_mutex(&pd->eng_2d_mutex[engine], &mutexAttr);
        sessiond_init_cond(&pd->eng_2d_done_event[engine], &condAttr);
    }
    if (!holding)
        sessiond_init_mutex(&pd->session_mutex, &mutexAttr);
    sessiond_init_mutex(&pd->frame_buffers_in_use_mutex, &mutexAttr);
    sessiond_init_mutex(&pd->eng_mutex_alloc, &mutexAttr);
    sessiond_init_cond(&pd->eng_event_alloc, &condAttr);
    sessiond_init_mutex(&pd->codec_mutex_alloc, &mutexAttr);
    sessiond_init_cond(&pd->codec_event_alloc, &condAttr);
    sessiond_init_mutex(&pd->decoded_frames_av_mutex, &mutexAttr);
    sessiond_init_cond(&pd->decoded_frames_av_event, &condAttr);
    sessiond_init_mutex(&pd->mutex, &mutexAttr);
    pthread_condattr_destroy(&condAttr);
    pthread_mutexattr_destroy(&mutexAttr);

    pd->max_sessions = 1;
    pd->decoder_state = kCodecInitialised;
    pd->blt_state = kBltInitialised;
    ct_driver_global_init(&area->driver_globals);

    pd->signature1 = RDM_SIGNATURE1;
    pd->signature2 = RDM_SIGNATURE2;
    area->dispUseSecondaryMode = kDisplayWordsUnclaimed;
    area->dispNumMonitors = kDisplayWordsUnclaimed;
    __atomic_store_n(&pd->ready, 1u, __ATOMIC_RELEASE);
    if (holding)
        pthread_mutex_unlock(&pd->session_mutex);
}
