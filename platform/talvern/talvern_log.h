/* Logging of the transmitter's RDP libraries: system log lines and the
 * per-frame logger that writes timing lines to a file. */
#ifndef TALVERN_LOG_H
#define TALVERN_LOG_H

#include <stdarg.h>

typedef struct tv_logger tv_logger;

/* One line to the system log at `level` (3 error, 6 information), echoed on
 * standard error so that a console shows what the server does. */
void tv_syslog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Milliseconds of a monotonic clock. */
unsigned int tv_log_get_mstime(void);

/* A frame logger on `file`; nothing is opened until tv_start_logger. */
tv_logger *tv_logger_new(const char *file);
/* Opens (truncates) the file. 0 on success, -1 when it cannot be opened. */
int tv_start_logger(tv_logger *logger);
/* Flushes and closes the file; accepts none and a logger never started. */
void tv_stop_logger(tv_logger *logger);
/* Stops the logger and frees it; accepts none. */
void tv_logger_free(tv_logger *logger);
/* Appends formatted text; nothing happens while the logger is stopped. */
void tv_log(tv_logger *logger, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
