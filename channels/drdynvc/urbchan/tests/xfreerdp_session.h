// Pieces of a session between a real xfreerdp (Debian's freerdp2-x11, on
// Xvfb) carrying the built plug-in and the test peer: child processes, waits,
// the command pipe, and the private namespaces the session runs in.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace xsession {

using Clock = std::chrono::steady_clock;

const char kAddinParent[] = "/usr/lib/x86_64-linux-gnu";

inline std::string readAll(const std::string &path)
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
    pid_t pid() const { return pid_; }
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

inline bool waitFor(const std::function<bool()> &ready, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool sendCommand(const std::string &text)
{
    int fd = open("/tmp/urbchan", O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// In a network namespace of its own: loopback up. An empty string, or what failed.
inline std::string bringLoopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket";
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok ? "" : std::string("lo up: ") + std::strerror(errno);
}

// A private network namespace with loopback up, the plug-in `plugin` in
// FreeRDP's add-in directory through an overlay, and a certificate for the
// peer in `dir`. An empty string, or what failed.
inline std::string prepareSession(const std::string &dir, const std::string &plugin)
{
    namespace fs = std::filesystem;
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    std::string error = bringLoopbackUp();
    if (!error.empty())
        return error;
    // Programs started from here carry the sanitizer runtime when this
    // process does; their own leaks are not looked at.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    fs::create_directories(dir + "/addins/freerdp2");
    fs::create_directories(dir + "/home");
    fs::copy_file(plugin, dir + "/addins/freerdp2/liburbchan-client.so", fs::copy_options::overwrite_existing);
    std::string lower = "lowerdir=" + dir + "/addins:" + kAddinParent;
    if (mount("overlay", kAddinParent, "overlay", MS_RDONLY, lower.c_str()) != 0)
        return std::string("overlay: ") + std::strerror(errno);
    if (system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=peer -days 2 -keyout " + dir +
                "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                   .c_str()) != 0)
        return "openssl";
    return "";
}

} // namespace xsession
