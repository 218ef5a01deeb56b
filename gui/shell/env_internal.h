// What the environment module's files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
constexpr size_t EnvCrcSize = 4;
uint32_t env_stored_crc(const unsigned char *block);
// The CRC-32 of a whole block's data area (all but the CRC word).
uint32_t env_area_crc(const std::vector<unsigned char> &block);
// Fills `block` from the start of the partition; false when it cannot be read whole.
bool env_read_block(int fd, std::vector<unsigned char> &block);

// Erases the partition's first block.size() bytes and writes `block` there,
// retrying once with a fresh erase; `fd` (open read-write) is consumed. On a
// failure after the erase the block is still in `journal`, which the next
// reader or writer puts back; the lines logged name `who`. 0 or -1.
enum class EnvWriteReport { BytesWritten, Silent };
int env_rewrite(int fd, const std::string &path, const std::vector<unsigned char> &block,
                const std::string &journal, const char *who, EnvWriteReport report);

// The journal of the partition's environment on the permanent partition.
std::string env_journal_path(const char *partition);
// Replaces the journal with `block`, flushed with its folder. False (errno
// set) when it could not be made durable; no journal is then left.
bool env_journal_write(const std::string &journal, const std::vector<unsigned char> &block);
// Removes the journal and flushes its folder; a missing one is removed.
bool env_journal_remove(const std::string &journal);

// Takes the partition's lock (flock) on `fd`, a descriptor of the device of
// its own; closing it releases the lock. Readers share it; a writer, or a
// reader putting a journal back, holds it alone. Taking the other kind on a
// descriptor that holds one converts it (not atomically: it may be lost in
// the wait). Waits 10 s at most for other holders; false (errno set) when
// not taken.
enum class EnvLock { Shared, Exclusive };
bool env_lock(int fd, EnvLock kind);

// With the lock held alone: a journal's temporary is removed; a sound journal
// over a block whose CRC is bad is written back (and logged); over a valid
// block it is dropped. A damaged journal is logged and left alone.
void env_restore_locked(const std::string &path, const std::string &journal, const char *who);
// The lock for a reader on `fd`: shared, or held alone while it puts back
// what a cut write left. False (logged) when not taken.
bool env_lock_for_reading(int fd, const std::string &path, const char *partition, const char *who);
