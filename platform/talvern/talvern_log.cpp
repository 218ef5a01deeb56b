/*
 * Sends formatted lines to the system log and standard error, and writes text to a file through a
 * logger object. A logger is created with a path, opened by a start call, and takes text until
 * stopped. Its mutex orders opening, writing and closing among threads.
 */
#include "talvern_log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

struct tv_logger {
    pthread_mutex_t lock;
    char *file;
    FILE *out;
};

void tv_syslog(int level, const char *format, ...)
{
    char line[1024];
    va_list args;

    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The text is already formatted, so a percent sign left in it must not be read as a
    // conversion.
    syslog(level, "%s", line);
    fputs(line, stderr);
    size_t n = strlen(line);
    if (n == 0 || line[n - 1] != '\n')
        fputc('\n', stderr);
}

unsigned int tv_log_get_mstime(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345. The value wraps after 2^32 ms, about 49.7 days; unsigned
    // subtraction still measures an interval across one wrap.
    return (unsigned int)(now.tv_sec * 1000u + now.tv_nsec / 1000000);
}

tv_logger *tv_logger_new(const char *file)
{
    if (!file)
        return NULL;
    tv_logger *logger = (tv_logger *)calloc(1, sizeof *logger);
    if (!logger)
        return NULL;
    logger->file = strdup(file);
    if (!logger->file) {
        free(logger);
        return NULL;
    }
    pthread_mutex_init(&logger->lock, NULL);
    return logger;
}

int tv_start_logger(tv_logger *logger)
{
    if (!logger)
        return -1;
    pthread_mutex_lock(&logger->lock);
    // A file already open is kept, so a second start returns 0 without truncating it.
    if (!logger->out)
        logger->out = fopen(logger->file, "w");
    int result = logger->out ? 0 : -1;
    pthread_mutex_unlock(&logger->lock);
    if (result != 0)
        tv_syslog(LOG_ERR, "Failed to open log file %s\n", logger->file);
    return result;
}

void tv_stop_logger(tv_logger *logger)
{
    if (!logger)
        return;
    pthread_mutex_lock(&logger->lock);
    if (logger->out) {
        fclose(logger->out);
        logger->out = NULL;
    }
    pthread_mutex_unlock(&logger->lock);
}

void tv_logger_free(tv_logger *logger)
{
    if (!logger)
        return;
    tv_stop_logger(logger);
    pthread_mutex_destroy(&logger->lock);
    free(logger->file);
    free(logger);
}

void tv_log(tv_logger *logger, const char *format, ...)
{
    if (!logger)
        return;
    va_list args;
    pthread_mutex_lock(&logger->lock);
    if (logger->out) {
        va_start(args, format);
        vfprintf(logger->out, format, args);
        va_end(args);
        // Flushed under the lock, so the text leaves the process's buffer before another thread
        // can write or close.
        fflush(logger->out);
    }
    pthread_mutex_unlock(&logger->lock);
}
