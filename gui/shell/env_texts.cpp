#include "env_internal.h"

#include <cstring>

bool EnvTexts::next(const char *&text, size_t &length)
{
    if (pos_ >= length_)
        return false;
    const unsigned char *start = area_ + pos_;
    if (*start == '\0' || (stopAtErased_ && *start == 0xFF))
        return false;
    const void *end = std::memchr(start, '\0', length_ - pos_);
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
    return length > nameLength && std::strncmp(text, name, nameLength) == 0 && text[nameLength] == '=';
}

uint32_t env_stored_crc(const unsigned char *block)
{
    return static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
           static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
}
