// A board for one kernel module under the kernel stand-in: a sparse memory
// image whose offsets are physical addresses, the module loaded from the
// build tree, its files opened through its own file operations, and a check
// that unloading left nothing registered. A world that ends fails its test
// when the module made a call that may sleep in atomic context.
#pragma once

#include "kstandin/control.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ktest {

class KernelWorld {
public:
    KernelWorld();
    ~KernelWorld();
    KernelWorld(const KernelWorld &) = delete;
    KernelWorld &operator=(const KernelWorld &) = delete;

    // A register window of the board at `base`; reg32/reg16/reg8 reach it.
    void mapWindow(unsigned long base, size_t size);
    void addDevice(const char *compatible, unsigned long base, size_t size);

    int load(const std::string &module, const char *params = nullptr);
    void unload();
    bool loaded() const { return module_ != nullptr; }
    kstandin_module *module() const { return module_; }

    void setReg32(uint32_t offset, uint32_t value);
    void setReg16(uint32_t offset, uint16_t value);
    void setReg8(uint32_t offset, uint8_t value);
    uint32_t reg32(uint32_t offset) const;

    // Kernel log lines since the last call.
    std::string log();
    // What kstandin_registered reports.
    static std::string registered();

private:
    std::string dir_;
    std::string image_;
    unsigned char *window_ = nullptr;
    size_t windowSize_ = 0;
    kstandin_module *module_ = nullptr;
};

// A file of the module's tree, closed at the end of its scope.
class KFile {
public:
    KFile(const std::string &path, int flags);
    ~KFile();
    KFile(const KFile &) = delete;
    KFile &operator=(const KFile &) = delete;
    int openResult() const { return openResult_; }
    kstandin_file *get() const { return file_; }
    // Reads up to `count` bytes once; the error as "-<errno>" text.
    std::string read(size_t count = 4096);
    ssize_t write(const std::string &bytes);
    int close();

private:
    kstandin_file *file_ = nullptr;
    int openResult_;
};

// A caller of the module in a thread of its own, for calls that sleep: the
// test goes on once the caller really waits in the stand-in, not after a
// guess of time. Joined at the end of its scope; a caller still waiting
// then is interrupted as by a signal first.
class CallerThread {
public:
    explicit CallerThread(std::function<void()> call);
    ~CallerThread();
    CallerThread(const CallerThread &) = delete;
    CallerThread &operator=(const CallerThread &) = delete;
    // What the caller sleeps on ("mutex", "semaphore", "wait queue",
    // "completion"), once it does; "" when it has not within a bound that
    // only a fault exhausts.
    std::string waitUntilWaiting();
    task_struct *task() const { return task_; }
    void join();

private:
    task_struct *task_ = nullptr;
    std::thread thread_;
};

// The whole text of a file (read until it ends).
std::string readAll(const std::string &path);
// Writes a file of the tree once; the module's result.
ssize_t writeOnce(const std::string &path, const std::string &bytes);

std::string modulePath(const std::string &name);

} // namespace ktest
