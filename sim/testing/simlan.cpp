/*
 * Runs the simctl program for tests and wraps a simulated LAN in an object whose lifetime is that
 * of the LAN. Lan's methods build an argument list and pass it to simctl, which puts the program's
 * path in front and hands it to runProgram; that forks, feeds standard input, collects both
 * outputs and returns them with a status. Calls that must succeed go through checked, which turns
 * a nonzero status into an exception, while Lan::exec hands the status back to its caller. Units
 * are named to simctl through target, after the constructor has brought the LAN up.
 */
#include "simlan.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

namespace {

// Tests run from the build tree that holds the programs the units run; the
// simulator looks for them under VOST_BUILD_DIR.
void setBuildDirDefault()
{
    // The last argument 0 keeps a value already in the environment.
    setenv("VOST_BUILD_DIR", SIM_DEFAULT_BUILD_DIR, 0);
}

// Maps a wait status as shells do: exit code 3 gives 3, death by SIGTERM (15) gives 143.
int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    ~Pipe() { closeBoth(); }
    // Marks the end as -1, so closing twice is harmless and poll skips it.
    void close(int end)
    {
        if (fd[end] >= 0)
            ::close(fd[end]);
        fd[end] = -1;
    }
    void closeBoth()
    {
        close(0);
        close(1);
    }
};

// Runs argv in a process group of its own, feeding stdinText and reading
// both outputs until it ends or the deadline passes (then the whole group,
// including the program inside the unit, is killed).
ExecResult runProgram(const std::vector<std::string> &argv, int timeoutSec, const std::string &stdinText)
{
    Pipe in, out, err;
    std::vector<char *> cargv;
    for (const std::string &arg : argv)
        cargv.push_back(const_cast<char *>(arg.c_str()));
    // The pointers borrow from argv, and execv needs the closing null.
    cargv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first and the kill on
        // timeout reaches it.
        setpgid(0, 0);
        dup2(in.fd[0], 0);
        dup2(out.fd[1], 1);
        dup2(err.fd[1], 2);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // While the parent held the write ends of out and err, reading them would never reach end of
    // file.
    in.close(0);
    out.close(1);
    err.close(1);

    ExecResult result{-1, "", ""};
    size_t written = 0;
    // Without input the child sees end of file at once. Otherwise writes must not block: a child
    // stuck on a full output pipe would stop reading its input, and both sides would wait forever.
    if (stdinText.empty())
        in.close(1);
    else
        fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    bool timedOut = false;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        // Computed anew on each turn, so interruptions and partial reads do not extend the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left)) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can come without POLLIN; the read then returns 0 and closes the end, which
            // lets the loop finish.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? out : err).close(0);
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in.fd[1], stdinText.data() + written, stdinText.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                in.close(1);
            // Closing after the last byte gives the child its end of file.
            if (written == stdinText.size())
                in.close(1);
        }
    }
    if (timedOut)
        kill(-pid, SIGKILL);
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // A timeout reports 137 (128 + 9), whatever the wait status says.
    result.status = timedOut ? 128 + SIGKILL : statusOf(waitStatus);
    if (timedOut)
        result.err += "\n(killed after " + std::to_string(timeoutSec) + " s)\n";
    return result;
}

ExecResult checked(const std::vector<std::string> &args)
{
    ExecResult result = simctl(args);
    if (result.status != 0) {
        std::string command = "simctl";
        for (const std::string &arg : args)
            command += " " + arg;
        throw std::runtime_error(command + " failed (" + std::to_string(result.status) + "): " + result.err);
    }
    return result;
}

std::string firstLine(const std::string &text)
{
    // Without a newline, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\n'));
}

} // namespace

ExecResult simctl(const std::vector<std::string> &args, int timeoutSec, const std::string &stdinText)
{
    setBuildDirDefault();
    std::vector<std::string> argv{SIM_SIMCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, timeoutSec, stdinText);
}

std::string lanName(const std::string &base)
{
    return base + SIM_BUILD_TAG;
}

Lan::Lan(const std::string &base) : name_(lanName(base))
{
    // If this throws, the destructor does not run, so no lan-down follows.
    checked({"lan-up", name_});
}

Lan::~Lan()
{
    // Not through checked, whose exception must not leave a destructor.
    simctl({"lan-down", name_});
}

void Lan::addUnit(const UnitSpec &spec)
{
    std::vector<std::string> args{"unit-up", name_, spec.name, "--kind", spec.kind, "--gen", std::to_string(spec.gen)};
    if (!spec.ip.empty()) {
        args.push_back("--ip");
        args.push_back(spec.ip);
    }
    args.insert(args.end(), spec.extra.begin(), spec.extra.end());
    checked(args);
}

ExecResult Lan::exec(const std::string &unit, const std::vector<std::string> &argv, int timeoutSec,
                     const std::string &stdinText)
{
    std::vector<std::string> args{"exec", target(unit), "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return simctl(args, timeoutSec, stdinText);
}

void Lan::start(const std::string &unit, const std::string &name, const std::vector<std::string> &argv)
{
    std::vector<std::string> args{"start", target(unit), name, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    checked(args);
}

void Lan::stop(const std::string &unit, const std::string &name)
{
    checked({"stop", target(unit), name});
}

std::string Lan::root(const std::string &unit) const
{
    return firstLine(checked({"root", target(unit)}).out);
}

std::string Lan::ip(const std::string &unit) const
{
    return firstLine(checked({"ip", target(unit)}).out);
}

} // namespace sim
