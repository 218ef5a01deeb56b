/*
 * Measures the line with a first vsnprintf on a copy of the arguments, because that pass uses the
 * list up, then formats into a buffer of that length plus the terminator.
 */
#include "rdm_log_format.h"

#include <stdio.h>
#include <stdlib.h>

char *rdm_log_format(const char *fmt, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length < 0)
        return nullptr;
    char *line = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (line)
        vsnprintf(line, static_cast<size_t>(length) + 1, fmt, args);
    return line;
}
