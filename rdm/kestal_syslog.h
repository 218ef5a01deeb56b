/* The system's logger: every line goes to the system log prefixed with the
 * current display session identifier, so the lines of all programs serving one
 * session can be told apart. Errors (level 3) are echoed on standard output. */
#ifndef KESTAL_SYSLOG_H
#define KESTAL_SYSLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* `level` is a syslog priority used as it stands (default facility). Returns
 * the result of closing the identifier file, 0 when it could not be opened;
 * callers may ignore it. */
int kestal_syslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
