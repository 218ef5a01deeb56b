// A board for the hardware layer's tests, in the test's private mount
// namespace: a plain-file GPIO tree under /run/platform and a simulated bus
// at /dev/i2c-0 and /dev/i2c-1, each with the port's EDID EEPROM (contents in
// a file the test can read) and DVI receiver, wired as on the board.
#pragma once

#include "i2c_bus_sim_process.h"
#include "isolation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct PortWiring {
    int readSelect;
    int writeEnable;
    int hotplug;
};
constexpr PortWiring Wiring[2] = {{65, 64, 63}, {73, 72, 71}};

class HalBoard : public testing::Test {
protected:
    void SetUp() override
    {
        vosttest::mountTmpfs("/dev");
        vosttest::mountTmpfs("/run");
        vosttest::writeFile("/run/platform/sys/class/gpio/export", "");
    }

    std::string eepromFile(int port) const { return dir_ / ("eeprom" + std::to_string(port)); }
    std::string eeprom(int port) const { return vosttest::readFile(eepromFile(port)); }

    // Starts port's bus with `contents` in its EEPROM; `extra` are further
    // i2c-bus-sim arguments, `wiring` replaces the EEPROM and receiver options.
    void startBus(int port, const std::string &contents, std::vector<std::string> extra = {},
                  std::vector<std::string> wiring = {})
    {
        buses_[port].reset();
        vosttest::writeFile(eepromFile(port), contents);
        if (wiring.empty())
            wiring = {"--eeprom", "0x50:" + std::to_string(Wiring[port].writeEnable) + ":" + eepromFile(port),
                      "--hotplug", "0x3b:" + std::to_string(Wiring[port].hotplug)};
        wiring.insert(wiring.end(), extra.begin(), extra.end());
        buses_[port] = std::make_unique<i2ctest::I2cBusSim>("/dev/i2c-" + std::to_string(port), wiring);
    }

    // The line's value file, without its line end; "<none>" when not exported.
    static std::string line(int n, const char *attribute = "value")
    {
        std::string path = "/run/platform/sys/class/gpio/gpio" + std::to_string(n) + "/" + attribute;
        std::string text = vosttest::readFile(path);
        if (text.empty())
            return "<none>";
        return text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    }

    vosttest::TempDir dir_;
    std::unique_ptr<i2ctest::I2cBusSim> buses_[2];
};

// A 128-byte block: `bytes` then zeros, byte 127 the checksum of the rest
// (computed here, independently of the code under test).
inline std::string edidBlock(std::string bytes)
{
    bytes.resize(127, '\0');
    int sum = 0;
    for (unsigned char c : bytes)
        sum += c;
    return bytes + static_cast<char>((256 - sum % 256) % 256);
}
