/*
 * Encodes and decodes packet integers low byte first, whatever the host's byte order: 0x1234
 * travels as 34 12. Each Reader method checks the remaining bytes first, and on failure returns
 * false without moving the position or touching the output.
 */
#include "i2c_wire.h"

#include <cstring>

namespace i2cwire {

void Writer::u16(uint16_t v)
{
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void Writer::u32(uint32_t v)
{
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
}

bool Reader::u8(uint8_t &v)
{
    if (remaining() < 1)
        return false;
    v = data_[pos_++];
    return true;
}

bool Reader::u16(uint16_t &v)
{
    if (remaining() < 2)
        return false;
    v = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
}

bool Reader::u32(uint32_t &v)
{
    if (remaining() < 4)
        return false;
    v = static_cast<uint32_t>(data_[pos_]) | static_cast<uint32_t>(data_[pos_ + 1]) << 8 |
        static_cast<uint32_t>(data_[pos_ + 2]) << 16 | static_cast<uint32_t>(data_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
}

bool Reader::raw(uint8_t *out, size_t length)
{
    if (remaining() < length)
        return false;
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (length)
        std::memcpy(out, data_ + pos_, length);
    pos_ += length;
    return true;
}

} // namespace i2cwire
