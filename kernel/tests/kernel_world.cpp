#include "kernel_world.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/mman.h>
#include <unistd.h>

namespace ktest {

CallerThread::CallerThread(std::function<void()> call)
{
    // The new thread publishes its own task before it makes the call, and the constructor blocks
    // until then, so task_ is set before waitUntilWaiting or the destructor can use it.
    std::promise<task_struct *> started;
    std::future<task_struct *> task = started.get_future();
    thread_ = std::thread([started = std::move(started), call]() mutable {
        started.set_value(kstandin_task_self());
        call();
    });
    task_ = task.get();
}

CallerThread::~CallerThread()
{
    // After join() the thread is no longer joinable, and its task must not be interrupted any
    // more.
    if (!thread_.joinable())
        return;
    // The interrupt comes before the join, because a caller still asleep would keep the join
    // waiting.
    kstandin_task_interrupt(task_);
    thread_.join();
}

std::string CallerThread::waitUntilWaiting()
{
    constexpr unsigned kBoundMs = 20000;
    const char *on = kstandin_task_wait_until_waiting(task_, kBoundMs);
    return on ? on : "";
}

void CallerThread::join()
{
    thread_.join();
}

std::string modulePath(const std::string &name)
{
    return std::string(KERNEL_MODULE_DIR) + "/" + name + ".ko";
}

KernelWorld::KernelWorld()
{
    char dir[] = "/tmp/kstandin-XXXXXX";
    if (!::mkdtemp(dir))
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    dir_ = dir;
    image_ = dir_ + "/mem";
    const int fd = ::open(image_.c_str(), O_RDWR | O_CREAT, 0600);
    // Sparse: physical addresses up to 4 GiB cost nothing.
    if (fd < 0 || ::ftruncate(fd, 0x100000000LL) != 0)
        ADD_FAILURE() << "memory image: " << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    kstandin_memory_image(image_.c_str());
    kstandin_time_manual(1);
    // Takes and drops what an earlier world left in the log and the sleep record, so that a test
    // sees only its own lines.
    std::free(kstandin_log_take());
    std::free(kstandin_atomic_sleeps_take());
}

KernelWorld::~KernelWorld()
{
    // Unloading comes before the sleep record is read, so calls made by the module's exit code are
    // checked too.
    if (module_)
        unload();
    char *sleeps = kstandin_atomic_sleeps_take();
    EXPECT_STREQ(sleeps, "") << "calls that may sleep, made in atomic context";
    std::free(sleeps);
    kstandin_platform_devices_clear();
    kstandin_memory_image(nullptr);
    if (window_)
        ::munmap(window_, windowSize_);
    ::unlink(image_.c_str());
    ::rmdir(dir_.c_str());
}

void KernelWorld::mapWindow(unsigned long base, size_t size)
{
    const int fd = ::open(image_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // MAP_SHARED makes writes here reach the image file itself; a private mapping would keep them
    // from the module. The base is the file offset, so it must be a multiple of the page size.
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    window_ = static_cast<unsigned char *>(p);
    windowSize_ = size;
}

void KernelWorld::addDevice(const char *compatible, unsigned long base, size_t size)
{
    // The end address is inclusive: base 0x1000 with size 0x100 ends at 0x10FF.
    kstandin_platform_device_add(compatible, base, base + size - 1);
}

int KernelWorld::load(const std::string &module, const char *params)
{
    return kstandin_module_load(modulePath(module).c_str(), params, &module_);
}

void KernelWorld::unload()
{
    kstandin_module_unload(module_);
    module_ = nullptr;
}

void KernelWorld::setReg32(uint32_t offset, uint32_t value)
{
    // The offset counts from the base given to mapWindow, which must have succeeded before.
    // Copying bytes asks for no alignment and keeps the host's byte order.
    std::memcpy(window_ + offset, &value, 4);
}

void KernelWorld::setReg16(uint32_t offset, uint16_t value)
{
    std::memcpy(window_ + offset, &value, 2);
}

void KernelWorld::setReg8(uint32_t offset, uint8_t value)
{
    window_[offset] = value;
}

uint32_t KernelWorld::reg32(uint32_t offset) const
{
    uint32_t value;
    std::memcpy(&value, window_ + offset, 4);
    return value;
}

std::string KernelWorld::log()
{
    char *text = kstandin_log_take();
    std::string out = text;
    std::free(text);
    return out;
}

std::string KernelWorld::registered()
{
    char *text = kstandin_registered();
    std::string out = text;
    std::free(text);
    return out;
}

KFile::KFile(const std::string &path, int flags)
{
    openResult_ = kstandin_open(path.c_str(), flags, &file_);
}

KFile::~KFile()
{
    close();
}

int KFile::close()
{
    // Clearing file_ makes a second close return 0, so the destructor does nothing after an
    // explicit close or a failed open.
    const int result = file_ ? kstandin_close(file_) : 0;
    file_ = nullptr;
    return result;
}

std::string KFile::read(size_t count)
{
    std::string buf(count, '\0');
    const ssize_t n = kstandin_read(file_, buf.data(), count);
    // A result of -22 becomes the text "-22", while the end of the file gives an empty string.
    if (n < 0)
        return "-" + std::to_string(-n);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

ssize_t KFile::write(const std::string &bytes)
{
    return kstandin_write(file_, bytes.data(), bytes.size());
}

std::string readAll(const std::string &path)
{
    KFile f(path, O_RDONLY);
    // A failed open is returned as text, such as "open -2", so that a comparison with the expected
    // contents shows the error.
    if (f.openResult() != 0)
        return "open " + std::to_string(f.openResult());
    std::string all;
    for (;;) {
        std::string part = f.read(100);
        if (part.empty() || part[0] == '-')
            break;
        all += part;
    }
    return all;
}

ssize_t writeOnce(const std::string &path, const std::string &bytes)
{
    KFile f(path, O_WRONLY);
    if (f.openResult() != 0)
        return f.openResult();
    return f.write(bytes);
}

} // namespace ktest
