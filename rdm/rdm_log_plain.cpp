/*
 * Formats the whole line first and passes it to syslog through "%s", so percent signs in the
 * result are not read as conversions.
 */
#include "rdm_log.h"

#include "rdm_log_format.h"

#include <stdlib.h>
#include <syslog.h>

int rdm_log(int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *line = rdm_log_format(fmt, args);
    va_end(args);
    if (!line)
        return -1;
    syslog(level, "%s", line);
    free(line);
    return 0;
}
