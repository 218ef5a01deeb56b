// Bringing the second-generation display session area into its initial state,
// as the session daemon does when a client asks for it with "99".
#pragma once

#include "rdm.h"

// Every mutex (robust) and condition is (re)made process-shared,
// driver_globals is initialised, the signatures are written and the ready
// flag is set last. The session record is kept in place. Once the area has
// been set up, a reset not `starting` the daemon takes session_mutex first
// (waiting as clients do, taking it over from a holder that died) and keeps
// it, so it never runs while a client is inside a session request or
// release.
void sessiond_reset_area(rdm_shared_area *area, bool starting);
