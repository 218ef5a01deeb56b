// Compiled for the 32-bit board only (scripts/test.d/arm-layout.sh): the
// first-generation area must match the board's layout byte for byte.
#include "../rdm_area_gen1.h"
#include "area_tables.h"

// The shared table already holds this generation's offsets, so they pass through unchanged and the
// macro adds just the pd. prefix that reaches the nested member.
#define RDM_GEN1_DAEMON_FIELD(field, offset, width) \
    RDM_ASSERT_FIELD(rdm_shared_area, pd.field, offset, width)

// driver_globals is the last member, at 1528 with 128 bytes, and 1528 + 128 = 1656, so the size
// also proves that no padding follows it.
static_assert(sizeof(rdm_shared_area) == 1656, "area size");
RDM_ASSERT_FIELD(rdm_shared_area, dispUseSecondaryMode, 0, 4)
RDM_ASSERT_FIELD(rdm_shared_area, dispNumMonitors, 4, 4)
RDM_ASSERT_FIELD(rdm_shared_area, pd.eng_2d_done_event, 8, 384)
RDM_ASSERT_FIELD(rdm_shared_area, pd.max_sessions, 392, 4)
RDM_ASSERT_FIELD(rdm_shared_area, pd.sessions, 396, 512)
RDM_ASSERT_FIELD(rdm_shared_area, pd.eng_2d_mutex, 908, 192)
RDM_ASSERT_FIELD(rdm_shared_area, pd.session_mutex, 1100, 24)
RDM_DAEMON_FIELDS(RDM_GEN1_DAEMON_FIELD)
RDM_ASSERT_FIELD(rdm_shared_area, driver_globals, 1528, 128)
RDM_ASSERT_FIELD(rdm_driver_globals, mutex, 0, 24)
RDM_ASSERT_FIELD(rdm_driver_globals, pri_data_access_session, 104, 24)
RDM_ASSERT_SESSION_RECORD()
