// session-exec: starts a program of a simulated unit for `simctl start` in a
// session (and process group) of its own, and writes its PID file only once
// the program runs. Whether it runs is known from a close-on-exec pipe: the
// exec closes it, a failed exec writes its error there first. What failed is
// said on standard error (the program's log, which simctl reports) and the
// exit status is 127; otherwise session-exec ends as soon as the PID file is
// written, and the program goes on, a child of the unit's first process.
// The program is looked up in PATH here and started with execv: execvp would
// hand a file the kernel cannot execute to /bin/sh, which fails only later,
// in the log, after the start was reported good.
//
//   session-exec PIDFILE PROGRAM [ARGUMENT]...
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int CannotRun = 127;

// What the child sends back when it could not become the program.
struct Failure {
    int step; // 0: making the session, 1: the exec
    int error;
};

void usage(FILE *to)
{
    std::fprintf(to, "usage: session-exec PIDFILE PROGRAM [ARGUMENT]...\n"
                     "Runs PROGRAM in a session of its own and writes its process id to PIDFILE once it runs;\n"
                     "says why on standard error, with status 127, when it cannot run.\n");
}

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The whole file or none: written aside, then renamed into place.
bool writePidFile(const std::string &path, pid_t pid)
{
    const std::string aside = path + ".new";
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(pid) + "\n";
    const bool written = writeAll(fd, text.data(), text.size());
    if (close(fd) != 0 || !written || rename(aside.c_str(), path.c_str()) != 0) {
        unlink(aside.c_str());
        return false;
    }
    return true;
}

// The file that PATH gives for a bare name, as execvp looks it up: the first
// executable regular file; none: EACCES when one was found but may not be
// run, else ENOENT. A name holding "/" is taken as it is.
std::string lookUp(const char *name, int &error)
{
    error = 0;
    if (std::strchr(name, '/'))
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    error = ENOENT;
    for (size_t start = 0;;) {
        const size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat file {};
        if (stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                error = 0;
                return candidate;
            }
            error = EACCES;
        }
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// The interpreter a script names on its "#!" line, or "" for none.
std::string interpreterOf(const std::string &script)
{
    const int fd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char head[256];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < 2 || head[0] != '#' || head[1] != '!')
        return {};
    const std::string line(head + 2, static_cast<size_t>(n - 2));
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return {};
    const size_t end = line.find_first_of(" \t\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc < 3) {
        usage(stderr);
        return 2;
    }
    const std::string pidFile = argv[1];
    char *const *program = argv + 2;
    int error = 0;
    const std::string file = lookUp(program[0], error);
    if (error != 0) {
        std::fprintf(stderr, "session-exec: cannot run %s: %s\n", program[0], std::strerror(error));
        return CannotRun;
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "session-exec: cannot run %s: no pipe: %s\n", program[0], std::strerror(errno));
        return CannotRun;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "session-exec: cannot run %s: no process: %s\n", program[0], std::strerror(errno));
        return CannotRun;
    }
    if (child == 0) {
        close(report[0]);
        Failure failure {0, 0};
        if (setsid() < 0) {
            failure.error = errno;
        } else {
            execv(file.c_str(), program);
            failure = {1, errno};
        }
        writeAll(report[1], reinterpret_cast<const char *>(&failure), sizeof failure);
        _exit(CannotRun);
    }
    close(report[1]);
    Failure failure {};
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got != 0 && got != static_cast<ssize_t>(sizeof failure)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::fprintf(stderr, "session-exec: cannot run %s: its start could not be followed\n", program[0]);
        return CannotRun;
    }
    if (got != 0) {
        waitpid(child, nullptr, 0);
        if (failure.step == 0)
            std::fprintf(stderr, "session-exec: cannot run %s: no session of its own: %s\n", program[0],
                         std::strerror(failure.error));
        else if (const std::string interpreter = failure.error == ENOENT ? interpreterOf(file) : "";
                 !interpreter.empty())
            // The kernel says ENOENT for the script when its interpreter is missing.
            std::fprintf(stderr, "session-exec: cannot run %s: its interpreter %s: %s\n", program[0],
                         interpreter.c_str(), std::strerror(failure.error));
        else
            std::fprintf(stderr, "session-exec: cannot run %s: %s\n", program[0], std::strerror(failure.error));
        return CannotRun;
    }
    // The program runs. Without its PID file nobody could stop it by name:
    // then it does not stay.
    if (!writePidFile(pidFile, child)) {
        const int error = errno;
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::fprintf(stderr, "session-exec: %s was stopped: its PID file %s cannot be written: %s\n", program[0],
                     pidFile.c_str(), std::strerror(error));
        return CannotRun;
    }
    return 0;
}
