// Readings of what units print: lines of "/proc/mtd", environment entries
// and the transmitter settings file as grep shows them. The bytes come from
// the unit, so every reading is bounded by the buffer it is given.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// Results of mtd_find_environment_part_name besides a partition number.
constexpr int MTD_NOT_LISTED = -1;      // no environment partition in "/proc/mtd"
constexpr int MTD_COMMAND_FAILED = -2;  // "/proc/mtd" could not be read

// The partition number in lines of "/proc/mtd" that name the environment,
// or MTD_NOT_LISTED.
int environmentPartitionNumber(const char *mtdLines);

// At most 64 characters after the first `key` ("model=") in the first
// `length` bytes of a command's output, up to the next zero byte; empty when
// the key is absent. The output of "cat /dev/mtdN" is binary, so the key is
// looked for beyond zero bytes.
QString environmentValue(const char *output, size_t length, const char *key);

// The value of attribute `name` on its own line of the transmitter settings
// file as grep prints it (zero-terminated `output`): the text 16 characters
// after the start of the name (past `Name="`) to the end of its line, with
// the closing quote, slash, angle bracket and line feed cut when the text is
// longer than `cutAbove`. Empty when the output has no such attribute.
QByteArray multicastSettingValue(const char *output, const char *name, int cutAbove);

// The text of zero-terminated `text` up to its first line feed, as Latin-1.
QString firstLine(const char *text);
