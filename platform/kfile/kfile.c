/*
 * Builds the copy's path in a per-thread buffer and returns the caller's own pointer if that path
 * does not fit or does not exist.
 */
#include "kfile.h"

#include <stdio.h>
#include <unistd.h>

const char *platform_kernel_file(const char *path)
{
    static __thread char mapped[512];
    int n = snprintf(mapped, sizeof mapped, "%s%s", PLATFORM_KFILE_ROOT, path);

    if (n <= 0 || (size_t)n >= sizeof mapped)
        return path;
    return access(mapped, F_OK) == 0 ? mapped : path;
}
