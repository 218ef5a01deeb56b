#include "keystroke.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int keyb_fd = -1;
unsigned char keyReport[TM_REPORT_SIZE];   // raw keys: the modifier byte stays 0
unsigned char charReport[TM_REPORT_SIZE];  // characters
int shift = 0;
int prev = 0;

constexpr int ReceiveSeconds = 15;
constexpr size_t EventSize = 16;
constexpr int ScanBase = 0x70000;
constexpr int ScanA = ScanBase + 0x04;
constexpr int ScanZ = ScanBase + 0x1D;
constexpr int ScanRightShift = ScanBase + 0xE5;

bool writeReport(const unsigned char *report)
{
    return write(keyb_fd, report, TM_REPORT_SIZE) > 0;
}

int openDevice(const char *path, int flags)
{
    tm_deinit();
    keyb_fd = open(path, flags | O_CLOEXEC);
    if (keyb_fd < 0)
        return -1;
    int current = fcntl(keyb_fd, F_GETFL);
    fcntl(keyb_fd, F_SETFL, current | O_NONBLOCK);
    return 0;
}

// The event's value: bytes 12-15, little-endian.
int eventValue(const unsigned char *event)
{
    return static_cast<int>(static_cast<unsigned>(event[12]) | static_cast<unsigned>(event[13]) << 8 |
                            static_cast<unsigned>(event[14]) << 16 | static_cast<unsigned>(event[15]) << 24);
}

} // namespace

int tm_encoder_init()
{
    return openDevice("/dev/hidg1", O_RDWR);
}

int tm_decoder_init()
{
    const char *path = "/dev/input/event1";
    if (openDevice(path, O_RDONLY) < 0) {
        std::printf("Failed to open %s\n", path);
        return -1;
    }
    std::printf("Opened %s\n", path);
    return 0;
}

void tm_deinit()
{
    if (keyb_fd >= 0)
        close(keyb_fd);
    keyb_fd = -1;
}

int send_key(int usage)
{
    usage &= 0xFF;
    if (usage == 0)
        return 0;
    std::memset(keyReport, 0, sizeof keyReport);
    keyReport[2] = static_cast<unsigned char>(usage);
    if (!writeReport(keyReport))
        return -1;
    std::memset(keyReport, 0, sizeof keyReport);
    return writeReport(keyReport) ? 0 : -1;
}

int tm_get_char_code(int character)
{
    if (character == ' ')
        return 0x2C;
    if (character >= 'a' && character <= 'z')
        return 0x04 + (character - 'a');
    return 0;
}

int tm_is_shift(int character)
{
    return character >= 'A' && character <= 'Z' ? 1 : 0;
}

int tm_send_keystroke(int character, int shifted)
{
    std::memset(charReport, 0, sizeof charReport);
    if (shifted) {
        charReport[0] |= TM_RIGHT_SHIFT;
        character += 32;
    }
    int usage = tm_get_char_code(character);
    if (usage == 0)
        return 0;
    charReport[2] = static_cast<unsigned char>(usage);
    writeReport(charReport);
    std::memset(charReport, 0, 3);
    return writeReport(charReport) ? 0 : -1;
}

void tm_send_word_or_phrase(const char *text)
{
    for (const char *c = text; *c; ++c)
        tm_send_keystroke(static_cast<unsigned char>(*c), tm_is_shift(static_cast<unsigned char>(*c)));
}

int tm_get_keyboard_char(int value)
{
    if (value == ScanRightShift) {
        shift = !shift;
        return 0;
    }
    if (value == prev) {
        prev = 0;
        return 0;
    }
    if (value >= ScanA && value <= ScanZ) {
        prev = value;
        return (shift ? 'A' : 'a') + (value - ScanA);
    }
    return 0;
}

int tm_check_key(int value, char *word, int position, int size)
{
    if (value <= ScanBase + 0x03)
        return position;
    int letter = tm_get_keyboard_char(value);
    if (letter == 0)
        return position;
    if (position >= size) {
        std::memmove(word, word + 1, static_cast<size_t>(size - 1));
        position = size - 1;
    }
    word[position++] = static_cast<char>(letter);
    word[position] = '\0';
    return position;
}

void tm_reset_receiver()
{
    shift = 0;
    prev = 0;
}

int tm_receive_keys()
{
    constexpr int Letters = 10;
    char word[Letters + 1] = {};
    int position = 0;
    std::printf("Word - %s\n", word);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ReceiveSeconds);
    unsigned char buffer[EventSize];
    size_t held = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || keyb_fd < 0)
            return -1;
        struct pollfd p = {keyb_fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready <= 0)
            continue;
        ssize_t got = read(keyb_fd, buffer + held, EventSize - held);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0) {
            // A writer that went away leaves the node readable at end of file.
            usleep(10 * 1000);
            continue;
        }
        held += static_cast<size_t>(got);
        if (held < EventSize)
            continue;
        held = 0;
        int value = eventValue(buffer);
        if (value != 0)
            position = tm_check_key(value, word, position, Letters);
        if (std::strstr(word, "Production")) {
            std::printf("Word received - %s\n", word);
            return 0;
        }
    }
}
