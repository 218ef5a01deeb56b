// coldrestart1: forces a hardware reset of the first-generation board, leaving
// the cold-restart mark in backup register 3.
#include "physmem.h"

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
    PhysWindow mem;
    if (physmem_open(mem) != 0) {
        std::fprintf(stderr, "Failed to open /dev/mem (%s)\n", std::strerror(errno));
        return -1;
    }
    if (physmem_map(mem, Window, WindowSize) != 0) {
        std::fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(Window),
                     static_cast<unsigned>(WindowSize), std::strerror(errno));
        physmem_close(mem);
        return -1;
    }
    physmem_write32(mem, BackupRegister3, ColdRestartMark);
    physmem_write32(mem, ResetControl, ResetAll);
    physmem_close(mem);
    return 0;
}
