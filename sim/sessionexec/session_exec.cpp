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
#include <algorithm>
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
#include <utility>
#include <vector>

namespace {

constexpr int CannotRun = 127;

// What the child sends back when it could not become the program.
struct Failure {
    int step; // 0: making the session, 1: the exec, 2: /bin/sh for a script without "#!"
    int error;
    int file; // the index of the file whose exec ended the search, -1 when none did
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

// Where a script's "#!" line leads: through the interpreters that are
// scripts in turn, as the kernel follows them, to the first that is missing,
// to one that comes round again, or to a program that is no script.
struct InterpreterChain {
    std::vector<std::string> interpreters; // in the order they are named
    bool endsMissing = false;              // the last one is not there
    bool loops = false;                    // the last one came before
    bool endsInProgram = false;            // the last one is no script
};

// The kernel runs a chain of at most five scripts (the file and four
// interpreters that are scripts in turn); it reads a sixth one's "#!" line
// only to say ENOENT when the interpreter there is missing, else ELOOP. The
// walk goes further, so that a longer chain is seen whole, and stops at a
// loop or at this bound.
constexpr size_t MostInterpreters = 64;

InterpreterChain interpreterChainOf(const std::string &script)
{
    InterpreterChain chain;
    std::vector<std::pair<dev_t, ino_t>> seen;
    struct stat info {};
    if (stat(script.c_str(), &info) == 0)
        seen.emplace_back(info.st_dev, info.st_ino);
    for (std::string interpreter = interpreterOf(script); !interpreter.empty();
         interpreter = interpreterOf(interpreter)) {
        if (chain.interpreters.size() == MostInterpreters)
            return chain;
        chain.interpreters.push_back(interpreter);
        if (stat(interpreter.c_str(), &info) != 0) {
            chain.endsMissing = true;
            break;
        }
        const std::pair<dev_t, ino_t> file {info.st_dev, info.st_ino};
        if (std::find(seen.begin(), seen.end(), file) != seen.end()) {
            chain.loops = true;
            break;
        }
        seen.push_back(file);
        if (!S_ISREG(info.st_mode))
            break;
    }
    chain.endsInProgram = !chain.endsMissing && !chain.loops;
    return chain;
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
    for (size_t index = 0; index < files.size(); ++index) {
        const std::string &file = files[index];
        execv(file.c_str(), program);
        error = errno;
        if (error == ENOEXEC) {
            if (!isText(file))
                return {1, ENOEXEC, static_cast<int>(index)};
            std::vector<char *> script {const_cast<char *>(Shell), const_cast<char *>(file.c_str())};
            for (char *const *argument = program + 1; *argument; ++argument)
                script.push_back(*argument);
            script.push_back(nullptr);
            execv(Shell, script.data());
            return {2, errno, static_cast<int>(index)};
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
            return {1, error, static_cast<int>(index)};
        }
    }
    return {1, denied ? EACCES : error, -1};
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
    // The kernel says ENOENT for a script whose interpreter (or one down its
    // chain) is missing, and ELOOP for a chain that loops or goes deeper
    // than it follows; which file failed is known only for ELOOP, the
    // others were passed over.
    if (failure.error == ENOENT) {
        for (const std::string &file : files) {
            struct stat info {};
            if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            const InterpreterChain chain = interpreterChainOf(file);
            if (chain.endsMissing) {
                std::fprintf(stderr, "session-exec: cannot run %s: its interpreter %s: %s\n", name,
                             visible(chain.interpreters.back()).c_str(), why);
                return;
            }
        }
    }
    if (failure.error == ELOOP && failure.file >= 0 && static_cast<size_t>(failure.file) < files.size()) {
        const InterpreterChain chain = interpreterChainOf(files[failure.file]);
        if (chain.loops) {
            std::string path = files[failure.file];
            for (const std::string &interpreter : chain.interpreters)
                path += " -> " + interpreter;
            std::fprintf(stderr, "session-exec: cannot run %s: its interpreters loop: %s\n", name,
                         visible(path).c_str());
            return;
        }
        // Each interpreter but a last one that is no script or missing is a
        // script, as is the file.
        if (chain.endsInProgram || chain.endsMissing) {
            std::fprintf(stderr,
                         "session-exec: cannot run %s: its #! chain is %zu scripts long, "
                         "longer than the kernel follows\n",
                         name, chain.interpreters.size());
            return;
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
        const Failure failure = setsid() < 0 ? Failure {0, errno, -1} : execFirst(files, program);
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
