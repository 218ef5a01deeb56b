// A test's own physical memory: a 4 GiB sparse file on a private tmpfs,
// shown at /dev/mem for as long as the object lives, as a simulated unit has
// it. Programs the test starts (and the test itself, through physmem_map)
// then map windows of it; the test seeds and checks registers by address.
// Only valid in a test linked with vost_isolated_main (a private mount
// namespace); fails the calling test on error.
#pragma once

#include "isolation.h"

#include <cstdint>
#include <string>

namespace vosttest {

class PhysMemImage {
public:
    PhysMemImage();
    ~PhysMemImage();
    PhysMemImage(const PhysMemImage &) = delete;
    PhysMemImage &operator=(const PhysMemImage &) = delete;

    const std::string &path() const { return path_; }  // the file behind /dev/mem
    void write32(uint64_t address, uint32_t value);
    void write16(uint64_t address, uint16_t value);
    void write8(uint64_t address, uint8_t value);
    void writeBytes(uint64_t address, const void *data, size_t length);
    uint32_t read32(uint64_t address) const;
    uint16_t read16(uint64_t address) const;
    uint8_t read8(uint64_t address) const;
    void readBytes(uint64_t address, void *data, size_t length) const;
    uint64_t allocatedBytes() const;  // what the sparse file really holds

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

} // namespace vosttest
