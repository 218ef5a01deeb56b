/* phy1_view: the first generation's Ethernet PHY registers 0 to 31, read
 * through the MAC's PHY maintenance register. */
#include "psdump.h"

#include <stdio.h>

#define PHY1_BASE 0xFFFB0000u
#define PHY1_SIZE 0x10000u
#define PHY1_MAINTENANCE 0xC034u
#define SEPARATOR "-----------------------------------------------------------------------\n"

static volatile uint8_t *phy1_mmap_reg;

int main(void)
{
    phy1_mmap_reg = psdump_map(PHY1_BASE, PHY1_SIZE, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", 0);
    printf(SEPARATOR);
    /* Printed before the loop, because the first read command overwrites what the register held. */
    printf("PHY Maintainence Register: 0xFFFBC034 :%08x\n", psdump_read32(phy1_mmap_reg, PHY1_MAINTENANCE));
    printf(SEPARATOR);
    for (unsigned reg = 0; reg < 32; reg++) {
        /* The register number sits from bit 18 up: register 31 gives 0x607E0000. The same register
           then returns the data in its low 16 bits, once the pause has let the transfer finish. */
        psdump_write32(phy1_mmap_reg, PHY1_MAINTENANCE, 0x60020000u + (reg << 18));
        psdump_pause_ms(10);
        printf("PHY Register %2u: %04x\n", reg, psdump_read32(phy1_mmap_reg, PHY1_MAINTENANCE) & 0xFFFFu);
    }
    printf(SEPARATOR);
    return 0;
}
