#include "tp_run.h"
#include "tp_proc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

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
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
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

// The processes of the group that have yet to end. kill() also finds a
// process that has ended but whose parent has not collected it (an orphan
// waits for init), so a group kill() finds is looked for in /proc, where
// such processes show as zombies.
std::vector<TpProcess> groupLeft(pid_t group)
{
    std::vector<TpProcess> left;
    if (kill(-group, 0) != 0 && errno == ESRCH)
        return left;
    tp_each_process([&](const TpProcess &process) {
        if (process.group == group && process.state != 'Z' && process.state != 'X')
            left.push_back(process);
        return true;
    });
    return left;
}

// Until every process of the group has ended, killing again on each look,
// which also reaches a process forked as the first kill went out.
void killGroup(pid_t group)
{
    kill(-group, SIGKILL);
    while (!groupLeft(group).empty()) {
        kill(-group, SIGKILL);
        pauseMs(20);
    }
}

// How long a step that runs to its end waits, once it has ended, for what it
// left running in its group. Waiting too little can reboot the board under a
// writer still at work; waiting too long only delays the reboot past a
// daemon that never ends. Hence the longest: the 5 minutes a timed program
// gets by default, so a writer left in the background gets as long as a
// program run in the foreground.
constexpr int LeftoverWaitSeconds = 300;

// Tests shorten the wait through TP_RUN_LEFTOVER_SECONDS (0 to 300); it can
// never lengthen it.
int leftoverWaitSeconds()
{
    const char *text = std::getenv("TP_RUN_LEFTOVER_SECONDS");
    const size_t length = text ? std::strlen(text) : 0;
    if (length == 0 || length > 3 || std::strspn(text, "0123456789") != length)
        return LeftoverWaitSeconds;
    return std::min(std::atoi(text), LeftoverWaitSeconds);
}

// Only /proc shows the processes of a group that are not the agent's
// children, on the board's kernel too: it has no pidfds (Linux 5.3), and an
// agent made a subreaper would take in every orphan of all its programs,
// daemons included. What the wait is for, a writer, takes seconds to
// minutes, so one look a second sees its end soon enough; the usual step
// leaves nothing, which the first look's kill() tells without reading /proc.
constexpr long LeftoverLookMs = 1000;

// Waits for what the step left in its group for at most the wait above, and
// then names each process still running and goes on without it.
void awaitLeftovers(const char *program, pid_t group)
{
    const int seconds = leftoverWaitSeconds();
    const long long until = nowMs() + seconds * 1000LL;
    std::vector<TpProcess> left = groupLeft(group);
    while (!left.empty() && leftMs(until) > 0) {
        pauseMs(std::min<long>(leftMs(until), LeftoverLookMs));
        left = groupLeft(group);
    }
    for (const TpProcess &process : left)
        std::fprintf(stderr, "tp_run: %s left process %ld (%s) running after %d s; going on without it\n", program,
                     process.pid, process.name.c_str(), seconds);
}

// The signal that stopped the program (SIGTTIN, SIGTSTP, SIGSTOP...) while it
// stays stopped, else 0; the stop is left to be seen again.
int stopSignal(pid_t pid)
{
    siginfo_t stopped {};
    if (waitid(P_PID, static_cast<id_t>(pid), &stopped, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        stopped.si_pid == pid && stopped.si_code == CLD_STOPPED)
        return stopped.si_status;
    return 0;
}

// How often a program whose output is collected is looked at for a stop
// between its writes.
constexpr int StopLookMs = 100;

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
    // A program reading the agent's terminal from a group that is not the
    // terminal's foreground would be stopped (SIGTTIN): a program the agents
    // run never reads a terminal.
    if (isatty(STDIN_FILENO))
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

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
// time is up or when the program has been stopped by a signal, and collects
// its status; says on standard error why a program gave no exit status of
// its own. A step that runs to its end is never killed: stopped, it is left
// as it is. The program's slot is given up once it has ended and before it
// is collected, while its process id cannot yet be another's.
int reap(const char *program, pid_t pid, int slot, long long deadline, const TpRunOptions &options)
{
    bool killed = false;
    int stoppedBy = 0;
    for (;;) {
        siginfo_t ended {};
        int flags = WEXITED | WNOWAIT;
        if (!killed)
            flags |= WSTOPPED | (deadline < 0 ? 0 : WNOHANG);
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &ended, flags);
        if (waited == 0 && ended.si_pid == pid && ended.si_code == CLD_STOPPED) {
            stoppedBy = ended.si_status;
            if (options.runToEnd) {
                std::fprintf(stderr, "tp_run: %s was stopped by signal %d and is left stopped\n", program, stoppedBy);
                return TP_RUN_STOPPED;
            }
            kill(-pid, SIGKILL);
            killed = true;
            continue;
        }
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
        killGroup(pid);
        if (stoppedBy) {
            std::fprintf(stderr, "tp_run: %s was stopped by signal %d and was killed\n", program, stoppedBy);
            return TP_RUN_STOPPED;
        }
        std::fprintf(stderr, "tp_run: %s ran out of time (%d s) and was killed\n", program, options.timeoutSeconds);
        return TP_RUN_TIMED_OUT;
    }
    if (options.runToEnd)
        awaitLeftovers(program, pid);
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
            const int left = leftMs(deadline);
            const int polled = poll(&ready, 1, left < 0 ? StopLookMs : std::min(left, StopLookMs));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                break;
            // A stopped program holds its pipe open: its stop is told by reap().
            if (polled == 0 && (leftMs(deadline) == 0 || stopSignal(pid) != 0))
                break;
            if (polled == 0)
                continue;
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
