// An I2C bus as i2c-dev offers it: open the bus node, then select a slave,
// ask the adapter's functionality, run SMBus and combined transfers.
//
// What is found at the node decides the back end, once per open: a character
// device is the kernel's i2c-dev and every call is its ioctl; a UNIX socket is
// a simulated bus served by i2c-bus-sim. Callers cannot tell them apart: the
// results and errno values are those of the ioctls.
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/types.h>

#include <cstddef>

// A descriptor, or -1 with errno set. Close it with close().
int platform_i2c_open(const char *path, int flags);

// I2C_SLAVE: 0 or -1.
int platform_i2c_select_slave(int fd, unsigned address);

// I2C_SLAVE_FORCE (the address is taken even when a kernel driver holds the
// device): 0 or -1.
int platform_i2c_select_slave_force(int fd, unsigned address);

// A plain write() or read() on the bus: one message to or from the selected
// slave. The number of bytes transferred, or -1 with errno set (ENXIO or
// EREMOTEIO when the slave does not answer).
ssize_t platform_i2c_write(int fd, const void *data, size_t length);
ssize_t platform_i2c_read(int fd, void *data, size_t length);

// I2C_FUNCS: 0 or -1.
int platform_i2c_functionality(int fd, unsigned long *functionality);

// I2C_SMBUS: 0 or -1.
int platform_i2c_smbus(int fd, struct i2c_smbus_ioctl_data *request);

// I2C_RDWR: the number of messages transferred, or -1.
int platform_i2c_transfer(int fd, struct i2c_rdwr_ioctl_data *transfer);
