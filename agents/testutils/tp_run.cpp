#include "tp_run.h"
#include "tp_proc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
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

// The processes that `member` picks and that have yet to end (a zombie
// awaiting its parent has ended).
std::vector<TpProcess> stillRunning(const std::function<bool(const TpProcess &)> &member)
{
    std::vector<TpProcess> left;
    tp_each_process([&](const TpProcess &process) {
        if (member(process) && process.state != 'Z' && process.state != 'X')
            left.push_back(process);
        return true;
    });
    return left;
}

// The processes of the group that have yet to end. kill() also finds a
// process that has ended but whose parent has not collected it (an orphan
// waits for init), so a group kill() finds is looked for in /proc, where
// such processes show as zombies.
std::vector<TpProcess> groupLeft(pid_t group)
{
    if (kill(-group, 0) != 0 && errno == ESRCH)
        return {};
    return stillRunning([group](const TpProcess &process) { return process.group == group; });
}

// Each process named on one line: "<program> left process <pid> (<name>)
// <how>; going on without it".
void nameLeft(const char *program, const std::vector<TpProcess> &left, const std::string &how)
{
    for (const TpProcess &process : left)
        std::fprintf(stderr, "tp_run: %s left process %ld (%s) %s; going on without it\n", program, process.pid,
                     process.name.c_str(), how.c_str());
}

// How long a killed group gets to end. SIGKILL ends a process at once unless
// it sleeps uninterruptibly in the kernel (a hung flash or USB write), which
// no signal ends: the agent then goes on without it.
constexpr int KillWaitSeconds = 5;

// Kills the group again on each look (which also reaches a process forked as
// the first kill went out) until every process of it has ended or `until`
// has passed: what is left then.
std::vector<TpProcess> killGroup(pid_t group, long long until)
{
    std::vector<TpProcess> left = groupLeft(group);
    while (!left.empty() && leftMs(until) > 0) {
        tp_run_kill_group(group, SIGKILL);
        pauseMs(20);
        left = groupLeft(group);
    }
    return left;
}

// How long a step that runs to its end waits, once it has ended, for what it
// left running in its session. Waiting too little can reboot the board under
// a writer still at work; waiting too long only delays the reboot past a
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

// Only /proc shows the processes of a session that are not the agent's
// children, on the board's kernel too: it has no pidfds (Linux 5.3), and an
// agent made a subreaper would take in every orphan of all its programs,
// daemons included. What the wait is for, a writer, takes seconds to
// minutes, so one look a second sees its end soon enough.
constexpr long LeftoverLookMs = 1000;

// Waits for what the step left in its session for at most the wait above,
// and then names each process still running and goes on without it.
void awaitLeftovers(const char *program, pid_t session)
{
    const int seconds = leftoverWaitSeconds();
    const long long until = nowMs() + seconds * 1000LL;
    const auto inSession = [session](const TpProcess &process) { return process.session == session; };
    std::vector<TpProcess> left = stillRunning(inSession);
    while (!left.empty() && leftMs(until) > 0) {
        pauseMs(std::min<long>(leftMs(until), LeftoverLookMs));
        left = stillRunning(inSession);
    }
    nameLeft(program, left, "running after " + std::to_string(seconds) + " s");
}

// How long the output of a program that has ended is read on: what it wrote
// is in the pipe already, and a process it left holding the pipe (in its
// group or not) would otherwise hold the answer until the program's limit,
// or for ever.
constexpr int OutputGraceMs = 2000;

// The processes other than the agent that hold the pipe `readEnd` reads.
std::vector<TpProcess> pipeHolders(int readEnd)
{
    struct stat pipe {};
    if (fstat(readEnd, &pipe) != 0)
        return {};
    const std::string target = "pipe:[" + std::to_string(pipe.st_ino) + "]";
    const long agent = getpid();
    return stillRunning([&](const TpProcess &process) {
        if (process.pid == agent)
            return false;
        const std::string fds = "/proc/" + std::to_string(process.pid) + "/fd";
        DIR *dir = opendir(fds.c_str());
        if (!dir)
            return false;
        bool holds = false;
        while (struct dirent *entry = readdir(dir)) {
            char link[64];
            const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link - 1);
            if (n > 0 && target.compare(0, std::string::npos, link, static_cast<size_t>(n)) == 0) {
                holds = true;
                break;
            }
        }
        closedir(dir);
        return holds;
    });
}

// What the program's end looks like without collecting it: whether it has
// ended, been stopped by a signal, neither, or whether its status can no
// longer be had (taken before us: reap() says so).
enum class Seen { Running, Ended, Stopped, Gone };

