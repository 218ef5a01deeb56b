// Test main for widget tests that also need a world of their own: private
// mount, IPC and UTS namespaces as in isolated_main.cpp, then a QApplication
// on the offscreen platform, with the front end's folders empty
// (vosttest::hideFrontEndFiles).
#include "isolation.h"

#include <QApplication>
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
    vosttest::hideFrontEndFiles();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
