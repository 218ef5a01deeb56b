/* txcodec_view: the second-generation encoder chip's registers, group by
 * group, then the non-zero words of the tile change lists. */
#include "fpga_util.h"
#include "regdump.h"

#include <stdarg.h>
#include <stdio.h>

/* Prints the encoder's registers in headed groups, then the tile change list words that are not
   zero. main fixes the order of the groups and mixes three ways of naming a row: literal calls to
   row, labels built by rowf for numbered registers, and tables. Tables with a NULL row hold full
   offsets and go to regdump_table, while the others hold offsets from a base that the caller adds.
   Register rows all read through rd, which picks the access size from the width; the tile change
   lists read 32-bit words directly. Both init calls must succeed before the first read. */
static uint32_t rd(uint32_t offset, int width)
{
    return width == 32 ? R32reg(offset) : width == 16 ? R16reg(offset) : R8reg(offset);
}

static void heading(const char *text)
{
    printf("%s", text);
}

static void group_end(void)
{
    printf("\n\n");
}

/* Hands rd to the shared row printer, which keeps the choice of access size in this program and
   the layout of the row in common code. */
static void row(const char *label, uint32_t offset, int width)
{
    regdump_row(rd, label, offset, width);
}

/* The attribute lets the compiler check the arguments from the fourth on against the format, which
   is the third parameter. */
