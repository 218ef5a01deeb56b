/*
 * Maps a tool's register block, ending the process on failure so that callers need no error check,
 * and provides the pause used between register commands.
 */
#include "psdump.h"

#include "physmem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

volatile uint8_t *psdump_map(uint32_t base, uint32_t size, const char *map_failure, int settle)
{
    /* Mapped for the whole run; the process's end releases it. */
    static struct physmem_window window;
    const int r = physmem_map(&window, base, size);
    if (r == PHYSMEM_OPEN_FAILED) {
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
        exit(255);
    }
    if (r != PHYSMEM_OK) {
        fprintf(stderr, map_failure, base, size, strerror(errno));
        exit(255);
    }
    if (settle)
        sleep(1);
    return (volatile uint8_t *)window.addr;
}

void psdump_pause_ms(unsigned ms)
{
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    /* nanosleep leaves the unslept time in t, so a signal resumes the wait instead of shortening
       or restarting it. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
