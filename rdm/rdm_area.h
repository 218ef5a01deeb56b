// The second-generation display session area: one System V segment that
// every process drawing on the video pipeline attaches at RDM_AREA_ADDRESS.
//
// The field order is the board's. On the 32-bit board the pthread objects are
// 24 (mutex) and 48 (condition) bytes and the area is 1216 bytes; a host with
// larger pthread objects keeps the same order with its own sizes, and the
// segment is always sizeof(rdm_shared_area). Addresses stored inside the area
// are 32-bit words: the area sits at the same low address in every process.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "rdm_session.h"

#define RDM_AREA_GENERATION 2

// Locks that processes may release without holding them (at unregistration)
// are error-checking mutexes, so that release has no effect then.
struct rdm_driver_globals {
    pthread_mutex_t mutex;
    uint32_t reserved[20];
    pthread_mutex_t pri_data_access_session;
    uint32_t reserved_tail[6];
};

// The daemon's state. Clients touch only the session record, the two session
// locks (here and in rdm_driver_globals), the ready flag and the signatures.
struct rdm_private_data {
    pthread_cond_t eng_2d_done_event[8];
    uint32_t max_sessions;
    rdm_session session;
    pthread_mutex_t eng_2d_mutex[8];
    pthread_mutex_t session_mutex;
    pthread_mutex_t frame_buffers_in_use_mutex;
    uint32_t max_frame_buffers_in_use;
    uint32_t waiting_for_codec1;
    uint32_t waiting_for_codec2;
    uint32_t frame_buffers_in_use;
    uint32_t max_rects_per_frame;
    uint32_t reserved1[3];
    uint32_t eng_2d_busy[8];
    uint32_t codec_busy_bit;
    pthread_mutex_t eng_mutex_alloc;
    pthread_cond_t eng_event_alloc;
    pthread_mutex_t codec_mutex_alloc;
    pthread_cond_t codec_event_alloc;
    uint32_t reserved2[2];
    uint32_t dec_is_setup;
    uint32_t frames_written_to_decoder;
    uint32_t reserved3[5];
    uint32_t blt_thread_frames_processed;
    uint32_t blt_cmd_fifo_ops_requested;
    uint32_t blt_rops_requested;
    pthread_mutex_t decoded_frames_av_mutex;
    pthread_cond_t decoded_frames_av_event;
    uint32_t decoded_frames_av;
    uint32_t decoder_state;
    uint32_t blt_state;
    uint32_t ready; // 1 once the daemon has reset the area; clients clear it
    uint32_t signature1;
    uint32_t signature2;
    pthread_mutex_t mutex;
};

struct rdm_shared_area {
    uint32_t dispUseSecondaryMode;
    uint32_t dispNumMonitors;
    rdm_private_data pd;
    rdm_driver_globals driver_globals;
};
