// The built plug-in in a real xfreerdp (Debian's freerdp2-x11, on Xvfb)
// against the test peer, with umockdev devices: in a private network and
// mount namespace, where the plug-in is installed in FreeRDP's add-in
// directory through an overlay that the host never sees.
#include "usb_standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char kAddinParent[] = "/usr/lib/x86_64-linux-gnu";

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process of this test, ended by its own id when still running.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &output, bool umockdev)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (!umockdev) {
                // Only the client needs the devices; the others run plain.
                const char *preload = getenv("LD_PRELOAD");
                std::string kept;
                for (std::string item : {std::string(preload ? preload : "")}) {
                    std::stringstream parts(item);
                    for (std::string part; std::getline(parts, part, ':');)
                        if (part.find("umockdev") == std::string::npos)
                            kept += (kept.empty() ? "" : ":") + part;
                }
                setenv("LD_PRELOAD", kept.c_str(), 1);
            }
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    // Waits at most `ms` for the child to end; its wait status, or -1.
    int wait(int ms)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = status;
                return status;
            }
            if (Clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (wait(3000) == -1) {
                kill(pid_, SIGKILL);
                wait(3000);
            }
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

bool waitFor(const std::function<bool()> &ready, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool sendCommand(const std::string &text)
{
    int fd = open("/tmp/urbchan", O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

void bringLoopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0);
    request.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
    close(fd);
}

class XfreerdpPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        bringLoopbackUp();
        // Programs started from here carry the sanitizer runtime when this
        // test does; their own leaks are not this test's subject.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        dir = "/tmp/xfreerdp-peer";
        fs::create_directories(dir + "/addins/freerdp2");
        fs::create_directories(dir + "/home");
        fs::copy_file(URBCHAN_PLUGIN, dir + "/addins/freerdp2/liburbchan-client.so");
        std::string lower = "lowerdir=" + dir + "/addins:" + kAddinParent;
        ASSERT_EQ(mount("overlay", kAddinParent, "overlay", MS_RDONLY, lower.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=peer -days 2 -keyout " + dir +
                          "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                             .c_str()),
                  0);
    }

    std::string peerLog() { return readAll(dir + "/peer.log"); }
    bool peerLogged(const std::string &text, int ms)
    {
        return waitFor([&] { return peerLog().find(text) != std::string::npos; }, ms);
    }

    usbstandin::Testbed usb;
    std::string dir;
};

// Messages of the server side, in hex.
const char kCapabilityRequest[] = "00000000010000000001000001000000";
const char kCapabilityAnswer[] = "00000000010000000100000000000000";
const char kChannelCreated[] = "020000400000000000010000010000000000000000000000";
const char kChannelCreatedAnswer[] = "030000400000000000010000010000000000000000000000";
const char kAddVirtualChannel[] = "010000400000000000010000";

TEST_F(XfreerdpPeer, ControlChannelInsertAndCleanEndInARealClient)
{
    std::ofstream(dir + "/script") << "open\n"
                                      "created 0\n"
                                   << "send 0 " << kCapabilityRequest << "\n"
                                   << "expect 0 " << kCapabilityAnswer << "\n"
                                   << "send 0 " << kChannelCreated << "\n"
                                   << "expect 0 " << kChannelCreatedAnswer << "\n"
                                   << "expect 0 " << kAddVirtualChannel << "\n"
                                   << "open\n"
                                      "created 1\n"
                                      "wait-file " + dir + "/go-detach\n"
                                      "send 1 " << kChannelCreated << "\n"
                                      "wait-file " + dir + "/go-stray\n"
                                      "open\n"
                                      "created 2\n"
                                   << "expect 0 " << kAddVirtualChannel << "\n"
                                   << "open\n"
                                      "created 3\n"
                                      "wait-file " + dir + "/go-end\n"
                                      "end\n";
    Child xvfb({"Xvfb", ":7", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, dir + "/xvfb.out", false);
    ASSERT_TRUE(waitFor([] { return fs::exists("/tmp/.X11-unix/X7"); }, 10000));
    Child peer({URBDRC_PEER, "33890", dir + "/cert.pem", dir + "/key.pem", dir + "/script", dir + "/peer.log"},
               dir + "/peer.out", false);
    ASSERT_TRUE(peerLogged("listening", 5000)) << readAll(dir + "/peer.out");

    setenv("DISPLAY", ":7", 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    Child client({"xfreerdp", "/v:127.0.0.1:33890", "/cert:ignore", "/sec:tls", "/u:user", "/p:secret",
                  "/size:320x240", "/dvc:urbchan", "/log-level:ERROR"},
                 dir + "/client.out", true);

    ASSERT_TRUE(peerLogged("created 0 0", 20000)) << peerLog() << readAll(dir + "/client.out");
    ASSERT_TRUE(peerLogged("step expect 0 " + std::string(kChannelCreatedAnswer), 10000)) << peerLog();
    ASSERT_TRUE(waitFor([] { return sendCommand("INSERT:1:2\n"); }, 5000));
    ASSERT_TRUE(peerLogged("created 1 0", 10000)) << peerLog() << readAll(dir + "/client.out");
    EXPECT_EQ(usb.state(1, 2).claimed, std::set<int>({0})) << "the device channel claimed the device";

    ASSERT_TRUE(sendCommand("DETACH:1:2\n"));
    ASSERT_TRUE(waitFor([&] { return usb.state(1, 2).claimed.empty(); }, 5000));
    std::ofstream(dir + "/go-detach").flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A channel that no device waits for is refused by the client.
    std::ofstream(dir + "/go-stray").flush();
    ASSERT_TRUE(peerLogged("created 2 ", 10000)) << peerLog();
    EXPECT_EQ(peerLog().find("created 2 0"), std::string::npos) << peerLog();

    // A second device stays redirected until the client ends.
    ASSERT_TRUE(sendCommand("INSERT:1:3\n"));
    ASSERT_TRUE(peerLogged("created 3 0", 10000)) << peerLog();
    EXPECT_EQ(usb.state(1, 3).claimed, std::set<int>({0, 1, 2}));

    std::ofstream(dir + "/go-end").flush();
    EXPECT_EQ(peer.wait(15000), 0) << peerLog();
    int status = client.wait(15000);
    std::string client_out = readAll(dir + "/client.out");
    ASSERT_NE(status, -1) << "the client did not end\n" << client_out;
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << client_out;
    EXPECT_EQ(client_out.find("AddressSanitizer"), std::string::npos) << client_out;
    EXPECT_TRUE(usb.state(1, 2).claimed.empty()) << "DETACH released the device";
    EXPECT_EQ(usb.state(1, 2).driver_bound, std::set<int>({0}));
    EXPECT_TRUE(usb.state(1, 3).claimed.empty()) << "the device is released when the client ends";
    if (HasFailure())
        std::fprintf(stderr, "peer log:\n%s\nclient output:\n%s\n", peerLog().c_str(), client_out.c_str());
}

} // namespace
