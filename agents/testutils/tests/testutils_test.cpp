// The test command link on the loopback interface: masking, splitting, the
// bounded queue behind a running command server, message sizes and the
// kill message, and the single-instance check.
#include "testutils.h"
#include "tp_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "isolation.h"

extern char **environ;

namespace {

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::vector<std::pair<int, std::string>> handled;

int record(int code, char *argument)
{
    handled.emplace_back(code, argument);
    return 0;
}

TEST(TestLink, MaskingTwiceRestoresTheText)
{
    char text[] = "0002V1.0.00060Passed";
    const std::string original = text;
    EXPECT_EQ(mask_characters(text), static_cast<int>(original.size()));
    EXPECT_NE(original, text);
    mask_characters(text);
    EXPECT_EQ(original, text);
}

TEST(TestLink, SplittingTakesTheCodeAsADecimalNumberAndTheRestAsArgument)
{
    handled.clear();
    parse_data(record, "0001V1.0.00040192.168.1.2");
    parse_data(record, "0001V1.0.00400");
    parse_data(record, "0001V1.0.0004");  // shorter than the head: not handed on
    parse_data(record, "");
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0], std::make_pair(40, std::string("192.168.1.2")));
    EXPECT_EQ(handled[1], std::make_pair(400, std::string()));

    char *base = get_base_name("/usr/bin/soak_inspector");
    EXPECT_STREQ(base, "soak_inspector");
    std::free(base);
    base = get_base_name("soak_inspector");
    EXPECT_STREQ(base, "soak_inspector");
    std::free(base);
}

// A command server on a free loopback port, in its own thread.
class RunningServer : public testing::Test {
protected:
    void SetUp() override
    {
        port_ = freePort();
        queue_ = new_queue();
        ASSERT_NE(queue_, nullptr);
        server_ = std::thread([this] { closeStatus_ = server(queue_, port_); });
        // The server is up once a connection is accepted.
        for (int i = 0; i < 100; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            bool up = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
            close(fd);
            if (up)
                break;
            usleep(20 * 1000);
        }
    }
    void TearDown() override
    {
        if (server_.joinable()) {
            send("0000", "0000", "Kill");
            server_.join();
        }
        destroy_queue(queue_);
    }
    int send(const char *sender, const char *code, const std::string &text)
    {
        return tp_send_command(sender, TP_MESSAGE_VERSION, code, text.c_str(), "127.0.0.1", port_);
    }
    std::vector<std::string> drain()
    {
        std::vector<std::string> messages;
        while (const char *m = dequeue(queue_))
            messages.push_back(m);
        return messages;
    }

    int port_ = 0;
    int closeStatus_ = -2;
    MessageQueue *queue_ = nullptr;
    std::thread server_;
};

TEST_F(RunningServer, TwentyMessagesWaitInOrderAndTheTwentyFirstIsDropped)
{
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 21; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "%04d", i);
        ASSERT_EQ(send("0001", code, "x"), 0);
    }
    EXPECT_EQ(send("0000", "0000", "Kill"), 0);
    server_.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(closeStatus_, 0);
    EXPECT_TRUE(queue_full(queue_));
    // The 21st and the kill message found the queue full.
    size_t full = 0;
    for (size_t at = out.find("Queue is full."); at != std::string::npos; at = out.find("Queue is full.", at + 1))
        ++full;
    EXPECT_EQ(full, 2u);
    handled.clear();
    std::vector<std::string> messages = drain();
    ASSERT_EQ(messages.size(), 20u);
    for (const std::string &m : messages)
        parse_data(record, m.c_str());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(handled[static_cast<size_t>(i)], std::make_pair(i + 1, std::string("x")));
    EXPECT_TRUE(queue_empty(queue_));
}

TEST_F(RunningServer, LongTextArrivesWholeUpToTheReadLimit)
{
    const std::string text84(84, 'a');
    const std::string text90 = std::string(85, 'b') + "CUTX";
    ASSERT_EQ(send("0002", "0060", text84), 0);
    ASSERT_EQ(send("0002", "0061", text90), 0);
    // Connections that carry no whole head are not commands.
    ASSERT_EQ(send("0002", "", ""), 0);
    send("0000", "0000", "Kill");
    server_.join();
    std::vector<std::string> messages = drain();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "0002V1.0.00060" + text84);
    EXPECT_EQ(messages[1], "0002V1.0.00061" + std::string(85, 'b'));
    EXPECT_EQ(messages[2], "0000V1.0.00000Kill");
}

