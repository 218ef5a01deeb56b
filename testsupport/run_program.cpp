/*
 * Spawns the program with its output and error streams on two pipes, drains both in one poll loop
 * until each reaches end of file or the deadline passes, then reaps the child and folds its wait
 * status into one number. Draining them together matters: a child blocked on a full error pipe
 * would never finish its output. If no child could be started, the status stays -1.
 */
#include "run_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vosttest {

ProgramResult runProgram(const std::vector<std::string> &argv, int timeoutSec)
{
    ProgramResult result{-1, "", ""};
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends themselves out of the program; the copies made on descriptors
    // 1 and 2 lack the flag and survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The write ends are closed next in this process, because a pipe reports end of file only when
    // no writer is left.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.err = "cannot run " + argv[0];
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        // Recomputed on each pass, so a program that keeps printing cannot stretch the time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            // POLLHUP counts as readable because a drained pipe whose writers are gone may report
            // nothing else, and the read is what finds the end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream can keep its slot
                // while the other is drained.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // SIGKILL is 9, so a time-out gives 128 + 9 = 137.
    if (killed || WIFSIGNALED(status))
        result.status = 128 + (killed ? SIGKILL : WTERMSIG(status));
    else
        result.status = WEXITSTATUS(status);
    return result;
}

} // namespace vosttest