Seen look(pid_t pid)
{
    siginfo_t seen {};
    int waited = -1;
    while ((waited = waitid(P_PID, static_cast<id_t>(pid), &seen, WEXITED | WSTOPPED | WNOHANG | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (waited != 0)
        return Seen::Gone;
    if (seen.si_pid != pid)
        return Seen::Running;
    return seen.si_code == CLD_STOPPED ? Seen::Stopped : Seen::Ended;
}

// Tells the thread that waits for a program the moment the program ends or
// is stopped, so that its wait is one timed wait rather than looks at
// intervals. A thread of its own waits for the program: the board's kernel
// has no pidfds, and a SIGCHLD handler would cut short the sleeps and waits
// of the agent's other threads. The watch is set up before the program
// starts, so that no program runs that could not be waited for. tp_run and
// the thread both own it, and the last to let go frees it: the thread ends
// once the program has ended, or once tp_run lets go while it waits to
// watch on, so that the thread of a program that no kill ended (one asleep
// in the kernel) stays with that program instead of holding up tp_run.
struct EndWatch {
    // Posted once `pid` is set (-1: the program did not start), for each
    // wait after a stop that the program no longer is in, and when tp_run
    // lets go.
    sem_t go;
    pid_t pid = -1;
    int ready = -1; // an eventfd, readable once the program has ended or been stopped
    std::atomic<bool> done {false};
    std::atomic<int> owners {2};
};

void letGo(EndWatch *watch)
{
    if (--watch->owners > 0)
        return;
    sem_destroy(&watch->go);
    close(watch->ready);
    delete watch;
}

void *watchEnd(void *argument)
{
    EndWatch *watch = static_cast<EndWatch *>(argument);
    for (;;) {
        while (sem_wait(&watch->go) != 0) {
        }
        if (watch->done || watch->pid <= 0)
            break;
        siginfo_t seen {};
        int waited = -1;
        while ((waited = waitid(P_PID, static_cast<id_t>(watch->pid), &seen, WEXITED | WSTOPPED | WNOWAIT)) != 0 &&
               errno == EINTR) {
        }
        const uint64_t one = 1;
        const bool told = write(watch->ready, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
        if (!told || waited != 0 || seen.si_code != CLD_STOPPED)
            break;
    }
    letGo(watch);
    return nullptr;
}

// The watch's thread takes no signal of the agent's: those go to the
// agent's own threads, as they did before it ran programs. Null (errno
// set) when there can be none.
EndWatch *startWatch()
{
    EndWatch *watch = new (std::nothrow) EndWatch;
    if (!watch) {
        errno = ENOMEM;
        return nullptr;
    }
    watch->ready = eventfd(0, EFD_CLOEXEC);
    if (watch->ready < 0) {
        const int error = errno;
        delete watch;
        errno = error;
        return nullptr;
    }
    sem_init(&watch->go, 0, 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, watchEnd, watch);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        sem_destroy(&watch->go);
        close(watch->ready);
        delete watch;
        errno = error;
        return nullptr;
    }
    return watch;
}

// Once the program has started (pid > 0) or could not be (-1).
void watchFor(EndWatch &watch, pid_t pid)
{
    watch.pid = pid;
    sem_post(&watch.go);
}

// The watch told of a stop that the program is no longer in (it was
// continued): it is set to wait on.
void watchOn(EndWatch &watch)
{
    uint64_t told = 0;
    if (read(watch.ready, &told, sizeof told) == static_cast<ssize_t>(sizeof told))
        sem_post(&watch.go);
}

// Waits until the watch tells of an end or a stop, or until `until` (-1:
// none).
void awaitWatch(EndWatch &watch, long long until)
{
    struct pollfd ready = {watch.ready, POLLIN, 0};
    if (poll(&ready, 1, leftMs(until)) > 0 && look(watch.pid) == Seen::Running)
        watchOn(watch);
}

// tp_run is done with the watch.
void stopWatch(EndWatch *watch)
{
    watch->done = true;
    sem_post(&watch->go);
    letGo(watch);
}

// A program of tp_run runs in a group of its own (a step that runs to its
// end in a session of its own, so that what it leaves in other groups is
// found too), with the signal mask the caller had before it blocked the
// ending signals; one of tp_spawn stays in the agent's group.
enum class Group { Own, OwnSession, Agents };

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
    } else if (group == Group::OwnSession) {
        flags |= POSIX_SPAWN_SETSID;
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

// The program's exit status (0 to 255), or TP_RUN_SIGNALLED, said on
// standard error, for a program killed by a signal.
int answerStatus(const char *program, int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "tp_run: %s was killed by signal %d\n", program, WTERMSIG(status));
    return TP_RUN_SIGNALLED;
}

// Kills the program's group and answers why, once the program and its group
// have ended or KillWaitSeconds have passed: then what is left is named and
// left (and the program, if it is among them, is never collected). The
// program's slot is given up once it has ended and before it is collected,
// while its process id cannot yet be another's, or once the wait is over.
// A program killed at its limit whose status is not the kill's had begun to
// end on its own before the kill reached it: its end is its own, as one
// seen before the kill would be.
int killAndAnswer(const char *program, pid_t pid, int slot, int stoppedBy, const TpRunOptions &options)
{
    const long long until = nowMs() + KillWaitSeconds * 1000LL;
    tp_run_kill_group(pid, SIGKILL);
    bool ended = false;
    for (;;) {
        siginfo_t seen {};
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &seen, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && seen.si_pid == pid) {
            ended = true;
            break;
        }
        if ((waited < 0 && errno != EINTR) || leftMs(until) == 0)
            break;
        tp_run_kill_group(pid, SIGKILL);
        pauseMs(20);
    }
    releaseGroupSlot(slot);
    int status = 0;
    while (ended && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    nameLeft(program, killGroup(pid, until), "running " + std::to_string(KillWaitSeconds) + " s after it was killed");
    if (stoppedBy) {
        std::fprintf(stderr, "tp_run: %s was stopped by signal %d and was killed\n", program, stoppedBy);
        return TP_RUN_STOPPED;
    }
    if (ended && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        return answerStatus(program, status);
    std::fprintf(stderr, "tp_run: %s ran out of time (%d s) and was killed\n", program, options.timeoutSeconds);
    return TP_RUN_TIMED_OUT;
}

// Waits for the program by its deadline, killing its whole group when the
// time is up or when the program has been stopped by a signal, and collects
// its status; says on standard error why a program gave no exit status of
// its own. An end seen before the kill is the program's own, even past its
// deadline: its output stays open until the kill, so nothing of the agent's
// can have ended it. A step that runs to its end is never killed: stopped,
// it is left as it is.
int reap(const char *program, EndWatch &watch, int slot, long long deadline, const TpRunOptions &options)
{
    const pid_t pid = watch.pid;
    for (;;) {
        siginfo_t ended {};
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WSTOPPED | WNOHANG | WNOWAIT);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited < 0) {
            releaseGroupSlot(slot);
            std::fprintf(stderr, "tp_run: %s: its status could not be collected: %s\n", program,
                         std::strerror(errno));
            return TP_RUN_LOST;
        }
        if (ended.si_pid == pid && ended.si_code == CLD_STOPPED) {
            if (options.runToEnd) {
                std::fprintf(stderr, "tp_run: %s was stopped by signal %d and is left stopped\n", program,
                             ended.si_status);
                return TP_RUN_STOPPED;
            }
            return killAndAnswer(program, pid, slot, ended.si_status, options);
        }
        if (ended.si_pid == pid)
            break;
        // Looked at before the clock.
        if (deadline >= 0 && leftMs(deadline) == 0)
            return killAndAnswer(program, pid, slot, 0, options);
        awaitWatch(watch, deadline);
    }
    releaseGroupSlot(slot);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return answerStatus(program, status);
}

// How much of a program's output is kept: what callers read is a few
// lines, and an endless writer must not grow the agent without bound. The
// rest is dropped, so the program is never held up by a full pipe.
constexpr std::size_t OutputKeptBytes = 64 * 1024;

// How much of what is dropped one splice moves at most: more than a pipe
// holds.
constexpr std::size_t DroppedChunkBytes = 1024 * 1024;

struct Collected {
    std::string &text;
    bool cut = false;
    int sink = -1; // /dev/null once the kept bytes are full; -1 while none takes splices
};

// Takes what the pipe holds: kept up to OutputKeptBytes, and the rest
// dropped (said once). What is dropped is moved into /dev/null inside the
// kernel (splice), so that an endless writer costs the agent no copying;
// where /dev/null takes no splice it is read and dropped. The bytes taken,
// 0 at the output's end, -1 on an error (EINTR and EAGAIN among them).
ssize_t take(const char *program, int readEnd, Collected &collected)
{
    if (collected.sink >= 0) {
        const ssize_t moved = splice(readEnd, nullptr, collected.sink, nullptr, DroppedChunkBytes,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved >= 0 || errno == EINTR || errno == EAGAIN)
            return moved;
        close(collected.sink);
        collected.sink = -1;
    }
    char chunk[4096];
    const ssize_t n = read(readEnd, chunk, sizeof chunk);
    if (n <= 0)
        return n;
    const std::size_t kept = std::min(static_cast<std::size_t>(n), OutputKeptBytes - collected.text.size());
    collected.text.append(chunk, kept);
    if (kept < static_cast<std::size_t>(n) && !collected.cut) {
        collected.cut = true;
        collected.sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::fprintf(stderr, "tp_run: %s wrote more than %zu bytes of output; the rest is dropped\n", program,
                     OutputKeptBytes);
    }
    return n;
}

// Collects the program's standard output until it ends: until its end of
// file, its deadline or a stop (which reap() then tells), or, once the
// program has ended, until its end of file or OutputGraceMs later, naming
// then whoever still holds it.
void collectOutput(const char *program, EndWatch &watch, int readEnd, long long deadline, std::string &output)
{
    output.clear();
    Collected collected {output};
    long long graceUntil = -1;
    bool outputEnded = false;
    for (;;) {
        const bool inGrace = graceUntil >= 0;
        struct pollfd ready[2] = {{readEnd, POLLIN, 0}, {watch.ready, POLLIN, 0}};
        const int polled = poll(ready, inGrace ? 1 : 2, leftMs(inGrace ? graceUntil : deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            break;
        if (ready[0].revents != 0) {
            const ssize_t n = take(program, readEnd, collected);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                outputEnded = true;
                break;
            }
        }
        if (inGrace) {
            if (leftMs(graceUntil) == 0)
                break;
            continue;
        }
        // Looked at before the clock, as in reap().
        if (ready[1].revents != 0) {
            const Seen seen = look(watch.pid);
            // A stopped program holds its pipe open: its stop is told by
            // reap(), as is a status taken before us.
            if (seen == Seen::Stopped || seen == Seen::Gone)
                break;
            if (seen == Seen::Ended)
                graceUntil = nowMs() + OutputGraceMs;
            else
                watchOn(watch);
            continue;
        }
        if (leftMs(deadline) == 0)
            break;
    }
    if (collected.sink >= 0)
        close(collected.sink);
    if (outputEnded || graceUntil < 0)
        return;
    const std::vector<TpProcess> holders = pipeHolders(readEnd);
    const std::string how = "holding its output after " + std::to_string(OutputGraceMs / 1000) + " s";
    if (holders.empty())
        std::fprintf(stderr, "tp_run: %s left its output open after %d s; going on without it\n", program,
                     OutputGraceMs / 1000);
    nameLeft(program, holders, how);
}

int notStarted(const char *program, int error)
{
    std::fprintf(stderr, "tp_run: %s could not start: %s\n", program ? program : "(no program)",
                 std::strerror(error));
    errno = error;
    return TP_RUN_NOT_STARTED;
}

} // namespace

int (*tp_run_kill_group)(pid_t group, int signal) = [](pid_t group, int signal) { return kill(-group, signal); };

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
    EndWatch *watch = startWatch();
    if (!watch) {
        const int error = errno;
        for (int fd : pipeFds)
            if (fd >= 0)
                close(fd);
        return notStarted(program, error);
    }
    // Until the slot holds the program's group, an ending signal waits in
    // this thread (and one taken by another thread waits for the slot).
    const sigset_t ending = endingSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    const int slot = options.runToEnd ? -1 : reserveGroupSlot();
    pid_t pid = -1;
    if (options.runToEnd || slot >= 0)
        pid = spawn(argv, options, pipeFds[1], options.runToEnd ? Group::OwnSession : Group::Own, before);
    else
        errno = EAGAIN;
    const int error = errno;
    if (slot >= 0)
        endingGroups[slot] = pid > 0 ? pid : 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    watchFor(*watch, pid);
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    if (pid < 0) {
        stopWatch(watch);
        if (pipeFds[0] >= 0)
            close(pipeFds[0]);
        return notStarted(program, error);
    }
    if (pipeFds[0] >= 0)
        collectOutput(program, *watch, pipeFds[0], deadline, *options.output);
    // Killed at its deadline before its output is closed: a program that
    // writes on would otherwise end on the broken pipe (by SIGPIPE, or
    // exit 0 when it ignores it) and look as if it had ended by itself.
    const int answer = reap(program, *watch, slot, deadline, options);
    stopWatch(watch);
    if (pipeFds[0] >= 0)
        close(pipeFds[0]);
    // What a step left running may still write: its output is closed first.
    if (options.runToEnd && answer != TP_RUN_STOPPED && answer != TP_RUN_LOST)
        awaitLeftovers(program, pid);
    return answer;
}

int tp_run(std::initializer_list<const char *> argv, const TpRunOptions &options)
{
    return tp_run(std::vector<const char *>(argv), options);
}
