// The stand-in's interfaces for the modules to come: a platform device a
// module registers itself, bound to its driver by name; DMA-coherent
// memory that lands in the memory image at its bus address; ioctl. And what
// it checks in every module: calls that may sleep made in atomic context.
#include "kstandin/control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string take(char *text)
{
    std::string out = text;
    std::free(text);
    return out;
}

TEST(KernelStandin, ModuleDevicesDmaMemoryAndIoctl)
{
    char image[] = "/tmp/kstandin-dma-XXXXXX";
    const int fd = ::mkstemp(image);
    ASSERT_GE(fd, 0);
    constexpr unsigned long kDma = 0x10000000;
    ASSERT_EQ(::ftruncate(fd, kDma + 0x100000), 0);
    kstandin_memory_image(image);
    kstandin_dma_region(kDma, 0x100000);
    take(kstandin_log_take());

    kstandin_module *module = nullptr;
    ASSERT_EQ(kstandin_module_load(STANDIN_CHECK_MODULE, nullptr, &module), 0);
    EXPECT_EQ(take(kstandin_log_take()), "<6>check: probed hidg.0, dma at 10000000\n");
    uint32_t word = 0;
    ASSERT_EQ(::pread(fd, &word, sizeof word, kDma + 8188), static_cast<ssize_t>(sizeof word));
    EXPECT_EQ(word, 0x5a5aa5a5u) << "what the module wrote is at the bus address";

    kstandin_file *file = nullptr;
    ASSERT_EQ(kstandin_open("dev/char/120:0", O_RDWR, &file), 0);
    EXPECT_EQ(kstandin_ioctl(file, 7, 41), 42);
    EXPECT_EQ(kstandin_ioctl(file, 8, 0), -ENOTTY);
    kstandin_close(file);

    kstandin_module_unload(module);
    EXPECT_EQ(take(kstandin_registered()), "");
    kstandin_memory_image(nullptr);
    kstandin_dma_region(0, 0);
    ::close(fd);
    ::unlink(image);
}

class SleepChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kstandin_module_load(STANDIN_CHECK_MODULE, nullptr, &module), 0);
        ASSERT_EQ(kstandin_open("dev/char/120:0", O_RDWR, &file), 0);
        take(kstandin_log_take());
        take(kstandin_atomic_sleeps_take());
    }
    void TearDown() override
    {
        kstandin_close(file);
        kstandin_module_unload(module);
        EXPECT_EQ(take(kstandin_registered()), "");
    }
    kstandin_module *module = nullptr;
    kstandin_file *file = nullptr;
    char user[8] = {};
};

TEST_F(SleepChecks, SleepingCallsUnderASpinlockOrInAnInterruptHandlerAreReported)
{
    const unsigned long to = reinterpret_cast<unsigned long>(user);
    EXPECT_EQ(kstandin_ioctl(file, 10, to), 0);
    EXPECT_EQ(take(kstandin_atomic_sleeps_take()), "") << "the same calls outside atomic context";
    EXPECT_STREQ(user, "ok");

    EXPECT_EQ(kstandin_ioctl(file, 9, to), 0);
    EXPECT_EQ(take(kstandin_atomic_sleeps_take()),
              "kmalloc(GFP_KERNEL) under a spinlock\n"
              "mutex_lock under a spinlock\n"
              "copy_to_user under a spinlock\n"
              "msleep under a spinlock\n");
    EXPECT_NE(take(kstandin_log_take())
                  .find("<3>BUG: sleeping function called from invalid context: msleep under a spinlock\n"),
              std::string::npos);

    EXPECT_EQ(kstandin_irq_raise(90), 1);
    EXPECT_EQ(take(kstandin_atomic_sleeps_take()), "kmalloc(GFP_KERNEL) in an interrupt handler\n");
}

// An interrupt that comes while a critical section has interrupts off runs
// as the section ends, in the thread that ran it.
TEST_F(SleepChecks, APendingInterruptRunsWhenInterruptsComeBackOn)
{
    kstandin_irq_pend(90);
    EXPECT_EQ(kstandin_ioctl(file, 11, 0), 0);
    const std::string log = take(kstandin_log_take());
    const size_t section = log.find("<6>check: in the section\n");
    const size_t interrupt = log.find("<6>check: interrupt\n");
    const size_t after = log.find("<6>check: after the section\n");
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(section, interrupt) << log;
    EXPECT_LT(interrupt, after) << log;
    EXPECT_EQ(kstandin_ioctl(file, 11, 0), 0);
    EXPECT_EQ(take(kstandin_log_take()), "<6>check: in the section\n<6>check: after the section\n")
        << "taken once";
    take(kstandin_atomic_sleeps_take());
}

} // namespace
