/* rxcodec1_view: the first generation's decoder chip, over a mapping of its
 * own (plain loads, no lock): identity and status, interrupts, buffers,
 * memory and host interface, cursors, displays, decoder, quantizer, RLGR
 * and the 2D engine. */
#include "physmem.h"
#include "regdump.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Row offsets are 16 bits wide, so this 0x10000-byte window holds the start address of every
   possible row. */
#define FENNIC_REG_BASE 0x30000000u
#define FENNIC_REG_SIZE 0x10000u
#define FENNIC_FIFO_BASE 0x20000000u
#define FENNIC_FIFO_SIZE 4u

static volatile uint8_t *fpga_mmap_reg;

/* Reader passed to the regdump functions. The load has the register's own width; a width other
   than 32 or 16 gives an 8-bit load. fpga_mmap_reg must be set first. */
static uint32_t rd(uint32_t offset, int width)
{
    volatile uint8_t *at = fpga_mmap_reg + offset;
    return width == 32 ? *(volatile uint32_t *)at : width == 16 ? *(volatile uint16_t *)at : *at;
}

/* Reports a failed mapping on standard error and hands the code back, leaving the exit status to
   main. The two messages separate a /dev/mem that could not be opened from a range that could not
   be mapped. */
static int map(struct physmem_window *w, uint32_t base, uint32_t size)
{
    const int r = physmem_map(w, base, size);
    if (r == PHYSMEM_OPEN_FAILED)
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
    else if (r != PHYSMEM_OK)
        fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", base, size, strerror(errno));
    return r;
}

/* Each row begins with a newline and does not end with one, so the heading needs none after it and
   the last printf closes the final row. The rows must end with a NULL label, or the walk runs past
   the table. */
static void group(const char *heading, const struct regdump_row *rows)
{
    printf("%s", heading);
    regdump_table(rd, rows);
    printf("\n");
}

/* Rows print in table order, not address order: the two memory controller error registers at
   0x80F0 and 0x80F4 come after the block at 0xDF04 and up. */
static const struct regdump_row chip_id[] = {
    {"DDR2 Calibration Status", 0xDF04, 32}, {"Chip Identity", 0xDF08, 32},
    {"BIST Status", 0xDF0C, 32},             {"Display 0 DVO DCM Control", 0xDF10, 32},
    {"Display 0 DCM Multiplier/Divider", 0xDF18, 32}, {"Display 0 DCM Status", 0xDF1C, 32},
    {"Chip Status", 0xDF20, 32},             {"DDR2 Calibration Result 0", 0xDF24, 32},
    {"DDR2 Calibration Result 1", 0xDF28, 32}, {"DDR2 Calibration Result 2", 0xDF2C, 32},
    {"DDR2 Calibration Result 3", 0xDF30, 32}, {"Memory Controller Status 0", 0xDF34, 32},
    {"Memory Controller Status 1", 0xDF38, 32}, {"Memory Controller Status 2", 0xDF3C, 32},
    {"Memory Controller Status 3", 0xDF40, 32}, {"Memory Controller Status 4", 0xDF44, 32},
    {"Memory Controller Status 5", 0xDF48, 32}, {"Memory Controller Status 6", 0xDF4C, 32},
    {"Memory Controller Status 7", 0xDF50, 32}, {"Memory Controller Status 8", 0xDF54, 32},
    {"Memory Controller Error Status", 0x80F0, 32}, {"Memory Controller Error Address", 0x80F4, 32},
    {NULL, 0, 0},
};
static const struct regdump_row interrupts[] = {
    {"ITMR", 0x8000, 32}, {"ITSR", 0x8004, 32}, {"FIFO Error Status", 0x800C, 32}, {NULL, 0, 0},
};
static const struct regdump_row quantiser[] = {
    {"Quantizer Control", 0x8022, 8}, {"Quantizer Select", 0x8023, 8}, {NULL, 0, 0},
};
static const struct regdump_row input_buffer[] = {
    {"Frame 0 Base Address", 0x8030, 16}, {"Frame 1 Base Address", 0x8032, 16},
    {"Frame 2 Base Address", 0x8034, 16}, {"Frame 3 Base Address", 0x8036, 16},
    {"U Offset", 0x8038, 16},             {"V Offset", 0x803A, 16},
    {"Y Line Stride", 0x803C, 16},        {"U Line Stride", 0x803E, 16},
    {"V Line Stride", 0x8040, 16},        {"Global Address Control", 0x804F, 8},
    {NULL, 0, 0},
};
static const struct regdump_row memory[] = {
    {"DMA Entry 0", 0x8100, 32}, {"DMA Entry 1", 0x8104, 32}, {"DMA Entry 2", 0x8108, 32},
    {"DMA Entry 3", 0x810C, 32}, {"DMA Control", 0x8110, 8},  {"DMA Status", 0x8114, 32},
    {NULL, 0, 0},
};
/* debug status and HIFDBGCTR are the two halves of the word at 0x81C0, so each has its own 16-bit
   read. */
