// Formats a log line into a buffer of its own size, for the two rdm_log
// implementations; the caller frees it. Null when it cannot be made.
#pragma once

#include <stdarg.h>

char *rdm_log_format(const char *fmt, va_list args);
