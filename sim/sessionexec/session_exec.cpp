// session-exec: starts a program of a simulated unit for `simctl start` in a
// session (and process group) of its own, and writes its PID file only once
// the program runs. Whether it runs is known from a close-on-exec pipe: the
// exec closes it, a failed exec writes its error there first. What failed is
// said on standard error (the program's log, which simctl reports) and the
// exit status is 127; otherwise session-exec ends as soon as the PID file is
// written, and the program goes on, a child of the unit's first process.
// The program is looked up in PATH as execvp looks it up, with one
// difference: execvp hands every file the kernel cannot execute to /bin/sh,
// which fails only later, in the log, after the start was reported good.
// Here only a text file goes to /bin/sh (a script without a "#!" line);
// anything else, an ELF file for another machine or a truncated one, fails
// at once with "Exec format error".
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
#include <vector>

namespace {

constexpr int CannotRun = 127;

// What the child sends back when it could not become the program.
struct Failure {
    int step; // 0: making the session, 1: the exec, 2: /bin/sh for a script without "#!"
    int error;
};

constexpr const char *Shell = "/bin/sh";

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

// The files execvp would try for a name, in its order: each PATH entry's
// (an empty entry is the current directory), or the name itself when it
// holds a "/".
std::vector<std::string> candidatesFor(const char *name)
{
    if (std::strchr(name, '/'))
        return {name};
    const char *path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> files;
    for (size_t start = 0;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        files.push_back((dir.empty() ? "." : dir) + "/" + name);
        if (end == std::string::npos)
            return files;
        start = end + 1;
    }
}

// The first bytes of a file ("" when it cannot be read).
std::string headOf(const std::string &file, size_t most)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string head(most, '\0');
    ssize_t n;
    while ((n = read(fd, &head[0], most)) < 0 && errno == EINTR) {
    }
    close(fd);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return head;
}

// Whether a file the kernel cannot execute is a script for /bin/sh: text,
// as shells judge it before they read one (no ELF header, no NUL byte in its
// first line); one it cannot read is none.
bool isText(const std::string &file)
{
    if (access(file.c_str(), R_OK) != 0)
        return false;
    const std::string head = headOf(file, 4096);
    if (head.compare(0, 4, "\177ELF") == 0)
        return false;
    return head.find('\0') >= head.find('\n');
}

// The interpreter a script names on its "#!" line, or "" for none; its end
// as the kernel finds it.
std::string interpreterOf(const std::string &script)
{
    const std::string head = headOf(script, 256);
    if (head.compare(0, 2, "#!") != 0)
        return {};
    const size_t start = head.find_first_not_of(" \t", 2);
    if (start == std::string::npos)
        return {};
    const size_t end = head.find_first_of(std::string(" \t\n\0", 4), start);
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The interpreter missing for a script the kernel said ENOENT for: the one
// on its "#!" line, or, when that one is itself a script (which the kernel
// runs through its own interpreter, a few levels deep), the first one down
// that line that is missing. "" when the script names none.
std::string missingInterpreterOf(const std::string &script)
{
    constexpr int MostLevels = 4;
    std::string interpreter = interpreterOf(script);
    for (int level = 1; level < MostLevels && !interpreter.empty(); ++level) {
        struct stat info {};
        if (stat(interpreter.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            break;
        const std::string next = interpreterOf(interpreter);
        if (next.empty())
            break;
        interpreter = next;
    }
    return interpreter;
}

// A name as it can be printed: a byte that shows nothing (the carriage return
// a CR-LF script's "#!" line ends in) as its C escape.
std::string visible(const std::string &name)
{
    std::string shown;
    for (const unsigned char c : name) {
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// In the child: becomes the first of the files that runs, going past those
// execvp goes past (missing, not executable, a script whose interpreter is
// missing); what it returns says why none ran.
Failure execFirst(const std::vector<std::string> &files, char *const *program)
{
    bool denied = false;
    int error = ENOENT;
    for (const std::string &file : files) {
        execv(file.c_str(), program);
        error = errno;
        if (error == ENOEXEC) {
            if (!isText(file))
                return {1, ENOEXEC};
            std::vector<char *> script {const_cast<char *>(Shell), const_cast<char *>(file.c_str())};
            for (char *const *argument = program + 1; *argument; ++argument)
                script.push_back(*argument);
            script.push_back(nullptr);
            execv(Shell, script.data());
            return {2, errno};
        }
        switch (error) {
        case EACCES:
            denied = true;
            break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            return {1, error};
        }
    }
    return {1, denied ? EACCES : error};
}

// Why none of the files ran, for the log.
void sayWhy(const char *name, const std::vector<std::string> &files, const Failure &failure)
{
    const char *why = std::strerror(failure.error);
    if (failure.step == 0) {
        std::fprintf(stderr, "session-exec: cannot run %s: no session of its own: %s\n", name, why);
        return;
    }
    if (failure.step == 2) {
        std::fprintf(stderr, "session-exec: cannot run %s: its interpreter %s: %s\n", name, Shell, why);
        return;
    }
    // The kernel says ENOENT for a script whose interpreter is missing.
    if (failure.error == ENOENT) {
        for (const std::string &file : files) {
            struct stat info {};
            if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            if (const std::string interpreter = missingInterpreterOf(file); !interpreter.empty()) {
                std::fprintf(stderr, "session-exec: cannot run %s: its interpreter %s: %s\n", name,
                             visible(interpreter).c_str(), why);
                return;
            }
        }
    }
    std::fprintf(stderr, "session-exec: cannot run %s: %s\n", name, why);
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
    if (*program[0] == '\0') {
        std::fprintf(stderr, "session-exec: cannot run %s: %s\n", program[0], std::strerror(ENOENT));
        return CannotRun;
    }
    const std::vector<std::string> files = candidatesFor(program[0]);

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
        const Failure failure = setsid() < 0 ? Failure {0, errno} : execFirst(files, program);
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
        sayWhy(program[0], files, failure);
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
