/*
 * Formats each message of the environment code into one line and hands it to a replaceable sink,
 * the session log until env_set_log names another.
 */
#include "env.h"
#include "env_internal.h"

#include "kestal_syslog.h"

#include <cstdarg>
#include <cstdio>

namespace {

void logToSession(int priority, const char *line)
{
    kestal_syslog(priority, "%s", line);
}

env_log_fn sink = logToSession;

} // namespace

void env_set_log(env_log_fn log)
{
    sink = log ? log : logToSession;
}

void env_log(int priority, const char *fmt, ...)
{
    // Longer messages are cut to 511 characters.
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    sink(priority, line);
}
