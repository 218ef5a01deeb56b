/* mac_view: the Ethernet MAC's main registers. */
#include "psdump.h"

#include <stdio.h>

#define GEM_BASE 0xE000B000u
#define GEM_SIZE 4096u
#define SEPARATOR "-----------------------------------------------------------------------\n"

static volatile uint8_t *gem_mmap_reg;

int main(void)
{
    /* Byte offsets into the block, with gaps at 0xC and from 0x28 to 0x30. The last, 0x34, is the
       PHY maintenance register; it is only read here, so no PHY transfer is started. */
    static const uint32_t offsets[] = {0x0, 0x4, 0x8, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x34};
    gem_mmap_reg = psdump_map(GEM_BASE, GEM_SIZE, "Failed to map 0x%08x:0x%08x (%s)\n", 1);
    printf("\nGEM BASE: 0x%x-----------------------------\n", GEM_BASE);
    for (unsigned i = 0; i < sizeof offsets / sizeof offsets[0]; i++)
        printf("Offset 0x%-10xregister contents:%08x\n", offsets[i], psdump_read32(gem_mmap_reg, offsets[i]));
    printf("\n" SEPARATOR);
    return 0;
}
