// Messages between a program and the simulated I2C bus (i2c-bus-sim), one
// request and one answer per datagram on a UNIX sequenced-packet socket.
//
// request:  u8 op, then by op
//   SelectSlave    u16 address
//   Functionality  -
//   Smbus          u8 read_write, u8 command, u32 size, u8 byte (written byte; 0 on reads)
//   Transfer       u8 count, count x (u16 address, u16 flags, u16 length, written bytes)
//   Write          u16 length, the bytes (to the selected slave)
//   Read           u16 length (from the selected slave)
// answer:   i32 result (>= 0, or a negative errno), then on success
//   Functionality  u32 mask
//   Smbus          u8 byte (read byte; 0 on writes)
//   Transfer       the bytes of every read message, in order
//   Write          - (the result is the byte count)
//   Read           the bytes read (the result is their count)
// All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace i2cwire {

enum Op : uint8_t { SelectSlave = 1, Functionality = 2, Smbus = 3, Transfer = 4, Write = 5, Read = 6 };

constexpr size_t MaxPacket = 16384;
constexpr size_t MaxMessageLength = 8192; // the kernel's limit for one message
constexpr size_t MaxMessages = 42;        // I2C_RDWR_IOCTL_MAX_MSGS

class Writer {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void raw(const uint8_t *data, size_t length) { bytes_.insert(bytes_.end(), data, data + length); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Every getter returns false, and leaves the output alone, when the bytes run out.
class Reader {
public:
    Reader(const uint8_t *data, size_t length) : data_(data), length_(length) {}
    bool u8(uint8_t &v);
    bool u16(uint16_t &v);
    bool u32(uint32_t &v);
    bool raw(uint8_t *out, size_t length);
    size_t remaining() const { return length_ - pos_; }

private:
    const uint8_t *data_;
    size_t length_;
    size_t pos_ = 0;
};

} // namespace i2cwire
