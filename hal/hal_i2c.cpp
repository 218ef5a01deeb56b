// Byte access to I2C devices.
#include "hal.h"

#include "i2c_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Wraps single-register SMBus transfers: the read and write helpers supply the data union and pass
// it through this function, while hal_get_register adds opening, slave selection and closing
// around one read.
int hal_smbus_access(int fd, char read_write, unsigned char command, union i2c_smbus_data *data)
{
    struct i2c_smbus_ioctl_data request;
    request.read_write = static_cast<__u8>(read_write);
    request.command = command;
    request.size = I2C_SMBUS_BYTE_DATA;
    request.data = data;
    return platform_i2c_smbus(fd, &request);
}

int hal_smbus_read_byte(int fd, unsigned char reg)
{
    union i2c_smbus_data data;
    if (hal_smbus_access(fd, I2C_SMBUS_READ, reg, &data) != 0)
        return -1;
    // A stored 0xFF comes back as 255, so it cannot be mistaken for the -1 of a failed transfer.
    return data.byte & 0xFF;
}

int hal_smbus_write_byte(int fd, unsigned char reg, unsigned char value)
{
    union i2c_smbus_data data;
    data.byte = value;
    return hal_smbus_access(fd, I2C_SMBUS_WRITE, reg, &data);
}

// Each call opens and closes the bus itself, so a pass over a 128-byte EEPROM opens it 128 times.
int hal_get_register(int bus, int slave, int reg)
{
    int fd = platform_i2c_open(bus == 1 ? "/dev/i2c-1" : "/dev/i2c-0", O_RDWR);
    if (fd < 0) {
        std::printf("Error opening file: %s\n", std::strerror(errno));
        return -1;
    }
    int value = -1;
    if (platform_i2c_select_slave(fd, static_cast<unsigned>(slave)) == 0)
        value = hal_smbus_read_byte(fd, static_cast<unsigned char>(reg & 0xFF));
    close(fd);
    return value;
}