TEST_F(RunningServer, OnlyTheKillMessageEndsTheServerAndItIsQueuedFirst)
{
    ASSERT_EQ(send("0001", "0000", "2642J2.6.88717Scvm"), 0);
    ASSERT_EQ(send("0001", "0000", "Kill"), 0);
    ASSERT_EQ(send("0000", "0001", "Kill"), 0);
    ASSERT_EQ(send("0000", "0000", "Killed"), 0);
    // None of the four ends the server: all four are queued.
    std::vector<std::string> queued;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queued.size() < 4 && std::chrono::steady_clock::now() < end) {
        for (std::string &m : drain())
            queued.push_back(std::move(m));
        usleep(10 * 1000);
    }
    EXPECT_EQ(queued.size(), 4u) << "waited for the four messages that are not the kill message";
    ASSERT_EQ(send("0000", "0000", "Kill"), 0);
    server_.join();
    EXPECT_EQ(drain(), std::vector<std::string>{"0000V1.0.00000Kill"});
    // Nothing listens any more.
    EXPECT_EQ(send("0001", "0040", "x"), 5);
}

TEST(TestLink, SendingReportsEachFailureByItsCode)
{
    EXPECT_EQ(tp_send_command("0001", TP_MESSAGE_VERSION, "0040", "x", "no-such-host.invalid", freePort()), 6);
    EXPECT_EQ(tp_send_command("0001", TP_MESSAGE_VERSION, "0040", "x", "127.0.0.1", freePort()), 5);
}

TEST(TestLink, BindingAPortInUseEndsTheServer)
{
    int port = freePort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    testing::internal::CaptureStdout();
    server(nullptr, port);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "Test Utilities - Error on binding!"));
    close(holder);
}

pid_t spawn(const std::string &path, std::vector<std::string> args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    return pid;
}

