/* txbuf_wipe <offset> <value> <bytecount>: fills FPGA memory from offset
 * with a 32-bit value, word by word (a count that is not a multiple of 4
 * takes the whole last word). All three hexadecimal. The test agents clear
 * the capture and encoder buffers with it. */
#include "fpgamem_window.h"
#include "memtools_parse.h"

#include <stdio.h>

static int usage(int argc)
{
    printf("\n FPGA Clear test: <test> 0xstart_address 0xvalue 0xbytecount \n");
    printf("\n there must be 3 args. argc=%d!!!\n", argc);
    return 255;
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return usage(argc);
    uint32_t offset, value, count;
    if (memtools_parse_hex(argv[1], &offset) != 0)
        return memtools_refuse("offset is not a hexadecimal number", argv[1]);
    if (memtools_parse_hex(argv[2], &value) != 0)
        return memtools_refuse("value is not a hexadecimal number", argv[2]);
    if (memtools_parse_hex(argv[3], &count) != 0)
        return memtools_refuse("byte count is not a hexadecimal number", argv[3]);
    if (offset % 4 != 0)
        return memtools_refuse("offset must be a multiple of 4", argv[1]);
    if (fpgamem_check_range(offset, ((uint64_t)count + 3) & ~(uint64_t)3) != 0)
        return 255;
    if (fpga_init_reg() != 0)
        return 255;
    for (uint64_t i = 0; i < count; i += 4)
        *(volatile uint32_t *)(fpga_mmap_reg + offset + i) = value;
    return 0;
}
