// sessionarea_print: prints the first-generation display session area for
// diagnosis, and resets its frame-buffer high-water mark.
#include "rdm.h"

#include <stdint.h>
#include <stdio.h>

// The position is the state number, so the order must match the values stored in decoder_state: 6
// reads as WRITE_TILE. An entry inserted in the middle would shift the names after it.
static const char *const kDecoderStates[] = {
    "CODEC_NOT_USED_YET", "CODEC_INITIALISED", "WAIT_4_CODEC_ALL_INPUTS_IN_USE", "WAIT_4_CODEC_IS_BUSY",
    "RFX_FRAME_START",    "RFX_FRAME_END",     "WRITE_TILE",                     "PROCESS_RECT",
};

// Indexed by blt_state in the same way, with names for 0 to 10.
static const char *const kBltStates[] = {
    "BLT_NOT_USED_YET", "BLT_INITIALISED",      "BLT_ENTER",     "BLT_WAIT_4_DECODE_DONE",
    "BLT_FIFO_START",   "BLT_FIFO_ADD",         "BLT_FIFO_WAIT_4_END", "BLT_FIFO_DONE",
    "BLT_LIST_BUSY",    "BLT_LIST_GET",         "BLT_WAIT_4_2D_IS_BUSY",
};

// A state without a name (a number the table does not hold) is "unknown".
static const char *state_name(const char *const *names, size_t count, uint32_t state)
{
    // The count belongs to the table passed in: state 8 is BLT_LIST_BUSY in the blit table but
    // "unknown" in the decoder table, which ends at 7. As the state is unsigned, this one
    // comparison covers the whole range.
    return state < count ? names[state] : "unknown";
}

// Reads the fields one after another straight from the shared area and takes no lock itself, so
// while other processes are updating it, neighbouring lines can belong to slightly different
// moments. Without a registration it prints nothing and returns 1.
int main()
{
    rdm_handle *handle = rdm_register();
    if (!handle)
        return 1;
    // Pointers are printed whole, whatever their width.
    printf("context:%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
    rdm_shared_area *s = handle->s;
    rdm_private_data *pd = &s->pd;
    printf("SHARED dispUseSecondaryMode:%d\n", static_cast<int>(s->dispUseSecondaryMode));
    printf("SHARED dispNumMonitors:%d\n", static_cast<int>(s->dispNumMonitors));
    printf("pd:%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pd)));

    printf("*** SESSION ***\n");
    // Values printed with %x are hexadecimal and mostly carry no prefix, so a count of 16 appears
    // as 10. Decimal ones are mostly marked (D).
    printf("pd:\t max_sessions:%x\n", pd->max_sessions);
    // Lists four slots whatever max_sessions says.
    for (int i = 0; i < 4; i++)
        printf("pd:\t sessions[%d] :%x\n", i, pd->sessions[i]);

    printf("*** DECODER THREAD ***\n");
    printf("pd:\t codec_busy_bit :%x\n", pd->codec_busy_bit);
    printf("pd:\t max_frame_buffers_in_use :%x (WILL BE RESET NOW)\n", pd->max_frame_buffers_in_use);
    // Must follow the print above, or the report would show 0 and the peak would be lost. Each run
    // therefore shows the highest use since the previous run's reset, and running the tool changes
    // what the next run reports.
    pd->max_frame_buffers_in_use = 0;
    printf("pd:\t frame_buffers_in_use :%x\n", pd->frame_buffers_in_use);
    printf("pd:\t waiting_for_codec1\t  :%d(D) (waiting for blit thread to catch up)\n",
           static_cast<int>(pd->waiting_for_codec1));
    printf("pd:\t waiting_for_codec2\t  :%d(D) (wait for HW to free i/p buffer) \n",
           static_cast<int>(pd->waiting_for_codec2));
    printf("pd:\t max_rects_per_frame :%x\n", pd->max_rects_per_frame);
    printf("pd:\t dec_is_setup :%x\n", pd->dec_is_setup);
    // The same counter in both bases, for example 0x1f 31(D).
    printf("pd:\t frames_written_to_decoder :0x%x %d(D)\n", pd->frames_written_to_decoder,
           static_cast<int>(pd->frames_written_to_decoder));

    printf("*** 2D THREAD ***\n");
    printf("pd:\t decoded_frames_av:%d(D)\n", static_cast<int>(pd->decoded_frames_av));
    printf("pd:\t blt_thread_frames_processed \t:%d(D)\n", static_cast<int>(pd->blt_thread_frames_processed));
    printf("pd:\t blt_cmd_fifo_ops_requested\t\t:%d(D) (should match evring:blt_done)\n",
           static_cast<int>(pd->blt_cmd_fifo_ops_requested));
    printf("pd:\t blt_rops_requested\t\t\t\t:%d(D)\n", static_cast<int>(pd->blt_rops_requested));
    printf("pd:\t eng_2d_busy[0]:%x\n", pd->eng_2d_busy[0]);

    printf("*** THREAD STATES***\n");
    printf("pd:\t decoder state \t:%d\t[%s]\n", static_cast<int>(pd->decoder_state),
           state_name(kDecoderStates, sizeof kDecoderStates / sizeof kDecoderStates[0], pd->decoder_state));
    printf("pd:\t blt state\t\t:%d\t[%s]\n", static_cast<int>(pd->blt_state),
           state_name(kBltStates, sizeof kBltStates / sizeof kBltStates[0], pd->blt_state));
    // s and pd were reached through the handle, so the last read of them stays ahead of
    // rdm_unregister.
    fflush(stdout);
    rdm_unregister(handle);
    return 0;
}
