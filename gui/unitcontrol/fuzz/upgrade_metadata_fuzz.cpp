// libFuzzer target: whatever a package prints for "--lsm" and whatever a
// transmitter announces, the metadata reader and the netmask reading stay
// inside their buffers and always terminate what they write.
#include "kestal_syslog.h"
#include "transmitter_announcement.h"
#include "upgrade_package.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// The announcement's failure lines; nothing to log here.
int kestal_syslog(int, const char *, ...)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    static int fd = memfd_create("lsm", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    for (const char *key : {"Software-Version", "Board Class", "Package-1", "Upgrade-Format"}) {
        char value[LSM_VALUE_SIZE + 1];
        std::memset(value, 'x', sizeof value);
        value[LSM_VALUE_SIZE] = '\0';
        int found = parseLsmFile(key, path.c_str(), value, LSM_VALUE_SIZE);
        if (found && std::strlen(value) >= LSM_VALUE_SIZE)
            std::abort();
        char version[LSM_VERSION_TEXT_SIZE];
        if (parseLsmFile(key, path.c_str(), version, sizeof version) && std::strlen(version) >= sizeof version)
            std::abort();
    }

    char netmask[ANNOUNCED_NETMASK_SIZE];
    announcedNetmask(reinterpret_cast<const char *>(data), size, netmask, sizeof netmask);
    if (std::strlen(netmask) >= sizeof netmask)
        std::abort();

    std::vector<char> text(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    text.push_back('\0');
    char *tokens[8];
    int count = splitString(text.data(), ":\n", tokens, 8);
    if (count < 1 || count > 7 || tokens[count] != nullptr)
        std::abort();
    return 0;
}
