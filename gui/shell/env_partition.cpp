/*
 * Turns a flash partition's name into its device: each line of the kernel's mtd table is checked
 * for the quoted name, and the number that line starts with gives /dev/mtdN. A name the table
 * lacks gives -1, or an empty path.
 */
#include "env.h"
#include "env_internal.h"

#include "kfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t LineLength = 200;

// "mtdN: size erasesize "name"": the name is quoted after the third space.
bool lineNames(const char *line, const char *name)
{
    const char *at = line;
    for (int spaces = 0; spaces < 3; ++spaces) {
        at = std::strchr(at, ' ');
        if (!at)
            return false;
        ++at;
    }
    size_t length = std::strlen(name);
    // Both quotes are compared, so asking for "env" does not find "env2".
    return at[0] == '"' && std::strncmp(at + 1, name, length) == 0 && at[1 + length] == '"';
}

int lineNumber(const char *line)
{
    if (std::strncmp(line, "mtd", 3) != 0)
        return -1;
    char *end;
    long number = std::strtol(line + 3, &end, 10);
    // "mtd12: ..." gives 12; no digits after "mtd", or a number above 9999, gives -1.
    return end == line + 3 || number < 0 || number > 9999 ? -1 : static_cast<int>(number);
}

} // namespace

int mtd_find_part(const char *name)
{
    FILE *table = std::fopen(platform_kernel_file("/proc/mtd"), "r");
    if (!table)
        return -1;
    int found = -1;
    char line[LineLength];
    bool lineStart = true;
    while (std::fgets(line, sizeof line, table)) {
        // The tail of an over-long line is not a line of its own.
        bool whole = std::strchr(line, '\n') != nullptr;
        if (lineStart && lineNames(line, name)) {
            int number = lineNumber(line);
            // The search goes on after a match, so of two partitions with one name the later line
            // wins.
            if (number >= 0)
                found = number;
        }
        lineStart = whole;
    }
    std::fclose(table);
    return found;
}

int mtd_find_environment_part_name()
{
    return mtd_find_part("nand-environment");
}

std::string env_partition_path(const char *partition)
{
    int number = mtd_find_part(partition);
    return number < 0 ? std::string() : "/dev/mtd" + std::to_string(number);
}
