/*
 * Gives the session library its timed locking, logging, alignment and the setup of the
 * process-shared driver_globals mutexes. Both paths of ct_wait_mutex pass their result through
 * ct_mutex_recovered, so a lock left by a dead process comes back as an ordinary success. The two
 * log functions format through ct_log into a temporary line for rdm_log, and the hex dump is built
 * on ct_log_info. The driver_globals pointer must be set by ct_driver_global_register or
 * ct_driver_global_init before ct_driver_global_release has any effect. Records from the create
 * functions are separate heap copies that go back to the matching release function.
 */
#include "control.h"

#include "rdm_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

rdm_driver_globals *driver_globals;

int ct_mutex_recovered(pthread_mutex_t *mutex, int *error)
{
    // EOWNERDEAD also means that the lock was acquired, so the caller holds the mutex and has to
    // unlock it. Unlocking without pthread_mutex_consistent first would make the mutex permanently
    // unusable for every process.
    if (*error != EOWNERDEAD)
        return 0;
    rdm_log(4, "A process died holding a shared lock: its data is reset\n");
    *error = pthread_mutex_consistent(mutex);
    return 1;
}

// A monotonic deadline, so that setting the clock cannot stretch or cut
// the wait.
int ct_wait_mutex(pthread_mutex_t *mutex, int ms)
{
    if (ms == 0) {
        int error = pthread_mutex_lock(mutex);
        ct_mutex_recovered(mutex, &error);
        return error;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second or the wait is refused as invalid. One carry is enough
    // because both parts are below a second: 10.4 s plus 2750 ms gives 12 s and 1150000000 ns,
    // carried to 13 s and 150000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int error = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    ct_mutex_recovered(mutex, &error);
    if (error == 0)
        return 0;
    return error == ETIMEDOUT ? -1 : -2;
}

void *ct_malloc(int size)
{
    // malloc(0) may return null, which callers would take for a lack of memory; asking for one
    // byte keeps null meaning failure.
    return malloc(size > 0 ? static_cast<size_t>(size) : 1);
}

void *ct_malloc_np(int size)
{
    return ct_malloc(size);
}

void ct_free(void *p)
{
    if (p)
        free(p);
}

static const size_t kLogLineSize = 256;

static int ct_log(int level, const char *label, const char *fmt, va_list args)
{
    char *line = static_cast<char *>(ct_malloc(kLogLineSize));
    if (!line)
        return -1;
    vsnprintf(line, kLogLineSize, fmt, args);
    // The finished text is passed as an argument and not as the format, so a percent sign in it is
    // not interpreted a second time.
    rdm_log(level, "ctmdrv %s: %s\n", label, line);
    ct_free(line);
    return 0;
}

int ct_log_info(void *, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int result = ct_log(6, "info", fmt, args);
    va_end(args);
    return result;
}

int ct_log_error(void *, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int result = ct_log(3, "error", fmt, args);
    va_end(args);
    return result;
}

// Appends `text` to `line` (of `size` bytes); false when it does not fit.
static bool ct_append(char *line, size_t size, const char *text)
{
    const size_t used = strlen(line);
    // The line is terminated inside its buffer, so size - used is at least 1 and cannot wrap.
    // snprintf returns the length it wanted to write; a result equal to the room left means the
    // last character was cut off for the terminator.
    const int n = snprintf(line + used, size - used, "%s", text);
    return n >= 0 && static_cast<size_t>(n) < size - used;
}

// Builds each line from left to right in one buffer. For 20 bytes it logs two lines, 0000 and
// 0010; the second has 4 hex columns and 12 blank ones of three characters, so that its text
// starts in the same column as the first line's.
void ct_hex_dump(void *ignored, const void *data, size_t length)
{
    static const size_t kLineSize = 512;
    static const size_t kScratchSize = 32;
    static const size_t kBytesPerLine = 16;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    char *line = static_cast<char *>(ct_malloc(kLineSize));
    char *scratch = static_cast<char *>(ct_malloc(kScratchSize));

    // If either buffer is missing the loop does not run, and the frees below accept null.
    for (size_t run = 0; line && scratch && run < length; run += kBytesPerLine) {
        const size_t count = length - run < kBytesPerLine ? length - run : kBytesPerLine;
        bool ok = snprintf(line, kLineSize, "%04zx ", run) > 0;
        for (size_t i = 0; ok && i < count; i++)
            ok = snprintf(scratch, kScratchSize, "%02x ", bytes[run + i]) > 0
                 && ct_append(line, kLineSize, scratch);
        for (size_t i = count; ok && i < kBytesPerLine; i++)
            ok = ct_append(line, kLineSize, "   ");
        for (size_t i = 0; ok && i < count; i++) {
            const unsigned char c = bytes[run + i];
            // Unprintable bytes become dots. A zero byte has to be replaced in any case, as it
            // would end the string and shift the characters after it.
            const char shown[2] = {c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.', '\0'};
            ok = ct_append(line, kLineSize, shown);
        }
        if (!ok)
            break;
        ct_log_info(ignored, "%s\n", line);
    }
    ct_free(scratch);
    ct_free(line);
}

uint32_t ct_align(uint32_t value, unsigned int shift)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, so it is answered before the mask
    // is made.
    if (shift >= 32)
        return 0;
    // With shift 4 the mask is 15: 0x23 becomes 0x32 and then 0x30, while 0x20 stays as it is. A
    // value above the last multiple wraps, so 0xFFFFFFF1 gives 0.
    const uint32_t mask = (UINT32_C(1) << shift) - 1;
    return (value + mask) & ~mask;
}

uint32_t ct_align_down(uint32_t value, unsigned int shift)
{
    if (shift >= 32)
        return 0;
    return value & ~((UINT32_C(1) << shift) - 1);
}

rdm_driver_globals *ct_driver_global_register(rdm_driver_globals *p)
{
    driver_globals = p;
    return p;
}

void ct_driver_global_init(rdm_driver_globals *p)
{
    pthread_mutexattr_t attr;

    driver_globals = p;
    memset(&p->mutex, 0, sizeof(uint32_t));
    if (pthread_mutexattr_init(&attr) != 0) {
        perror("mutexattr_init");
        exit(1);
    }
    if (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0) {
        perror("mutexattr_setpshared");
        exit(1);
    }
    if (pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) != 0) {
        perror("mutexattr_setrobust");
        exit(1);
    }
    // Error checking makes an unlock by a thread that is not the holder return an error;
    // ct_driver_global_release relies on that when it unlocks both mutexes without knowing whether
    // they are held.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&p->mutex, &attr);
    pthread_mutex_init(&p->pri_data_access_session, &attr);
    pthread_mutexattr_destroy(&attr);
}

