// Test main that first moves the process into private mount, IPC and UTS
// namespaces. Mounts made by the tests vanish with the process, and System V
// segments are the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "unshare: %s (these tests need root)\n", std::strerror(errno));
        return 1;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
