/* linkchip_view: the second generation's Ethernet PHY, pages 0 and 2, read
 * through the MAC's PHY maintenance register; the page is chosen by writing
 * PHY register 22. */
#include "psdump.h"

#include <stdio.h>

#define GEM_BASE 0xE000B000u
#define GEM_SIZE 4096u
#define PHY_MAINTENANCE 0x34u
/* Command word for reading one PHY register, with the register number from bit 18 up: register 17
   adds 0x440000 and gives 0x60460000. */
#define PHY_READ(reg) (0x60020000u + ((uint32_t)(reg) << 18))
/* Command word for writing the page number to register 22. 22 << 18 is 0x580000, already part of
   the constant, and the page fills the low data bits: page 2 gives 0x505A0002. */
#define PHY_PAGE_SELECT(page) (0x505A0000u + (uint32_t)(page))
#define SEPARATOR "-----------------------------------------------------------------------\n"

static volatile uint8_t *gem_mmap_reg;

struct phy_register {
    unsigned number;
    const char *name;
};

static const struct phy_register page0[] = {
    {1, "Copper Status Register"},
    {2, "PHY Identifier 1"},
    {3, "PHY Identifier 2"},
    {4, "Copper Auto-Negotiation Advertisement Register"},
    {5, "Copper Link Partner Ability Register"},
    {6, "Copper Auto-Negotiation Expansion Register"},
    {7, "Copper Next Page Transmit Register"},
    {8, "Copper Link Partner Next Page Register"},
    {9, "1000BASE-T Control Register"},
    {10, "1000BASE-T Status Register"},
    {13, "MMD Access Control Register"},
    {14, "MMD Access Address/Data Register"},
    {15, "Extended Status Register"},
    {16, "Copper Specific Control Register 1"},
    {17, "Copper Specific Status Register 1"},
    {18, "Copper Specific Interrupt Enable Register"},
    {19, "Copper Interrupt Status Register"},
    {20, "Copper Specific Control Register 2"},
    {21, "Copper Receive Error Counter Register"},
    {23, "Global Interrupt Status"},
    {26, "Copper Specific Control Register 3"},
};
static const struct phy_register page2[] = {
    {16, "MAC Specific Control Register 1"},
    {18, "MAC Specific Interrupt Enable Register"},
    {19, "MAC Specific Status Register"},
    {20, "MAC Specific Control Register 3"},
    {21, "MAC Specific Control Register 2"},
};

static void select_page(unsigned page)
{
    psdump_write32(gem_mmap_reg, PHY_MAINTENANCE, PHY_PAGE_SELECT(page));
    /* Completion is not polled; the fixed pause gives the PHY transfer time to finish before the
       next command is written. */
    psdump_pause_ms(1);
}

/* The answer depends on the page chosen last, so select_page must run first. Command and result
   share one register: the write starts the transfer, and after the pause the low 16 bits hold the
   data. */
static unsigned phy_read(unsigned reg)
{
    psdump_write32(gem_mmap_reg, PHY_MAINTENANCE, PHY_READ(reg));
    psdump_pause_ms(1);
    return psdump_read32(gem_mmap_reg, PHY_MAINTENANCE) & 0xFFFFu;
}

/* Values line up at the 64th column (tabs of 8). */
static void show(unsigned page, const struct phy_register *r)
{
    char label[96];
    const int n = snprintf(label, sizeof label, "Page %u, Reg %u: %s:", page, r->number, r->name);
    printf("%s", label);
    int column = n;
    /* At least one tab is printed, even after a label that already reaches column 64. A
       38-character label such as the first one moves through 40, 48, 56 and 64, so it gets four
       tabs. */
    do {
        printf("\t");
        column = (column / 8 + 1) * 8;
    } while (column < 64);
    printf("%04x\n", phy_read(r->number));
}

int main(void)
{
    gem_mmap_reg = psdump_map(GEM_BASE, GEM_SIZE, "Failed to map 0x%04x:0x%04x (%s)\n", 1);
    printf("\n" SEPARATOR);
    select_page(0);
    for (unsigned i = 0; i < sizeof page0 / sizeof page0[0]; i++)
        show(0, &page0[i]);
    psdump_pause_ms(10);
    select_page(2);
    for (unsigned i = 0; i < sizeof page2 / sizeof page2[0]; i++)
        show(2, &page2[i]);
    /* The page choice stays in the PHY after the program ends, so page 0 is put back for whoever
       reads it next. */
    select_page(0);
    printf(SEPARATOR);
    return 0;
}
