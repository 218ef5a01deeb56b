// The stand-in's interfaces for the modules to come: a platform device a
// module registers itself, bound to its driver by name; DMA-coherent
// memory that lands in the memory image at its bus address; ioctl. And what
// it checks in every module: calls that may sleep made in atomic context.
#include "kstandin/control.h"
#include "standin_check_calls.h"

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
    EXPECT_EQ(kstandin_ioctl(file, CHECK_ADD_ONE, 41), 42);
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
        const int fd = ::mkstemp(image);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kDma + 0x100000), 0);
        ::close(fd);
        kstandin_memory_image(image);
        kstandin_dma_region(kDma, 0x100000);
        ASSERT_EQ(kstandin_module_load(STANDIN_CHECK_MODULE, nullptr, &module), 0);
        ASSERT_EQ(kstandin_open("dev/char/120:0", O_RDWR, &file), 0);
        ASSERT_EQ(kstandin_ioctl(file, CHECK_SET_USER, reinterpret_cast<unsigned long>(user)), 0);
        take(kstandin_log_take());
        take(kstandin_atomic_sleeps_take());
    }
    void TearDown() override
    {
        kstandin_close(file);
        kstandin_module_unload(module);
        EXPECT_EQ(take(kstandin_registered()), "");
        kstandin_memory_image(nullptr);
        kstandin_dma_region(0, 0);
        ::unlink(image);
    }
    static constexpr unsigned long kDma = 0x10000000;
    char image[32] = "/tmp/kstandin-sleep-XXXXXX";
    kstandin_module *module = nullptr;
    kstandin_file *file = nullptr;
    char user[8] = {};
};

// As the kernel's might-sleep check: a call that may sleep is reported in
// an interrupt handler and under a spinlock, and only there; a delay loop,
// an atomic allocation or a trylock is reported nowhere.
TEST_F(SleepChecks, CallsThatMaySleepAreReportedInAtomicContextOnly)
{
    struct Case {
        check_call call;
        const char *report; // nullptr: legal in atomic context
    };
    const Case cases[] = {
        {CALL_KMALLOC_KERNEL, "kmalloc(GFP_KERNEL)"},
        {CALL_KMALLOC_ATOMIC, nullptr},
        {CALL_VMALLOC, "vmalloc"},
        {CALL_MUTEX_LOCK, "mutex_lock"},
        {CALL_MUTEX_LOCK_INTERRUPTIBLE, "mutex_lock_interruptible"},
        {CALL_MUTEX_TRYLOCK, nullptr},
        {CALL_DOWN, "down"},
        {CALL_DOWN_INTERRUPTIBLE, "down_interruptible"},
        {CALL_DOWN_TRYLOCK, nullptr},
        {CALL_COPY_TO_USER, "copy_to_user"},
        {CALL_COPY_FROM_USER, "copy_from_user"},
        {CALL_MSLEEP, "msleep"},
        {CALL_SCHEDULE, "schedule"},
        {CALL_WAIT_EVENT, "wait_event"},
        {CALL_WAIT_FOR_COMPLETION, "wait_for_completion_timeout"},
        {CALL_UDELAY, nullptr},
        {CALL_MDELAY, nullptr},
        {CALL_DMA_ALLOC_KERNEL, "dma_alloc_coherent(GFP_KERNEL)"},
        {CALL_DMA_ALLOC_ATOMIC, nullptr},
        {CALL_UNMAP_DATA_KERNEL, "dmaengine_get_unmap_data(GFP_KERNEL)"},
        {CALL_REQUEST_IRQ, "request_irq"},
        {CALL_FREE_IRQ, "free_irq"},
        {CALL_IOREMAP, "ioremap"},
        {CALL_IOREMAP_NOCACHE, "ioremap_nocache"},
        {CALL_IOUNMAP, "iounmap"},
        {CALL_CLASS_CREATE, "class_create"},
        {CALL_PROC_CREATE, "proc_create"},
        {CALL_DEBUGFS_CREATE_FILE, "debugfs_create_file"},
    };
    static_assert(sizeof cases / sizeof cases[0] == CALL_COUNT, "every call the module makes");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report ? c.report : "a legal call, number " + std::to_string(c.call));
        const std::string spinlock = c.report ? std::string(c.report) + " under a spinlock\n" : "";
        const std::string handler = c.report ? std::string(c.report) + " in an interrupt handler\n" : "";

        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_UNLOCKED, c.call), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), "") << "in process context, unlocked";

        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_UNDER_SPINLOCK, c.call), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), spinlock);

        ASSERT_EQ(kstandin_ioctl(file, CHECK_CALL_ARM_INTERRUPT, c.call), 0);
        EXPECT_EQ(kstandin_irq_raise(90), 1);
        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_INTERRUPT_RESULT, 0), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), handler);

        const std::string log = take(kstandin_log_take());
        if (c.report)
            EXPECT_NE(log.find("<3>BUG: sleeping function called from invalid context: " + handler), std::string::npos)
                << log;
        else
            EXPECT_EQ(log.find("BUG:"), std::string::npos) << log;
    }
    EXPECT_STREQ(user, "ok") << "copy_to_user reached the caller";
}

// An interrupt that comes while a critical section has interrupts off runs
// as the section ends, in the thread that ran it.
TEST_F(SleepChecks, APendingInterruptRunsWhenInterruptsComeBackOn)
{
    kstandin_irq_pend(90);
    EXPECT_EQ(kstandin_ioctl(file, CHECK_CRITICAL_SECTION, 0), 0);
    const std::string log = take(kstandin_log_take());
    const size_t section = log.find("<6>check: in the section\n");
    const size_t interrupt = log.find("<6>check: interrupt\n");
    const size_t after = log.find("<6>check: after the section\n");
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(section, interrupt) << log;
    EXPECT_LT(interrupt, after) << log;
    EXPECT_EQ(kstandin_ioctl(file, CHECK_CRITICAL_SECTION, 0), 0);
    EXPECT_EQ(take(kstandin_log_take()), "<6>check: in the section\n<6>check: after the section\n")
        << "taken once";
    take(kstandin_atomic_sleeps_take());
}

} // namespace
