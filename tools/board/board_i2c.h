// I2C access shared by the board tools: the bus opened read-write, a slave
// selected with I2C_SLAVE_FORCE, plain write() and read() transfers, and the
// tools' own failure messages.
#pragma once

#include <cstddef>
#include <cstdint>

// The bus "/dev/i2c-0" with `slave` selected: a descriptor, or -1 after
// printing "FATAL: cannot open i2c device" or "FATAL: cannot set i2c address".
int board_i2c_open(unsigned slave);

// One write transfer of `length` bytes: true when all went, else prints
// "FATAL: cannot set register".
bool board_i2c_write(int fd, const uint8_t *data, size_t length);

// Reads `length` bytes from `address` (a one-byte address write, then a
// read): true when all came, else prints "FATAL: cannot set register" or
// "FATAL: cannot read register". `out` is left zeroed on failure.
bool board_i2c_read_at(int fd, uint8_t address, uint8_t *out, size_t length);

// The pause after each EEPROM or controller write.
void board_i2c_pause();
