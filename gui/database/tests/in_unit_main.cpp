// main() of the database tests that run inside a simulated unit of the test
// LAN (DATABASE_TEST_UNIT): the pull, from a receiver to its manager, and the
// main window's export, with the unit's own devices and mounts. Started by
// CTest on the host, the program starts itself again inside the unit (the
// build tree is visible there at the same path) and runs its tests there, in
// a private mount namespace with an empty "/mnt/perm" of its own. Files under
// "/usr/local" are the unit's own (its tools there, such as the stick's mount,
// stay in reach); the tests lay what they need there. With DATABASE_TEST_QT
// the tests run with a QApplication on Qt's offscreen platform.
#include <gtest/gtest.h>

#ifdef DATABASE_TEST_QT
#include <QApplication>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const IN_UNIT = "DATABASE_IN_UNIT";

bool onlyListing(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

int runInUnit(int argc, char **argv)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    const std::string target = std::string(DATABASE_TEST_LAN) + "/" DATABASE_TEST_UNIT;
    const std::string marker = std::string(IN_UNIT) + "=1";
    std::vector<const char *> args = {DATABASE_SIMCTL, "exec", target.c_str(), "--env", marker.c_str(), "--", self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(DATABASE_SIMCTL, const_cast<char *const *>(args.data()));
    std::perror("exec simctl");
    return 1;
}

bool privateFiles()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "private mount namespace: %s\n", std::strerror(errno));
        return false;
    }
    if (::mount("tmpfs", "/mnt/perm", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "private /mnt/perm: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const bool inUnit = std::getenv(IN_UNIT) != nullptr;
    if (!inUnit && !onlyListing(argc, argv))
        return runInUnit(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (inUnit && !privateFiles())
        return 1;
#ifdef DATABASE_TEST_QT
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
