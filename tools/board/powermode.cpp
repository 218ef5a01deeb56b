/*
 * Sets the power mode through a descriptor the caller has opened, and reads it back through one it
 * opens and closes itself. The read-back takes three bytes in two transfers and names a mode only
 * when all three match. Other combinations, including the zeros left by a failed read, count as
 * not set.
 */
#include "powermode.h"

#include "board_i2c.h"
#include "i2c_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr unsigned Controller = 0x4E;

// Two pointer bytes, then the value. What goes out through 0x01 and 0x04 is compared on the way
// back through 0x03 and 0x06.
const uint8_t Writes[2][3][3] = {
    {{0x04, 0xFF, 0x00}, {0x01, 0x00, 0xA5}, {0x01, 0x01, 0x55}},  // SIGNAGE
    {{0x04, 0xFF, 0x3F}, {0x01, 0x00, 0xA5}, {0x01, 0x01, 0xAA}},  // DESKTOP
};

// One combined transfer: the 2-byte pointer, then `length` bytes read with a
// repeated start. What could not be read stays zero.
void readRegister(int fd, uint8_t reg, uint8_t index, uint8_t *out, uint16_t length)
{
    uint8_t pointer[2] = {reg, index};
    struct i2c_msg messages[2] = {
        {static_cast<__u16>(Controller), 0, 2, pointer},
        {static_cast<__u16>(Controller), I2C_M_RD, length, out},
    };
    struct i2c_rdwr_ioctl_data transfer = {messages, 2};
    if (platform_i2c_transfer(fd, &transfer) < 0) {
        // Saved at once, since the printing below may change errno.
        int error = errno;
        for (uint16_t i = 0; i < length; ++i)
            out[i] = 0;
        std::printf("\nioctl() I2C_RDWR failed");
        std::printf("\nerrno: %d\n", error);
        std::fflush(stdout);
    }
}

} // namespace

int powermode_write(int fd, PowerMode mode)
{
    // Any mode other than DESKTOP selects the SIGNAGE row.
    const uint8_t(*writes)[3] = Writes[mode == PowerModeDesktop ? 1 : 0];
    for (int i = 0; i < 3; ++i) {
        if (platform_i2c_write(fd, writes[i], 3) != 3)
            return i + 1;
        board_i2c_pause();
    }
    return 0;
}

PowerMode checkPowerMode(bool *busOpened)
{
    int fd = platform_i2c_open("/dev/i2c-0", O_RDWR);
    // Set before the early return, so the caller can tell a missing bus from an unset mode.
    if (busOpened)
        *busOpened = fd >= 0;
    if (fd < 0) {
        std::puts("FATAL: cannot open i2c device");
        std::fflush(stdout);
        return PowerModeNotSet;
    }
    uint8_t r3[2] = {}, r6[1] = {};
    readRegister(fd, 0x03, 0x00, r3, 2);
    readRegister(fd, 0x06, 0xFF, r6, 1);
    close(fd);
    if (r3[0] == 0xA5 && r3[1] == 0xAA && r6[0] == 0x3F)
        return PowerModeDesktop;
    if (r3[0] == 0xA5 && r3[1] == 0x55 && r6[0] == 0x00)
        return PowerModeSignage;
    return PowerModeNotSet;
}