TEST(TestLink, ProcessFinderReadsTheWholeCommandNameAndSkipsItself)
{
    // Under a command name no other process has (CTest runs this binary's
    // other tests at the same time), the finder finds nothing but itself.
    pid_t checker = fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        const std::string name = "finder" + std::to_string(getpid());
        prctl(PR_SET_NAME, name.c_str());
        const std::string path = "/some/where/" + name;
        _exit(proc_find(path.c_str()) == -1 && _check_process_running(path.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    vosttest::TempDir dir;
    const std::string odd = dir / "s) (x";
    ASSERT_EQ(symlink("/bin/sleep", odd.c_str()), 0);
    pid_t child = spawn(odd, {"30"});
    ASSERT_GT(child, 0);
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
        found = proc_find(odd.c_str()) == child;
        usleep(20 * 1000);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(proc_find("/bin/s)"), -1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(TestLink, UpgradeRefusesPackageNamesOutsideTheSafeSet)
{
    for (const char *name : {"a;reboot.pkg", "../x.pkg", "RX_1.2 3.pkg", "RX_$(id).pkg", "",
                             "RX_0123456789012345678.pkg"}) {
        EXPECT_EQ(upgrade_rx_board(name), -1) << name;
        EXPECT_EQ(upgrade_tx_board(name), -1) << name;
    }
}

} // namespace

namespace {

TpRunOptions inDirectory(const std::string &directory)
{
    TpRunOptions options;
    options.directory = directory.c_str();
    return options;
}

} // namespace

// The one way the agents run a program: what each caller relies on.
TEST(RunningPrograms, StatusIsTheProgramsOwnOrSaysWhyItHasNone)
{
    vosttest::TempDir dir;
    vosttest::writeFile(dir / "step.sh", "#!/bin/sh\npwd > where\nexit 4\n");
    ASSERT_EQ(chmod((dir / "step.sh").c_str(), 0755), 0);
    const struct {
        std::vector<const char *> argv;
        int status;
        const char *logged;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3, ""},
        {{"true"}, 0, ""},                                   // a bare name is looked up in PATH
        {{"./step.sh"}, 4, ""},                              // a relative path from the directory given
        {{"/nonexistent/program"}, TP_RUN_NOT_STARTED, "tp_run: /nonexistent/program could not start: "},
        {{"no-such-program-anywhere"}, TP_RUN_NOT_STARTED, "tp_run: no-such-program-anywhere could not start: "},
        {{"/bin/sh", "-c", "kill -9 $$"}, TP_RUN_SIGNALLED, "tp_run: /bin/sh was killed by signal 9\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(tp_run(c.argv, inDirectory(dir.path())), c.status) << c.argv[0];
        const std::string logged = testing::internal::GetCapturedStderr();
        if (*c.logged)
            EXPECT_TRUE(contains(logged, c.logged)) << logged;
        else
            EXPECT_EQ(logged, "") << c.argv[0];
    }
    EXPECT_EQ(vosttest::readFile(dir / "where"), dir.path() + "\n");
    errno = 0;
    EXPECT_EQ(tp_spawn({"/nonexistent/program"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(RunningPrograms, OutputIsCollectedOrWrittenToItsFile)
{
    vosttest::TempDir dir;
    std::string text = "stale";
    TpRunOptions collect;
    collect.output = &text;
    EXPECT_EQ(tp_run({"/bin/sh", "-c", "echo one; echo two >&2; echo three"}, collect), 0);
    EXPECT_EQ(text, "one\nthree\n");

    const std::string file = dir / "output.txt";
    vosttest::writeFile(file, "an older and much longer text\n");
    TpRunOptions toFile;
    toFile.outputFile = file.c_str();
    EXPECT_EQ(tp_run({"/bin/sh", "-c", "echo out; echo err >&2; exit 1"}, toFile), 1);
    EXPECT_EQ(vosttest::readFile(file), "out\nerr\n");
}

// Whether the process runs: neither gone nor ended (a zombie waiting for its
// parent has ended).
bool runs(pid_t pid)
{
    const std::string stat = vosttest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// The process ids a program wrote to `path` as one line "<pid> <pid>...\n",
// once the line is whole.
std::vector<pid_t> pidsIn(const std::string &path)
{
    std::vector<pid_t> pids;
    if (!vosttest::waitFor([&] { return !vosttest::readFile(path).empty() && vosttest::readFile(path).back() == '\n'; },
                           30))
        return pids;
    const std::string line = vosttest::readFile(path);
    for (const char *p = line.c_str(); *p;) {
        char *end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        if (end == p)
            break;
        pids.push_back(static_cast<pid_t>(pid));
        p = end;
    }
    return pids;
}

// A shell that leaves a child behind and becomes another program: its
// group's two processes, named in "pids".
const char *const LeavesAChild = "sleep 97 & echo $$ $! > pids.tmp && mv pids.tmp pids; echo started; exec sleep 98";

TEST(RunningPrograms, AProgramPastItsTimeIsKilledWithWhatItStarted)
{
    for (bool collecting : {false, true}) {
        SCOPED_TRACE(collecting ? "collecting its output" : "not collecting");
        vosttest::TempDir dir;
        std::string text;
        TpRunOptions options = inDirectory(dir.path());
        options.timeoutSeconds = 1;
        if (collecting)
            options.output = &text;
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tp_run({"/bin/sh", "-c", LeavesAChild}, options), TP_RUN_TIMED_OUT);
        const std::vector<pid_t> group = pidsIn(dir / "pids");
        for (pid_t pid : group)
            EXPECT_FALSE(runs(pid)) << pid << " outlived the answer";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "tp_run: /bin/sh ran out of time (1 s) and was killed\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_EQ(group.size(), 2u);
        if (collecting) {
            EXPECT_EQ(text, "started\n");
        }
    }
}

// A writer that never pauses, ignores SIGPIPE and exits 0 at a broken pipe.
const char *const ExitsAtABrokenPipe = "$SIG{PIPE} = 'IGNORE'; $| = 1; while (print 'x' x 4096) {} exit 0";

// Writers that never pause, collected until their limit: one ignores
// SIGPIPE and exits 0 at a broken pipe, one dies of it. However they end once
// their time is up, each is answered as timed out. Run side by side, so that
// the moments between the limit and the kill vary from run to run.
TEST(RunningPrograms, AnEndlessWriterPastItsTimeIsTimedOutWhateverItDoesAfter)
{
    const char *const diesOfIt = "$| = 1; while (print 'x' x 4096) {} exit 0";
    std::vector<const char *> writers(20, ExitsAtABrokenPipe);
    writers.insert(writers.end(), 10, diesOfIt);
    std::vector<int> answers(writers.size(), 0);
    testing::internal::CaptureStderr();
    std::vector<std::thread> runs;
    for (size_t i = 0; i < writers.size(); ++i) {
        runs.emplace_back([&, i] {
            std::string text;
            TpRunOptions options;
            options.output = &text;
            options.timeoutSeconds = 1;
            answers[i] = tp_run({"perl", "-e", writers[i]}, options);
        });
    }
    for (std::thread &run : runs)
        run.join();
    const std::string logged = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < writers.size(); ++i)
        EXPECT_EQ(answers[i], TP_RUN_TIMED_OUT) << "run " << i << ": " << writers[i];
    EXPECT_FALSE(contains(logged, "killed by signal")) << logged;
}

// What the program's standard output is, as /proc/<pid>/fd/1 shows it
// ("pipe:[<inode>]"); empty once the process has ended.
std::string outputOf(pid_t pid)
{
    char link[64];
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
    const ssize_t n = readlink(path.c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Whether this process holds a descriptor of `file` (as outputOf shows one).
bool holds(const std::string &file)
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(fds)) {
        char link[64];
        const ssize_t n = readlinkat(dirfd(fds), entry->d_name, link, sizeof link);
        found = found || (n > 0 && file == std::string(link, static_cast<size_t>(n)));
    }
    closedir(fds);
    return found;
}

// The kills that found the program still holding its output, and those of
// them that found no reader of that output left in the agent.
std::atomic<int> killsOfARunningWriter{0};
std::atomic<int> killsAfterItsOutputClosed{0};

int killSeeingTheOutput(pid_t group, int signal)
{
    const std::string output = outputOf(group);
    if (!output.empty()) {
        ++killsOfARunningWriter;
        if (!holds(output))
            ++killsAfterItsOutputClosed;
    }
    return kill(-group, signal);
}

// The output of a program past its time stays open until its group has been
// killed: closed first, the writer would end on the broken pipe before the
// kill reached it (exit 0 here) and be answered as if it had ended by itself.
TEST(RunningPrograms, AProgramPastItsTimeIsKilledBeforeItsOutputIsClosed)
{
    std::string text;
    TpRunOptions options;
    options.output = &text;
    options.timeoutSeconds = 1;
    const auto killGroup = tp_run_kill_group;
    tp_run_kill_group = killSeeingTheOutput;
    testing::internal::CaptureStderr();
    const int answer = tp_run({"perl", "-e", ExitsAtABrokenPipe}, options);
    const std::string logged = testing::internal::GetCapturedStderr();
    tp_run_kill_group = killGroup;
    EXPECT_EQ(answer, TP_RUN_TIMED_OUT) << logged;
    EXPECT_GE(killsOfARunningWriter.load(), 1) << "the writer had ended before it was killed";
    EXPECT_EQ(killsAfterItsOutputClosed.load(), 0) << "its output was closed before its group was killed";
}

// Processes that keep a core busy beside a test, ended with it.
class BusyBeside {
public:
    explicit BusyBeside(int count)
    {
        for (int i = 0; i < count; ++i)
            pids_.push_back(spawn("/bin/sh", {"-c", "while :; do :; done"}));
    }
    ~BusyBeside()
    {
        for (pid_t pid : pids_) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    BusyBeside(const BusyBeside &) = delete;
    BusyBeside &operator=(const BusyBeside &) = delete;

private:
    std::vector<pid_t> pids_;
};

// The programs whose group was killed, each with whether it had already
// ended when the first kill went out.
std::mutex firstKillsLock;
std::map<pid_t, bool> endedAtFirstKill;

int killNotingEnded(pid_t group, int signal)
{
    siginfo_t seen {};
    const bool ended = waitid(P_PID, static_cast<id_t>(group), &seen, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       seen.si_pid == group;
    {
        std::lock_guard<std::mutex> lock(firstKillsLock);
        endedAtFirstKill.emplace(group, ended);
    }
    return kill(-group, signal);
}

// Programs that end 20, 10 and 5 ms before a 2 s limit, 30 of each at once
// beside two busy processes, every other one with its output collected.
// Each is answered with its own status, unless the load held it past its
// limit and it was still running when its group was killed: a program that
// had ended by the kill is never answered as timed out.
TEST(RunningPrograms, AProgramThatEndsJustBeforeItsLimitIsAnsweredWithItsOwnStatus)
{
    // Writes its process id to the file named, then ends with status 7 at
    // the moment given (nanoseconds on the monotonic clock).
    const char *const endsAt = "use Time::HiRes qw(clock_nanosleep CLOCK_MONOTONIC TIMER_ABSTIME);"
                               "open(my $f, '>', $ARGV[1]) or die; print $f \"$$\\n\"; close $f;"
                               "clock_nanosleep(CLOCK_MONOTONIC, $ARGV[0], TIMER_ABSTIME); exit 7";
    constexpr int Runs = 30;
    const BusyBeside load(2);
    const auto killGroup = tp_run_kill_group;
    tp_run_kill_group = killNotingEnded;
    for (const long long marginMs : {20, 10, 5}) {
        SCOPED_TRACE(std::to_string(marginMs) + " ms before the limit");
        vosttest::TempDir dir;
        std::vector<int> answers(Runs, 0);
        std::vector<std::thread> threads;
        testing::internal::CaptureStderr();
        for (int i = 0; i < Runs; ++i) {
            threads.emplace_back([&, i] {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                // tp_run's limit is 2 s from a moment no earlier than this.
                const long long limitMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 2000;
                const std::string endNs = std::to_string((limitMs - marginMs) * 1000000);
                const std::string pidFile = dir / std::to_string(i);
                std::string text;
                TpRunOptions options;
                options.timeoutSeconds = 2;
                if (i % 2 == 0)
                    options.output = &text;
                answers[static_cast<size_t>(i)] = tp_run({"perl", "-e", endsAt, endNs.c_str(), pidFile.c_str()}, options);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        const std::string logged = testing::internal::GetCapturedStderr();
        int own = 0;
        for (int i = 0; i < Runs; ++i) {
            const int answer = answers[static_cast<size_t>(i)];
            if (answer == 7) {
                ++own;
                continue;
            }
            EXPECT_EQ(answer, TP_RUN_TIMED_OUT) << "run " << i << "\n" << logged;
            // Without its process id the program was killed before it wrote
            // it, so before it could end.
            const pid_t pid = static_cast<pid_t>(std::atol(vosttest::readFile(dir / std::to_string(i)).c_str()));
            std::lock_guard<std::mutex> lock(firstKillsLock);
            const auto killed = endedAtFirstKill.find(pid);
            EXPECT_TRUE(pid == 0 || (killed != endedAtFirstKill.end() && !killed->second))
                << "run " << i << " had ended by its kill and was answered " << answer;
        }
        std::printf("%lld ms before the limit: %d of %d answered with their own status\n", marginMs, own, Runs);
    }
    tp_run_kill_group = killGroup;
}

// What a program writes is kept up to 64 KiB and the rest read and dropped,
// said once, so that an endless writer neither grows the agent nor is held
// up by a full pipe.
TEST(RunningPrograms, CollectedOutputKeepsItsFirst64KiBAndSaysOnceThatTheRestWasDropped)
{
    constexpr size_t Kept = 64 * 1024;
    const std::string said = "tp_run: perl wrote more than 65536 bytes of output; the rest is dropped\n";
    const struct {
        const char *writes;
        int timeoutSeconds;
        int status;
        size_t kept;
        bool cut;
    } cases[] = {
        {"print 'a' x 65535", 60, 0, Kept - 1, false},
        {"print 'a' x 65536", 60, 0, Kept, false},
        {"print 'a' x 65537", 60, 0, Kept, true},
        {"print 'a' x (8 * 65536); exit 3", 60, 3, Kept, true},
        {"$| = 1; print 'a' x 4096 while 1", 1, TP_RUN_TIMED_OUT, Kept, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.writes);
        std::string text;
        TpRunOptions options;
        options.output = &text;
        options.timeoutSeconds = c.timeoutSeconds;
        testing::internal::CaptureStderr();
        EXPECT_EQ(tp_run({"perl", "-e", c.writes}, options), c.status);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, std::string(c.kept, 'a'));
        const size_t at = logged.find(said);
        EXPECT_EQ(at != std::string::npos, c.cut) << logged;
        if (at != std::string::npos) {
            EXPECT_EQ(logged.find(said, at + 1), std::string::npos) << "said more than once: " << logged;
        }
    }
}

// An agent ended by a signal while its program runs takes the program's
// group with it, and ends by that signal as it would have.
TEST(RunningPrograms, EndingTheAgentEndsItsProgramWithWhatItStarted)
{
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        vosttest::TempDir dir;
        const pid_t agent = fork();
        ASSERT_GE(agent, 0);
        if (agent == 0) {
            tp_run({"/bin/sh", "-c", LeavesAChild}, inDirectory(dir.path()));
            _exit(0);
        }
        const std::vector<pid_t> group = pidsIn(dir / "pids");
        kill(agent, signal);
        int status = 0;
        ASSERT_EQ(waitpid(agent, &status, 0), agent);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        ASSERT_EQ(group.size(), 2u);
        for (pid_t pid : group)
            EXPECT_TRUE(vosttest::waitFor([&] { return !runs(pid); }, 10)) << pid << " outlived the agent";
    }
}

// A step that must not be cut off: tp_run answers once the step and what it
// left running in the background have ended, never killing either, whether
// the writer stayed in the step's group or made a group of its own.
TEST(RunningPrograms, AStepThatRunsToItsEndIsAwaitedWithWhatItLeftRunning)
{
    const struct {
        const char *where;
        const char *writer;
    } cases[] = {
        {"in the step's group", "(while [ ! -e go ]; do sleep 0.05; done; echo written > mark) & "},
        {"in a group of its own",
         "perl -e 'setpgrp(0, 0); exec @ARGV' sh -c 'while [ ! -e go ]; do sleep 0.05; done; echo written > mark' & "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        vosttest::TempDir dir;
        TpRunOptions options = inDirectory(dir.path());
        options.runToEnd = true;
        options.timeoutSeconds = 0;
        // The writer it leaves behind finishes only once the test has seen
        // the step itself collected while tp_run was still waiting.
        std::atomic<bool> answered{false};
        std::atomic<bool> collectedBeforeTheAnswer{false};
        std::thread releaser([&] {
            const std::vector<pid_t> step = pidsIn(dir / "pids");
            if (step.size() == 2 &&
                vosttest::waitFor([&] { return access(("/proc/" + std::to_string(step[0])).c_str(), F_OK) != 0; },
                                  30))
                collectedBeforeTheAnswer = !answered;
            vosttest::writeFile(dir / "go", "");
        });
        const std::string script = std::string(c.writer) + "echo $$ $! > pids.tmp && mv pids.tmp pids; exit 0";
        const int status = tp_run({"/bin/sh", "-c", script.c_str()}, options);
        const std::string mark = vosttest::readFile(dir / "mark");
        answered = true;
        releaser.join();
        // Answered early, the writer would outlive the test and its "go"
        // file, looking for it for ever: it is ended here whatever the verdict.
        const std::vector<pid_t> step = pidsIn(dir / "pids");
        ASSERT_EQ(step.size(), 2u);
        if (!vosttest::waitFor([&] { return !runs(step[1]); }, 10))
            kill(step[1], SIGKILL);
        EXPECT_TRUE(vosttest::waitFor([&] { return !runs(step[1]); }, 10)) << "the writer outlived the test";
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(collectedBeforeTheAnswer);
        EXPECT_EQ(mark, "written\n") << "answered before the writer it left had finished";
    }
}

// What a step left running for ever holds up only its bound (shortened here
// through the variable tests set): then each process is named and left
// running.
TEST(RunningPrograms, WhatAStepLeftRunningIsAwaitedUpToItsBoundThenNamedAndLeftRunning)
{
    vosttest::TempDir dir;
    TpRunOptions options = inDirectory(dir.path());
    options.runToEnd = true;
    ASSERT_EQ(setenv("TP_RUN_LEFTOVER_SECONDS", "2", 1), 0);
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const int status = tp_run({"/bin/sh", "-c",
                               "(while :; do sleep 5; done) & echo $$ $! > pids.tmp && mv pids.tmp pids; exit 0"},
                              options);
    const std::string logged = testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - start;
    unsetenv("TP_RUN_LEFTOVER_SECONDS");
    const std::vector<pid_t> step = pidsIn(dir / "pids");
    ASSERT_EQ(step.size(), 2u);
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, std::chrono::seconds(2)) << "did not wait for what the step left";
    EXPECT_LT(took, std::chrono::seconds(10)) << "waited past the bound";
    EXPECT_TRUE(contains(logged, "tp_run: /bin/sh left process " + std::to_string(step[1]) +
                                     " (sh) running after 2 s; going on without it\n"))
        << logged;
    EXPECT_TRUE(runs(step[1])) << "the process left running was killed";
    kill(-step[0], SIGKILL);
    EXPECT_TRUE(vosttest::waitFor([&] { return !runs(step[1]); }, 10));
}

// A program stopped by a signal is answered at once, not at its limit: a
// timed one is killed with its group, a step that runs to its end is left
// stopped.
TEST(RunningPrograms, AStoppedProgramIsAnsweredAtOnce)
{
    const struct {
        const char *stop;
        bool collecting;
        bool runToEnd;
        const char *logged;
    } cases[] = {
        {"STOP", false, false, "tp_run: /bin/sh was stopped by signal 19 and was killed\n"},
        {"TTIN", true, false, "tp_run: /bin/sh was stopped by signal 21 and was killed\n"},
        {"STOP", false, true, "tp_run: /bin/sh was stopped by signal 19 and is left stopped\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stop);
        vosttest::TempDir dir;
        std::string text;
        TpRunOptions options = inDirectory(dir.path());
        options.timeoutSeconds = 60;
        options.runToEnd = c.runToEnd;
        if (c.collecting)
            options.output = &text;
        const std::string script =
            std::string("sleep 97 & echo $$ $! > pids.tmp && mv pids.tmp pids; echo started; kill -") + c.stop + " $$";
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tp_run({"/bin/sh", "-c", script.c_str()}, options), TP_RUN_STOPPED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "answered at its limit";
        const std::vector<pid_t> group = pidsIn(dir / "pids");
        ASSERT_EQ(group.size(), 2u);
        if (c.collecting) {
            EXPECT_EQ(text, "started\n");
        }
        if (!c.runToEnd) {
            for (pid_t pid : group)
                EXPECT_FALSE(runs(pid)) << pid << " outlived the answer";
            continue;
        }
        const std::string stat = vosttest::readFile("/proc/" + std::to_string(group[0]) + "/stat");
        EXPECT_NE(stat.find(") T "), std::string::npos) << stat;
        EXPECT_TRUE(runs(group[1]));
        kill(-group[0], SIGKILL);
        EXPECT_EQ(waitpid(group[0], nullptr, 0), group[0]);
        EXPECT_TRUE(vosttest::waitFor([&] { return !runs(group[1]); }, 10));
    }
}

// A program that ends while a process it left holds its output is answered
// with its own status soon after, not at its limit (nor never, without
// one): what it wrote is taken and the holder is named, in its group or
// in a session of its own.
TEST(RunningPrograms, AProgramWhoseLeftoverHoldsItsOutputIsAnsweredWhenItEnds)
{
    const struct {
        const char *where;
        const char *leftover;
        bool runToEnd;
    } cases[] = {
        {"in its group", "sleep 97", false},
        {"in a session of its own", "setsid sleep 97", false},
        {"in a session of its own, from a step run to its end", "setsid sleep 97", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        vosttest::TempDir dir;
        std::string text;
        TpRunOptions options = inDirectory(dir.path());
        options.output = &text;
        options.timeoutSeconds = 60;
        options.runToEnd = c.runToEnd;
        const std::string script =
            std::string(c.leftover) + " & echo $! > pids.tmp && mv pids.tmp pids; echo started; exit 3";
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tp_run({"/bin/sh", "-c", script.c_str()}, options), 3);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "waited for its output's end";
        EXPECT_EQ(text, "started\n");
        const std::vector<pid_t> leftover = pidsIn(dir / "pids");
        ASSERT_EQ(leftover.size(), 1u);
        EXPECT_EQ(logged, "tp_run: /bin/sh left process " + std::to_string(leftover[0]) +
                              " (sleep) holding its output after 2 s; going on without it\n");
        EXPECT_TRUE(runs(leftover[0])) << "the holder was killed";
        kill(leftover[0], SIGKILL);
        EXPECT_TRUE(vosttest::waitFor([&] { return !runs(leftover[0]); }, 10));
    }
}

// No signal delivered: what a kill leaves running for ever.
int deliverNothing(pid_t, int)
{
    return 0;
}

// A killed group that does not end (its processes asleep in the kernel,
// which no signal ends) holds the answer only a few seconds after the kill:
// then each process is named and the program is answered as timed out.
TEST(RunningPrograms, AKilledGroupThatDoesNotEndIsNamedAndLeftAfterItsBound)
{
    vosttest::TempDir dir;
    TpRunOptions options = inDirectory(dir.path());
    options.timeoutSeconds = 1;
    const auto killGroup = tp_run_kill_group;
    tp_run_kill_group = deliverNothing;
    // Should the wait lose its bound, the group is ended for real past it,
    // so that the test fails at once rather than at CTest's limit.
    std::atomic<bool> answered{false};
    std::thread watchdog([&] {
        const std::vector<pid_t> group = pidsIn(dir / "pids");
        if (!group.empty() && !vosttest::waitFor([&] { return answered.load(); }, 20))
            kill(-group[0], SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const int status = tp_run({"/bin/sh", "-c", LeavesAChild}, options);
    const std::string logged = testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - start;
    answered = true;
    watchdog.join();
    tp_run_kill_group = killGroup;
    const std::vector<pid_t> group = pidsIn(dir / "pids");
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(status, TP_RUN_TIMED_OUT);
    EXPECT_GE(took, std::chrono::seconds(5)) << "did not wait for the killed group";
    EXPECT_LT(took, std::chrono::seconds(20)) << "waited past the bound";
    for (pid_t pid : group) {
        EXPECT_TRUE(contains(logged, "tp_run: /bin/sh left process " + std::to_string(pid) +
                                         " (sleep) running 5 s after it was killed; going on without it\n"))
            << logged;
    }
    EXPECT_TRUE(contains(logged, "tp_run: /bin/sh ran out of time (1 s) and was killed\n")) << logged;
    kill(-group[0], SIGKILL);
    EXPECT_EQ(waitpid(group[0], nullptr, 0), group[0]);
    EXPECT_TRUE(vosttest::waitFor([&] { return !runs(group[1]); }, 10));
}

// An agent run by hand on a terminal (here a pseudo-terminal, its
// controlling terminal, with "yes" typed): its program reads nothing from
// the terminal, and ends by itself rather than stopped at its limit.
TEST(RunningPrograms, AProgramOfAnAgentOnATerminalDoesNotReadIt)
{
    vosttest::TempDir dir;
    const std::string result = dir / "result";
    int terminal = -1;
    const pid_t agent = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        std::string text;
        TpRunOptions options;
        options.output = &text;
        options.timeoutSeconds = 20;
        const int status = tp_run({"/bin/sh", "-c", "read answer; echo \"read: $answer\""}, options);
        vosttest::writeFile(result, std::to_string(status) + " " + text);
        _exit(0);
    }
    ASSERT_EQ(write(terminal, "yes\n", 4), 4);
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    // Whatever the terminal shows is read, so that nothing there blocks.
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    const bool ended = vosttest::waitFor(
        [&] {
            char shown[256];
            while (read(terminal, shown, sizeof shown) > 0) {
            }
            return waitpid(agent, &status, WNOHANG) == agent;
        },
        40);
    if (!ended) {
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
    }
    close(terminal);
    ASSERT_TRUE(ended);
    EXPECT_EQ(vosttest::readFile(result), "0 read: \n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "ran to its limit";
}
