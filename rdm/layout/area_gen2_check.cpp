// Compiled for the 32-bit board only (scripts/test.d/arm-layout.sh): the
// second-generation area must match the board's layout byte for byte.
#include "../rdm_area.h"
#include "area_tables.h"

// One 48-byte session record stands here where the first generation has 512 bytes of sessions, so
// every field after it lies 512 - 48 = 464 bytes earlier. frame_buffers_in_use_mutex, for example,
// moves from 1124 to 660.
#define RDM_GEN2_DAEMON_FIELD(field, gen1Offset, width) \
    RDM_ASSERT_FIELD(rdm_shared_area, pd.field, (gen1Offset) - 464, width)

// pd ends at 8 + 1056 = 1064, where driver_globals begins, and 1064 + 152 = 1216 leaves no padding
// at the end.
static_assert(sizeof(rdm_shared_area) == 1216, "area size");
RDM_ASSERT_FIELD(rdm_shared_area, dispUseSecondaryMode, 0, 4)
RDM_ASSERT_FIELD(rdm_shared_area, dispNumMonitors, 4, 4)
RDM_ASSERT_FIELD(rdm_shared_area, pd, 8, 1056)
RDM_ASSERT_FIELD(rdm_shared_area, pd.eng_2d_done_event, 8, 384)
RDM_ASSERT_FIELD(rdm_shared_area, pd.max_sessions, 392, 4)
RDM_ASSERT_FIELD(rdm_shared_area, pd.session, 396, 48)
RDM_ASSERT_FIELD(rdm_shared_area, pd.eng_2d_mutex, 444, 192)
RDM_ASSERT_FIELD(rdm_shared_area, pd.session_mutex, 636, 24)
RDM_DAEMON_FIELDS(RDM_GEN2_DAEMON_FIELD)
static_assert(offsetof(rdm_shared_area, pd.frame_buffers_in_use_mutex) == 660, "daemon fields start");
// Written out as a plain number (1492 - 464) so that the shift itself is checked, not just the
// table.
static_assert(offsetof(rdm_shared_area, pd.ready) == 1028, "daemon fields end at the ready flag");
RDM_ASSERT_FIELD(rdm_shared_area, driver_globals, 1064, 152)
RDM_ASSERT_FIELD(rdm_driver_globals, mutex, 0, 24)
RDM_ASSERT_FIELD(rdm_driver_globals, pri_data_access_session, 104, 24)
RDM_ASSERT_SESSION_RECORD()
