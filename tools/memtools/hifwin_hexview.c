/* hifwin_hexview <offset> <size>: clears size bytes of FPGA memory from
 * offset, one 32-bit word at a time. offset hexadecimal, size decimal. */
#include "fpgamem_window.h"
#include "memtools_parse.h"

int main(int argc, char **argv)
{
    if (fpga_init_reg() != 0)
        return 255;
    uint32_t offset = 0, size = 0;
    const int refused = memtools_parse_offset_size(argc, argv, &offset, &size);
    if (refused != 0)
        return refused;
    if (offset % 4 != 0)
        return memtools_refuse("offset must be a multiple of 4", argv[1]);
    if (fpgamem_check_range(offset, ((uint64_t)size + 3) & ~(uint64_t)3) != 0)
        return 255;
    for (uint64_t i = 0; i < size; i += 4)
        *(volatile uint32_t *)(fpga_mmap_reg + offset + i) = 0;
    return 0;
}
