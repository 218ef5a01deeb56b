// The first-generation display session daemon: owner of the display session
// area on a first-generation receiver, driven by the messages of the
// receiver's ring "/dev/evring".
#pragma once

#include "rdm.h"

#define RDM_DAEMON_HEARTBEAT_FILE "/sys/class/gpio/gpio159/value"
#define RDM_DAEMON_HEARTBEAT_EVERY 25
#define RDM_CODEC_INITIALISED 1u
#define RDM_BLT_INITIALISED 1u

struct rdm_daemon_state {
    rdm_handle *handle;
    unsigned long decoded_messages; // decoded-frame messages seen
    int heartbeat_level;            // last level written, starts at 0
};

// Brings the area into its initial state and sets the ready flag last. The
// mutexes (robust, process-shared) and conditions are made afresh when the
// daemon starts (whatever an earlier daemon or a dead client left in them)
// or while the signatures are absent; a "99" leaves them alone (other
// processes may hold or wait on them) and resets only the data fields.
void rdm_reset_shared(rdm_shared_area *area, bool starting);

// One message of the ring (class digit, index digit).
void rdm_daemon_message(rdm_daemon_state *state, const char message[2]);

// Reads the ring until its end; 0 then. Ends the process on a failure.
int rdm_main(rdm_daemon_state *state);

// Logged at level 3 and printed on standard error.
void rdm_daemon_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
