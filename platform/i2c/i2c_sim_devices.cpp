/*
 * Models the parts on the simulated bus as small state machines driven by write and read messages.
 * A write begins with an address that the object remembers, and a later read starts from it, so
 * the order of messages matters. The EEPROM and the power controller can load their contents from
 * a file at construction and save them after stored writes, while two of the devices consult a
 * GPIO line at the moment of access.
 */
#include "i2c_sim_devices.h"

#include "gpio_sysfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace i2csim {

namespace {

// Replaces `file` with `length` bytes through a temporary file and a rename.
void saveFile(const std::string &file, const void *data, size_t length)
{
    std::string temporary = file + ".new";
    {
        // The inner scope closes the stream, flushing it, before the rename. If opening or writing
        // fails here, the existing file stays in place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(length));
        if (!out.good())
            return;
    }
    std::rename(temporary.c_str(), file.c_str());
}

// A line that cannot be read (not exported) floats high through its pull-up.
int lineLevel(int line)
{
    char text[16];
    if (platform_gpio_read(line, "value", text, sizeof text) != 0)
        return 1;
    // Anything other than exactly "0" counts as high.
    return std::strcmp(text, "0") == 0 ? 0 : 1;
}

} // namespace

Eeprom::Eeprom(int writeEnableLine, std::string file, long answeredWrites)
    : writeEnableLine_(writeEnableLine), file_(std::move(file)), answeredWrites_(answeredWrites)
{
    // Bytes start as 0xFF, and a missing or short file leaves the rest at that value.
    std::memset(memory_, 0xFF, sizeof memory_);
    if (!file_.empty()) {
        std::ifstream in(file_, std::ios::binary);
        in.read(reinterpret_cast<char *>(memory_), sizeof memory_);
    }
}

bool Eeprom::writeEnabled() const
{
    return writeEnableLine_ < 0 || lineLevel(writeEnableLine_) == 0;
}

void Eeprom::save() const
{
    if (!file_.empty())
        saveFile(file_, memory_, sizeof memory_);
}

int Eeprom::write(const uint8_t *data, size_t length)
{
    if (silent_)
        return -ENXIO;
    if (length == 0)
        return 0;
    // Only the low seven bits count: 0x85 selects byte 5.
    address_ = data[0] % Size;
    if (length == 1)
        return 0;
    // Address-only writes returned above and are not counted, but write-protected ones are. With a
    // limit of 2, two data writes are answered and the third silences the device for reads too.
    if (answeredWrites_ >= 0 && answeredWrites_-- == 0) {
        silent_ = true;
        return -ENXIO;
    }
    bool store = writeEnabled();
    for (size_t i = 1; i < length; ++i) {
        if (store)
            memory_[address_] = data[i];
        address_ = (address_ + 1) % Size;
    }
    if (store)
        save();
    return 0;
}

int Eeprom::read(uint8_t *data, size_t length)
{
    if (silent_)
        return -ENXIO;
    for (size_t i = 0; i < length; ++i) {
        data[i] = memory_[address_];
        address_ = (address_ + 1) % Size;
    }
    return 0;
}

HotplugRegisters::HotplugRegisters(int hotplugLine) : hotplugLine_(hotplugLine)
{
    registers_[StateRegister] = 0x01;
}

int HotplugRegisters::write(const uint8_t *data, size_t length)
{
    if (length == 0)
        return 0;
    address_ = data[0];
    // The 8-bit address wraps from 255 to 0, so it cannot leave the 256-byte array.
    for (size_t i = 1; i < length; ++i)
        registers_[address_++] = data[i];
    return 0;
}

int HotplugRegisters::read(uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t value = registers_[address_];
        // Bit 1 is taken from the line on each read and the stored bit is ignored: a stored 0x01
        // reads as 0x03 with the line high and 0x01 with it low.
        if (address_ == StateRegister)
            value = static_cast<uint8_t>((value & ~0x02) | (lineLevel(hotplugLine_) ? 0x02 : 0));
        data[i] = value;
        address_++;
    }
    return 0;
}

PowerController::PowerController(std::string file, bool locked) : file_(std::move(file)), locked_(locked)
{
    if (!file_.empty()) {
        std::ifstream in(file_, std::ios::binary);
        in.read(reinterpret_cast<char *>(registers_), sizeof registers_);
    }
}

void PowerController::save() const
{
    if (!file_.empty())
        saveFile(file_, registers_, sizeof registers_);
}

int PowerController::write(const uint8_t *data, size_t length)
{
    if (length == 0)
        return 0;
    register_ = data[0];
    index_ = length > 1 ? data[1] : 0;
    if (length <= 2 || locked_)
        return 0;
    // A copy advances, so the read pointer stays at the index that was written; reads leave it
    // unmoved as well.
    uint8_t index = index_;
    for (size_t i = 2; i < length; ++i)
        registers_[register_][index++] = data[i];
    save();
    return 0;
}

int PowerController::read(uint8_t *data, size_t length)
{
    // The subtraction wraps in 8 bits: register 3 shows 1, and register 1 shows 255.
    const uint8_t shown = static_cast<uint8_t>(register_ - 2);
    uint8_t index = index_;
    for (size_t i = 0; i < length; ++i)
        data[i] = registers_[shown][index++];
    return 0;
}

} // namespace i2csim
