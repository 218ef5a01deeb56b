// Offsets and widths of the display session area on the 32-bit board, as
// compile-time assertions shared by the two generations' layout checks.
#pragma once

#include <stddef.h>

// The daemon's fields as the first-generation area places them; the second
// generation has them in the same order 464 bytes earlier.
//   X(field, first-generation offset, width)
#define RDM_DAEMON_FIELDS(X)                        \
    X(frame_buffers_in_use_mutex, 1124, 24)         \
    X(max_frame_buffers_in_use, 1148, 4)            \
    X(waiting_for_codec1, 1152, 4)                  \
    X(waiting_for_codec2, 1156, 4)                  \
    X(frame_buffers_in_use, 1160, 4)                \
    X(max_rects_per_frame, 1164, 4)                 \
    X(reserved1, 1168, 12)                          \
    X(eng_2d_busy, 1180, 32)                        \
    X(codec_busy_bit, 1212, 4)                      \
    X(eng_mutex_alloc, 1216, 24)                    \
    X(eng_event_alloc, 1240, 48)                    \
    X(codec_mutex_alloc, 1288, 24)                  \
    X(codec_event_alloc, 1312, 48)                  \
    X(reserved2, 1360, 8)                           \
    X(dec_is_setup, 1368, 4)                        \
    X(frames_written_to_decoder, 1372, 4)           \
    X(reserved3, 1376, 20)                          \
    X(blt_thread_frames_processed, 1396, 4)         \
    X(blt_cmd_fifo_ops_requested, 1400, 4)          \
    X(blt_rops_requested, 1404, 4)                  \
    X(decoded_frames_av_mutex, 1408, 24)            \
    X(decoded_frames_av_event, 1432, 48)            \
    X(decoded_frames_av, 1480, 4)                   \
    X(decoder_state, 1484, 4)                       \
    X(blt_state, 1488, 4)                           \
    X(ready, 1492, 4)                               \
    X(signature1, 1496, 4)                          \
    X(signature2, 1500, 4)                          \
    X(mutex, 1504, 24)

#define RDM_ASSERT_FIELD(type, field, offset, width)                              \
    static_assert(offsetof(type, field) == (offset), #field " offset");          \
    static_assert(sizeof(((type *)nullptr)->field) == (width), #field " width");

// The session record of both generations.
#define RDM_ASSERT_SESSION_RECORD()                        \
    RDM_ASSERT_FIELD(rdm_session, id, 0, 4)                \
    RDM_ASSERT_FIELD(rdm_session, width, 4, 4)             \
    RDM_ASSERT_FIELD(rdm_session, height, 8, 4)            \
    RDM_ASSERT_FIELD(rdm_session, bpp, 12, 4)              \
    RDM_ASSERT_FIELD(rdm_session, reserved, 16, 24)        \
    RDM_ASSERT_FIELD(rdm_session, private_data, 40, 4)     \
    RDM_ASSERT_FIELD(rdm_session, reserved2, 44, 4)        \
    static_assert(sizeof(rdm_session) == 48, "session record size");
