#include "tp_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

long long nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left before `deadline` (-1: none), at least 0.
int leftMs(long long deadline)
{
    if (deadline < 0)
        return -1;
    const long long left = deadline - nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

pid_t spawn(const std::vector<const char *> &argv, const TpRunOptions &options, int outputFd)
{
    if (argv.empty() || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.directory)
        posix_spawn_file_actions_addchdir_np(&actions, options.directory);
    if (options.outputFile) {
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);

    pid_t pid = -1;
    const int error = std::strchr(args[0], '/') ? posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ)
                                                : posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

// Reaps the program by its deadline, killing it when the time is up; says
// on standard error why a program gave no exit status of its own.
int reap(const char *program, pid_t pid, long long deadline, int timeoutSeconds)
{
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, deadline < 0 ? 0 : WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            std::fprintf(stderr, "tp_run: %s: its status could not be collected: %s\n", program,
                         std::strerror(errno));
            return TP_RUN_LOST;
        }
        if (done == 0) {
            if (leftMs(deadline) == 0) {
                kill(pid, SIGKILL);
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                std::fprintf(stderr, "tp_run: %s ran out of time (%d s) and was killed\n", program, timeoutSeconds);
                return TP_RUN_TIMED_OUT;
            }
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "tp_run: %s was killed by signal %d\n", program, WTERMSIG(status));
    return TP_RUN_SIGNALLED;
}

int notStarted(const char *program, int error)
{
    std::fprintf(stderr, "tp_run: %s could not start: %s\n", program ? program : "(no program)",
                 std::strerror(error));
    errno = error;
    return TP_RUN_NOT_STARTED;
}

} // namespace

pid_t tp_spawn(const std::vector<const char *> &argv, const TpRunOptions &options)
{
    return spawn(argv, options, -1);
}

int tp_run(const std::vector<const char *> &argv, const TpRunOptions &options)
{
    const long long deadline = options.timeoutSeconds < 0 ? -1 : nowMs() + options.timeoutSeconds * 1000LL;
    int pipeFds[2] = {-1, -1};
    const char *program = argv.empty() ? nullptr : argv[0];
    if (options.output && pipe2(pipeFds, O_CLOEXEC) != 0)
        return notStarted(program, errno);
    const pid_t pid = spawn(argv, options, pipeFds[1]);
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    if (pid < 0) {
        const int error = errno;
        if (pipeFds[0] >= 0)
            close(pipeFds[0]);
        return notStarted(program, error);
    }
    if (pipeFds[0] >= 0) {
        options.output->clear();
        for (;;) {
            struct pollfd ready = {pipeFds[0], POLLIN, 0};
            const int polled = poll(&ready, 1, leftMs(deadline));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0)
                break;
            char chunk[512];
            const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            options.output->append(chunk, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
    }
    return reap(program, pid, deadline, options.timeoutSeconds);
}

int tp_run(std::initializer_list<const char *> argv, const TpRunOptions &options)
{
    return tp_run(std::vector<const char *>(argv), options);
}
