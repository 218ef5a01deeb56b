// Single-instance checks and the board upgrade fetched from the test computer.
#include "testutils.h"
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

// The command name of a process: between the first "(" and the last ")" of
// its stat line (the name itself may hold spaces and parentheses).
std::string commandName(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *stat = std::fopen(path, "r");
    if (!stat)
        return std::string();
    char line[512];
    bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read)
        return std::string();
    const char *open = std::strchr(line, '(');
    const char *close = std::strrchr(line, ')');
    if (!open || !close || close < open)
        return std::string();
    return std::string(open + 1, close);
}

} // namespace

long proc_find(const char *path)
{
    long self = static_cast<long>(getpid());
    char *base = get_base_name(path);
    DIR *proc = opendir("/proc");
    long found = -1;
    if (proc) {
        while (struct dirent *entry = readdir(proc)) {
            if (!allDigits(entry->d_name))
                continue;
            long pid = std::strtol(entry->d_name, nullptr, 10);
            if (pid != self && commandName(pid) == base) {
                found = pid;
                break;
            }
        }
        closedir(proc);
    }
    std::free(base);
    return found;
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
    int timeoutSeconds;
};

// Bounds of our own (the procedure gives none): a fetch over the production
// LAN, unpacking and the board's own upgrade script, which writes flash.
constexpr int FetchSeconds = 300;
constexpr int ChmodSeconds = 30;
constexpr int UnpackSeconds = 300;
constexpr int UpgradeScriptSeconds = 900;
constexpr int RebootSeconds = 60;

bool runStep(const UpgradeStep &step)
{
    TpRunOptions options;
    options.directory = step.directory;
    options.timeoutSeconds = step.timeoutSeconds;
    const int status = tp_run(step.argv, options);
    if (status == 0)
        return true;
    if (status == TP_RUN_TIMED_OUT)
        std::printf("Test Utilities - upgrade step ran out of time: %s\n", step.line.c_str());
    else if (status == TP_RUN_NOT_STARTED)
        std::printf("Test Utilities - upgrade step could not start: %s\n", step.line.c_str());
    else if (status == TP_RUN_SIGNALLED)
        std::printf("Test Utilities - upgrade step was killed by a signal: %s\n", step.line.c_str());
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
         {"tftp", "-g", "-r", remote.c_str(), "192.168.1.2"}, "/usr/local/", FetchSeconds},
        {"cd /usr/local/ && chmod +x " + name, {"chmod", "+x", name.c_str()}, "/usr/local/", ChmodSeconds},
        {"cd /usr/local/ && " + self, {self.c_str()}, "/usr/local/", UnpackSeconds},
        {"cd " + unpacked + " && ./upgrade.sh", {"./upgrade.sh"}, unpacked.c_str(), UpgradeScriptSeconds},
        {"reboot", {"reboot"}, nullptr, RebootSeconds},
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
