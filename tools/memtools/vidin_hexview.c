/* vidin_hexview <offset> <size>: hex dump of FPGA memory, 16 bytes a row.
 * offset hexadecimal, size decimal. */
#include "fpgamem_window.h"
#include "memtools_parse.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (fpga_init_reg() != 0)
        return 255;
    uint32_t offset = 0, size = 0;
    const int refused = memtools_parse_offset_size(argc, argv, &offset, &size);
    if (refused != 0)
        return refused;
    if (fpgamem_check_range(offset, 0) != 0)
        return 255;
    /* A row stops at the end of the window. */
    for (uint64_t i = 0; i < size && offset + i < FPGAMEM_SIZE; i += 16) {
        printf("\n%08x ", (unsigned)(offset + i));
        for (uint64_t k = 0; k < 16 && offset + i + k < FPGAMEM_SIZE; k++)
            printf("%02x ", fpga_mmap_reg[offset + i + k]);
    }
    printf("\n\n");
    return 0;
}
