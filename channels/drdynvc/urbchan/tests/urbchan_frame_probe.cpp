// Starts the plug-in's device layer, reads the frame number twice on its one
// descriptor and ends it again; prints "frame <n> status <s>" per read. Run
// inside a simulated receiver, where the frame-number module serves the file.
#include "urbchan.h"

#include <cstdio>

int main()
{
    urbchan_data_init();
    for (int i = 0; i < 2; i++) {
        uint32_t frame = 0;
        uint32_t status = urbchan_get_current_frame_number(nullptr, &frame);
        std::printf("frame %u status %u\n", frame, status);
    }
    std::printf("counted %u\n", miscLog[LOG_FRINDEX_VIA_KLM]);
    urbchan_exit_threads();
    urbchan_data_deinit();
    return 0;
}
