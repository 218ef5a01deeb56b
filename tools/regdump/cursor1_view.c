/* cursor1_view: the first generation's two hardware cursors. */
#include "fpga_util.h"

#include <stdio.h>

int main(void)
{
    /* Both setup calls must return 0; the second is skipped when the first fails. */
    if (fpga_init_fifo() != 0 || fpga_init_reg() != 0)
        return 255;
    printf("fennic dump cursor regs \r\n");
    for (int head = 0; head < 2; head++) {
        /* The second cursor's registers lie 0x30 above the first's, in the same layout: position Y
           is at 0x8206 for head 0 and 0x8236 for head 1. Each read below uses the register's own
           width, as X and Y share a 32-bit word. */
        const uint32_t base = head ? 0x8230 : 0x8200;
        printf(" CURSOR_OUTPUT_CONTROL_%d_ADDR\t:%x\n", head, R8reg(base));
        printf(" CURSOR_POSITION_X_%d_ADDR\t:%x\n", head, R16reg(base + 0x04));
        printf(" CURSOR_POSITION_Y_%d_ADDR\t:%x\n", head, R16reg(base + 0x06));
        printf(" CURSOR_OFFSET_X_%d_ADDR\t:%x\n", head, R16reg(base + 0x08));
        printf(" CURSOR_OFFSET_Y_%d_ADDR\t:%x\n", head, R16reg(base + 0x0A));
        printf(" CURSOR_CAX_BASE_%d_ADDR\t:%x\n", head, R32reg(base + 0x0C));
        printf(" CURSOR_AND_DATA_PORT_%d_ADDR\t:%x\n", head, R32reg(base + 0x10));
        printf(" CURSOR_XOR_DATA_PORT_%d_ADDR\t:%x\n", head, R32reg(base + 0x14));
    }
    fpga_deinit();
    return 0;
}
