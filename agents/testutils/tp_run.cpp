#include "tp_run.h"
#include "tp_proc.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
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

void pauseMs(long ms)
{
    struct timespec pause = {0, ms * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// The groups of the programs that end with the agent: 0 marks a free slot,
// Starting one whose program is being started. Read by a signal handler,
// hence lock-free.
constexpr pid_t Starting = -1;
constexpr int GroupSlots = 32;
std::atomic<pid_t> endingGroups[GroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

constexpr int EndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : EndingSignals)
        sigaddset(&set, signal);
    return set;
}

// The agent is being ended: its programs' groups go first, then the agent
// ends by the signal as it would have without this handler.
void endGroupsAndAgent(int signal)
{
    for (std::atomic<pid_t> &slot : endingGroups) {
        pid_t group = slot.load();
        // posix_spawn returns once the program runs in its own group, so a
        // program being started has its group within moments.
        const long long until = nowMs() + 1000;
        while (group == Starting && nowMs() < until) {
            pauseMs(1);
            group = slot.load();
        }
        if (group > 0)
            kill(-group, SIGKILL);
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

// Only where the signal would end the agent anyway: an agent that handles or
// ignores one keeps its own way.
void installEndingHandlers()
{
    struct sigaction ending {};
    ending.sa_handler = endGroupsAndAgent;
    ending.sa_mask = endingSignals();
    for (int signal : EndingSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL)
            sigaction(signal, &ending, nullptr);
    }
}

std::once_flag endingHandlersInstalled;

int reserveGroupSlot()
{
    for (int i = 0; i < GroupSlots; ++i) {
        pid_t free = 0;
        if (endingGroups[i].compare_exchange_strong(free, Starting))
            return i;
    }
    return -1;
}

void releaseGroupSlot(int slot)
{
    if (slot >= 0)
        endingGroups[slot] = 0;
}

// Whether a process of the group has yet to end. kill() still finds a
// process that has ended but whose parent has not collected it (an orphan
// waits for init), so a group kill() finds is looked for in /proc, where
// such processes show as zombies.
bool groupLives(pid_t group)
{
    if (kill(-group, 0) != 0)
        return errno != ESRCH;
    return tp_find_process([group](const TpProcess &process) {
               return process.group == group && process.state != 'Z' && process.state != 'X';
           }) != -1;
}

// Until every process of the group has ended; `killing` kills again on each
// look, which also reaches a process forked as the first kill went out.
void awaitGroup(pid_t group, bool killing)
{
    while (groupLives(group)) {
        if (killing)
            kill(-group, SIGKILL);
        pauseMs(20);
    }
}

// A program of tp_run runs in a group of its own, with the signal mask the
// caller had before it blocked the ending signals; one of tp_spawn stays in
// the agent's group.
enum class Group { Own, Agents };

pid_t spawn(const std::vector<const char *> &argv, const TpRunOptions &options, int outputFd, Group group,
            const sigset_t &mask)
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

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (group == Group::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setsigmask(&attributes, &mask);

    pid_t pid = -1;
    const int error = std::strchr(args[0], '/')
                          ? posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ)
                          : posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

// Waits for the program by its deadline, killing its whole group when the
// time is up, and collects its status; says on standard error why a program
// gave no exit status of its own. The program's slot is given up once it has
// ended and before it is collected, while its process id cannot yet be
// another's.
int reap(const char *program, pid_t pid, int slot, long long deadline, const TpRunOptions &options)
{
    bool killed = false;
    for (;;) {
        siginfo_t ended {};
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &ended,
                                  WEXITED | WNOWAIT | (deadline < 0 || killed ? 0 : WNOHANG));
        if (waited == 0 && ended.si_pid == pid)
            break;
        if (waited < 0 && errno != EINTR) {
            releaseGroupSlot(slot);
            std::fprintf(stderr, "tp_run: %s: its status could not be collected: %s\n", program,
                         std::strerror(errno));
            return TP_RUN_LOST;
        }
        if (waited == 0 && leftMs(deadline) == 0) {
            kill(-pid, SIGKILL);
            killed = true;
        } else if (waited == 0) {
            pauseMs(10);
        }
    }
    releaseGroupSlot(slot);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        awaitGroup(pid, true);
        std::fprintf(stderr, "tp_run: %s ran out of time (%d s) and was killed\n", program, options.timeoutSeconds);
        return TP_RUN_TIMED_OUT;
    }
    if (options.runToEnd)
        awaitGroup(pid, false);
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
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return spawn(argv, options, -1, Group::Agents, mask);
}

int tp_run(const std::vector<const char *> &argv, const TpRunOptions &options)
{
    const long long deadline =
        options.runToEnd || options.timeoutSeconds < 0 ? -1 : nowMs() + options.timeoutSeconds * 1000LL;
    const char *program = argv.empty() ? nullptr : argv[0];
    if (!options.runToEnd)
        std::call_once(endingHandlersInstalled, installEndingHandlers);
    int pipeFds[2] = {-1, -1};
    if (options.output && pipe2(pipeFds, O_CLOEXEC) != 0)
        return notStarted(program, errno);
    // Until the slot holds the program's group, an ending signal waits in
    // this thread (and one taken by another thread waits for the slot).
    const sigset_t ending = endingSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    const int slot = options.runToEnd ? -1 : reserveGroupSlot();
    pid_t pid = -1;
    if (options.runToEnd || slot >= 0)
        pid = spawn(argv, options, pipeFds[1], Group::Own, before);
    else
        errno = EAGAIN;
    const int error = errno;
    if (slot >= 0)
        endingGroups[slot] = pid > 0 ? pid : 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    if (pid < 0) {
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
    return reap(program, pid, slot, deadline, options);
}

int tp_run(std::initializer_list<const char *> argv, const TpRunOptions &options)
{
    return tp_run(std::vector<const char *>(argv), options);
}
