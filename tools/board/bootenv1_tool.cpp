// bootenv1_tool: prints the first-generation board's debug unit chip id and
// its four general-purpose backup registers, and resets backup register 3 to
// the value of an ordinary start.
#include "board_regs.h"

#include <cstdio>

namespace {

constexpr uintptr_t ChipId = 0xFFFFEE40;
constexpr uint32_t OrdinaryStart = 0xB0010000;

} // namespace

int main()
{
    return board_with_window(BOARD1_SYSTEM_WINDOW, BOARD1_SYSTEM_WINDOW_SIZE, [](const physmem_window &mem) {
        std::printf("DGBU. chip ID register:0x%x  \n", board_read32(mem, ChipId));
        for (int i = 0; i < 4; ++i)
            std::printf("SYS_GPBR%d:0x%x  \n", i, board_read32(mem, BOARD1_BACKUP_REGISTER[i]));
        board_write32(mem, BOARD1_BACKUP_REGISTER[3], OrdinaryStart);
        std::printf("SYS_GPBR3:0x%x  \n", board_read32(mem, BOARD1_BACKUP_REGISTER[3]));
    });
}