static const struct regdump_row hif[] = {
    {"control", 0x8180, 8},       {"mode", 0x8184, 8},     {"base addr", 0x8190, 32},
    {"byte count", 0x81A0, 16},   {"WLEVEL", 0x81B0, 16},  {"RLEVEL", 0x81B4, 16},
    {"ALEVEL", 0x81B8, 16},       {"debug status", 0x81C0, 16}, {"HIFDBGCTR", 0x81C2, 16},
    {"HIFDBGPTR", 0x81C4, 32},    {NULL, 0, 0},
};

/* Both cursors share one layout, so the rows hold offsets from base: Position Y of cursor 1 is
   0x8230 + 0x06 = 0x8236. The label is built for each row to carry the cursor number. */
static void cursor(int n, uint32_t base)
{
    static const struct regdump_row rows[] = {
        {"Output Control", 0x00, 8}, {"Position X", 0x04, 16},     {"Position Y", 0x06, 16},
        {"Offset X", 0x08, 16},      {"Offset Y", 0x0A, 16},       {"CAX Base Address", 0x0C, 32},
        {"AND Data Port", 0x10, 32}, {"XOR Data Port", 0x14, 32},
    };
    printf("\n Cursor %d Registers", n);
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        char label[64];
        snprintf(label, sizeof label, "Cursor %d %s", n, rows[i].label);
        regdump_row(rd, label, base + rows[i].offset, rows[i].width);
    }
    printf("\n");
}

/* base is the display's timing and stream block, counts a separate pair of 32-bit frame counters:
   decoded frames at counts and displayed frames four bytes on, 0x82D0 and 0x82D4 for display 1.
   The counters are printed in decimal, the other rows in hexadecimal. */
static void display(int n, uint32_t base, uint32_t counts)
{
    static const struct regdump_row rows[] = {
        {"Display Clock DCM Control", 0x00, 8},  {"Output Control", 0x01, 8},
        {"Fetch Control", 0x02, 8},              {"Output Format Control", 0x03, 8},
        {"Test Pattern", 0x08, 32},              {"Horizontal Timing 0", 0x0E, 16},
        {"Horizontal Timing 1", 0x10, 32},       {"Horizontal Timing 2", 0x14, 32},
        {"Vertical Timing 1", 0x18, 32},         {"Vertical Timing 2", 0x1C, 32},
        {"Primary Display Size H", 0x20, 16},    {"Primary Display Size V", 0x22, 16},
        {"Primary Position H", 0x24, 16},        {"Primary Position V", 0x26, 16},
        {"Secondary Display Size H", 0x28, 16},  {"Secondary Display Size V", 0x2A, 16},
        {"Secondary Position H", 0x2C, 16},      {"Secondary Position V", 0x2E, 16},
        {"Primary Stream Base Address", 0x30, 32},
    };
    char label[64];
    printf("\n Display %d Registers", n);
    snprintf(label, sizeof label, "Decode %d Frame Count", n);
    regdump_row_decimal(rd, label, counts, 32);
    snprintf(label, sizeof label, "Display %d Frame Count", n);
    regdump_row_decimal(rd, label, counts + 4, 32);
    /* The table has no NULL row; the loop is bounded by its element count. */
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        snprintf(label, sizeof label, "Display %d %s", n, rows[i].label);
        regdump_row(rd, label, base + rows[i].offset, rows[i].width);
    }
    printf("\n");
}

static void decoder(void)
{
    printf("\n Decoder Registers");
    regdump_row(rd, "Decoder Control", 0x8880, 8);
    regdump_row(rd, "Decoder Status", 0x8884, 32);
    regdump_row(rd, "Decoder Tile Count", 0x8888, 16);
    regdump_row(rd, "Decoder Error Count", 0x888C, 16);
    /* The register is read once and its value kept, so the three fields below belong to the same
       moment. For 0xA5 they are done 1 (bit 7), number 1 (bits 5 and 6) and count 5 (bits 0 to 4). */
    const uint32_t count = regdump_row(rd, "Frame Count", 0x88B0, 8);
    printf("\n            :                        frame done int :%8x", (count >> 7) & 1u);
    printf("\n            :                        frame number   :%8x", (count >> 5) & 3u);
    printf("\n            :                        frame count    :%8x", count & 0x1Fu);
    printf("\n");
}

