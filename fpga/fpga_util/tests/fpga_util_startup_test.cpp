// The display and cursor listers' build of the library checks at start-up
// that the host interface's FIFOs are empty, and ends the process when not.
#include "fpga_util.h"
#include "physmem_image.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr uint64_t kRegs = 0x30000000;  // first generation

TEST(FpgaUtilStartup, EmptyFifosPass)
{
    vosttest::PhysMemImage mem;
    // No backend is installed here, so the library reads these levels straight from the mapped
    // image. The read level is left unwritten and must be 0 for the check to pass.
    mem.write16(kRegs + HOST_INTERFACE_ADDRESS_LEVEL_ADDR, 0x40);
    mem.write16(kRegs + HOST_INTERFACE_WRITE_LEVEL_ADDR, 0x40);
    EXPECT_EQ(fpga_init_reg(), 0);
    EXPECT_NE(fpga_mmap_reg, nullptr);
    fpga_deinit();
}

TEST(FpgaUtilStartup, FirstLevelOutOfPlaceEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each row leaves the levels checked later wrong too where it can, so the message also proves
    // the order: in the first row all three are wrong and only the read level is named.
    struct Case {
        uint16_t rlevel, alevel, wlevel;
        const char *message;
    } cases[] = {
        {2, 0x3F, 0x3F, "^FATAL ERROR fpga_init_reg: HOST_INTERFACE_READ_LEVEL_ADDR still reads:0x2 ADDR_HOST_HIFDBGST:a5\n$"},
        {0, 0x3F, 0x3F, "^FATAL ERROR:fpga_init_reg: HOST_INTERFACE_ADDRESS_LEVEL_ADDR reads:0x3f ADDR_HOST_HIFDBGST:a5\n$"},
        {0, 0x40, 0, "^FATAL ERROR:fpga_init_reg: HOST_INTERFACE_WRITE_LEVEL_ADDR reads:0x0 ADDR_HOST_HIFDBGST:a5\n$"},
    };
    for (const Case &c : cases) {
        vosttest::PhysMemImage mem;
        mem.write16(kRegs + HOST_INTERFACE_READ_LEVEL_ADDR, c.rlevel);
        mem.write16(kRegs + HOST_INTERFACE_ADDRESS_LEVEL_ADDR, c.alevel);
        mem.write16(kRegs + HOST_INTERFACE_WRITE_LEVEL_ADDR, c.wlevel);
        mem.write8(kRegs + ADDR_HOST_HIFDBGST, 0xA5);
        // The death test matches standard error while the library prints to standard output, hence
        // the dup2. exit(-1) reaches the parent as status 255.
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                fpga_init_reg();
            },
            testing::ExitedWithCode(255), c.message);
    }
}

} // namespace
