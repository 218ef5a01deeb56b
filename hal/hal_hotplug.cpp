// DVI hot-plug lines and the state the port's DVI receiver reports.
#include "hal.h"
#include "hal_dvi_port.h"

#include "i2c_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Drives the hot-plug lines by GPIO and reads the receiver's state by I2C; the two sides share
// only the port wiring table, so the reported state comes from the receiver and not from the line
// last set.
constexpr unsigned ReceiverSlave = 0x3B;
constexpr unsigned char StateRegister = 9;

} // namespace

int hal_assert_dvi_0_hotplug(void) { return set_gpio_1(hal_dvi_port_of(0).hotplugLine); }
int hal_assert_dvi_1_hotplug(void) { return set_gpio_1(hal_dvi_port_of(1).hotplugLine); }
int hal_negate_dvi_0_hotplug(void) { return set_gpio_0(hal_dvi_port_of(0).hotplugLine); }
int hal_negate_dvi_1_hotplug(void) { return set_gpio_0(hal_dvi_port_of(1).hotplugLine); }

int hal_get_hotplug_state(int port)
{
    int fd = platform_i2c_open(hal_dvi_port_of(port).bus, O_RDWR);
    if (fd < 0) {
        std::printf("Error opening file: %s\n", std::strerror(errno));
        return -1;
    }
    int state = -1;
    if (platform_i2c_select_slave(fd, ReceiverSlave) == 0)
        state = hal_smbus_read_byte(fd, StateRegister);
    close(fd);
    // A failed slave selection and a failed read both leave -1 here.
    if (state < 0) {
        std::printf("Reading the hot-plug state of DVI port %d failed\n", port);
        return -1;
    }
    std::printf("Res %d - %d\n", port, state);
    std::fflush(stdout);
    // Bit 1 alone is the state: a register value of 2 or 3 gives 1, while 0 or 1 gives 0.
    return (state >> 1) & 1;
}
