// Windows of a test's own /dev/mem: any address maps, stores land at their
// physical address in the image, and ranges the image does not hold are
// refused instead of faulting later.
#include "physmem.h"
#include "physmem_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

TEST(PhysMem, WindowsAtAnyAddressSeeAndChangeTheImage)
{
    vosttest::PhysMemImage mem;
    struct Case {
        uint64_t phys;
        size_t size;
    } cases[] = {
        {0x40000000, 0x10000},    // page aligned
        {0xE000B034, 4},          // inside a page
        {0xF8006FFC, 8},          // straddles two pages
        {0xFFFFFFFC, 4},          // the last word of the 32-bit space
        {0x10000000, 0x10000000}, // 256 MB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.phys);
        mem.write32(c.phys, 0xA5A50000u | uint32_t(c.size & 0xffff));
        physmem_window w;
        ASSERT_EQ(physmem_map(&w, c.phys, c.size), PHYSMEM_OK) << std::strerror(errno);
        volatile uint32_t *word = static_cast<volatile uint32_t *>(w.addr);
        EXPECT_EQ(*word, 0xA5A50000u | uint32_t(c.size & 0xffff));
        *word = 0x12345678;
        EXPECT_EQ(mem.read32(c.phys), 0x12345678u);
        EXPECT_GE(w.fd, 0);
        physmem_unmap(&w);
        EXPECT_EQ(w.addr, nullptr);
        EXPECT_EQ(w.fd, -1);
    }
    EXPECT_LT(mem.allocatedBytes(), uint64_t(1) << 20) << "the image stays sparse";
}

TEST(PhysMem, RangesTheImageDoesNotHoldAreRefused)
{
    vosttest::PhysMemImage mem;
    struct Case {
        uint64_t phys;
        size_t size;
        int err;
    } cases[] = {
        {0xFFFFFFFC, 8, ENXIO},        // runs past the end
        {uint64_t(1) << 32, 4, ENXIO}, // starts at the end
        {0x40000000, 0, EINVAL},
        {0x40000000, SIZE_MAX, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.phys << " " << c.size);
        physmem_window w;
        errno = 0;
        EXPECT_EQ(physmem_map(&w, c.phys, c.size), PHYSMEM_MAP_FAILED);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(w.addr, nullptr);
        EXPECT_EQ(w.fd, -1);
        physmem_unmap(&w);  // harmless
    }
}

} // namespace
