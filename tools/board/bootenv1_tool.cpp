// bootenv1_tool: prints the first-generation board's debug unit chip id and
// its four general-purpose backup registers, and resets backup register 3 to
// the value of an ordinary start.
#include "board_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uintptr_t Window = 0xFFFF0000;
constexpr size_t WindowSize = 0x10000;
constexpr uintptr_t ChipId = 0xFFFFEE40;
constexpr uintptr_t BackupRegister[4] = {0xFFFFFD60, 0xFFFFFD64, 0xFFFFFD68, 0xFFFFFD6C};
constexpr uint32_t OrdinaryStart = 0xB0010000;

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
    std::printf("DGBU. chip ID register:0x%x  \n", board_read32(mem, ChipId));
    for (int i = 0; i < 4; ++i)
        std::printf("SYS_GPBR%d:0x%x  \n", i, board_read32(mem, BackupRegister[i]));
    board_write32(mem, BackupRegister[3], OrdinaryStart);
    std::printf("SYS_GPBR3:0x%x  \n", board_read32(mem, BackupRegister[3]));
    physmem_unmap(&mem);
    return 0;
}
