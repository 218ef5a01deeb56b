// boardid_jobno_write work-order: clears the board identity EEPROM and writes
// the PCB work-order number, read back.
#include "board_i2c.h"
#include "identity_eeprom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Every row erased to 0xFF, in address order. A failure is reported and the
// work order is written all the same.
void clear()
{
    int fd = board_i2c_open(boardid::Slave);
    if (fd < 0)
        return;
    uint8_t erased[boardid::RowSize];
    std::memset(erased, 0xFF, sizeof erased);
    for (size_t row = 0; row < boardid::Size; row += boardid::RowSize)
        if (!boardid::write_verified(fd, static_cast<uint8_t>(row), erased, sizeof erased))
            break;
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::printf("\n USAGE: boardid_jobno_write.elf <WO_NUM> ");
        std::printf("\n There must be 1 argument exactly ");
        std::printf("\n Executable was called with %d number of argument!!!\n\n", argc - 1);
        std::exit(-1);
    }
    const char *workOrder = argv[1];
    int status = boardid::check_work_order(workOrder);
    if (status != 0)
        return status;

    clear();
    int fd = board_i2c_open(boardid::Slave);
    if (fd < 0)
        return 1;
    board_i2c_pause();
    bool ok = boardid::write_verified(fd, boardid::WorkOrderAddress, reinterpret_cast<const uint8_t *>(workOrder),
                                      boardid::WorkOrderLength);
    close(fd);
    return ok ? 0 : 1;
}
