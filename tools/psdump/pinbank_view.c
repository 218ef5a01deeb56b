/* pinbank_view: the GPIO controller's data, mask and per-bank registers. */
#include "psdump.h"

#include <stdio.h>

#define GPIO_BASE 0xE000A000u
#define GPIO_SIZE 4096u
#define SEPARATOR "-----------------------------------------------------------------------\n"

static volatile uint8_t *gpio_mmap_reg;

static void show(uint32_t offset)
{
    printf("Offset 0x%-10xregister contents:%08x\n", offset, psdump_read32(gpio_mmap_reg, offset));
}

int main(void)
{
    /* Per bank: direction, output enable, interrupt mask, enable, disable,
     * status, type, polarity and any-edge, as their offsets from the bank's
     * control block. */
    static const uint32_t bank_words[] = {0x0, 0x4, 0x8, 0x14, 0x18, 0x1C, 0x20};
    gpio_mmap_reg = psdump_map(GPIO_BASE, GPIO_SIZE, "Failed to map 0x%08x:0x%08x (%s)\n", 1);
    printf("\nGPIO BASE: 0x%x-----------------------------\n", GPIO_BASE);
    for (uint32_t offset = 0x0; offset <= 0x1C; offset += 4)
        show(offset);
    for (uint32_t offset = 0x40; offset <= 0x4C; offset += 4)
        show(offset);
    for (uint32_t offset = 0x60; offset <= 0x6C; offset += 4)
        show(offset);
    for (uint32_t bank = 0x204; bank <= 0x2C4; bank += 0x40)
        for (unsigned i = 0; i < sizeof bank_words / sizeof bank_words[0]; i++)
            show(bank + bank_words[i]);
    printf("\n" SEPARATOR);
    return 0;
}
