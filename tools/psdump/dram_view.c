/* dram_view: the DDR controller's configuration, queue, DRAM parameter and
 * AXI port priority registers, with the queue and priority fields decoded. */
#include "psdump.h"

#include <stdio.h>

#define DDRC_BASE 0xF8006000u
#define DDRC_SIZE 768u

static volatile uint8_t *ddrc_mmap_reg;

#define BIT(v, n) (((v) >> (n)) & 1u)
/* Shifts the field down to bit 0 and masks off what lies above it; bits must be less than 32. */
#define FIELD(v, lo, bits) (((v) >> (lo)) & ((1u << (bits)) - 1u))

/* Begins with a newline and ends without one, so the first decoded field printed afterwards
   continues on the register's own line. The address shown is physical, while the read uses the
   offset in the mapping. */
static uint32_t show(uint32_t offset, const char *label)
{
    const uint32_t v = psdump_read32(ddrc_mmap_reg, offset);
    printf("\n %-43s0x%08x:  %8x", label, DDRC_BASE + offset, v);
    return v;
}

/* Ends its line, so from the second field of a register on, each has a line to itself. Values are
   printed in hexadecimal. */
static void field(const char *label, uint32_t value)
{
    printf(" %-53s:  %8x\n", label, value);
}

/* Serves the two registers that share one layout: transactions in bits 22-25, starvation in bits
   11-21 and the non-critical time in bits 0-10. A value of 0x00801804 decodes to 2, 3 and 4. */
static void queue(uint32_t offset, const char *label, const char *name)
{
    char text[80];
    const uint32_t v = show(offset, label);
    snprintf(text, sizeof text, "# of transactions done when %s queue goes critical", name);
    field(text, FIELD(v, 22, 4));
    snprintf(text, sizeof text, "x32 clocks %s queue starved before critical", name);
    field(text, FIELD(v, 11, 11));
    snprintf(text, sizeof text, "x32 clocks %s queue is non critical", name);
    field(text, FIELD(v, 0, 11));
}

/* Page match, urgent and aging: a set bit turns the feature off. */
static void priority_switches(uint32_t v)
{
    /* The sense is inverted: a zero in bits 16 to 18 prints all three features as enabled. */
    printf(BIT(v, 18) ? " page match disabled, " : " page match enabled, ");
    printf(BIT(v, 17) ? "urgent disabled, " : "urgent enabled, ");
    printf(BIT(v, 16) ? "aging disabled\n" : "aging enabled\n");
}

int main(void)
{
    /* The order is the register order, because a name's index gives its address: the 17 entries
       cover offsets 0x014 to 0x054. Adding or removing one in the middle would put wrong labels on
       those after it. */
    static const char *const params[] = {
        "DRAM Param 0 register",       "DRAM Param 1 register",      "DRAM Param 2 register",
        "DRAM Param 3 register",       "DRAM Param 4 register",      "DRAM Init Param register",
        "DRAM EMR register",           "DRAM EMR MR register",       "DRAM Burst8 RdWr register",
        "DRAM Disable DQ register",    "DRAM Addr Map Bank register", "DRAM Addr Map Col register",
        "DRAM Addr Map Row register",  "DRAM ODT register",          "PHY Dbg register",
        "PHY Cmd Timeout RdData register", "Mode Sts register",
    };
    ddrc_mmap_reg = psdump_map(DDRC_BASE, DDRC_SIZE, "Failed to map 0x%08x:0x%08x (%s)\n", 1);
    /* Needs no newline at the end, since show starts with one. */
    printf("\n DDR CTRLR BASE: 0x%x----------------------------------------------------", DDRC_BASE);
    show(0x000, "DDRC register");
    show(0x004, "Two Rank Cfg register");
    queue(0x008, "HPR register", "HPR");
    queue(0x00C, "LPR register", "LPR");
    /* Decoded by hand and not through queue, because its fields sit elsewhere: starvation in bits
       15-25 and transactions in bits 11-14. */
    const uint32_t wr = show(0x010, "WR register");
    field("x32 clocks WR queue starved before critical", FIELD(wr, 15, 11));
    field("# of transactions done when WR queue goes critical", FIELD(wr, 11, 4));
    field("x32 clocks WR queue is non critical", FIELD(wr, 0, 11));
    for (unsigned i = 0; i < sizeof params / sizeof params[0]; i++)
        show(0x014 + 4 * i, params[i]);
    /* The write ports occupy 0x208 to 0x214 and the read ports follow at 0x218 to 0x224, one word
       per port. */
    for (unsigned port = 0; port < 4; port++) {
        char label[48];
        snprintf(label, sizeof label, "AXI Priority Wr Port %u register", port);
        const uint32_t v = show(0x208 + 4 * port, label);
        priority_switches(v);
        printf(" write port priority %3x\n\n", FIELD(v, 0, 10));
    }
    for (unsigned port = 0; port < 4; port++) {
        char label[48];
        snprintf(label, sizeof label, "AXI Priority Rd Port %u register", port);
        const uint32_t v = show(0x218 + 4 * port, label);
        /* Bit 19 is decoded for the read ports alone; the switches and the ten-bit priority are
           laid out as for the write ports. */
        printf(BIT(v, 19) ? " HPR rd enabled, " : " HPR rd disabled, ");
        priority_switches(v);
        printf(" read port priority %3x\n\n", FIELD(v, 0, 10));
    }
    return 0;
}
