/* hifwin_hexview <offset> <size>: clears size bytes of FPGA memory from
 * offset, one 32-bit word at a time. offset hexadecimal, size decimal. */
#include "fpgamem_window.h"
#include "memtools_parse.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (fpga_init_reg() != 0)
        return 255;
    uint32_t offset = 0, size = 0;
    if (argc != 3) {
        printf("\n dump memory test: <test> 0xaddress size\n");
        printf("\n there must be 3 args. argc=%d!!!\n", argc);
        return 255;
    }
    if (memtools_parse_hex(argv[1], &offset) != 0)
        return memtools_refuse("offset is not a hexadecimal number", argv[1]);
    if (memtools_parse_dec(argv[2], &size) != 0)
        return memtools_refuse("size is not a decimal number", argv[2]);
    if (offset % 4 != 0)
        return memtools_refuse("offset must be a multiple of 4", argv[1]);
    if (fpgamem_check_range(offset, ((uint64_t)size + 3) & ~(uint64_t)3) != 0)
        return 255;
    for (uint64_t i = 0; i < size; i += 4)
        *(volatile uint32_t *)(fpga_mmap_reg + offset + i) = 0;
    return 0;
}
