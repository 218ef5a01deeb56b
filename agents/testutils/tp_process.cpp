// Single-instance checks and the board upgrade fetched from the test computer.
#include "testutils.h"
#include "tp_proc.h"
#include "tp_run.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

char *get_base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return strdup(slash ? slash + 1 : path);
}

namespace {

bool allDigits(const char *text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

// A process's stat line: the command name between the first "(" and the
// last ")" (the name itself may hold spaces and parentheses), then its
// state, parent, group and session.
bool readProcess(long pid, TpProcess &process)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *stat = std::fopen(path, "r");
    if (!stat)
        return false;
    char line[512];
    bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read)
        return false;
    const char *open = std::strchr(line, '(');
    const char *close = std::strrchr(line, ')');
    if (!open || !close || close < open)
        return false;
    long parent = 0;
    process.pid = pid;
    process.name.assign(open + 1, close);
    process.state = 0;
    process.group = 0;
    process.session = 0;
    std::sscanf(close + 1, " %c %ld %ld %ld", &process.state, &parent, &process.group, &process.session);
    return true;
}

} // namespace

void tp_each_process(const std::function<bool(const TpProcess &)> &visit)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    TpProcess process;
    while (struct dirent *entry = readdir(proc)) {
        if (!allDigits(entry->d_name))
            continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (readProcess(pid, process) && !visit(process))
            break;
    }
    closedir(proc);
}

long tp_find_process(const std::function<bool(const TpProcess &)> &match)
{
    long found = -1;
    tp_each_process([&](const TpProcess &process) {
        if (!match(process))
            return true;
        found = process.pid;
        return false;
    });
    return found;
}

long proc_find(const char *path)
{
    const long self = static_cast<long>(getpid());
    char *base = get_base_name(path);
    const std::string name = base;
    std::free(base);
    return tp_find_process([&](const TpProcess &process) { return process.pid != self && process.name == name; });
}

int _check_process_running(const char *path)
{
    if (proc_find(path) != -1) {
        std::printf("There is already an instance of %s running.\n", path);
        std::exit(0);
    }
    return -1;
}

namespace {

constexpr size_t PackageNameLimit = 24;

bool safePackageName(const char *name)
{
    size_t length = std::strlen(name);
    if (length == 0 || length > PackageNameLimit || name[0] == '.' || length <= 4)
        return false;
    for (const char *c = name; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '_' && *c != '-')
            return false;
    return true;
}

// One step of an upgrade: the program and the line a person would type for
// it, which names the step when it fails.
struct UpgradeStep {
    std::string line;
    std::vector<const char *> argv;
    const char *directory;
};

// Each step runs to its end, and what it left running in the background
// gets 5 more minutes: killed halfway, the board's upgrade script (or the
// package unpacking itself) can leave the flash half-written, so nothing is
// killed. A writer still at work after those 5 minutes meets the reboot: the
// price of an upgrade that cannot be held for ever by a daemon the script
// left behind.
bool runStep(const UpgradeStep &step)
{
    TpRunOptions options;
    options.directory = step.directory;
    options.runToEnd = true;
    const int status = tp_run(step.argv, options);
    if (status == 0)
        return true;
    if (status == TP_RUN_NOT_STARTED)
        std::printf("Test Utilities - upgrade step could not start: %s\n", step.line.c_str());
    else if (status == TP_RUN_SIGNALLED)
        std::printf("Test Utilities - upgrade step was killed by a signal: %s\n", step.line.c_str());
    else if (status == TP_RUN_STOPPED)
        std::printf("Test Utilities - upgrade step was stopped by a signal: %s\n", step.line.c_str());
    else if (status < 0)
        std::printf("Test Utilities - upgrade step ended without a status: %s\n", step.line.c_str());
    else
        std::printf("Test Utilities - upgrade step failed with status %d: %s\n", status, step.line.c_str());
    std::fflush(stdout);
    return false;
}

// The four steps in order, then the reboot only when all four succeeded.
int upgradeBoard(const char *folder, const char *package)
{
    if (!safePackageName(package)) {
        std::printf("Test Utilities - refused upgrade package name\n");
        return -1;
    }
    const std::string name = package;
    const std::string remote = std::string(folder) + "/" + name;
    const std::string unpacked = "/usr/local/" + name.substr(0, name.size() - 4);
    const std::string self = "./" + name;
    const UpgradeStep steps[] = {
        {"cd /usr/local/ && tftp -g -r " + remote + " 192.168.1.2",
         {"tftp", "-g", "-r", remote.c_str(), "192.168.1.2"}, "/usr/local/"},
        {"cd /usr/local/ && chmod +x " + name, {"chmod", "+x", name.c_str()}, "/usr/local/"},
        {"cd /usr/local/ && " + self, {self.c_str()}, "/usr/local/"},
        {"cd " + unpacked + " && ./upgrade.sh", {"./upgrade.sh"}, unpacked.c_str()},
        {"reboot", {"reboot"}, nullptr},
    };
    for (const UpgradeStep &step : steps)
        if (!runStep(step))
            return -1;
    return 0;
}

} // namespace

int upgrade_rx_board(const char *package)
{
    return upgradeBoard("Decoder", package);
}

int upgrade_tx_board(const char *package)
{
    return upgradeBoard("Encoder", package);
}
