/* The plug-in's busy-flag locks: the mutex guards only the flag, the flag is
 * held across the guarded work, waiters sleep on the condition variable. Timed
 * waits run on the monotonic clock, so a change of the wall clock neither
 * shortens nor stretches them. */
#include "urbchan.h"

#include <errno.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

volatile int urb_complete_buffer_busy;
volatile int transferQueue_busy;
volatile int outstanding_transfer_list_busy;

static struct urbchan_flag_lock dvc_write_lock;
static struct urbchan_flag_lock libusb_lock;
static struct urbchan_flag_lock outstanding_lock;
static pthread_mutex_t seq_mutex;
static int32_t sequence_counter;

#define DVC_WRITE_TIMEOUT_S 3000
#define LIBUSB_WRITE_TIMEOUT_S 3

void urbchan_flag_lock_init(struct urbchan_flag_lock *lock, const char *const attr_texts[4])
{
    pthread_condattr_t condattr;
    pthread_mutexattr_t mutexattr;

    if (pthread_condattr_init(&condattr) != 0)
        URBCHAN_FATAL(attr_texts[0], URBCHAN_EXIT_PTHREAD);
    if (pthread_condattr_setpshared(&condattr, PTHREAD_PROCESS_SHARED) != 0 ||
        pthread_condattr_setclock(&condattr, CLOCK_MONOTONIC) != 0)
        URBCHAN_FATAL(attr_texts[1], URBCHAN_EXIT_PTHREAD);
    if (pthread_mutexattr_init(&mutexattr) != 0)
        URBCHAN_FATAL(attr_texts[2], URBCHAN_EXIT_PTHREAD);
    if (pthread_mutexattr_setpshared(&mutexattr, PTHREAD_PROCESS_SHARED) != 0)
        URBCHAN_FATAL(attr_texts[3], URBCHAN_EXIT_PTHREAD);
    if (pthread_mutex_init(&lock->mutex, &mutexattr) != 0)
        URBCHAN_FATAL("URBCHAN:FATAL:pthread_mutex_init", URBCHAN_EXIT_PTHREAD);
    lock->busy = 0;
    if (pthread_cond_init(&lock->cond, &condattr) != 0)
        URBCHAN_FATAL("URBCHAN:FATAL:pthread_cond_init", URBCHAN_EXIT_PTHREAD);
    pthread_condattr_destroy(&condattr);
    pthread_mutexattr_destroy(&mutexattr);
}

void urbchan_flag_lock_destroy(struct urbchan_flag_lock *lock)
{
    pthread_cond_destroy(&lock->cond);
    pthread_mutex_destroy(&lock->mutex);
}

static void lock_mutex(pthread_mutex_t *mutex)
{
    if (pthread_mutex_lock(mutex) != 0)
        URBCHAN_FATAL("URBCHAN:FATAL:pthread_mutex_lock", URBCHAN_EXIT_PTHREAD);
}

static void unlock_mutex(pthread_mutex_t *mutex)
{
    if (pthread_mutex_unlock(mutex) != 0)
        URBCHAN_FATAL("URBCHAN:FATAL:pthread_mutex_unlock", URBCHAN_EXIT_PTHREAD);
}

static void broadcast(pthread_cond_t *cond)
{
    if (pthread_cond_broadcast(cond) != 0)
        URBCHAN_FATAL("URBCHAN:FATAL:pthread_cond_broadcast", URBCHAN_EXIT_PTHREAD);
}

/* Takes the flag of `lock` (kept in `*flag`, the lock's published busy flag)
 * within `timeout_s` seconds. Returns 1 when taken, 0 after a time-out. */
static int take_timed(struct urbchan_flag_lock *lock, volatile int *flag, int timeout_s, const char *timeout_text)
{
    struct timespec deadline;

    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_s;
    lock_mutex(&lock->mutex);
    while (*flag == 1) {
        int rc = pthread_cond_timedwait(&lock->cond, &lock->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            urbchan_syslog(LOG_ERR, "%s", timeout_text);
            unlock_mutex(&lock->mutex);
            return 0;
        }
        if (rc != 0)
            URBCHAN_FATAL("URBCHAN:FATAL:pthread_cond_wait", URBCHAN_EXIT_PTHREAD);
    }
    *flag = 1;
    unlock_mutex(&lock->mutex);
    return 1;
}

