/* busport_view: the four AXI high-performance ports' control, capability,
 * QoS, FIFO level and debug registers, decoded. */
#include "psdump.h"

#include <stdio.h>

#define AFI_BASE 0xF8008000u
#define AFI_SIZE 0x4000u
/* Distance between the register blocks of neighbouring ports; four of them fill AFI_SIZE exactly. */
#define AFI_PORT_STRIDE 0x1000u

static volatile uint8_t *afi_mmap_reg;

#define BIT(v, n) (((v) >> (n)) & 1u)
/* Takes bits bits starting at bit lo; bits must stay below 32 for the shift to be defined.
   FIELD(0x35, 4, 3) is 3. */
#define FIELD(v, lo, bits) (((v) >> (lo)) & ((1u << (bits)) - 1u))

/* Prints the raw register and returns the same value, so the decoded fields below it come from one
   read and cannot disagree with the line above them. */
static uint32_t show(volatile uint8_t *port, uint32_t offset, const char *label)
{
    const uint32_t v = psdump_read32(port, offset);
    printf("0x%02x: %-22s register contents: 0x%08x\n", offset, label, v);
    return v;
}

/* Decodes the three low bits that the read and write control registers share. The caller's tail
   either ends the line or lets it continue with more fields. */
static void channel_control(uint32_t v, const char *outstanding_tail)
{
    printf(BIT(v, 0) ? "      32-bit, " : "      64-bit, ");
    printf(BIT(v, 1) ? "fabric QoS, " : "APB QoS, ");
    printf("%s%s", BIT(v, 2) ? "fabric cmd outstanding" : "APB cmd outstanding", outstanding_tail);
}

int main(void)
{
    afi_mmap_reg = psdump_map(AFI_BASE, AFI_SIZE, "Failed to map 0x%08x:0x%08x (%s)\n", 1);
    /* Walks the ports by stride, so port 3 is read at 0xf800b000. Register offsets are relative to
       the port, not to the mapped window. */
    for (unsigned n = 0; n < 4; n++) {
        volatile uint8_t *port = afi_mmap_reg + n * AFI_PORT_STRIDE;
        printf("\nAXI HP%u BASE: 0x%x\n--------------------------------------------------\n", n,
               AFI_BASE + n * AFI_PORT_STRIDE);
        uint32_t v = show(port, 0x00, "Read Channel Control");
        channel_control(v, "\n");
        v = show(port, 0x04, "Read Issuing Capability");
        printf("      Read Cap 0: %u  Read Cap 1: %u\n", FIELD(v, 0, 3), FIELD(v, 4, 3));
        v = show(port, 0x08, "QoS Read Channel");
        printf("      Static QoS: %u\n", FIELD(v, 0, 4));
        v = show(port, 0x0C, "Read Data FIFO Level");
        printf("      Rd FIFO Entries: %u\n", FIELD(v, 0, 8));
        v = show(port, 0x10, "Read Channel Debug");
        /* Bit 0 selects the overflow wording, and the count comes from bits 1 to 4 in both cases:
           0x0b reports an overflow with 5 commands in flight. */
        if (BIT(v, 0))
            printf("    Rd Fifo Overflow, Read Cmds in flight: %u\n", FIELD(v, 1, 4));
        else
            printf("      Read Cmds in flight: %u\n", FIELD(v, 1, 4));
        printf("\n");
        v = show(port, 0x14, "Write Channel Control");
        /* The ", " tail keeps the line open for the release mode in bits 4-5 and the threshold in
           bits 8-11, which the read channel's decoding does not have. */
        channel_control(v, ", ");
        printf("Write Cmd Rel Mode: %u, Write Cmd Data Tresh: %u\n", FIELD(v, 4, 2), FIELD(v, 8, 4));
        v = show(port, 0x18, "Write Issuing Capability");
        printf("      Write Cap 0: %u  Write Cap 1: %u\n", FIELD(v, 0, 3) + 1, FIELD(v, 4, 3) + 1);
        v = show(port, 0x1C, "QoS Write Channel");
        printf("      Static QoS: %u\n", FIELD(v, 0, 4));
        v = show(port, 0x20, "Write Data FIFO Level");
        printf("      Wr FIFO Entries: %u\n", FIELD(v, 0, 8));
        v = show(port, 0x24, "Write Channel Debug");
        if (BIT(v, 0))
            printf("Wr Fifo Overflow, Write Cmds in flight: %u\n", FIELD(v, 1, 4));
        else
            printf("      Write Cmds in flight: %u\n", FIELD(v, 1, 4));
        printf("\n");
    }
    return 0;
}
