/*
 * Opens a watchdog node and sends it keep-alives, looking at the file type afresh in each call, so
 * the descriptor is the only thing passed from one function to the other.
 */
#include "watchdog_access.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int platform_watchdog_open(const char *path, int flags)
{
    struct stat st;
    /* A path that cannot be examined goes on to open unchanged, so the caller gets the error from
       open itself. */
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        flags |= O_APPEND;
    return open(path, flags | O_CLOEXEC);
}

int platform_watchdog_keepalive(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        int dummy = 0;
        return ioctl(fd, WDIOC_KEEPALIVE, &dummy) < 0 ? -1 : 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    /* Seconds are widened before multiplying, so a narrow time type cannot overflow: 12 s and
       345678901 ns give 12345. */
    int length = snprintf(line, sizeof line, "keepalive %lld\n",
                          (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    return write(fd, line, (size_t)length) == length ? 0 : -1;
}
