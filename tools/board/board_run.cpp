/*
 * Starts a program with the caller's environment and blocks until it ends, waiting again whenever
 * a signal interrupts the wait.
 */
#include "board_run.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

int board_run(std::initializer_list<const char *> argv)
{
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A killed program has no exit code, hence -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
