// Helpers of the display session client library: timed mutex waits, the
// process-shared driver_globals block, allocation, log lines, hex dumps,
// alignment and the opaque resource records.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "rdm.h"

// ms = 0: plain lock, 0 or the lock's error number. Otherwise waits at most
// ms milliseconds: 0 locked, -1 timed out, -2 any other error. A lock whose
// holder died is taken over (see ct_mutex_recovered): 0.
int ct_wait_mutex(pthread_mutex_t *mutex, int ms);

// The area's mutexes are robust: a holder that dies leaves the next locker
// the mutex with EOWNERDEAD. Given the result of a lock, this makes such a
// mutex consistent again (logging it) and sets *error to 0, or to the error
// when that fails; 1 when the holder had died, so that the caller resets the
// data the lock guards, else 0.
int ct_mutex_recovered(pthread_mutex_t *mutex, int *error);

// Marks `session` inactive under pri_data_access_session: 0, or 1 when that
// lock cannot be taken. A null session is logged and gives 0.
int ct_cleanup_session(rdm_private_data *pd, rdm_session *session);

// At least one byte is allocated (sizes of 0 or less give 1).
void *ct_malloc(int size);
void *ct_malloc_np(int size);
void ct_free(void *p);

// Log one line of at most 255 formatted characters, "ctmdrv info: ..." at
// level 6 or "ctmdrv error: ..." at level 3: 0, or -1 without memory.
int ct_log_info(void *ignored, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ct_log_error(void *ignored, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs `length` bytes as lines of 16: offset, hex bytes, printable characters.
void ct_hex_dump(void *ignored, const void *data, size_t length);

// Round up / down to a multiple of 2^shift; shifts of 32 or more give 0.
uint32_t ct_align(uint32_t value, unsigned int shift);
uint32_t ct_align_down(uint32_t value, unsigned int shift);

// The process's driver_globals block inside the attached area, set by
// registration; per process and not guarded (register from one thread).
extern rdm_driver_globals *driver_globals;

rdm_driver_globals *ct_driver_global_register(rdm_driver_globals *p);
// Registers `p` and makes its two mutexes process-shared, robust and
// error-checking; ends the process with status 1 when the attributes cannot
// be made.
void ct_driver_global_init(rdm_driver_globals *p);
// Releases both mutexes in case this process still holds them; a mutex held
// by another process is left alone.
void ct_driver_global_release(void);

// No kernel mappings exist on this platform.
uint32_t ct_lock_down_and_return_kmap(void);
void ct_unlock_and_release_kmap(uint32_t kmap);

// Opaque records handed between the decoder's users; only copied here.
struct ct_dec_resources {
    uint32_t pairs[4][2];
    uint32_t word;
    uint32_t reserved[2];
};
struct ct_get_resolutions_resources {
    uint32_t pairs[2][2];
    uint32_t zero[2];
    uint32_t kmap;
};
static_assert(sizeof(ct_dec_resources) == 44, "decode resources record");
static_assert(sizeof(ct_get_resolutions_resources) == 28, "get-resolutions resources record");

// Zeroed copies of the source's words; null (and logged) without memory.
ct_dec_resources *ct_dec_resources_create(const ct_dec_resources *src);
void ct_dec_resources_release(ct_dec_resources *r);
ct_get_resolutions_resources *ct_get_resolutions_resources_create(const ct_get_resolutions_resources *src);
void ct_get_resolutions_resources_release(ct_get_resolutions_resources *r);
