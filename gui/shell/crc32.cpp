/*
 * Computes a CRC-32 one byte at a time from a 256-entry table built at compile time.
 */
#include "crc32.h"

#include <array>

namespace vost {

namespace {

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> Table = makeTable();

} // namespace

uint32_t crc32(uint32_t crc, const unsigned char *data, size_t length)
{
    if (!data)
        return 0;
    // Undoes the inversion that ended an earlier call, so its result can be carried on; a starting
    // 0 becomes 0xFFFFFFFF.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace vost
