/* blit1_view: the first generation's 2D engine, its command-mode and
 * FIFO-mode register sets and its interrupt mask and status. */
#include "fpga_util.h"
#include "regdump.h"

#include <stdio.h>

/* The reader handed to regdump_row. Widths other than 32 and 16 fall through to an 8-bit read. */
static uint32_t rd(uint32_t offset, int width)
{
    return width == 32 ? R32reg(offset) : width == 16 ? R16reg(offset) : R8reg(offset);
}

/* Offsets from the set's base (0xC000 command mode, 0xC200 FIFO mode). */
static const struct regdump_row blit_set[] = {
    {"Command FIFO Configuration", 0x00, 32}, {"Command FIFO Status", 0x04, 32},
    {"Pixel Format", 0x10, 32},               {"Source Stride", 0x14, 32},
    {"Source Offset", 0x18, 32},              {"Source RGB/Y Base Address", 0x20, 32},
    {"Source U Base Address", 0x24, 32},      {"Source V Base Address", 0x28, 32},
    {"Source Dimension", 0x2C, 32},           {"Destination Dimension", 0x40, 32},
    {"Destination Stride", 0x44, 16},         {"Destination RGB/Y Base Address", 0x50, 32},
    {"Destination U Base Address", 0x54, 32}, {"Destination V Base Address", 0x58, 32},
    {"Destination Offset", 0x5C, 32},         {"Clip Window Top Left", 0x80, 32},
    {"Clip Window Bottom Right", 0x84, 32},   {"Operation Size", 0x90, 32},
    {"Operation Register", 0xF0, 16},
};

/* blit_set holds offsets relative to a base and has no NULL row, so it is walked by its element
   count instead of by regdump_table. The operation register, 0xF0, is read at 0xC0F0 for command
   mode and at 0xC2F0 for FIFO mode. */
static void set(uint32_t base)
{
    for (unsigned i = 0; i < sizeof blit_set / sizeof blit_set[0]; i++)
        regdump_row(rd, blit_set[i].label, base + blit_set[i].offset, blit_set[i].width);
}

static void interrupts(void)
{
    regdump_row(rd, "BLT Interrupt Mask", 0xCF00, 16);
    regdump_row(rd, "BLT Interrupt Status", 0xCF04, 16);
}

int main(void)
{
    if (fpga_init_reg() != 0)
        return 255;
    printf("----------------------------------\r\n");
    printf("fennic dump 2D regs - cmd mode\r\n");
    set(0xC000);
    /* regdump_row starts a line but does not end it, so this leading newline closes the last row. */
    printf("\n----------------------------------\r\n");
    printf("\n");
    printf("fennic dump 2D regs - FIFO mode\r\n");
    set(0xC200);
    interrupts();
    printf("\n----------------------------------\r\n");
    printf("\n");
    /* The two interrupt registers are read again, not reprinted from the first pass, so the second
       pair shows any change in between. */
    interrupts();
    printf("\n");
    fpga_deinit();
    return 0;
}
