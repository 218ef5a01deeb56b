// main() of the tests that need simulated units. Started by CTest on the host,
// the program starts itself again inside the simulated manager unit (the
// build tree is visible there at the same path) and runs its tests there,
// where the units of the test LAN are reachable. Inside, it works in a
// private mount namespace with its own empty "/mnt/perm", so the known-hosts
// file of one test program never meets another's.
#include <gtest/gtest.h>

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

const char *const IN_UNIT = "UNITCONTROL_IN_UNIT";

bool onlyListing(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

int runInManager(int argc, char **argv)
{
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    std::string target = std::string(UNITCONTROL_TEST_LAN) + "/mgr";
    std::string marker = std::string(IN_UNIT) + "=1";
    std::vector<const char *> args = {UNITCONTROL_SIMCTL, "exec", target.c_str(), "--env", marker.c_str(), "--", self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(UNITCONTROL_SIMCTL, const_cast<char *const *>(args.data()));
    std::perror("exec simctl");
    return 1;
}

bool privatePermanentPartition()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", "/mnt/perm", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "private /mnt/perm: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool inUnit = std::getenv(IN_UNIT) != nullptr;
    if (!inUnit && !onlyListing(argc, argv))
        return runInManager(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (inUnit && !privatePermanentPartition())
        return 1;
    return RUN_ALL_TESTS();
}
