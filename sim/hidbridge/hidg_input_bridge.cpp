// hidg-input-bridge TAP EVENT_NODE: carries the boot keyboard reports that a
// simulated transmitter writes to its "/dev/hidg1" (read from hidg-sim's tap
// socket) to a simulated receiver's "/dev/input/event1" (a FIFO), as the
// receiver's kernel would report the keys of a USB keyboard: for every key
// that goes down or up, a scan event (EV_MSC, MSC_SCAN, 0x70000 + usage) and
// a key event (EV_KEY, the key code, 1 or 0), then EV_SYN; modifier keys
// before the other keys. Events are the 16-byte records of the 32-bit board
// (seconds, microseconds, type, code, value; little-endian). The simulator
// starts it for `simctl keyboard-link`; it ends when the tap closes.
#include "hidg_report.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Key codes of the keyboard page's usages 0x04 to 0x52 (letters, digits,
// Enter to the arrows) and of the eight modifiers 0xE0 to 0xE7.
const unsigned short KeyCodes[] = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M, KEY_N,
    KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z, KEY_1, KEY_2,
    KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0, KEY_ENTER, KEY_ESC, KEY_BACKSPACE, KEY_TAB,
    KEY_SPACE, KEY_MINUS, KEY_EQUAL, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_BACKSLASH, KEY_BACKSLASH,
    KEY_SEMICOLON, KEY_APOSTROPHE, KEY_GRAVE, KEY_COMMA, KEY_DOT, KEY_SLASH, KEY_CAPSLOCK, KEY_F1, KEY_F2,
    KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12, KEY_SYSRQ,
    KEY_SCROLLLOCK, KEY_PAUSE, KEY_INSERT, KEY_HOME, KEY_PAGEUP, KEY_DELETE, KEY_END, KEY_PAGEDOWN,
    KEY_RIGHT, KEY_LEFT, KEY_DOWN, KEY_UP,
};
const unsigned short ModifierCodes[8] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA,
                                         KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTMETA};

unsigned short keyCode(unsigned usage)
{
    if (usage >= 0xE0 && usage <= 0xE7)
        return ModifierCodes[usage - 0xE0];
    if (usage >= 0x04 && usage - 0x04 < sizeof KeyCodes / sizeof KeyCodes[0])
        return KeyCodes[usage - 0x04];
    return KEY_UNKNOWN;
}

void putEvent(std::string &out, unsigned short type, unsigned short code, int value)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned fields[4] = {static_cast<unsigned>(now.tv_sec), static_cast<unsigned>(now.tv_nsec / 1000),
                                static_cast<unsigned>(type | code << 16), static_cast<unsigned>(value)};
    for (unsigned f : fields)
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(f >> (8 * i));
}

// The usages a report holds down: modifiers (0xE0 + bit) first, then keys.
std::vector<unsigned> held(const unsigned char *report)
{
    std::vector<unsigned> usages;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (report[0] & (1u << bit))
            usages.push_back(0xE0 + bit);
    for (int i = 2; i < HIDG_KEYBOARD_REPORT_SIZE; ++i)
        if (report[i] > 0x03)
            usages.push_back(report[i]);
    return usages;
}

void keyEvents(std::string &out, unsigned usage, int down)
{
    putEvent(out, EV_MSC, MSC_SCAN, static_cast<int>(0x70000 + usage));
    putEvent(out, EV_KEY, keyCode(usage), down);
}

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

const char Usage[] =
    "usage: hidg-input-bridge TAP EVENT_NODE\n"
    "Carries the keyboard reports written to a simulated transmitter's /dev/hidg1\n"
    "(hidg-sim's tap socket TAP) to a simulated receiver's /dev/input/event1\n"
    "(EVENT_NODE, made as a FIFO when missing) as the receiver's key events.\n";

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(Usage, stderr);
        return 2;
    }
    struct stat st;
    if (stat(argv[2], &st) != 0 && mkfifo(argv[2], 0660) != 0) {
        std::fprintf(stderr, "hidg-input-bridge: cannot make %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // Read-write: the FIFO never blocks this end and never reaches end of
    // file for the reader while the bridge runs.
    int node = open(argv[2], O_RDWR | O_CLOEXEC);
    int tap = hidg_tap_connect(argv[1]);
    if (node < 0 || tap < 0) {
        std::fprintf(stderr, "hidg-input-bridge: cannot open %s\n", node < 0 ? argv[2] : argv[1]);
        return 1;
    }
    std::printf("linked %s to %s\n", argv[1], argv[2]);
    std::fflush(stdout);
    unsigned char previous[HIDG_KEYBOARD_REPORT_SIZE] = {};
    for (;;) {
        unsigned char report[64];
        int length = hidg_tap_next(tap, report, sizeof report, 1000);
        if (length < 0)
            break;
        if (length != HIDG_KEYBOARD_REPORT_SIZE)
            continue;
        std::vector<unsigned> before = held(previous), after = held(report);
        std::string events;
        for (unsigned usage : before)
            if (std::find(after.begin(), after.end(), usage) == after.end())
                keyEvents(events, usage, 0);
        for (unsigned usage : after)
            if (std::find(before.begin(), before.end(), usage) == before.end())
                keyEvents(events, usage, 1);
        if (events.empty())
            continue;
        putEvent(events, EV_SYN, SYN_REPORT, 0);
        if (!writeAll(node, events))
            break;
        std::memcpy(previous, report, sizeof previous);
    }
    close(tap);
    close(node);
    return 0;
}
