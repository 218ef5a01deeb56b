// Single-instance checks and the board upgrade fetched from the test computer.
#include "testutils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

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

int upgradeBoard(const char *folder, const char *package)
{
    if (!safePackageName(package)) {
        std::printf("Test Utilities - refused upgrade package name\n");
        return -1;
    }
    std::string name = package;
    std::string directory = name.substr(0, name.size() - 4);
    const std::string commands[] = {
        "cd /usr/local/ && tftp -g -r " + std::string(folder) + "/" + name + " 192.168.1.2",
        "cd /usr/local/ && chmod +x " + name,
        "cd /usr/local/ && ./" + name,
        "cd /usr/local/" + directory + " && ./upgrade.sh",
        "reboot",
    };
    for (const std::string &command : commands)
        if (std::system(command.c_str()) == -1)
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
