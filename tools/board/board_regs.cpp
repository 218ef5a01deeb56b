/*
 * Maps a window, lends it to the callback and unmaps it as soon as the callback returns, so no
 * register pointer may be kept beyond that.
 */
#include "board_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int board_with_window(uintptr_t base, size_t size, const std::function<void(const physmem_window &)> &work)
{
    physmem_window mem;
    const int mapped = physmem_map(&mem, base, size);
    if (mapped == PHYSMEM_OPEN_FAILED) {
        std::fprintf(stderr, "Failed to open /dev/mem (%s)\n", std::strerror(errno));
        return -1;
    }
    if (mapped != PHYSMEM_OK) {
        std::fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(base),
                     static_cast<unsigned>(size), std::strerror(errno));
        return -1;
    }
    // The callback returns nothing, so the 0 below says only that it ran.
    work(mem);
    physmem_unmap(&mem);
    return 0;
}
