// First-generation session records: each requesting client allocates its own
// and the area's table holds their addresses as 32-bit words, so the records
// must lie below 4 GiB in every process, whatever the host's pointer size.
#pragma once

#include "rdm.h"

// A zeroed record, or null when none is left (at most RDM_MAX_SESSIONS).
rdm_session *rdm_session_record_alloc(void);
void rdm_session_record_free(rdm_session *record);

// The 32-bit word stored in the area for `record`, and back.
uint32_t rdm_session_record_word(const rdm_session *record);
rdm_session *rdm_session_record_at(uint32_t word);