static void rowf(int width, uint32_t offset, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void rowf(int width, uint32_t offset, const char *format, ...)
{
    char label[64];
    va_list ap;
    va_start(ap, format);
    /* Bounded by the buffer: a label of more than 63 characters is cut short, not written past the
       end. */
    vsnprintf(label, sizeof label, format, ap);
    va_end(ap);
    row(label, offset, width);
}

/* Offsets here count from the base given to input_buffer_group. There is no closing NULL row
   because the loop takes its length from sizeof. */
static const struct regdump_row input_buffer[] = {
    {"Frame 0 Base Address", 0x00, 16}, {"Frame 1 Base Address", 0x02, 16}, {"Frame 2 Base Address", 0x04, 16},
    {"Frame 3 Base Address", 0x06, 16}, {"U Offset", 0x08, 16},            {"V Offset", 0x0A, 16},
    {"Y Line Stride", 0x0C, 16},        {"U Line Stride", 0x0E, 16},       {"V Line Stride", 0x10, 16},
    {"Global Address Control", 0x1F, 8},
};

/* Offsets from a capture block's base, shared by both captures. Widths matter as much as offsets,
   since neighbouring 8-bit registers such as 0x00 to 0x03 share one 32-bit word. */
static const struct regdump_row capture_head[] = {
    {"Clock Control", 0x00, 8},         {"Output Control", 0x01, 8},        {"Input Control 0", 0x02, 8},
    {"Rate Control", 0x03, 8},          {"Receive Frame Number", 0x04, 16}, {"Capture Frame Number", 0x06, 16},
    {"Encode Frame Number", 0x08, 16},  {"Capture Mask", 0x0A, 8},          {"Capture Enable", 0x0B, 8},
    {"Encode Mask", 0x0C, 8},           {"Encode Enable", 0x0D, 8},         {"Interrupt Mask", 0x0E, 8},
    {"Interrupt Enable", 0x0F, 8},      {"Input Control 1", 0x10, 8},       {"Sync Control", 0x11, 8},
    {"Capture State Machine", 0x12, 8}, {"Encode State Machine", 0x13, 8},  {"H Width", 0x14, 16},
    {"V Length", 0x16, 16},             {"Column Widths", 0x18, 32},        {"H Discard Count", 0x1C, 16},
    {"V Discard Count", 0x1E, 16},      {"Row Heights", 0x20, 32},
};

static const struct regdump_row capture_addresses[] = {
    {"Frame 0 Base Address", 0x30, 16},    {"Frame 1 Base Address", 0x32, 16},
    {"Frame 2 Base Address", 0x34, 16},    {"Frame 3 Base Address", 0x36, 16},
    {"Encode 0 Base Address", 0x38, 16},   {"Encode 1 Base Address", 0x3A, 16},
    {"Encode 2 Base Address", 0x3C, 16},   {"Encode 3 Base Address", 0x3E, 16},
    {"Overflow 0 Base Address", 0x40, 16}, {"Overflow 1 Base Address", 0x42, 16},
    {"TCL 0 Base Address", 0x44, 16},      {"TCL 1 Base Address", 0x46, 16},
    {"TCL 2 Base Address", 0x48, 16},      {"TCL 3 Base Address", 0x4A, 16},
    {"H Offset", 0x4C, 16},                {"V Offset", 0x4E, 16},
    {"Y Line Stride", 0x60, 16},           {"U Line Stride", 0x62, 16},
    {"V Line Stride", 0x64, 16},           {"U Offset", 0x66, 16},
    {"V Offset", 0x68, 16},                {"Frame Size", 0x6A, 16},
    {"Encode Size", 0x6C, 16},             {"Overflow Size", 0x6E, 16},
};

/* The position in this list is the register's position within a frame's group of counts, two bytes
   apart, so reordering the names would mislabel the values. */
static const char *const tile_counts[] = {"Received",  "Finished",   "Postponed", "Sent",
                                          "Encoded",   "Overflowed", "Aborted",   "Double Overflowed"};

/* Prints one capture unit in three passes: the control registers, the addresses and sizes, then
   the tile counts of four frames. The capture number only goes into the labels; base alone selects
   the registers, so the two arguments must match. */
static void capture_block(int capture, uint32_t base)
{
    char label[64];
    for (unsigned i = 0; i < sizeof capture_head / sizeof capture_head[0]; i++) {
        snprintf(label, sizeof label, "Cap%d %s", capture, capture_head[i].label);
        row(label, base + capture_head[i].offset, capture_head[i].width);
    }
    for (unsigned i = 0; i < sizeof capture_addresses / sizeof capture_addresses[0]; i++) {
        snprintf(label, sizeof label, "Cap%d %s", capture, capture_addresses[i].label);
        row(label, base + capture_addresses[i].offset, capture_addresses[i].width);
    }
    for (int frame = 0; frame < 4; frame++)
        for (int kind = 0; kind < 8; kind++) {
            snprintf(label, sizeof label, "Cap%d Frame %d %s Tiles", capture, frame, tile_counts[kind]);
            /* Each frame takes 16 bytes, eight counts of two bytes. Capture 1, frame 2, Sent is
               0x8500 + 0x90 + 32 + 6 = 0x85B6. The last count sits at 0xCE from the base, just
               below the engine timeouts at 0x84D0 in the first block. */
            row(label, base + 0x90 + 16 * frame + 2 * kind, 16);
        }
}

/* The highest offset in the table is 0x1F, so the group at 0x8030 ends at 0x804F, right before the
   second group at 0x8050. */
static void input_buffer_group(uint32_t base)
{
    heading("\n Input buffer base and size/stride");
    for (unsigned i = 0; i < sizeof input_buffer / sizeof input_buffer[0]; i++)
        row(input_buffer[i].label, base + input_buffer[i].offset, input_buffer[i].width);
    group_end();
}

/* These offsets are complete, with no base to add. The row with the NULL label must stay last,
   because regdump_table is given no length. */
static const struct regdump_row encoder_rows[] = {
    {"Encoder Configuration", 0x8800, 8}, {"DMA FIFO Minimum", 0x8801, 8},  {"Tile Error Count", 0x8802, 8},
    {"Tile Error Control", 0x8803, 8},    {"Register Read Select", 0x8804, 8}, {"Header Init Size", 0x8806, 16},
    {"RLE Pixel Count", 0x8808, 16},      {"Status Count", 0x880C, 32},    {"Encoder Status", 0x8810, 32},
    {"Engine Enable", 0x8820, 32},        {NULL, 0, 0},
};

static const struct regdump_row dwt_rows[] = {
    {"DWT Control", 0x8900, 8},          {"DWT Mode", 0x8901, 8},            {"DWT Tile Width", 0x8902, 8},
    {"DWT Tile Height", 0x8903, 8},      {"DWT Levels", 0x8904, 8},          {"DWT Input Select", 0x8905, 8},
    {"DWT Output Select", 0x8906, 8},    {"DWT Debug Select", 0x890F, 8},    {"DWT Input Wait Cycles", 0x8910, 32},
    {"DWT Output Wait Cycles", 0x8914, 32}, {"DWT Memory Wait Cycles", 0x8918, 32}, {"DWT Tiles In", 0x8930, 16},
    {"DWT Tiles Out", 0x8932, 16},       {"DWT Tiles Dropped", 0x8934, 16},  {"DWT Status 0", 0x8980, 32},
    {"DWT Status 1", 0x8984, 32},        {"DWT Status 2", 0x8988, 32},       {"DWT Status 3", 0x898C, 32},
    {NULL, 0, 0},
};

static const struct regdump_row rlgr_rows[] = {
    {"RLGR Control", 0x8B40, 8}, {"RLGR Mode", 0x8B41, 8},        {"RLGR K Init", 0x8B42, 8},
    {"RLGR KR Init", 0x8B43, 8}, {"RLGR Status", 0x8B44, 8},      {"RLC Control", 0x8B80, 8},
    {"RLC Error Count", 0x8B90, 32}, {NULL, 0, 0},
};

/* Walks two heads of four frames and prints only words that are not zero, so an empty list costs
   one blank line instead of 38 rows. */
static void tile_change_lists(void)
{
    for (int head = 0; head < 2; head++) {
        printf("\n\n TCL BRAM Head %1d - Only displaying non-zero values\n", head);
        for (int frame = 0; frame < 4; frame++) {
            /* Blocks are 0x200 bytes apart, starting at 72 * 0x200 = 0x9000, with the four frames
               of head 0 before those of head 1. Head 1, frame 3 is block 79, at 0x9E00. */
            const uint32_t block = 0x200u * (72 + 4 * head + frame);
            /* Two words make one tile row, so 38 words cover rows 0 to 18. Words 2 and 3 are both
               labelled row 1 and differ only in the printed offset. */
            for (uint32_t k = 0; k < 38; k++) {
                const uint32_t offset = block + 4 * k;
                /* Read once and kept, so the value printed is the same one that was found not to
                   be zero. */
                const uint32_t v = R32reg(offset);
                if (v)
                    printf("\n Head %1d Frm %1d Tile row %2d                       0x%4x:%8x", head, frame,
                           (int)(4 * k / 8), offset, v);
            }
            /* Printed for every frame, with or without rows, so the blank lines still show where
               each frame ends. */
            printf("\n");
        }
    }
}

int main(void)
{
    /* A failure in either call ends the program with status 255 before the heading is printed. */
    if (fpga_init_fifo() != 0 || fpga_init_reg() != 0)
        return 255;
    printf("Kestal Encoder Registers dump \r\n");

    heading("\n Chip ID");
    row("Chip Revision", 0xDF20, 32);
    row("Subversion DB", 0xDF24, 32);
    row("Subversion Revision", 0xDF28, 32);
    /* Per input: Hsync, Vsync, CapClk and the debounce timer in one block of
     * four words, the per-frame and per-line counts further up. */
    static const char *const syncs[] = {"Hsync Steady and Count", "Vsync Steady and Count", "CapClk Steady and Count",
                                        "Sync Detect Debounce Timer"};
    /* The inputs are 0x10 apart and the four registers 4 apart, so the Vsync register of input 1
       is 0xDF60 + 0x10 + 4 = 0xDF74. */
    for (int input = 0; input < 2; input++)
        for (int i = 0; i < 4; i++)
            rowf(32, 0xDF60 + 0x10 * input + 4 * i, "Input %d %s", input, syncs[i]);
    /* Each input has a pair of words here, so the step is 8 and not 0x10: input 1 uses 0xDF88 and
       0xDF8C. */
    for (int input = 0; input < 2; input++) {
        rowf(32, 0xDF80 + 8 * input, "Input %d HsyncPerVsync Steady and Count", input);
        rowf(32, 0xDF84 + 8 * input, "Input %d DataPerHsync Steady and Count", input);
    }
    group_end();

    heading("\n Interrupt Registers");
    row("ITMR", 0x8000, 32);
    row("ITSR", 0x8004, 32);
    row("FIFO Error Status", 0x800C, 32);
    row("FPGA FIFO Over/Underrun", 0xDF40, 32);
    group_end();

    heading("\n Noise Threshold Registers");
    /* These thresholds lie inside the capture blocks, at 0x50 to 0x5C from each base, a range that
       capture_addresses leaves out. */
    for (int head = 0; head < 2; head++)
        for (int i = 0; i < 4; i++)
            rowf(32, 0x8450 + 0x100 * head + 4 * i, "Head %d Noise Threshold %d", head, i);
    group_end();

    heading("\n Quantiser Registers");
    row("Quantizer Control", 0x8022, 8);
    row("Quantizer Select", 0x8023, 8);
    group_end();

    input_buffer_group(0x8030);
    input_buffer_group(0x8050);

    heading("\n Capture 0 Registers");
    capture_block(0, 0x8400);
    group_end();

    heading("\n Capture 1 Registers");
    capture_block(1, 0x8500);
    /* From here to the end of the group the rows are not tied to capture 1, although they follow
       its heading. The timeouts and arbiter counts even lie in the 0x8400 block. */
    for (int engine = 0; engine < 8; engine++)
        rowf(8, 0x84D0 + engine, "Encode Engine %d Timeout", engine);
    for (int engine = 0; engine < 12; engine++)
        rowf(8, 0x84E0 + engine, "Arbiter Engine %d Received Tiles", engine);
    /* Starts directly after the twelve received counts, which fill 0x84E0 to 0x84EB. */
    for (int engine = 0; engine < 12; engine++)
        rowf(8, 0x84EC + engine, "Arbiter Engine %d Finished Tiles", engine);
    for (int engine = 0; engine < 8; engine++)
        rowf(16, 0x8600 + 2 * engine, "Cap-Enc IF Engine %d State Machine", engine);
    row("Cap-Enc IF Top Level State Machine", 0x8610, 8);
    row("Cap-Enc IF Header 0 State Machine", 0x8614, 32);
    row("Cap-Enc IF Header 1 State Machine", 0x8618, 32);
    regdump_table(rd, encoder_rows);
    regdump_table(rd, dwt_rows);
    /* The bound is inclusive, which gives 19 one-byte entries from 0x8B00 to 0x8B12. */
    for (int i = 0; i <= 0x12; i++)
        rowf(8, 0x8B00 + i, "Quantizer Table %d", i);
    group_end();

    heading("\n RLGR Registers");
    regdump_table(rd, rlgr_rows);
    group_end();

    tile_change_lists();
    fpga_deinit();
    return 0;
}
