// coldrestart1: forces a hardware reset of the first-generation board, leaving
// the cold-restart mark in backup register 3.
#include "board_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uintptr_t Window = 0xFFFF0000;
constexpr size_t WindowSize = 0x10000;
constexpr uintptr_t BackupRegister3 = 0xFFFFFD6C;
constexpr uintptr_t ResetControl = 0xFFFFFD00;
constexpr uint32_t ColdRestartMark = 0xB0010001;
// Key 0xA5 with the processor, peripheral and external reset bits.
constexpr uint32_t ResetAll = 0xA500000D;

} // namespace

int main()
{
    physmem_window mem;
    int mapped = physmem_map(&mem, Window, WindowSize);
    if (mapped == PHYSMEM_OPEN_FAILED) {
        std::fprintf(stderr, "Failed to open /dev/mem (%s)\n", std::strerror(errno));
        return -1;
    }
    if (mapped != PHYSMEM_OK) {
        std::fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(Window),
                     static_cast<unsigned>(WindowSize), std::strerror(errno));
        return -1;
    }
    board_write32(mem, BackupRegister3, ColdRestartMark);
    board_write32(mem, ResetControl, ResetAll);
    physmem_unmap(&mem);
    return 0;
}
