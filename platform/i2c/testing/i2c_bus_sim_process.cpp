/*
 * Starts the simulator as a child process and polls its socket with short-lived connections, so a
 * constructor that reports no failure leaves a bus ready to open. A failed spawn or a timeout is
 * recorded as a test failure without throwing. The destructor sends SIGTERM and reaps the child.
 */
#include "i2c_bus_sim_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace i2ctest {

namespace {

bool answers(const std::string &socketPath)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

I2cBusSim::I2cBusSim(const std::string &socketPath, const std::vector<std::string> &arguments)
{
    std::vector<std::string> words = {I2C_BUS_SIM_PROGRAM, socketPath};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // argv holds pointers into these strings, so words must not grow or change after this loop.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, I2C_BUS_SIM_PROGRAM, nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        // Keeps the destructor from signalling or waiting for a child that was never started.
        // After a timeout pid_ stays set, so that child is still stopped.
        pid_ = -1;
        ADD_FAILURE() << "spawn " << I2C_BUS_SIM_PROGRAM << ": " << std::strerror(error);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answers(socketPath)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "i2c-bus-sim did not come up at " << socketPath;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

I2cBusSim::~I2cBusSim()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace i2ctest