static void quantizer(void)
{
    char label[64];
    printf("\n Quantizer Registers");
    /* Eight rows of four byte-wide ports, the rows 16 bytes apart, while the printed number runs
       on without gaps: row 7, i 3 is port 31 at 0x8A73. */
    for (uint32_t row = 0; row < 8; row++)
        for (uint32_t i = 0; i < 4; i++) {
            snprintf(label, sizeof label, "Quantizer Port %u", (unsigned)(4 * row + i));
            regdump_row(rd, label, 0x8A00 + 16 * row + i, 8);
        }
    /* The bound is inclusive: 19 entries, one byte each, from 0x8B00 to 0x8B12. */
    for (uint32_t i = 0; i <= 0x12; i++) {
        snprintf(label, sizeof label, "Quantizer Table %u", (unsigned)i);
        regdump_row(rd, label, 0x8B00 + i, 8);
    }
    printf("\n");
}

static const struct regdump_row rlgr[] = {
    {"RLGR Control", 0x8B40, 8}, {"RLGR Mode", 0x8B41, 8},   {"RLGR K Init", 0x8B42, 8},
    {"RLGR KR Init", 0x8B43, 8}, {"RLGR Status", 0x8B44, 8}, {"RLC Control", 0x8B80, 8},
    {"RLC Error Count", 0x8B90, 32}, {NULL, 0, 0},
};
/* The addresses here are absolute, unlike the base-relative rows of blit1_view, whose command-mode
   set starts at the same 0xC000. */
static const struct regdump_row ct2d[] = {
    {"CT2D Command FIFO Configuration", 0xC000, 32}, {"CT2D Command FIFO Status", 0xC004, 32},
    {"CT2D Pixel Format", 0xC010, 32},               {"CT2D Source Stride", 0xC014, 32},
    {"CT2D Source RGB/Y Base Address", 0xC020, 32},  {"CT2D Destination Stride", 0xC044, 16},
    {"CT2D Destination RGB/Y Base Address", 0xC050, 32}, {"CT2D Operation Size", 0xC090, 32},
    {"CT2D Operation Register", 0xC0F0, 16},         {"CT2D Interrupt Mask", 0xCF00, 16},
    {"CT2D Interrupt Status", 0xCF04, 16},           {"CT2D Debug Control", 0xCF08, 16},
    {"CT2D Debug Status", 0xCF0A, 16},               {NULL, 0, 0},
};
static const struct regdump_row ct2d_fifo[] = {
    {"CT2D FIFO Word 0", 0xC200, 32}, {"CT2D FIFO Word 1", 0xC204, 32}, {"CT2D FIFO Word 2", 0xC208, 32},
    {"CT2D FIFO Word 3", 0xC20C, 32}, {"CT2D FIFO Word 4", 0xC210, 32}, {"CT2D FIFO Word 5", 0xC214, 32},
    {"CT2D FIFO Word 6", 0xC218, 32}, {"CT2D FIFO Word 7", 0xC21C, 32}, {"CT2D FIFO Level", 0xC220, 32},
    {NULL, 0, 0},
};

int main(void)
{
    static struct physmem_window fifo_window, reg_window;
    /* The second mapping is tried only when the first succeeds. map has already printed the
       reason, so a failure just sets the exit status. */
    if (map(&fifo_window, FENNIC_FIFO_BASE, FENNIC_FIFO_SIZE) != PHYSMEM_OK ||
        map(&reg_window, FENNIC_REG_BASE, FENNIC_REG_SIZE) != PHYSMEM_OK)
        return 255;
    /* rd loads through this pointer, so it has to be set before the first group is printed. */
    fpga_mmap_reg = (volatile uint8_t *)reg_window.addr;
    printf("fennic dump decoder regs \r\n");
    group("\n Chip ID", chip_id);
    group("\n Interrupt Registers", interrupts);
    group("\n Quantiser Registers", quantiser);
    group("\n Input buffer base and size/stride", input_buffer);
    group("\n Memory Registers", memory);
    group("\n HIF Registers", hif);
    cursor(0, 0x8200);
    cursor(1, 0x8230);
    display(0, 0x8300, 0x82C0);
    display(1, 0x8340, 0x82D0);
    decoder();
    quantizer();
    group("\n RLGR Registers", rlgr);
    group("\n CT2D Registers", ct2d);
    group("\n CT2D FIFO", ct2d_fifo);
    /* Unmapped only after the last table, since fpga_mmap_reg points into this window; rd must not
       be called from here on. */
    physmem_unmap(&reg_window);
    physmem_unmap(&fifo_window);
    return 0;
}
