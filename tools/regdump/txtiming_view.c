/* txtiming_view: the encoder's capture timing, sampled 20 times 20 ms
 * apart: sync presence and counts, input control and the measured size. */
#include "fpga_util.h"
#include "regdump.h"

#include <stdio.h>
#include <time.h>

/* Samples the capture timing registers of both inputs repeatedly, so that changes show up between
   iterations. main prints the chip identification once, then runs both halves of capture_rows
   through regdump_table in each pass. rd turns a row's width into the matching register access,
   and register access must be up before the first row. */
static uint32_t rd(uint32_t offset, int width)
{
    return width == 32 ? R32reg(offset) : width == 16 ? R16reg(offset) : R8reg(offset);
}

/* Each half ends in a NULL row because regdump_table receives no length. */
static const struct regdump_row capture_rows[2][8] = {
    {{"Cap0 Hsync Present and Count", 0xDF60, 32}, {"Cap0 Vsync Present and Count", 0xDF64, 32},
     {"Cap0 CapClk Present and Count", 0xDF68, 32}, {"Cap0 Sync Detect Debounce Timer", 0xDF6C, 32},
     {"Cap0 Input Control 0", 0x8402, 8}, {"Cap0 H Width", 0x8414, 16}, {"Cap0 V Length", 0x8416, 16},
     {NULL, 0, 0}},
    {{"Cap1 Hsync Present and Count", 0xDF70, 32}, {"Cap1 Vsync Present and Count", 0xDF74, 32},
     {"Cap1 CapClk Present and Count", 0xDF78, 32}, {"Cap1 Sync Detect Debounce Timer", 0xDF7C, 32},
     {"Cap1 Input Control 0", 0x8502, 8}, {"Cap1 H Width", 0x8514, 16}, {"Cap1 V Length", 0x8516, 16},
     {NULL, 0, 0}},
};

int main(void)
{
    if (fpga_init_fifo() != 0 || fpga_init_reg() != 0)
        return 255;
    printf("\n Chip ID");
    regdump_row(rd, "Chip Revision", 0xDF20, 32);
    regdump_row(rd, "Subversion DB", 0xDF24, 32);
    regdump_row(rd, "Subversion Revision", 0xDF28, 32);
    for (int iteration = 1; iteration <= 20; iteration++) {
        /* Waits only between samples: twenty iterations have nineteen pauses, and the first sample
           is taken at once. */
        if (iteration > 1) {
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
        printf("\n Iteration %d", iteration);
        regdump_table(rd, capture_rows[0]);
        regdump_table(rd, capture_rows[1]);
    }
    printf("\n");
    fpga_deinit();
    return 0;
}
