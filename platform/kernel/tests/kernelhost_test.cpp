// The receiver's ring module served by kernelhost over FUSE, in the test's
// private namespaces: the session daemon stand-in and a display session
// client meet through the module's /dev/evring instead of a FIFO, the logger
// reads the module's session identifier, and interrupts come through the
// host's control file. And the stand-in's check module: what it removes
// goes from the kernel's cache of the tree.
#include "standin_check_calls.h"
#include "standin_world.h"

#include "rdm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned long kBase = 0x43C00000;

bool isLink(const char *path)
{
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// kernelhost serving modules at /run/platform/kernel, in the test's private
// namespaces (/dev is the world's own tmpfs); stopped by SIGTERM, after which
// it must exit 0 (no call made where the kernel would report it).
class ModuleHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mknod("/dev/fuse", S_IFCHR | 0666, ::makedev(10, 229)), 0) << std::strerror(errno);
        vosttest::mountTmpfs("/run/platform");
    }

    void startHost(const std::vector<std::string> &args)
    {
        std::vector<char *> argv{const_cast<char *>("kernelhost"), const_cast<char *>("--root"),
                                 const_cast<char *>("/run/platform/kernel")};
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        std::fflush(stdout);
        host_ = ::fork();
        if (host_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(KERNELHOST_PATH, argv.data());
            ::_exit(127);
        }
        ASSERT_GT(host_, 0);
    }

    void TearDown() override
    {
        if (host_ > 0) {
            world_.stopDaemon();
            ::kill(host_, SIGTERM);
            int raw = 0;
            const pid_t pid = host_;
            const bool ended = rdmtest::eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            EXPECT_TRUE(ended && WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "kernelhost stops on SIGTERM";
        }
    }

    rdmtest::StandinWorld world_;
    pid_t host_ = -1;
};

class KernelHost : public ModuleHost {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ModuleHost::SetUp());
        image_ = dir_ / "mem";
        const int fd = ::open(image_.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kBase + 0x10000), 0);
        void *p = ::mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kBase);
        ::close(fd);
        ASSERT_NE(p, MAP_FAILED);
        regs_ = static_cast<volatile uint32_t *>(p);

        ASSERT_NO_FATAL_FAILURE(startHost({"--mem", image_, "--device", "xlnx,ps7-evring-1.00.a@43c00000-43c0ffff",
                                           "--link", "dev/char/99:0=/dev/evring", "--mirror",
                                           "sys/class=/run/platform/sys/class", "--mirror",
                                           "proc=/run/platform/proc", "--module", EVRING_DECODER_PATH}));
        ASSERT_TRUE(rdmtest::eventually([] { return isLink(RDM_EVRING_DEVICE); }))
            << "kernelhost did not publish the device";
    }

    void TearDown() override
    {
        if (regs_)
            ::munmap(const_cast<uint32_t *>(regs_), 0x10000);
        const bool started = host_ > 0;
        ModuleHost::TearDown();
        if (started) {
            EXPECT_FALSE(isLink(RDM_EVRING_DEVICE)) << "its links go with it";
        }
    }

    static std::string read(const std::string &path)
    {
        return vosttest::readFile(path);
    }

    vosttest::TempDir dir_;
    std::string image_;
    volatile uint32_t *regs_ = nullptr;
};

TEST_F(KernelHost, SessionDaemonAndClientMeetThroughTheModule)
{
    ASSERT_NO_FATAL_FAILURE(world_.startDaemon());
    rdm_handle *handle = rdm_register();
    ASSERT_NE(handle, nullptr);
    uint32_t id = 99;
    EXPECT_EQ(rdm_session_request(handle, 800, 600, 32, 0, &id), RDM_SESSION_GRANTED);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: display session area reset"));
    EXPECT_EQ(rdm_session_done(handle, id), 0);
    rdm_unregister(handle);
    EXPECT_EQ(read("/run/platform/proc/evring").substr(0, 37), "irqs=0 overflows=0 masked_int_recv=0\n")
        << "the client's write reset the statistics";

    // A 2D interrupt raised through the host reaches the daemon as "00".
    regs_[0x8000 / 4] = 0x100;
    regs_[0x8004 / 4] = 0x100;
    regs_[0xCF00 / 4] = 0x1;
    regs_[0xCF04 / 4] = 0x1;
    vosttest::writeFile("/run/platform/kernel/control", "irq 61\n");
    EXPECT_TRUE(world_.log().waitFor("sessiond_standin: ignoring message 00"));
    EXPECT_EQ(world_.stopDaemon(), 0) << "a stop ends the daemon's read on the module";
}

TEST_F(KernelHost, TheLoggerShowsTheModulesSessionIdentifier)
{
    ASSERT_NO_FATAL_FAILURE(world_.startDaemon());
    EXPECT_EQ(read("/run/platform/sys/class/evring/Information/session_id"), "12345678\n");
    vosttest::writeFile("/run/platform/sys/class/evring/Information/set_session_id", "abc");
    EXPECT_EQ(read("/run/platform/sys/class/evring/Information/session_id"), "abc\n");
    const int fd = ::open(RDM_EVRING_DEVICE, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "99", 2), 2);
    ::close(fd);
    auto line = world_.log().waitFor("sessiond_standin: display session area reset");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message.substr(0, 13), "SESSION:abc\n ");
}

// The stand-in's check module, driven by writes to its device (the host
// passes no ioctl).
class CheckModuleHost : public ModuleHost {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ModuleHost::SetUp());
        ASSERT_NO_FATAL_FAILURE(startHost({"--module", STANDIN_CHECK_MODULE}));
        ASSERT_TRUE(rdmtest::eventually([] { return ::access(DEVICE, F_OK) == 0; }))
            << "kernelhost did not serve the module's device";
    }

    static void command(check_command command, check_call call)
    {
        const check_written_command written{command, call};
        const int fd = ::open(DEVICE, O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, &written, sizeof written), static_cast<ssize_t>(sizeof written))
            << std::strerror(errno);
        ::close(fd);
    }

    static bool present(const std::string &path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    static constexpr const char *DEVICE = "/run/platform/kernel/dev/char/120:0";
};

// A device or attribute a module removes while its class stays goes from the
// kernel's cache of the tree at once (the cache keeps what it found for a
// day): a stat no longer finds it.
TEST_F(CheckModuleHost, ARemovedDeviceOrAttributeNoLongerLooksPresentWhileItsClassStays)
{
    const std::string cls = "/run/platform/kernel/sys/class/check";
    // The class "check" with the device "check0" and its attribute "check".
    command(CHECK_PREPARE, CALL_DEVICE_REMOVE_FILE);
    ASSERT_TRUE(present(cls + "/check0/check"));

    command(CHECK_CALL, CALL_DEVICE_REMOVE_FILE);
    EXPECT_FALSE(present(cls + "/check0/check"));
    EXPECT_TRUE(present(cls + "/check0"));

    command(CHECK_CALL, CALL_DEVICE_DESTROY);
    EXPECT_FALSE(present(cls + "/check0"));
    EXPECT_TRUE(present(cls)) << "its class stays";

    command(CHECK_FINISH, CALL_DEVICE_DESTROY);
    EXPECT_FALSE(present(cls));
}

} // namespace
