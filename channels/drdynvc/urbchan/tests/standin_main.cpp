// Test main for tests that use the USB stand-in: the process runs under
// umockdev's preload library (it starts itself again with it when needed),
// in a private mount namespace with its own /tmp, so the command pipe
// "/tmp/urbchan" and the testbed never meet the host's or another test's.
#include <gtest/gtest.h>

#include "isolation.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

static const char kPreload[] = "libumockdev-preload.so.0";

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init(void);
// The sanitizer runtime must come first in the list of every program started
// with it, xfreerdp included.
static std::string sanitizerRuntime()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&__asan_init), &info) && info.dli_fname)
        return std::string(info.dli_fname) + ":";
    return "";
}
#else
static std::string sanitizerRuntime()
{
    return "";
}
#endif

int main(int argc, char **argv)
{
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, kPreload)) {
        std::string list = sanitizerRuntime() + (preload && *preload ? std::string(preload) + ":" : "") + kPreload;
        setenv("LD_PRELOAD", list.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "execv: %s\n", std::strerror(errno));
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !vosttest::hideTmpKeepingTrees()) {
        std::fprintf(stderr, "private /tmp: %s (these tests need root)\n", std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
