// Display session request, lookup and release of the second generation: one
// session record, and a fresh area from the daemon for every request.
#include "rdm.h"

#include "control.h"
#include "rdm_log.h"
#include "rdm_ready.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const int kSessionMutexWaitMs = 10000;
// In microseconds: the flag is polled about 400 times a second, and the request is repeated after
// roughly 100 polls (0.25 s).
static const useconds_t kReadyPollUs = 2500;
static const int kReadyWaitLogSeconds = 5;
static const double kReaskSeconds = 0.25;
static const int kFindAttempts = 6;

// The monotonic clock keeps a change of the system time from stretching or cutting short the waits
// measured with it.
static double rdm_monotonic_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// No limit: the daemon owns the pipeline and nothing can be drawn before it
// answers, but the wait is logged so that a missing daemon shows. The "99" is
// written again while the flag stays 0: another client's release may clear
// the flag after the daemon answered this request and before it was seen,
// and the daemon answers each "99" only once.
static void rdm_wait_ready(const rdm_private_data *pd)
{
    const double start = rdm_monotonic_seconds();
    int logged = 0;
    double asked = start;
    while (!rdm_ready(pd)) {
        usleep(kReadyPollUs);
        const double now = rdm_monotonic_seconds();
        // The flag is read once more because it may have been set during the sleep; a needless
        // "99" would have the daemon reset the area again while this client already goes on to use
        // it.
        if (now - asked >= kReaskSeconds && !rdm_ready(pd)) {
            rdm_ask_for_reset_again();
            asked = now;
        }
        const int waited = static_cast<int>(now - start);
        // Gives one line per 5-second step: the first at 5 s, after which logged is 1 and the next
        // is due at 10 s. Dividing instead of counting up skips steps missed in a long stall, so a
        // wake-up at 17 s sets logged to 3 and the next line comes at 20 s.
        if (waited >= (logged + 1) * kReadyWaitLogSeconds) {
            logged = waited / kReadyWaitLogSeconds;
            rdm_log(4, "Waiting %d s for the display session daemon to reset the shared area\n",
                    waited);
        }
    }
}

// rdm_session_done calls this with session_mutex held, so pri_data_access_session is the inner
// lock, as in rdm_session_request. Taking the two in the opposite order elsewhere could deadlock.
// A null session counts as done and gives 0.
int ct_cleanup_session(rdm_private_data *, rdm_session *session)
{
    if (!session) {
        rdm_log(4, "cleanup null session!?! abort...abort...! ");
        return 0;
    }
    pthread_mutex_t *pri_data = &driver_globals->pri_data_access_session;
    if (ct_wait_mutex(pri_data, 0) != 0) {
        rdm_log(3, "pri_data_access_session timeout locking session mutex");
        return 1;
    }
    rdm_log(6, "Setting session %d inactive in %s", session->id, "ct_cleanup_session");
    pthread_mutex_unlock(pri_data);
    return 0;
}

// The area holds a single record, so the id plays no part and the result is not null.
rdm_session *find_session(rdm_private_data *pd, uint32_t)
{
    return &pd->session;
}

// Sleeps one second after each of the six failed looks, the last included, before giving null. It
// asks for no reset itself, and the flag must be exactly 1 here, while rdm_wait_ready accepts any
// non-zero value.
rdm_session *rdm_find_session(rdm_handle *handle, uint32_t session_id)
{
    rdm_private_data *pd = &handle->s->pd;
    for (int attempt = 0; attempt < kFindAttempts; attempt++) {
        if (rdm_ready(pd) == 1)
            return find_session(pd, session_id);
        printf("Waiting for rdm_main to initialise SHMEM area...");
        fflush(stdout);
        sleep(1);
    }
    return nullptr;
}

int rdm_session_request(rdm_handle *handle, int width, int height, int bpp, int flag,
                        uint32_t *session_id)
{
    rdm_private_data *pd = &handle->s->pd;
    pthread_mutex_t *pri_data = &driver_globals->pri_data_access_session;

    // Refused before the ready flag is touched, so a bad call does not disturb the area for other
    // clients.
    if (flag != 0) {
        rdm_log(3, "Session request refused: unknown flag %d\n", flag);
        return RDM_SESSION_FAILED;
    }
    // The flag must be cleared before the request is written: a 1 left from an earlier reset would
    // end the wait at once, and clearing it afterwards could wipe out the daemon's answer.
    rdm_clear_ready(pd);
    rdm_ask_for_reset();
    rdm_wait_ready(pd);

    if (ct_wait_mutex(&pd->session_mutex, kSessionMutexWaitMs) != 0) {
        rdm_log(3, "handle_IOCTL_CTMDRV_SESSION_REQUEST error timeout locking session mutex");
        rdm_log(3, "Session failed - freeing resources\n");
        return RDM_SESSION_MUTEX_TIMEOUT;
    }
    int result = RDM_SESSION_GRANTED;
    // This lock is taken and given straight back, so the record below is written under
    // session_mutex alone. A failure of either call stays in error and turns the request down with
    // the record untouched.
    int error = ct_wait_mutex(pri_data, 0);
    if (error == 0)
        error = pthread_mutex_unlock(pri_data);
    if (error != 0) {
        rdm_log(3, "Error unlocking pri_data_access_session: %s\n", strerror(error));
        result = RDM_SESSION_FAILED;
    } else {
        rdm_session *session = &pd->session;
        session->id = 0;
        session->width = width;
        session->height = height;
        session->bpp = bpp;
        // The address fits a 32-bit word because the area is attached at RDM_AREA_ADDRESS, below 4
        // GB, and it means the same in each attached process.
        session->private_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pd));
        *session_id = 0;
    }
    // A failed unlock is logged but leaves the result as it was, unlike rdm_session_done, which
    // returns the error.
    error = pthread_mutex_unlock(&pd->session_mutex);
    if (error != 0)
        rdm_log(3, "Error unlocking session_mutex: %s\n", strerror(error));
    return result;
}

int rdm_session_done(rdm_handle *handle, uint32_t session_id)
{
    rdm_private_data *pd = &handle->s->pd;
    rdm_session *session = find_session(pd, session_id);
    if (!session)
        return 1;
    if (ct_wait_mutex(&pd->session_mutex, kSessionMutexWaitMs) != 0) {
        rdm_log(3, "handle_IOCTL_CTMDRV_SESSION_DONE error timeout locking session mutex");
        return 1;
    }
    ct_cleanup_session(pd, session);
    const int error = pthread_mutex_unlock(&pd->session_mutex);
    if (error != 0)
        rdm_log(3, "Error unlocking session_mutex in session_done: %s\n", strerror(error));
    // Cleared even when the unlock failed. From here rdm_find_session finds no session until the
    // daemon has reset the area again.
    rdm_clear_ready(pd);
    return error;
}
