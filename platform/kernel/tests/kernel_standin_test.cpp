// The stand-in's interfaces for the modules to come: a platform device a
// module registers itself, bound to its driver by name; DMA-coherent
// memory that lands in the memory image at its bus address; ioctl.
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

} // namespace
