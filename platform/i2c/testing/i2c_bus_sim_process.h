// A simulated I2C bus for a test: runs i2c-bus-sim on a socket at the bus's
// node path and stops it (by its process id) when destroyed. Only for tests in
// a private mount namespace with a tmpfs on the node's directory.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace i2ctest {

class I2cBusSim {
public:
    // `arguments` follow the socket path on i2c-bus-sim's command line.
    // Fails the calling test when the bus does not come up within 5 seconds.
    I2cBusSim(const std::string &socketPath, const std::vector<std::string> &arguments);
    ~I2cBusSim();
    I2cBusSim(const I2cBusSim &) = delete;
    I2cBusSim &operator=(const I2cBusSim &) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace i2ctest
