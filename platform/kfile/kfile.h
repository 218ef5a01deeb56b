/* Where to read a file that the kernel makes (for example "/proc/mtd").
 *
 * A simulated unit runs on a host kernel that cannot make some of these
 * files, and nothing can be added to procfs. The simulator therefore places
 * its own copy under PLATFORM_KFILE_ROOT ("/run/platform"): when
 * "/run/platform/proc/mtd" exists it is used in place of "/proc/mtd". On a
 * real unit that directory does not exist and the kernel's file is used. */
#ifndef PLATFORM_KFILE_H
#define PLATFORM_KFILE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_KFILE_ROOT "/run/platform"

/* Returns `path`, or the simulator's copy of it when one exists. The result
 * is `path` itself or points to a static buffer valid until the next call. */
const char *platform_kernel_file(const char *path);

#ifdef __cplusplus
}
#endif

#endif
