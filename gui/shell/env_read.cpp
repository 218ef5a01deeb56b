/*
 * Keeps one copy of the environment block in memory and answers look-ups from it. env_read must
 * succeed before env_get can find a name; it fills the buffer under the partition's lock, and
 * env_get then searches the copy without touching the flash until env_free drops it.
 */
#include "env.h"
#include "env_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t CrcSize = 4;

// The bytes read for env_get; replaced by every read.
std::vector<unsigned char> env_buffer;

} // namespace

int env_read(const env_layout &layout)
{
    // Dropped first, so after a failed read env_get finds nothing instead of old values.
    env_free();
    std::string path = env_partition_path(layout.partition);
    if (path.empty())
        return -1;
    int fd = open(path.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The lock keeps writers from erasing the block under the read; a write
    // that a cut stopped is finished first.
    if (!env_lock_for_reading(fd, path, layout.partition, "env_read()")) {
        close(fd);
        return -1;
    }
    std::vector<unsigned char> bytes(layout.block_size);
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A block shorter than the layout's is accepted, as long as more than the CRC was read.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got <= CrcSize)
        return -1;
    bytes.resize(got);
    env_buffer.swap(bytes);
    return 0;
}

int env_get(const char *name, char *destination, size_t size)
{
    if (env_buffer.size() > CrcSize) {
        EnvTexts texts(env_buffer.data() + CrcSize, env_buffer.size() - CrcSize, true);
        const char *text;
        size_t length;
        while (texts.next(text, length)) {
            if (!env_text_names(text, length, name))
                continue;
            if (size > 0) {
                // For "ip=abc" and the name "ip" this is 6 - 2 - 1 = 3, the length of "abc". A
                // value too long for the destination is cut to size - 1 characters; with size 0
                // nothing is written, yet the name still counts as found.
                size_t valueLength = length - std::strlen(name) - 1;
                size_t copied = valueLength < size - 1 ? valueLength : size - 1;
                std::memcpy(destination, text + length - valueLength, copied);
                destination[copied] = '\0';
            }
            env_log(LOG_INFO, "env_get(%s)-: %s\n", name, text);
            return 0;
        }
    }
    env_log(LOG_ERR, "env_get(%s) -: NOT AVAILABLE.\n", name);
    return -1;
}

int env_free()
{
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<unsigned char>().swap(env_buffer);
    return 0;
}
