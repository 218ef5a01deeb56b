// coldrestart1: forces a hardware reset of the first-generation board, leaving
// the cold-restart mark in backup register 3.
#include "board_regs.h"

namespace {

constexpr uintptr_t ResetControl = 0xFFFFFD00;
constexpr uint32_t ColdRestartMark = 0xB0010001;
// Key 0xA5 with the processor, peripheral and external reset bits.
constexpr uint32_t ResetAll = 0xA500000D;

} // namespace

int main()
{
    return board_with_window(BOARD1_SYSTEM_WINDOW, BOARD1_SYSTEM_WINDOW_SIZE, [](const physmem_window &mem) {
        board_write32(mem, BOARD1_BACKUP_REGISTER[3], ColdRestartMark);
        board_write32(mem, ResetControl, ResetAll);
    });
}
