/*
 * Reads the block format that env_read and env_set share: a CRC stored low byte first, then
 * "name=value" texts that each end in a NUL, with an empty text closing the list.
 */
#include "crc32.h"
#include "env_internal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool EnvTexts::next(const char *&text, size_t &length)
{
    if (pos_ >= length_)
        return false;
    const unsigned char *start = area_ + pos_;
    if (*start == '\0' || (stopAtErased_ && *start == 0xFF))
        return false;
    const void *end = std::memchr(start, '\0', length_ - pos_);
    // A text that runs to the end of the area without a NUL ends the walk, so callers can treat
    // each text as a C string.
    if (!end)
        return false;
    text = reinterpret_cast<const char *>(start);
    length = static_cast<size_t>(static_cast<const unsigned char *>(end) - start);
    pos_ += length + 1;
    return true;
}

bool env_text_names(const char *text, size_t length, const char *name)
{
    size_t nameLength = std::strlen(name);
    // The '=' must follow at once: "ip" does not name "ipaddr=1".
    return length > nameLength && std::strncmp(text, name, nameLength) == 0 && text[nameLength] == '=';
}

uint32_t env_stored_crc(const unsigned char *block)
{
    return static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
           static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
}

uint32_t env_area_crc(const std::vector<unsigned char> &block)
{
    return vost::crc32(0, block.data() + EnvCrcSize, block.size() - EnvCrcSize);
}

bool env_read_block(int fd, std::vector<unsigned char> &block)
{
    size_t got = 0;
    while (got < block.size()) {
        ssize_t n = pread(fd, block.data() + got, block.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before the block is full counts as failure too; errno is then not set by the
        // read.
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}
