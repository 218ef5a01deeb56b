// The handshake with the session daemon, shared by both generations' session
// functions: the ready flag in the area and the "99" written to the ring.
#pragma once

#include "rdm.h"

static inline uint32_t rdm_ready(const rdm_private_data *pd)
{
    return __atomic_load_n(&pd->ready, __ATOMIC_ACQUIRE);
}

static inline void rdm_clear_ready(rdm_private_data *pd)
{
    __atomic_store_n(&pd->ready, 0u, __ATOMIC_RELEASE);
}

// Writes "99" to the message ring; the daemon reads it back and resets the
// area. A failure is logged, not returned: the ready flag tells the outcome.
void rdm_ask_for_reset(void);
// The same request repeated while a client waits for the flag: nothing on
// standard error and no failure logged.
void rdm_ask_for_reset_again(void);
