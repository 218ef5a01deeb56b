/*
 * Forks a child to run a test body and connects it to the parent with three pipes: one for its
 * standard output and one for single signal bytes in each direction. wait() reaps the child, turns
 * its end into one number and then collects the output. As the output is read only after the child
 * has ended, it must fit in the pipe's buffer, or the child blocks until it is killed.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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
    // Text still buffered at the fork would be copied into the child and show up in its captured
    // output as well.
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
        // _exit() does not flush stdio, so the body's last output would be lost; it also skips the
        // exit handlers inherited from the test program.
        std::fflush(stdout);
        ::_exit(status);
    }
    ::close(out[1]);
    ::close(note[1]);
    ::close(go[0]);
    // The parent's copies of the child's ends are closed by now; drainOutput() needs that to reach
    // end of file.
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
    // False on a timeout and also when the other side has gone: poll() then returns, but read()
    // gives 0 bytes.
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
    // A second call returns the stored status, which is -1 if the fork never succeeded.
    if (ended_ || pid_ <= 0)
        return status_;
    int raw = 0;
    const bool exited = eventually([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, timeoutMs);
    if (!exited) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
    }
    ended_ = true;
    // A body returning 11 gives 11 and a child ended by signal 9 gives 137, but one killed here
    // for being late gives -1.
    status_ = !exited ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    drainOutput();
    return status_;
}

} // namespace rdmtest
