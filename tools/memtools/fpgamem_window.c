/*
 * Maps the FPGA window through physmem once and publishes its address in a global pointer, which
 * also serves as the "already mapped" flag. The range check needs no mapping, so callers may run
 * it before or after fpga_init_reg, but memory access must follow both.
 */
#include "fpgamem_window.h"

#include "physmem.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

volatile uint8_t *fpga_mmap_reg;
static struct physmem_window window;

int fpga_init_reg(void)
{
    if (fpga_mmap_reg)
        return 0;
    const int r = physmem_map(&window, FPGAMEM_BASE, FPGAMEM_SIZE);
    if (r == PHYSMEM_OPEN_FAILED) {
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
        return -1;
    }
    if (r != PHYSMEM_OK) {
        fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", FPGAMEM_BASE, FPGAMEM_SIZE,
                strerror(errno));
        return -1;
    }
    fpga_mmap_reg = (volatile uint8_t *)window.addr;
    return 0;
}

int fpgamem_check_range(uint32_t offset, uint64_t length)
{
    /* Comparing with the room left avoids an overflowing sum, and the first test keeps the
       subtraction from wrapping. At offset 0xffffffc 4 bytes remain, so a length of 8 is refused;
       length 0 checks the offset alone. */
    if (offset >= FPGAMEM_SIZE || length > FPGAMEM_SIZE - offset) {
        fprintf(stderr, "0x%x bytes at 0x%x run outside the FPGA memory window of 0x%x bytes\n",
                (unsigned)length, offset, FPGAMEM_SIZE);
        return -1;
    }
    return 0;
}
