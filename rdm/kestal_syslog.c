#include "kestal_syslog.h"

#include "kfile.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#define KESTAL_SESSION_ID_FILE "/sys/class/evring/Information/session_id"
#define KESTAL_LOG_ERROR 3

/* The identifier is kept exactly as read, line end included: the log prefix
 * has always carried it that way and log readers split on it. At most 9
 * characters are read (8 hex digits and the line end). */
static int kestal_read_session_id(char id[10])
{
    FILE *f = fopen(platform_kernel_file(KESTAL_SESSION_ID_FILE), "r");

    id[0] = '\0';
    if (!f)
        return 0;
    if (!fgets(id, 10, f))
        id[0] = '\0';
    return fclose(f);
}

/* Formats into a buffer of the exact size; NULL when it cannot be made. */
static char *kestal_format(const char *prefix, const char *fmt, va_list args)
{
    va_list measure;
    int body;
    size_t head;
    char *line;

    va_copy(measure, args);
    body = vsnprintf(NULL, 0, fmt, measure);
    va_end(measure);
    if (body < 0)
        return NULL;
    head = strlen(prefix);
    line = malloc(head + (size_t)body + 1);
    if (!line)
        return NULL;
    snprintf(line, head + 1, "%s", prefix);
    vsnprintf(line + head, (size_t)body + 1, fmt, args);
    return line;
}

int kestal_syslog(int level, const char *fmt, ...)
{
    char id[10];
    char prefix[sizeof "SESSION:" + sizeof id + 1];
    int closed = kestal_read_session_id(id);
    char *line;
    va_list args;

    snprintf(prefix, sizeof prefix, "SESSION:%s ", id);
    va_start(args, fmt);
    line = kestal_format(prefix, fmt, args);
    va_end(args);
    if (!line)
        return closed;

    syslog(level, "%s", line);
    if (level == KESTAL_LOG_ERROR) {
        printf("%s\n", line);
        fflush(stdout);
    }
    free(line);
    return closed;
}
