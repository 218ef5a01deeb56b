// Display session request, lookup and release of the first generation: a
// table of sessions, each record allocated by the client that requested it.
#include "rdm.h"

#include "control.h"
#include "rdm_log.h"
#include "rdm_ready.h"
#include "rdm_session_records.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const int kSessionMutexWaitMs = 10000;
static const int kReinitialiseAttempts = 5;
// Comes to 5 * 1000 = 5000 ms, the same bound as the five one-second sleeps in rdm_session_done();
// at 10 ms a poll that is at most 500 polls.
static const int kResetWaitMs = kReinitialiseAttempts * 1000;
static const int kResetPollMs = 10;

// Takes pri_data_access_session itself, while rdm_session_done() already holds session_mutex
// around the call: session_mutex first, then this one, as in a request. Returns 1 without touching
// slot or record when the lock is not obtained, and 0 for a null session.
int ct_cleanup_session(rdm_private_data *pd, rdm_session *session)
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
    // A negative id turns into a large unsigned number (-1 becomes 4294967295), so one comparison
    // covers both ends of the range. The slot is cleared only while it still holds this record's
    // word; one wiped or given to another record in the meantime is left alone.
    const uint32_t slot = static_cast<uint32_t>(session->id);
    if (slot < RDM_MAX_SESSIONS && pd->sessions[slot] == rdm_session_record_word(session))
        pd->sessions[slot] = 0;
    rdm_session_record_free(session);
    pthread_mutex_unlock(pri_data);
    return 0;
}

// The id is checked against the area's own max_sessions and against the compiled table size, so a
// larger value in the area cannot push the index past the array. The pool behind the records is a
// private mapping, so the pointer names the record only in the process that allocated it.
rdm_session *find_session(rdm_private_data *pd, uint32_t session_id)
{
    if (session_id >= pd->max_sessions || session_id >= RDM_MAX_SESSIONS) {
        rdm_log(3, "bad session_id: max=%X actual=%X", pd->max_sessions, session_id);
        return nullptr;
    }
    if (!pd->sessions[session_id]) {
        rdm_log(3, "inactive session_id");
        return nullptr;
    }
    return rdm_session_record_at(pd->sessions[session_id]);
}

rdm_session *rdm_find_session(rdm_handle *handle, uint32_t session_id)
{
    return find_session(&handle->s->pd, session_id);
}

// The lowest free slot, or -1.
static int rdm_free_slot(const rdm_private_data *pd)
{
    for (uint32_t slot = 0; slot < pd->max_sessions && slot < RDM_MAX_SESSIONS; slot++)
        if (!pd->sessions[slot])
            return static_cast<int>(slot);
    return -1;
}

// Takes a slot and fills a new record in it; RDM_SESSION_* result.
static int rdm_take_session(rdm_private_data *pd, int width, int height, int bpp, uint32_t *session_id)
{
    // The slot is picked before pri_data_access_session is taken; what keeps two requests from
    // picking the same one is session_mutex, which rdm_session_request() holds around this call.
    const int slot = rdm_free_slot(pd);
    if (slot < 0) {
        rdm_log(3, "handle_IOCTL_CTMDRV_SESSION_REQUEST error too many sessions");
        return RDM_SESSION_FAILED;
    }
    rdm_session *session = rdm_session_record_alloc();
    if (!session) {
        rdm_log(3, "Failed to allocate memory for session");
        return RDM_SESSION_FAILED;
    }
    pthread_mutex_t *pri_data = &driver_globals->pri_data_access_session;
    if (ct_wait_mutex(pri_data, 0) != 0) {
        rdm_log(3, "pri_data_access_session timeout locking session mutex");
        // Without this the pool entry would stay marked as used although no slot refers to it.
        rdm_session_record_free(session);
        return RDM_SESSION_FAILED;
    }
    pd->sessions[slot] = rdm_session_record_word(session);
    pthread_mutex_unlock(pri_data);
    session->id = slot;
    session->width = width;
    session->height = height;
    session->bpp = bpp;
    session->private_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pd));
    *session_id = static_cast<uint32_t>(slot);
    return RDM_SESSION_GRANTED;
}

// Writes *session_id only when the result is RDM_SESSION_GRANTED; after a refusal or a timeout the
// caller's value is unchanged. An unknown flag is turned down before the ready flag or the ring is
// touched.
int rdm_session_request(rdm_handle *handle, int width, int height, int bpp, int flag,
                        uint32_t *session_id)
{
    rdm_private_data *pd = &handle->s->pd;

    if (flag != 0) {
        rdm_log(3, "Session request refused: unknown flag %d\n", flag);
        return RDM_SESSION_FAILED;
    }
    // The "99" makes the daemon empty the session table: a slot taken before
    // it has done so would be wiped under the caller. Wait, bounded as a
    // release waits, until the daemon has set the ready flag again; without
    // an answer the request goes on as it always did.
    rdm_clear_ready(pd);
    // The flag must be cleared before the daemon is asked: clearing it afterwards could erase a
    // quick answer, and the loop below would then run its full five seconds.
    rdm_ask_for_reset();
    for (int waited = 0; waited < kResetWaitMs && !rdm_ready(pd); waited += kResetPollMs)
        usleep(kResetPollMs * 1000);
    if (ct_wait_mutex(&pd->session_mutex, kSessionMutexWaitMs) != 0) {
        rdm_log(3, "handle_IOCTL_CTMDRV_SESSION_REQUEST error timeout locking session mutex");
        rdm_log(3, "Session failed - freeing resources\n");
        return RDM_SESSION_MUTEX_TIMEOUT;
    }
    const int result = rdm_take_session(pd, width, height, bpp, session_id);
    if (result != RDM_SESSION_GRANTED)
        rdm_log(3, "Session failed - freeing resources\n");
    // A failed unlock is only logged; the caller still gets the outcome of the request, because a
    // granted slot is already in the table.
    const int error = pthread_mutex_unlock(&pd->session_mutex);
    if (error != 0)
        rdm_log(3, "Error unlocking session_mutex: %s\n", strerror(error));
    return result;
}

// Returns 0 once the daemon has set the ready flag again, 1 for an unknown id, a lock timeout or a
// daemon that does not answer, and the unlock's error number if that call failed but the daemon
// answered.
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

    rdm_clear_ready(pd);
    rdm_ask_for_reset();
    // The flag is tested before each sleep, so an early answer ends the wait and an immediate one
    // prints no waiting text.
    for (int attempt = 0; attempt < kReinitialiseAttempts && !rdm_ready(pd); attempt++) {
        printf("Waiting for rdm_main to reinitialise SHMEM area...");
        // The text has no newline, so a buffered stdout would hold it back during the sleep.
        fflush(stdout);
        sleep(1);
    }
    // Tested once more because the answer may arrive during the last sleep.
    if (rdm_ready(pd)) {
        printf("...done");
        fflush(stdout);
        return error;
    }
    rdm_log(3, "ERROR: rdm_main did not reinitialise SHMEM\n");
    printf("ERROR: rdm_main did not reinitialise SHMEM");
    fflush(stdout);
    return 1;
}
