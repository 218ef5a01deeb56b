// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320, initial and final
// value inverted), with zlib's calling form and results: crc32(0, data, n),
// and crc32(crc32(0, a, n), b, m) continues over a then b.
//
// It lives in a namespace because zlib exports a C function of the same name:
// a program that links both (or a test that uses zlib's as its oracle) gets
// each of them, never one silently in place of the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vost {

// A null `data` returns 0, as zlib does.
uint32_t crc32(uint32_t crc, const unsigned char *data, size_t length);

} // namespace vost