void urbchan_data_queues_init(void)
{
    static const char *const texts[4] = {"URBCHAN:FATAL:condattr_init", "URBCHAN:FATAL:condattr_setpshared",
                                         "URBCHAN:FATAL:mutexattr_init", "URBCHAN:FATAL:mutexattr_setpshared"};
    static const char *const main_texts[4] = {"URBCHAN: FATAL:condattr_init", "URBCHAN: FATAL::condattr_setpshared",
                                              "URBCHAN: FATAL:mutexattr_init",
                                              "URBCHAN: FATAL:mutexattr_setpshared"};
    pthread_mutexattr_t attr;

    if (pthread_mutexattr_init(&attr) != 0)
        URBCHAN_FATAL(main_texts[2], URBCHAN_EXIT_PTHREAD);
    if (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0)
        URBCHAN_FATAL(main_texts[3], URBCHAN_EXIT_PTHREAD);
    if (pthread_mutex_init(&seq_mutex, &attr) != 0)
        URBCHAN_FATAL("URBCHAN:FATAL:pthread_mutex_init", URBCHAN_EXIT_PTHREAD);
    pthread_mutexattr_destroy(&attr);
    sequence_counter = 0;

    urbchan_flag_lock_init(&outstanding_lock, texts);
    outstanding_transfer_list_busy = 0;
    urbchan_flag_lock_init(&libusb_lock, texts);
    transferQueue_busy = 0;
    urbchan_flag_lock_init(&dvc_write_lock, main_texts);
    urb_complete_buffer_busy = 0;
}

void urbchan_data_queues_deinit(void)
{
    urbchan_flag_lock_destroy(&dvc_write_lock);
    urbchan_flag_lock_destroy(&libusb_lock);
    urbchan_flag_lock_destroy(&outstanding_lock);
    pthread_mutex_destroy(&seq_mutex);
}

int LOCK_DVC_WRITE(void)
{
    if (urb_complete_buffer_busy != 0 && urb_complete_buffer_busy != 1)
        URBCHAN_CHECK_FAILED("urb_complete_buffer_busy");
    return take_timed(&dvc_write_lock, &urb_complete_buffer_busy, DVC_WRITE_TIMEOUT_S,
                      "URBCHAN:LOCK_DVC_WRITE:timeout\n");
}

void UNLOCK_DVC_WRITE(void)
{
    lock_mutex(&dvc_write_lock.mutex);
    if (urb_complete_buffer_busy != 1)
        URBCHAN_CHECK_FAILED("urb_complete_buffer_busy");
    urb_complete_buffer_busy = 0;
    broadcast(&dvc_write_lock.cond);
    unlock_mutex(&dvc_write_lock.mutex);
}

int LOCK_LIBUSB_WRITE(void)
{
    return take_timed(&libusb_lock, &transferQueue_busy, LIBUSB_WRITE_TIMEOUT_S,
                      "URBCHAN:LOCK_LIBUSB_WRITE:timeout\n");
}

void UNLOCK_LIBUSB_WRITE(void)
{
    lock_mutex(&libusb_lock.mutex);
    if (transferQueue_busy != 1) {
        URBCHAN_CHECK_FAILED("transferQueue_busy");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    transferQueue_busy = 0;
    broadcast(&libusb_lock.cond);
    unlock_mutex(&libusb_lock.mutex);
}

void LOCK_OUTSTANDING_TRANSFER_LIST(struct urbchan_channel *channel)
{
    if (!channel) {
        URBCHAN_CHECK_FAILED(" callback");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    lock_mutex(&outstanding_lock.mutex);
    while (outstanding_transfer_list_busy == 1)
        if (pthread_cond_wait(&outstanding_lock.cond, &outstanding_lock.mutex) != 0)
            URBCHAN_FATAL("URBCHAN:FATAL:pthread_cond_wait", URBCHAN_EXIT_PTHREAD);
    outstanding_transfer_list_busy = 1;
    broadcast(&outstanding_lock.cond);
    unlock_mutex(&outstanding_lock.mutex);
}

void UNLOCK_OUTSTANDING_TRANSFER_LIST(struct urbchan_channel *channel)
{
    if (!channel) {
        URBCHAN_CHECK_FAILED(" callback");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    lock_mutex(&outstanding_lock.mutex);
    if (outstanding_transfer_list_busy != 1) {
        URBCHAN_CHECK_FAILED(" outstanding_transfer_list_busy");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    outstanding_transfer_list_busy = 0;
    broadcast(&outstanding_lock.cond);
    unlock_mutex(&outstanding_lock.mutex);
}

int32_t getNextSequenceNumber(void)
{
    int32_t value;

    lock_mutex(&seq_mutex);
    value = ++sequence_counter;
    unlock_mutex(&seq_mutex);
    return value;
}
