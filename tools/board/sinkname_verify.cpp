// sinkname_verify: prints the monitor name held in DVI port 0's EDID EEPROM
// and checks the block's checksum byte.
#include "board_i2c.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned EdidSlave = 0x50;
constexpr size_t EdidSize = 128;
// Bytes 113 to 125; a name shorter than that is ended by a newline in the EDID itself.
constexpr size_t NameOffset = 113;  // the text of the fourth descriptor block
constexpr size_t NameLength = 13;

void equalsLine()
{
    for (int i = 0; i < 94; ++i)
        std::putchar('=');
    std::putchar('\n');
}

} // namespace

int main()
{
    int fd = board_i2c_open(EdidSlave);
    if (fd < 0)
        return 1;
    uint8_t edid[EdidSize];
    bool read = board_i2c_read_at(fd, 0, edid, sizeof edid);
    // Closed before the result is tested, so both paths release the bus.
    close(fd);
    if (!read)
        return 1;

    std::printf("\n\n");
    equalsLine();
    // One byte more than the field, because a 13-character name has no terminator.
    char monitorName[NameLength + 1];
    std::memcpy(monitorName, edid + NameOffset, NameLength);
    monitorName[NameLength] = '\0';
    std::printf("\n\nThe Programmed Monitor name is %s\n\n", monitorName);

    // The last byte is left out: it is the checksum being tested.
    unsigned sum = 0;
    for (size_t i = 0; i < EdidSize - 1; ++i)
        sum += edid[i];
    // A sum of 506 leaves 250 and gives 6. The outer modulo turns 256 into 0 when the sum is a
    // multiple of 256, as a stored byte cannot hold 256.
    unsigned calculated = (256 - sum % 256) % 256;
    unsigned programmed = edid[EdidSize - 1];
    if (programmed == calculated) {
        std::printf("\n\nThe Programmed Checksum of 0x%x equals the Calculated Checksum of 0x%x\n\n", programmed,
                    calculated);
        equalsLine();
        return 0;
    }
    std::printf("\n\nThe Programmed Checksum of 0x%x does not equal the Calculated Checksum of 0x%x\n\n",
                programmed, calculated);
    equalsLine();
    return 1;
}
