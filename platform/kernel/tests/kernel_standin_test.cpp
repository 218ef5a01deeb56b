// The stand-in's interfaces for the modules to come: a platform device a
// module registers itself, bound to its driver by name; DMA-coherent
// memory that lands in the memory image at its bus address; ioctl. And what
// it checks in every module: calls made where the kernel would report them.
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
        kstandin_time_manual(1);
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
        kstandin_time_manual(0);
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

// As the kernel's checks: a call that may sleep is reported in an interrupt
// handler, in a timer function and under a spinlock (with interrupts on or
// off), and only there; a delay loop, an atomic allocation or a trylock is
// reported nowhere, nor is a removal of nothing, which the kernel returns
// from at once. vfree may sleep only outside interrupt context (in a handler
// or a timer function the kernel hands it to a worker); del_timer_sync spins
// and does not sleep, and is wrong only in hard-interrupt context, where the
// kernel warns; dma_free_coherent is wrong with interrupts off.
TEST_F(SleepChecks, CallsAreReportedWhereTheKernelReportsThem)
{
    enum Where { Nowhere = 0, UnderSpinlock = 1, InHandler = 2, InTimer = 4, UnderIrqSpinlock = 8, Atomic = 15 };
    const std::string sleeping = "<3>BUG: sleeping function called from invalid context: ";
    const std::string warning = "<4>WARNING: ";
    struct Case {
        check_call call;
        const char *name;
        int reported;
        std::string heading;
        // What a report under a spinlock taken with interrupts off says.
        const char *irqsOff = "under a spinlock";
    };
    const Case cases[] = {
        {CALL_KMALLOC_KERNEL, "kmalloc(GFP_KERNEL)", Atomic, sleeping},
        {CALL_KMALLOC_ATOMIC, "kmalloc(GFP_ATOMIC)", Nowhere, sleeping},
        {CALL_VMALLOC, "vmalloc", Atomic, sleeping},
        {CALL_MUTEX_LOCK, "mutex_lock", Atomic, sleeping},
        {CALL_MUTEX_LOCK_INTERRUPTIBLE, "mutex_lock_interruptible", Atomic, sleeping},
        {CALL_MUTEX_TRYLOCK, "mutex_trylock", Nowhere, sleeping},
        {CALL_DOWN, "down", Atomic, sleeping},
        {CALL_DOWN_INTERRUPTIBLE, "down_interruptible", Atomic, sleeping},
        {CALL_DOWN_TRYLOCK, "down_trylock", Nowhere, sleeping},
        {CALL_COPY_TO_USER, "copy_to_user", Atomic, sleeping},
        {CALL_COPY_FROM_USER, "copy_from_user", Atomic, sleeping},
        {CALL_MSLEEP, "msleep", Atomic, sleeping},
        {CALL_SCHEDULE, "schedule", Atomic, sleeping},
        {CALL_WAIT_EVENT, "wait_event", Atomic, sleeping},
        {CALL_WAIT_FOR_COMPLETION, "wait_for_completion_timeout", Atomic, sleeping},
        {CALL_UDELAY, "udelay", Nowhere, sleeping},
        {CALL_MDELAY, "mdelay", Nowhere, sleeping},
        {CALL_DMA_ALLOC_KERNEL, "dma_alloc_coherent(GFP_KERNEL)", Atomic, sleeping},
        {CALL_DMA_ALLOC_ATOMIC, "dma_alloc_coherent(GFP_ATOMIC)", Nowhere, sleeping},
        {CALL_UNMAP_DATA_KERNEL, "dmaengine_get_unmap_data(GFP_KERNEL)", Atomic, sleeping},
        {CALL_REQUEST_IRQ, "request_irq", Atomic, sleeping},
        {CALL_FREE_IRQ, "free_irq", Atomic, sleeping},
        {CALL_IOREMAP, "ioremap", Atomic, sleeping},
        {CALL_IOREMAP_NOCACHE, "ioremap_nocache", Atomic, sleeping},
        {CALL_IOUNMAP, "iounmap", Atomic, sleeping},
        {CALL_CLASS_CREATE, "class_create", Atomic, sleeping},
        {CALL_PROC_CREATE, "proc_create", Atomic, sleeping},
        {CALL_DEBUGFS_CREATE_FILE, "debugfs_create_file", Atomic, sleeping},
        {CALL_DEVICE_CREATE, "device_create", Atomic, sleeping},
        {CALL_DEVICE_CREATE_FILE, "device_create_file", Atomic, sleeping},
        {CALL_DEVICE_DESTROY, "device_destroy", Atomic, sleeping},
        {CALL_DEVICE_REMOVE_FILE, "device_remove_file", Atomic, sleeping},
        {CALL_CLASS_DESTROY, "class_destroy", Atomic, sleeping},
        {CALL_CDEV_ADD, "cdev_add", Atomic, sleeping},
        {CALL_CDEV_DEL, "cdev_del", Atomic, sleeping},
        {CALL_REGISTER_CHRDEV_REGION, "register_chrdev_region", Atomic, sleeping},
        {CALL_ALLOC_CHRDEV_REGION, "alloc_chrdev_region", Atomic, sleeping},
        {CALL_UNREGISTER_CHRDEV_REGION, "unregister_chrdev_region", Atomic, sleeping},
        {CALL_PROC_REMOVE, "proc_remove", Atomic, sleeping},
        {CALL_REMOVE_PROC_ENTRY, "remove_proc_entry", Atomic, sleeping},
        {CALL_DEBUGFS_CREATE_DIR, "debugfs_create_dir", Atomic, sleeping},
        {CALL_DEBUGFS_REMOVE, "debugfs_remove", Atomic, sleeping},
        {CALL_DEBUGFS_REMOVE_RECURSIVE, "debugfs_remove_recursive", Atomic, sleeping},
        {CALL_PLATFORM_DRIVER_REGISTER, "platform_driver_register", Atomic, sleeping},
        {CALL_PLATFORM_DRIVER_UNREGISTER, "platform_driver_unregister", Atomic, sleeping},
        {CALL_VFREE, "vfree", UnderSpinlock | UnderIrqSpinlock, sleeping},
        {CALL_DEL_TIMER_SYNC, "del_timer_sync", InHandler, warning},
        {CALL_DEBUGFS_REMOVE_NULL, "debugfs_remove", Nowhere, sleeping},
        {CALL_DEBUGFS_REMOVE_RECURSIVE_NULL, "debugfs_remove_recursive", Nowhere, sleeping},
        {CALL_CLASS_DESTROY_NULL, "class_destroy", Nowhere, sleeping},
        {CALL_PLATFORM_DEVICE_REGISTER, "platform_device_register", Atomic, sleeping},
        {CALL_PLATFORM_DEVICE_UNREGISTER, "platform_device_unregister", Atomic, sleeping},
        {CALL_DMA_FREE_COHERENT, "dma_free_coherent", InHandler | UnderIrqSpinlock, warning, "with interrupts off"},
    };
    static_assert(sizeof cases / sizeof cases[0] == CALL_COUNT, "every call the module makes");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What is reported in a place: nothing, or the call's line.
        const auto report = [&c](Where where, const char *place) {
            return c.reported & where ? std::string(c.name) + " " + place + "\n" : std::string();
        };
        // Each report is also in the kernel log, under the kernel's heading.
        const auto logged = [&c](const std::string &reported) {
            const std::string log = take(kstandin_log_take());
            if (!reported.empty())
                EXPECT_NE(log.find(c.heading + reported), std::string::npos) << log;
            else
                EXPECT_TRUE(log.find("BUG:") == std::string::npos && log.find("WARNING:") == std::string::npos)
                    << log;
        };

        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_UNLOCKED, c.call), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), "") << "in process context, unlocked";
        logged("");

        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_UNDER_SPINLOCK, c.call), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), report(UnderSpinlock, "under a spinlock"));
        logged(report(UnderSpinlock, "under a spinlock"));

        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_UNDER_SPINLOCK_IRQ, c.call), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), report(UnderIrqSpinlock, c.irqsOff));
        logged(report(UnderIrqSpinlock, c.irqsOff));

        ASSERT_EQ(kstandin_ioctl(file, CHECK_CALL_ARM_INTERRUPT, c.call), 0);
        EXPECT_EQ(kstandin_irq_raise(90), 1);
        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_ARMED_RESULT, 0), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), report(InHandler, "in an interrupt handler"));
        logged(report(InHandler, "in an interrupt handler"));

        ASSERT_EQ(kstandin_ioctl(file, CHECK_CALL_ARM_TIMER, c.call), 0);
        kstandin_jiffies_advance(1);
        EXPECT_EQ(kstandin_ioctl(file, CHECK_CALL_ARMED_RESULT, 0), 0);
        EXPECT_EQ(take(kstandin_atomic_sleeps_take()), report(InTimer, "in a timer function"));
        logged(report(InTimer, "in a timer function"));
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
