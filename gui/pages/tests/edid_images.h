// Crafted EDID base blocks for the resolution tests: a block of a version
// and revision with empty standard timings, detailed timings and display
// descriptors placed by byte offset, and the checksum byte.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>

namespace edidtest {

using Edid = std::array<unsigned char, 128>;

inline Edid baseBlock(int version, int revision)
{
    Edid e{};
    const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e.data(), header, 8);
    e[18] = static_cast<unsigned char>(version);
    e[19] = static_cast<unsigned char>(revision);
    for (int i = 38; i < 54; ++i)
        e[i] = 0x01;
    return e;
}

inline void detailed(Edid &e, int offset, int clock, int width, int hBlank, int height, int vBlank)
{
    e[offset] = clock & 0xFF;
    e[offset + 1] = (clock >> 8) & 0xFF;
    e[offset + 2] = width & 0xFF;
    e[offset + 3] = hBlank & 0xFF;
    e[offset + 4] = static_cast<unsigned char>(((width >> 8) << 4) | (hBlank >> 8));
    e[offset + 5] = height & 0xFF;
    e[offset + 6] = vBlank & 0xFF;
    e[offset + 7] = static_cast<unsigned char>(((height >> 8) << 4) | (vBlank >> 8));
}

inline void displayDescriptor(Edid &e, int offset, unsigned char tag, std::initializer_list<unsigned char> body)
{
    for (int i = 0; i < 18; ++i)
        e[offset + i] = 0;
    e[offset + 3] = tag;
    int i = 5;
    for (unsigned char b : body)
        e[offset + i++] = b;
}

// 1920x1080 at 148.5 MHz with 280/45 blanking: "1920x1080 60Hz".
inline void preferred1080(Edid &e)
{
    detailed(e, 54, 14850, 1920, 280, 1080, 45);
}

// Byte 127 made the block's checksum.
inline Edid withChecksum(Edid e)
{
    int sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += e[i];
    e[127] = static_cast<unsigned char>((256 - sum % 256) % 256);
    return e;
}

} // namespace edidtest
