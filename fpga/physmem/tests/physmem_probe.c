/* physmem_probe ADDRESS [VALUE]: reads (prints "%08x\n") or writes the 32-bit
 * word at a physical address through physmem_map; status 1 on failure. */
#include "physmem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: physmem_probe ADDRESS [VALUE]\n");
        return 2;
    }
    const uint64_t address = strtoull(argv[1], NULL, 16);
    struct physmem_window w;
    const int r = physmem_map(&w, address, 4);
    if (r != PHYSMEM_OK) {
        fprintf(stderr, "%s: %s\n", r == PHYSMEM_OPEN_FAILED ? "open" : "map", strerror(errno));
        return 1;
    }
    volatile uint32_t *word = (volatile uint32_t *)w.addr;
    if (argc == 3)
        *word = (uint32_t)strtoul(argv[2], NULL, 16);
    else
        printf("%08x\n", *word);
    physmem_unmap(&w);
    return 0;
}
