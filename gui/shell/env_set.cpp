#include "env.h"
#include "env_internal.h"
#include "mtd_erase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

const env_layout ENV_LAYOUT_FRONT_END = {"nand-environment", 0x40000, 0};
const env_layout ENV_LAYOUT_UPDATE_TOOL = {"nand-environment", 0x20000, 0x100000};
const env_layout ENV_LAYOUT_BOARD_TOOL = {"Environment", 0x40000, 0};

namespace {

constexpr size_t PairLimit = 99;

// Reads the stored block, trying the layout's larger block when the CRC over
// the regular one does not match. False (logged) when no block is valid.
bool readValidBlock(int fd, const env_layout &layout, const std::string &path,
                    std::vector<unsigned char> &block)
{
    block.assign(layout.block_size, 0);
    if (!env_read_block(fd, block)) {
        env_log(LOG_ERR, "\nenv_set() - Read(%s) Failed. errno = 0x%x \n", path.c_str(), errno);
        return false;
    }
    uint32_t stored = env_stored_crc(block.data());
    uint32_t computed = env_area_crc(block);
    if (stored == computed)
        return true;
    if (layout.fallback_size > layout.block_size) {
        std::vector<unsigned char> larger(layout.fallback_size, 0);
        if (env_read_block(fd, larger) && env_area_crc(larger) == stored) {
            block.swap(larger);
            return true;
        }
    }
    env_log(LOG_ERR, "CRC in Flash (0x%x) doesn't match the computed one (0x%x)\n", stored, computed);
    return false;
}

// The new block: every old text except `name`'s, then the pair, the rest zero.
bool buildBlock(const std::vector<unsigned char> &old, const char *name, const std::string &pair,
                std::vector<unsigned char> &block)
{
    size_t area = block.size() - EnvCrcSize;
    size_t used = 0;
    EnvTexts texts(old.data() + EnvCrcSize, old.size() - EnvCrcSize, false);
    const char *text;
    size_t length;
    while (texts.next(text, length)) {
        if (env_text_names(text, length, name)) {
            std::printf("Found env_variable in cur_data ");
            std::fflush(stdout);
            continue;
        }
        // Each text keeps its NUL, and one NUL must remain to end the list.
        if (used + length + 1 >= area)
            return false;
        std::memcpy(block.data() + EnvCrcSize + used, text, length + 1);
        used += length + 1;
    }
    if (used + pair.size() + 1 >= area)
        return false;
    std::memcpy(block.data() + EnvCrcSize + used, pair.c_str(), pair.size() + 1);
    uint32_t crc = env_area_crc(block);
    for (int i = 0; i < 4; ++i)
        block[static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    return true;
}

bool writeBlock(int fd, const std::vector<unsigned char> &block, ssize_t &result)
{
    size_t done = 0;
    while (done < block.size()) {
        result = write(fd, block.data() + done, block.size() - done);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        done += static_cast<size_t>(result);
    }
    result = static_cast<ssize_t>(done);
    return true;
}

} // namespace

// Erase, close, reopen, write, close. From the erase on, the flash holds no
// environment until the write lands, so a failure there is retried once (with
// a fresh erase, as flash cannot be written twice); the journal keeps the
// block for the next start if that fails too.
int env_rewrite(int fd, const std::string &path, const std::vector<unsigned char> &block,
                const std::string &journal, const char *who, EnvWriteReport report)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            env_log(LOG_ERR, "\n%s - %s is erased but not rewritten; retrying once \n", who, path.c_str());
            fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
            if (fd < 0) {
                env_log(LOG_ERR, "\n%s - Open(%s)  Failed. errno = 0x%x \n", who, path.c_str(), errno);
                break;
            }
        }
        int erased = mtd_erase(fd, block.size());
        if (erased < 0) {
            env_log(LOG_ERR, "ERASE IOCTL call returns with a negative value : %d\n", erased);
            close(fd);
            if (attempt == 0)
                return -1;
            break;
        }
        if (close(fd) != 0)
            env_log(LOG_ERR, "\n%s - close Failed \n", who);
        fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        if (fd < 0) {
            env_log(LOG_ERR, "\n%s - Open(%s)  Failed. errno = 0x%x \n", who, path.c_str(), errno);
            continue;
        }
        ssize_t result = 0;
        bool written = writeBlock(fd, block, result);
        if (!written)
            env_log(LOG_ERR, "\n%s - Write Failed - result = 0x%x\n", who, static_cast<unsigned>(result));
        if (close(fd) != 0) {
            env_log(LOG_ERR, "\n%s - close Failed \n", who);
            written = false;
        }
        if (written) {
            if (report == EnvWriteReport::BytesWritten)
                std::fprintf(stderr, "\n%s - Write wrote 0x%x bytes \n", who, static_cast<unsigned>(result));
            return 0;
        }
    }
    env_log(LOG_ERR, "\n%s - %s is left erased; %s keeps the environment for the next start \n", who,
            path.c_str(), journal.c_str());
    return -1;
}

namespace {

// Before the flash is touched, the new block is made durable in the journal:
// a cut from then on leaves the old block or the journal's for the next start.
int setLocked(const std::string &path, const env_layout &layout, const char *name, const std::string &pair)
{
    std::string journal = env_journal_path(layout.partition);
    env_restore_locked(path, journal, "env_set()");
    int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        env_log(LOG_ERR, "\nenv_set() - Open(%s)  Failed. errno = 0x%x \n", path.c_str(), errno);
        return -1;
    }
    std::vector<unsigned char> old;
    if (!readValidBlock(fd, layout, path, old)) {
        close(fd);
        return -1;
    }
    std::vector<unsigned char> block(layout.block_size, 0);
    if (!buildBlock(old, name, pair, block)) {
        env_log(LOG_ERR, "\nenv_set() - %s does not fit in the environment \n", name);
        close(fd);
        return -1;
    }
    if (!env_journal_write(journal, block)) {
        env_log(LOG_ERR, "\nenv_set() - cannot keep the new environment in %s, nothing written. errno = 0x%x \n",
                journal.c_str(), errno);
        close(fd);
        return -1;
    }
    if (env_rewrite(fd, path, block, journal, "env_set()", EnvWriteReport::BytesWritten) != 0)
        return -1;
    if (!env_journal_remove(journal))
        env_log(LOG_ERR, "\nenv_set() - cannot remove %s \n", journal.c_str());
    return 0;
}

} // namespace

int env_set(const char *name, const char *value, const env_layout &layout)
{
    std::string pair = std::string(name) + "=" + value;
    if (name[0] == '\0' || std::strchr(name, '=') || pair.size() > PairLimit) {
        env_log(LOG_ERR, "\nenv_set() - %s=... refused: the name must be set, hold no '=' and the pair "
                         "be at most %zu characters \n", name, PairLimit);
        return -1;
    }
    std::string path = env_partition_path(layout.partition);
    if (path.empty()) {
        env_log(LOG_ERR, "\nenv_set() - no \"%s\" partition \n", layout.partition);
        return -1;
    }
    // A descriptor of its own holds the lock across the rewrite's close and reopen.
    int lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) {
        env_log(LOG_ERR, "\nenv_set() - Open(%s)  Failed. errno = 0x%x \n", path.c_str(), errno);
        return -1;
    }
    int result = -1;
    if (env_lock(lock, EnvLock::Exclusive))
        result = setLocked(path, layout, name, pair);
    else
        env_log(LOG_ERR, "\nenv_set() - %s is held by another writer. errno = 0x%x \n", path.c_str(), errno);
    close(lock);
    return result;
}
