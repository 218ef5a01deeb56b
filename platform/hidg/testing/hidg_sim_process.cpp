/*
 * Runs hidg-sim as a child process for the lifetime of one object. The constructor spawns it and
 * polls until both taps accept a connection and the nodes and links exist, so a test can open them
 * at once. The host changes are signals to that child, confirmed by reading back the log file it
 * writes. The destructor ends and reaps the child.
 */
#include "hidg_sim_process.h"

#include "hidg_report.h"
#include "isolation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace hidgtest {

HidgSim::HidgSim(const std::string &root, const std::vector<std::pair<std::string, std::string>> &links)
    : root_(root)
{
    mkdir(root.c_str(), 0755);
    std::vector<std::string> words = {HIDG_SIM_PROGRAM, "--root", root, "--log", logPath()};
    for (const auto &link : links) {
        words.push_back("--link");
        words.push_back(link.first + "=" + link.second);
    }
    // These pointers refer into the strings of words, so words must not grow or change from here
    // until the spawn.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, HIDG_SIM_PROGRAM, nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        // The destructor and changeHost take a pid_ of zero or less to mean there is no child.
        pid_ = -1;
        ADD_FAILURE() << "spawn " << HIDG_SIM_PROGRAM << ": " << std::strerror(error);
        return;
    }
    auto up = [&] {
        for (int g = 0; g < 2; g++) {
            int fd = hidg_tap_connect(tap(g).c_str());
            if (fd < 0)
                return false;
            close(fd);
            struct stat st;
            if (stat(node(g).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return false;
        }
        for (const auto &link : links) {
            if (access(link.second.c_str(), F_OK) != 0)
                return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!up()) {
        // On timeout pid_ stays set, so the destructor still stops the child.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "hidg-sim did not come up in " << root;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

HidgSim::~HidgSim()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    // Waiting until the child has exited leaves no zombie, and lets a test check right afterwards
    // that the links are gone. A signal that interrupts the wait only restarts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string HidgSim::node(int gadget) const
{
    return root_ + "/dev/hidg" + std::to_string(gadget);
}

std::string HidgSim::tap(int gadget) const
{
    return root_ + "/hidg" + std::to_string(gadget) + ".tap";
}

std::string HidgSim::logPath() const
{
    return root_ + "/reports.log";
}

std::string HidgSim::log() const
{
    std::ifstream in(logPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void HidgSim::suspendHost()
{
    changeHost(SIGUSR1, "host suspended\n");
}

void HidgSim::resumeHost()
{
    changeHost(SIGCONT, "host resumed\n");
}

void HidgSim::disconnectHost()
{
    changeHost(SIGUSR2, "host disconnected\n");
}

void HidgSim::changeHost(int signal_number, const std::string &line)
{
    // The host may have done the same before: wait for one more record.
    auto times = [&] {
        const std::string text = log();
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            count++;
        return count;
    };
    // Count before signalling: a record written before the count would be taken for an old one,
    // and the wait would time out.
    const size_t before = times();
    // kill with -1 would signal every process the test may signal.
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(kill(pid_, signal_number), 0);
    EXPECT_TRUE(vosttest::waitFor([&] { return times() > before; }, 5)) << "hidg-sim did not record " << line;
}

} // namespace hidgtest
