// The library's log lines: through kestal_syslog on the second generation,
// the plain system log on the first (one implementation per build).
#pragma once

int rdm_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
