#include "soak.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace soak {

namespace {

const char *stopMessage = "Signal %d Received\n";

void onStopSignal(int signal)
{
    std::printf(stopMessage, signal);
    std::fflush(stdout);
    kill_self();
}

} // namespace

void log(int id, const char *word)
{
    std::printf("#%d:CONN_TEST:%s\n", id, word);
    std::fflush(stdout);
}

bool dottedQuad(const char *text, char *out)
{
    struct in_addr address;
    if (!text || std::strlen(text) > 15 || inet_pton(AF_INET, text, &address) != 1)
        return false;
    std::snprintf(out, 16, "%s", text);
    return true;
}

void handleStopSignals(const char *message)
{
    stopMessage = message;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
}

int runProgram(std::initializer_list<const char *> argv)
{
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void clearBuffers(int id, int head, const char *const starts[4])
{
    std::fprintf(stderr, "%s()\n", "clear_buffers");
    for (int i = 0; i < 4; ++i) {
        char word[32];
        std::snprintf(word, sizeof word, "Clearing_Head_%d_Buffer_%d", head, i);
        log(id, word);
        runProgram({"/opt/vostrane/txbuf_wipe.elf", starts[i], "0", "0x3C0000"});
    }
}

} // namespace soak
