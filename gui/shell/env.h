// The boot loader's environment: a block of name=value texts in a flash
// partition found by name in /proc/mtd, behind a CRC-32 (crc32.h).
//
// Block, from offset 0 of the partition: the CRC-32 of the data area
// (little-endian), then the data area: NUL-terminated "name=value" texts
// ended by an empty text, the rest zero.
//
// The block is rewritten in place (erase, then write). So that a cut between
// the two does not lose the unit's identity, env_set first keeps the new
// block in a journal on the permanent partition ("/mnt/perm/<partition>.journal")
// and removes it once the flash holds the block; env_read and env_set write a
// journal they find back over a block whose CRC is bad, and log that they did.
// Readers share the partition's lock (flock on the device) and a writer, or a
// reader putting a journal back, holds it alone: no reader sees the block
// between its erase and its write.
//
// A reader calls env_read, then env_get once per variable, then env_free.
// The read buffer is one global without a lock: one reader at a time.
#pragma once

#include <cstddef>

// Where the block is and how big it is; the programs built from this module
// differ in both.
struct env_layout {
    const char *partition; // its name in /proc/mtd
    size_t block_size;     // CRC word and data area, read, erased and written whole
    size_t fallback_size;  // a larger block env_set also accepts when the CRC over
                           // block_size bytes does not match; 0: none
};

// The front end: "nand-environment", 256 KB.
extern const env_layout ENV_LAYOUT_FRONT_END;
// The second-generation environment update tool and production agent:
// "nand-environment", 128 KB, a 1 MB block accepted, 128 KB always written.
extern const env_layout ENV_LAYOUT_UPDATE_TOOL;
// The first-generation board tool: "Environment", 256 KB.
extern const env_layout ENV_LAYOUT_BOARD_TOOL;

// Where the module's log lines go (priority as syslog's, the line formatted).
// The default is the session logger, kestal_syslog.
typedef void (*env_log_fn)(int priority, const char *line);
void env_set_log(env_log_fn log);

// Number N of the partition named "nand-environment" ("/dev/mtdN"), or -1.
int mtd_find_environment_part_name();
// The same for any partition name; the last matching line of /proc/mtd wins.
int mtd_find_part(const char *name);

// Replaces the read buffer with the layout's whole block, after putting back
// a journal left by a cut write. 0, or -1 when the partition cannot be found,
// opened or read, or when a writer holds it for 10 s (logged); the buffer is
// then empty.
int env_read(const env_layout &layout = ENV_LAYOUT_FRONT_END);

// Copies the value of `name` (at most size - 1 characters, terminated) from
// the read buffer. 0 when found, -1 when not.
int env_get(const char *name, char *destination, size_t size);

// Rewrites the block with `name` set to `value`, moved to the end of the
// texts. Refused (-1, nothing written) when the stored CRC does not match,
// when "name=value" is longer than 99 characters, when the name is empty or
// holds "=", when the texts would not fit in the block, when another writer
// holds the partition for 10 s, or when the new block cannot first be kept
// in the journal. 0 on success.
int env_set(const char *name, const char *value, const env_layout &layout = ENV_LAYOUT_FRONT_END);

// Releases the read buffer. 0.
int env_free();
