/*
 * Turns raw HID reports into text and exchanges them with a gadget over its tap socket. The
 * describe functions first check the exact report size, which makes their fixed byte offsets
 * valid, and keep no state between calls. On the tap side, the descriptor from a successful
 * connect is passed to the receive and send calls; these never close it, so that is left to the
 * caller.
 */
#include "hidg_report.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static std::string wrong_size(size_t len, size_t expected)
{
    char text[64];
    snprintf(text, sizeof text, "bad size %zu, %zu expected", len, expected);
    return text;
}

std::string hidg_hex(const unsigned char *bytes, size_t len)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < len; i++) {
        snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

// Byte 0 holds the button bits, byte 1 the wheel, bytes 2-3 x and bytes 4-5 y, low byte first.
std::string hidg_describe_mouse(const unsigned char *report, size_t len)
{
    if (len != HIDG_MOUSE_REPORT_SIZE)
        return wrong_size(len, HIDG_MOUSE_REPORT_SIZE);
    static const char *const buttons[] = {"left", "right", "middle"};
    std::string held;
    for (int bit = 0; bit < 8; bit++) {
        if (!(report[0] & (1u << bit)))
            continue;
        if (!held.empty())
            held += "|";
        // Bits 3 to 7 have no button name and appear by number, so 0x09 gives "left|bit3".
        held += bit < 3 ? buttons[bit] : "bit" + std::to_string(bit);
    }
    int wheel = (signed char)report[1];
    // The cast to short restores the sign: bytes fd ff combine to 0xFFFD, which becomes -3.
    int x = (short)(report[2] | report[3] << 8);
    int y = (short)(report[4] | report[5] << 8);
    char text[96];
    snprintf(text, sizeof text, "buttons=%s wheel=%d x=%d y=%d", held.empty() ? "none" : held.c_str(),
             wheel, x, y);
    return text;
}

std::string hidg_usage_name(unsigned usage)
{
    // Indexed by usage minus 0x28, so entries must stay in usage order without gaps.
    static const char *const names[] = {
        /* 0x28 */ "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "LeftBracket",
        /* 0x30 */ "RightBracket", "Backslash", "NonUSHash", "Semicolon", "Apostrophe", "Grave", "Comma",
        "Period",
        /* 0x38 */ "Slash", "CapsLock", "F1", "F2", "F3", "F4", "F5", "F6",
        /* 0x40 */ "F7", "F8", "F9", "F10", "F11", "F12", "PrintScreen", "ScrollLock",
        /* 0x48 */ "Pause", "Insert", "Home", "PageUp", "Delete", "End", "PageDown", "Right",
        /* 0x50 */ "Left", "Down", "Up", "NumLock", "KPSlash", "KPAsterisk", "KPMinus", "KPPlus",
        /* 0x58 */ "KPEnter", "KP1", "KP2", "KP3", "KP4", "KP5", "KP6", "KP7",
        /* 0x60 */ "KP8", "KP9", "KP0", "KPPeriod", "NonUSBackslash", "Application"};
    char text[8];
    if (usage >= 0x04 && usage <= 0x1D) {
        snprintf(text, sizeof text, "%c", 'a' + (usage - 0x04));
    } else if (usage >= 0x1E && usage <= 0x27) {
        // The digit usages run from 1 to 9 and then 0, so 0x1E gives "1" and 0x27, the last, gives
        // "0".
        snprintf(text, sizeof text, "%c", usage == 0x27 ? '0' : '1' + (usage - 0x1E));
    } else if (usage >= 0x28 && usage < 0x28 + sizeof names / sizeof names[0]) {
        return names[usage - 0x28];
    } else {
        snprintf(text, sizeof text, "0x%02x", usage & 0xFF);
    }
    return text;
}

// Byte 0 holds one bit per modifier, byte 1 is reserved and shown only when nonzero, and bytes 2
// to 7 hold key usages, with zero for an empty slot. For example, 01 00 06 28 followed by zeros
// gives "LeftCtrl c Enter".
std::string hidg_describe_keyboard(const unsigned char *report, size_t len)
{
    if (len != HIDG_KEYBOARD_REPORT_SIZE)
        return wrong_size(len, HIDG_KEYBOARD_REPORT_SIZE);
    static const char *const modifiers[] = {"LeftCtrl",  "LeftShift",  "LeftAlt",  "LeftGUI",
                                            "RightCtrl", "RightShift", "RightAlt", "RightGUI"};
    std::string text;
    for (int bit = 0; bit < 8; bit++) {
        if (report[0] & (1u << bit))
            text += std::string(text.empty() ? "" : " ") + modifiers[bit];
    }
    if (report[1])
        text += std::string(text.empty() ? "" : " ") + "reserved=" + hidg_hex(report + 1, 1);
    for (int i = 2; i < HIDG_KEYBOARD_REPORT_SIZE; i++) {
        if (report[i])
            text += std::string(text.empty() ? "" : " ") + hidg_usage_name(report[i]);
    }
    return text.empty() ? "none" : text;
}

std::string hidg_describe_led(const unsigned char *report, size_t len)
{
    if (len != HIDG_LED_REPORT_SIZE)
        return wrong_size(len, HIDG_LED_REPORT_SIZE);
    static const char *const leds[] = {"NumLock", "CapsLock", "ScrollLock", "Compose", "Kana"};
    std::string text;
    for (int bit = 0; bit < 8; bit++) {
        // Bits above the five named LEDs are shown by number: 0x22 gives "CapsLock bit5".
        if (report[0] & (1u << bit))
            text += std::string(text.empty() ? "" : " ") + (bit < 5 ? leds[bit] : "bit" + std::to_string(bit));
    }
    return text.empty() ? "none" : text;
}

int hidg_tap_connect(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since the strcpy below also needs room
    // for the terminator.
    if (strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        // Keeps the reason connect failed, which close could overwrite.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int hidg_tap_next(int fd, unsigned char *report, size_t size, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
        // A signal restarts the wait with the full timeout, so the total can exceed timeout_ms; a
        // negative timeout waits without limit.
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    // Each recv takes one whole packet, and whatever exceeds `size` is discarded. A result of 0
    // means the peer closed, and is turned into -1 because 0 already stands for a timeout.
    ssize_t n = recv(fd, report, size, 0);
    return n > 0 ? (int)n : -1;
}

int hidg_tap_send(int fd, const unsigned char *report, size_t len)
{
    // MSG_NOSIGNAL makes a closed tap return an error instead of raising SIGPIPE in the calling
    // program.
    return send(fd, report, len, MSG_NOSIGNAL) == (ssize_t)len ? 0 : -1;
}
