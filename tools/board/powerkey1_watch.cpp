// powerkey1_watch: on the first-generation board, the power key stops the
// logging, unmounts the writable file systems, signals the power-off and
// powers the system off, unless the power pin says the supply is staying.
#include "board_run.h"
#include "board_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/reboot.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr uintptr_t Window = 0xFFFF0000;
constexpr size_t WindowSize = 0x10000;
constexpr uintptr_t PinStatus = 0xFFFFF63C;
constexpr uint32_t PowerPin = 1u << 9;

// One input event as the 32-bit board's kernel delivers it: seconds and
// microseconds (32 bits each), 16-bit type, 16-bit code, 32-bit value, all
// little-endian.
constexpr size_t EventSize = 16;
constexpr uint16_t PowerEvent = 22;
constexpr uint16_t PowerKey = 116;

uint16_t u16At(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// "<program>: <what>" on standard error and to the system log.
void report(const char *program, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", program, what);
    syslog(LOG_ERR, "%s: %s\n", program, what);
}

// After the key: 0 to go on watching, -1 to end the program.
int powerOff(const char *program)
{
    std::printf("%s: power off keypress detected\n", program);
    std::fflush(stdout);
    sleep(2);
    sleep(1);
    physmem_window mem;
    int mapped = physmem_map(&mem, Window, WindowSize);
    if (mapped == PHYSMEM_OPEN_FAILED) {
        std::string what = std::string("Failed to open /dev/mem (") + std::strerror(errno) + ")";
        report(program, what.c_str());
        return -1;
    }
    if (mapped != PHYSMEM_OK) {
        const char *error = std::strerror(errno);
        std::fprintf(stderr, "Failed to map PIO space 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(Window),
                     static_cast<unsigned>(WindowSize), error);
        syslog(LOG_ERR, "%s:Failed to map PIO space 0x%08x:0x%08x (%s)\n", program, static_cast<unsigned>(Window),
               static_cast<unsigned>(WindowSize), error);
        return -1;
    }
    uint32_t pins = board_read32(mem, PinStatus);
    physmem_unmap(&mem);
    if (pins & PowerPin)
        return 0;
    std::printf("###Stop Logging subsystem###");
    std::fflush(stdout);
    board_run({"/etc/init.d/S01logging", "stop"});
    std::printf("###unmount writable filesystems###");
    std::fflush(stdout);
    board_run({"/bin/umount", "-r", "/usr/local"});
    board_run({"/bin/umount", "-r", "/mnt/perm"});
    board_run({"/opt/vostrane/indicatePowerOff.sh"});
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}

} // namespace

int main(int, char **argv)
{
    const char *program = argv[0];
    int fd = open("/dev/input/event0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(program, "cannot open /dev/input/event0");
        return -1;
    }
    // Bytes of an event that a read split are kept for the next read.
    unsigned char buffer[1024 + EventSize];
    size_t held = 0;
    for (;;) {
        ssize_t got = read(fd, buffer + held, 1024);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            report(program, "cannot read /dev/input/event0");
            close(fd);
            return -1;
        }
        held += static_cast<size_t>(got);
        size_t at = 0;
        for (; held - at >= EventSize; at += EventSize) {
            const unsigned char *event = buffer + at;
            if (u16At(event + 8) == PowerEvent && u16At(event + 10) == PowerKey && powerOff(program) < 0) {
                close(fd);
                return -1;
            }
        }
        std::memmove(buffer, buffer + at, held - at);
        held -= at;
    }
}
