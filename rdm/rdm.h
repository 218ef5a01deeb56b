// Display session client library: registration in the shared area, the
// display session request, lookup and release.
//
// A build is for one board generation: the target rdm_client is the second
// generation's, rdm_client_gen1 the first's (RDM_GENERATION selects the
// area's layout for everything that includes this header).
#pragma once

#include <stdint.h>

#if RDM_GENERATION == 1
#include "rdm_area_gen1.h"
#else
#include "rdm_area.h"
#endif

#define RDM_KEY_FILE "/etc/rdmshm.key"
#define RDM_KEY_ID 'R'
#define RDM_AREA_ADDRESS 0x1f000000u
#define RDM_EVRING_DEVICE "/dev/evring"
#define RDM_SIGNATURE1 0xDEADu
#define RDM_SIGNATURE2 0xBEEFu

// Session request results.
#define RDM_SESSION_GRANTED 0
#define RDM_SESSION_FAILED 1
#define RDM_SESSION_MUTEX_TIMEOUT 3

// Owned by the caller from rdm_register until rdm_unregister frees it.
struct rdm_handle {
    rdm_shared_area *s; // the attached area
    int32_t sid;        // its shared-memory identifier
};

// Attaches the area (creating it when no process has yet). At most one
// registration per process: a second one gives null. Ends the process with
// status 1 when the area cannot be keyed, created or attached.
rdm_handle *rdm_register(void);
int rdm_unregister(rdm_handle *handle);

// Returns 0 when the area carries both signatures; ends the process otherwise.
int rdm_check_shared(rdm_handle *handle);
int rdm_get_version(void);

rdm_session *find_session(rdm_private_data *pd, uint32_t session_id);

// Waits up to about 6 seconds for the daemon's ready flag; null without it.
rdm_session *rdm_find_session(rdm_handle *handle, uint32_t session_id);

// Asks the daemon for a fresh area and takes a session. Result: one of
// RDM_SESSION_*; the session id is stored in *session_id when granted.
int rdm_session_request(rdm_handle *handle, int width, int height, int bpp, int flag,
                        uint32_t *session_id);

// 0 when released, non-zero on failure.
int rdm_session_done(rdm_handle *handle, uint32_t session_id);
