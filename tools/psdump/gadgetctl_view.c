/* gadgetctl_view: the two USB device controller chips. Their 8-bit
 * registers sit one per 32-bit word; the indirect ones are read by writing
 * their number to REGADDRPTR and reading REGDATA. */
#include "psdump.h"

#include <stdio.h>

#define USBDC_BASE 0x80000000u
#define USBDC_SIZE 4096u
/* Byte distance between the two chips' register blocks: chip 1 starts at 0x80000100, still inside
   the single 4096-byte mapping. */
#define USBDC_CHIP_STRIDE 0x100u
#define REGADDRPTR 0x00u
#define REGDATA 0x01u
#define SEPARATOR "-------------------------------------------------------\n"

static volatile uint8_t *usbdc_mmap_reg;

struct usbdc_register {
    unsigned number;
    const char *name;
};

/* The numbers are register numbers, not byte offsets. Each register takes a 32-bit word, so the
   code multiplies by 4: SCRATCH, 0x1d, is read at byte 0x74. */
static const struct usbdc_register direct[] = {
    {0x00, "REGADDRPTR"}, {0x01, "REGDATA"}, {0x02, "IRQSTAT0"}, {0x03, "IRQSTAT1"},
    {0x04, "PAGESEL"},    {0x1c, "DMAREQ"},  {0x1d, "SCRATCH"},
};
static const struct usbdc_register indirect[] = {
    {0x20, "IRQENB0"},        {0x21, "IRQENB1"}, {0x22, "LOCCTL"},
    {0x23, "CHIPREV_LEGACY"}, {0x24, "LOCCTL1"}, {0x25, "CHIPREV_2272"},
};

static void show(unsigned number, const char *name, uint32_t value)
{
    printf("Offset 0x%02x  %-16sregister contents:%08x\n", number, name, value);
}

int main(void)
{
    usbdc_mmap_reg = psdump_map(USBDC_BASE, USBDC_SIZE, "Failed to map 0x%08x:0x%08x (%s)\n", 1);
    for (unsigned chip = 0; chip < 2; chip++) {
        volatile uint8_t *regs = usbdc_mmap_reg + chip * USBDC_CHIP_STRIDE;
        printf(SEPARATOR);
        printf("\nUSB DC Chip %u: 0x%x------------------------------\n", chip, USBDC_BASE + chip * USBDC_CHIP_STRIDE);
        /* The direct registers come first so that REGADDRPTR is shown as it was found; the
           indirect loop below overwrites it. */
        for (unsigned i = 0; i < sizeof direct / sizeof direct[0]; i++)
            show(direct[i].number, direct[i].name, psdump_read32(regs, 4 * direct[i].number));
        for (unsigned i = 0; i < sizeof indirect / sizeof indirect[0]; i++) {
            /* The number has to be in REGADDRPTR before REGDATA is read, because that one word
               serves every indirect register. The pointer is not restored and stays at 0x25, the
               last entry. */
            psdump_write32(regs, 4 * REGADDRPTR, indirect[i].number);
            show(indirect[i].number, indirect[i].name, psdump_read32(regs, 4 * REGDATA));
        }
    }
    printf(SEPARATOR);
    return 0;
}
