// The devices of the simulated I2C bus, each a small model of a board part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace i2csim {

class Device {
public:
    virtual ~Device() = default;
    // One message to or from the device: 0, or a negative errno (-ENXIO when
    // the device does not answer).
    virtual int write(const uint8_t *data, size_t length) = 0;
    virtual int read(uint8_t *data, size_t length) = 0;
};

// A 128-byte EEPROM with a one-byte word address that wraps around. The first
// byte written sets the address; further bytes are stored only while the
// write-enable GPIO line reads 0 (otherwise they are accepted and dropped, as
// a write-protected part does); a part without such a line (line number
// negative) stores every write. The contents are loaded from `file` when it
// exists and saved to it after every stored write. After `answeredWrites`
// data writes (negative: no limit) the device stops answering altogether.
class Eeprom : public Device {
public:
    static constexpr size_t Size = 128;

    Eeprom(int writeEnableLine, std::string file, long answeredWrites);
    int write(const uint8_t *data, size_t length) override;
    int read(uint8_t *data, size_t length) override;

private:
    bool writeEnabled() const;
    void save() const;

    int writeEnableLine_;
    std::string file_;
    long answeredWrites_;
    bool silent_ = false;
    uint8_t memory_[Size];
    uint8_t address_ = 0;
};

// The DVI receiver's register bank: 256 byte registers with a one-byte
// register address. Register 9 reports in bit 1 the level of the port's
// hot-plug GPIO line; its other bits are what was last written (bit 0 set at
// start, so that a reader must pick bit 1 out).
class HotplugRegisters : public Device {
public:
    static constexpr uint8_t StateRegister = 9;

    explicit HotplugRegisters(int hotplugLine);
    int write(const uint8_t *data, size_t length) override;
    int read(uint8_t *data, size_t length) override;

private:
    int hotplugLine_;
    uint8_t registers_[256] = {};
    uint8_t address_ = 0;
};

// The power-mode controller: 256 registers of 256 bytes. A write is the
// register number, the byte index and the bytes from there on; a write of the
// register number and index alone sets the read pointer. Each register reads
// back what was written to the register two below it (register 3 shows
// register 1, register 6 shows register 4), from the pointer's index on.
// Contents are loaded from `file` when it exists and saved after every write;
// a `locked` controller acknowledges writes and keeps its contents.
class PowerController : public Device {
public:
    PowerController(std::string file, bool locked);
    int write(const uint8_t *data, size_t length) override;
    int read(uint8_t *data, size_t length) override;

private:
    void save() const;

    std::string file_;
    bool locked_;
    uint8_t registers_[256][256] = {};
    uint8_t register_ = 0;
    uint8_t index_ = 0;
};

} // namespace i2csim
