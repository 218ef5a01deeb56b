// What the environment module's files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Formats a log line and hands it to the module's log sink.
void env_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "/dev/mtd%d" for the layout's partition; empty when the partition is not listed.
std::string env_partition_path(const char *partition);

// The texts of a data area, in order. next() gives the next NUL-terminated
// text and its length; it stops at the empty text, at a text the area cuts
// off before its NUL, at the end of the area, and (when asked) at a text that
// begins with erased flash (0xFF).
class EnvTexts {
public:
    EnvTexts(const unsigned char *area, size_t length, bool stopAtErased)
        : area_(area), length_(length), stopAtErased_(stopAtErased) {}
    bool next(const char *&text, size_t &length);

private:
    const unsigned char *area_;
    size_t length_;
    bool stopAtErased_;
    size_t pos_ = 0;
};

// True when `text` is "name=..." for exactly this name.
bool env_text_names(const char *text, size_t length, const char *name);

// The stored CRC word at the start of a block.
uint32_t env_stored_crc(const unsigned char *block);
