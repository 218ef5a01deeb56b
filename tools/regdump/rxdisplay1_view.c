/* rxdisplay1_view: the first generation's display controller, both heads:
 * clocks, output and fetch controls, timings, stream sizes and base. */
#include "fpga_util.h"

#include <stdio.h>

/* Prints the display registers of both heads, one row per register. main brings up register access
   first, prints the two frame counts, then for each head reads the clock registers listed in
   blocks and walks head_rows. line reads and prints in one step, so registers are read in row
   order and the values are not one snapshot. */
static void line(const char *label, int head, uint32_t offset, int width)
{
    /* Any width other than 32 or 16 ends in an 8-bit read. The access size decides what is shown:
       0x1234 at 0xDF18 read with width 8 prints 34. */
    const uint32_t v = width == 32 ? R32reg(offset) : width == 16 ? R16reg(offset) : R8reg(offset);
    printf("\n %s %d \t\t\t\t0x%04x:%x", label, head, offset, v);
}

struct display_row {
    const char *label;
    uint16_t offset; /* from the head's block */
    uint8_t width;
};

static const struct display_row head_rows[] = {
    {"Display Clock DCM Control", 0x00, 8},
    {"Output Control", 0x01, 8},
    {"Fetch Control", 0x02, 8},
    {"Output Format Control", 0x03, 8},
    {"Test Pattern", 0x08, 32},
    {"Horizontal Timing 0", 0x0E, 16},
    {"Horizontal Timing 1", 0x10, 32},
    {"Horizontal Timing 2", 0x14, 32},
    {"Vertical Timing 1", 0x18, 32},
    {"Vertical Timing 2", 0x1C, 32},
    {"Primary Stream Display Size H", 0x20, 16},
    {"Primary Stream Display Size V", 0x22, 16},
    {"Primary Stream Position H", 0x24, 16},
    {"Primary Stream Position V", 0x26, 16},
    {"Secondary Stream Display Size H", 0x28, 16},
    {"Secondary Stream Display Size V", 0x2A, 16},
    {"Secondary Stream Position H", 0x2C, 16},
    {"Secondary Stream Position V", 0x2E, 16},
    {"Primary Stream Base Address", 0x30, 32},
};

int main(void)
{
    /* Head 0 and 1: display block, DVO DCM control, DCM multiplier,
     * divider and status. */
    static const uint32_t blocks[2][5] = {{0x8300, 0xDF10, 0xDF18, 0xDF19, 0xDF1C},
                                          {0x8340, 0xDF14, 0xDF1A, 0xDF1B, 0xDF1D}};
    /* The second call runs only if the first returned 0, and no register is read before both have
       succeeded. */
    if (fpga_init_fifo() != 0 || fpga_init_reg() != 0)
        return 255;
    printf("fennic dump disp regs \r\n");
    line("Display Frame Count", 0, 0x82C4, 32);
    line("Display Frame Count", 1, 0x82D4, 32);
    for (int head = 0; head < 2; head++) {
        printf("\n -----------------");
        line("DVO DCM Control", head, blocks[head][1], 32);
        line("DCM Multiplier", head, blocks[head][2], 8);
        line("DCM Divider", head, blocks[head][3], 8);
        line("DCM Status", head, blocks[head][4], 8);
        /* Row offsets are added to the head's block, so Horizontal Timing 0 is read at 0x830E for
           head 0 and 0x834E for head 1. */
        for (unsigned i = 0; i < sizeof head_rows / sizeof head_rows[0]; i++)
            line(head_rows[i].label, head, blocks[head][0] + head_rows[i].offset, head_rows[i].width);
    }
    printf("\n");
    fpga_deinit();
    return 0;
}
