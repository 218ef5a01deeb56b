/*
 * Wraps the platform's I2C calls for the board tools, counting a transfer shorter than asked as a
 * failure and printing the message where it happens, so callers need only stop. The descriptor
 * from board_i2c_open belongs to the caller, who closes it.
 */
#include "board_i2c.h"

#include "i2c_access.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int board_i2c_open(unsigned slave)
{
    int fd = platform_i2c_open("/dev/i2c-0", O_RDWR);
    if (fd < 0) {
        std::puts("FATAL: cannot open i2c device");
        return -1;
    }
    if (platform_i2c_select_slave_force(fd, slave) < 0) {
        std::puts("FATAL: cannot set i2c address");
        close(fd);
        return -1;
    }
    return fd;
}

bool board_i2c_write(int fd, const uint8_t *data, size_t length)
{
    if (platform_i2c_write(fd, data, length) != static_cast<ssize_t>(length)) {
        std::puts("FATAL: cannot set register");
        return false;
    }
    return true;
}

bool board_i2c_read_at(int fd, uint8_t address, uint8_t *out, size_t length)
{
    // Cleared before the address write, so that the early return below also leaves zeroes.
    std::memset(out, 0, length);
    if (!board_i2c_write(fd, &address, 1))
        return false;
    if (platform_i2c_read(fd, out, length) != static_cast<ssize_t>(length)) {
        std::memset(out, 0, length);
        std::puts("FATAL: cannot read register");
        return false;
    }
    return true;
}

void board_i2c_pause()
{
    // 5 ms. nanosleep stores the time left back into the same struct, so an interrupted pause
    // resumes with the remainder.
    struct timespec pause = {0, 5 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}
