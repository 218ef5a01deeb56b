// The USB frame-number module under the kernel stand-in: its timer samples a
// simulated FRINDEX register, its debugfs file is read as the plug-in does.
#include "kernel_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using ktest::KernelWorld;
using ktest::KFile;

namespace {

constexpr unsigned long kUsbBase = 0xE0002000;
constexpr uint32_t kFrindex = 0x14C;

uint32_t frindex(uint32_t frame)
{
    return frame << 3;
}

TEST(UrbchanModule, PublishesTheFrameNumberExtendedByItsWraps)
{
    KernelWorld world;
    world.mapWindow(kUsbBase, 4096);
    world.setReg32(kFrindex, frindex(1500));
    ASSERT_EQ(world.load("urbchan"), 0);
    EXPECT_NE(world.log().find("URBCHAN assist module loaded"), std::string::npos);

    KFile file("sys/kernel/debug/urbchan", O_RDONLY);
    ASSERT_EQ(file.openResult(), 0);
    kstandin_jiffies_advance(4);
    EXPECT_EQ(file.read(11), "1500\n");
    EXPECT_EQ(file.read(11), "1500\n") << "every read on one descriptor gives the whole value";
    EXPECT_EQ(world.log(), "<5>URBCHAN assist timer STARTED\n");

    world.setReg32(kFrindex, frindex(2047));
    kstandin_jiffies_advance(4);
    EXPECT_EQ(file.read(11), "2047\n");
    world.setReg32(kFrindex, frindex(3));
    kstandin_jiffies_advance(4);
    EXPECT_EQ(file.read(11), "2051\n") << "2048 + the new frame number";
    world.setReg32(kFrindex, frindex(1024));
    kstandin_jiffies_advance(3);
    EXPECT_EQ(file.read(11), "2051\n") << "sampled every 4 jiffies";
    kstandin_jiffies_advance(1);
    EXPECT_EQ(file.read(11), "3072\n");
    EXPECT_EQ(world.log(), "") << "the start line comes once";
    file.close();

    world.unload();
    EXPECT_NE(world.log().find("URBCHAN assist module unloaded\n"), std::string::npos);
    EXPECT_EQ(KernelWorld::registered(), "");
}

// Without the controller's registers the load fails and leaves no timer
// that would read an unmapped window.
TEST(UrbchanModule, AFailedMappingFailsTheLoad)
{
    KernelWorld world;
    kstandin_memory_image(nullptr);
    EXPECT_EQ(world.load("urbchan"), -ENOMEM);
    EXPECT_EQ(KernelWorld::registered(), "");
    kstandin_jiffies_advance(8);
}

} // namespace
