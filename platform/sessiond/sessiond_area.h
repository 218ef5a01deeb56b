// Bringing the second-generation display session area into its initial state,
// as the session daemon does when a client asks for it with "99".
#pragma once

#include "rdm.h"

// Every mutex and condition is (re)made process-shared, driver_globals is
// initialised, the signatures are written and the ready flag is set last.
// The session record is kept in place.
void sessiond_reset_area(rdm_shared_area *area);