void ct_driver_global_release(void)
{
    if (!driver_globals)
        return;
    pthread_mutex_unlock(&driver_globals->mutex);
    pthread_mutex_unlock(&driver_globals->pri_data_access_session);
}

uint32_t ct_lock_down_and_return_kmap(void)
{
    return 0;
}

void ct_unlock_and_release_kmap(uint32_t)
{
}

ct_dec_resources *ct_dec_resources_create(const ct_dec_resources *src)
{
    // calloc leaves the reserved words zero, since they are not copied from the source.
    ct_dec_resources *r = static_cast<ct_dec_resources *>(calloc(1, sizeof *r));
    if (!r) {
        rdm_log(3, "Failed to allocated memory for decode resources");
        return nullptr;
    }
    memcpy(r->pairs, src->pairs, sizeof r->pairs);
    r->word = src->word;
    return r;
}

void ct_dec_resources_release(ct_dec_resources *r)
{
    ct_free(r);
}

ct_get_resolutions_resources *ct_get_resolutions_resources_create(const ct_get_resolutions_resources *src)
{
    ct_get_resolutions_resources *r = static_cast<ct_get_resolutions_resources *>(calloc(1, sizeof *r));
    if (!r) {
        rdm_log(3, "Failed to allocated memory for get_resolutions resources");
        return nullptr;
    }
    // The source's kmap is not copied: it stays 0 from calloc, so the release function skips the
    // unmapping for a record nobody changed.
    memcpy(r->pairs, src->pairs, sizeof r->pairs);
    return r;
}

// The record is freed as well: nothing else owns it once released.
void ct_get_resolutions_resources_release(ct_get_resolutions_resources *r)
{
    if (!r)
        return;
    if (r->kmap)
        ct_unlock_and_release_kmap(r->kmap);
    ct_free(r);
}
