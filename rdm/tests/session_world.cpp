#include "session_world.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rdmtest {

bool eventually(const std::function<bool()> &condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ChildProcess::ChildProcess(const Body &body)
{
    int out[2];
    int note[2];
    int go[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(note, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(note[0]);
        ::close(go[1]);
        notifyWrite_ = note[1];
        proceedRead_ = go[0];
        const int status = body(*this);
        std::fflush(stdout);
        ::_exit(status);
    }
    ::close(out[1]);
    ::close(note[1]);
    ::close(go[0]);
    outFd_ = out[0];
    notifyRead_ = note[0];
    proceedWrite_ = go[1];
    if (pid_ < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0)
        ::close(outFd_);
    if (notifyRead_ >= 0)
        ::close(notifyRead_);
    if (proceedWrite_ >= 0)
        ::close(proceedWrite_);
}

static bool readByte(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
}

static bool writeByte(int fd)
{
    const char byte = 1;
    return ::write(fd, &byte, 1) == 1;
}

void ChildProcess::notify()
{
    if (!writeByte(notifyWrite_))
        ::_exit(120);
}

bool ChildProcess::waitNotified(int timeoutMs)
{
    return readByte(notifyRead_, timeoutMs);
}

void ChildProcess::proceed()
{
    if (!writeByte(proceedWrite_))
        ADD_FAILURE() << "cannot signal the child";
}

bool ChildProcess::waitProceed(int timeoutMs)
{
    return readByte(proceedRead_, timeoutMs);
}

void ChildProcess::drainOutput()
{
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd_, buf, sizeof buf)) > 0)
        output_.append(buf, static_cast<size_t>(n));
}

int ChildProcess::wait(int timeoutMs)
{
    if (ended_ || pid_ <= 0)
        return status_;
    int raw = 0;
    const bool exited = eventually([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, timeoutMs);
    if (!exited) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
    }
    ended_ = true;
    status_ = !exited ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    drainOutput();
    return status_;
}

// A writable /etc that still shows the host's files (the dynamic linker and
// the C library read some), with the area's key file added.
static void makeKeyFile(const std::string &scratch)
{
    vosttest::mountTmpfs(scratch);
    ::mkdir((scratch + "/upper").c_str(), 0755);
    ::mkdir((scratch + "/work").c_str(), 0755);
    const std::string options = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        FAIL() << "overlay on /etc: " << std::strerror(errno);
    vosttest::writeFile(RDM_KEY_FILE, "display session area key\n");
}

SessionWorld::SessionWorld()
{
    // /dev is the sink's own tmpfs: the ring FIFO and the few nodes children use.
    if (::mkfifo(RDM_EVRING_DEVICE, 0666) != 0)
        ADD_FAILURE() << "mkfifo " << RDM_EVRING_DEVICE << ": " << std::strerror(errno);
    ::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3));
    makeKeyFile(dir_ / "etc");
}

SessionWorld::~SessionWorld()
{
    if (daemon_ > 0)
        stopDaemon();
    if (area_)
        ::shmdt(area_);
    ::umount2("/etc", MNT_DETACH);
    ::umount2((dir_ / "etc").c_str(), MNT_DETACH);
}

rdm_shared_area *SessionWorld::area()
{
    if (area_)
        return area_;
    const key_t key = ::ftok(RDM_KEY_FILE, RDM_KEY_ID);
    const int id = ::shmget(key, 0, 0);
    if (id < 0)
        return nullptr;
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1))
        return nullptr;
    area_ = static_cast<rdm_shared_area *>(at);
    return area_;
}

void SessionWorld::setReady(uint32_t value)
{
    __atomic_store_n(&area()->pd.ready, value, __ATOMIC_RELEASE);
}

uint32_t SessionWorld::ready()
{
    return area() ? __atomic_load_n(&area()->pd.ready, __ATOMIC_ACQUIRE) : 0;
}

void SessionWorld::startDaemon()
{
    std::fflush(stdout);
    daemon_ = ::fork();
    if (daemon_ == 0) {
        ::execl(SESSIOND_STANDIN_PATH, "sessiond_standin", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(daemon_, 0) << "fork: " << std::strerror(errno);
    ASSERT_TRUE(sink_.waitFor("sessiond_standin: display session area ready"))
        << "the stand-in daemon did not come up";
    ASSERT_EQ(ready(), 1u);
}

int SessionWorld::stopDaemon()
{
    if (daemon_ <= 0)
        return -1;
    ::kill(daemon_, SIGTERM);
    int raw = 0;
    const pid_t pid = daemon_;
    const bool ended = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
    daemon_ = -1;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

} // namespace rdmtest
