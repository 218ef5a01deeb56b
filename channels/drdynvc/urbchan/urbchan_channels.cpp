/* The list of device channels (256 slots), the channel critical section that
 * guards the parked ids of the next insertion, and writes on a channel. */
#include "urbchan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

volatile int channel_list_busy;
volatile int channel_in_critical_section;

static struct urbchan_flag_lock list_lock;
static struct urbchan_flag_lock critical_lock;
static struct urbchan_channel *channel_slots[URBCHAN_MAX_CHANNELS];

void channelListInit(void)
{
    static const char *const texts[4] = {"URBCHAN: FATAL: condattr_init", "URBCHAN: FATAL: condattr_setpshared",
                                         "URBCHAN: FATAL: mutexattr_init",
                                         "URBCHAN: FATAL: mutexattr_setpshared"};
    urbchan_flag_lock_init(&list_lock, texts);
    channel_list_busy = 0;
    for (int i = 0; i < URBCHAN_MAX_CHANNELS; i++)
        channel_slots[i] = NULL;
}

void channelListDeinit(void)
{
    urbchan_flag_lock_destroy(&list_lock);
}

/* The list's consistency checks are reported on standard error and in the
 * system log, and do not stop the process. */
static void list_check_failed(const char *what, const char *function, int line)
{
    fprintf(stderr, "%s:%s:%d  ERROR URBCHAN: check: %s FAILS\n", __FILE__, function, line, what);
    urbchan_syslog(LOG_ERR, "%s:%s:%d  ERROR URBCHAN: check: %s FAILS\n", __FILE__, function, line, what);
}

void lockChannelList(void)
{
    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    while (channel_list_busy == 1)
        URBCHAN_FATAL_PTHREAD(pthread_cond_wait(&list_lock.cond, &list_lock.mutex), "URBCHAN:FATAL:pthread_cond_wait");
    if (channel_list_busy != 0)
        list_check_failed("channel_list_busy==0", __func__, __LINE__);
    channel_list_busy = 1;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

void unlockChannelList(void)
{
    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    if (channel_list_busy != 1)
        list_check_failed("channel_list_busy==1", __func__, __LINE__);
    channel_list_busy = 0;
    URBCHAN_FATAL_PTHREAD(pthread_cond_broadcast(&list_lock.cond), "URBCHAN:FATAL:pthread_cond_broadcast");
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

void addToChannelList(struct urbchan_channel *record)
{
    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS; i++) {
        if (!channel_slots[i]) {
            channel_slots[i] = record;
            unlockChannelList();
            return;
        }
    }
    unlockChannelList();
    fprintf(stderr, "URBCHAN:FATAL:no free channels\n");
    exit(URBCHAN_EXIT_NO_SLOT);
}

/* A write that pinned the record before it was unlisted may still be in the
 * client's Write: the caller is about to close or free the record. A write
 * is given up after the write limit, so this waits no longer; a record whose
 * write is still in the client then stays pinned, and is freed only once
 * the write has returned (urbchan_channel_writers). */
static void wait_for_writers(struct urbchan_channel *record)
{
    struct timespec deadline;

    /* The write of a broken channel was given up on already. */
    if (__atomic_load_n(&record->broken, __ATOMIC_SEQ_CST))
        return;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += URBCHAN_WRITE_LIMIT_MS / 1000 + 1;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    while (record->writers > 0) {
        int rc = pthread_cond_timedwait(&list_lock.cond, &list_lock.mutex, &deadline);
        if (rc == ETIMEDOUT)
            break;
        URBCHAN_FATAL_PTHREAD(rc, "URBCHAN:FATAL:pthread_cond_wait");
    }
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

int urbchan_channel_writers(struct urbchan_channel *record)
{
    int writers;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    writers = record->writers;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    return writers;
}

/* A close put off while the record had writes in the client is done by the
 * command reader once the last of them has returned. */
static void count_writer(struct urbchan_channel *record, int change)
{
    int close_now;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    record->writers += change;
    close_now = record->writers == 0 && record->close_deferred;
    if (change < 0)
        URBCHAN_FATAL_PTHREAD(pthread_cond_broadcast(&list_lock.cond), "URBCHAN:FATAL:pthread_cond_broadcast");
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    if (close_now)
        urbchan_wake_for_broken_channel();
}

int urbchan_put_off_close(struct urbchan_channel *record)
{
    int put_off;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    put_off = record->writers > 0;
    if (put_off)
        record->close_deferred = 1;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    return put_off;
}

int urbchan_close_due(struct urbchan_channel *record)
{
    int due;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    due = record->close_deferred && record->writers == 0;
    if (due)
        record->close_deferred = 0;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    return due;
}

void removeFromChannelList(struct urbchan_channel *record)
{
    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS; i++) {
        if (channel_slots[i] == record) {
            channel_slots[i] = NULL;
            unlockChannelList();
            wait_for_writers(record);
            return;
        }
    }
    unlockChannelList();
    fprintf(stderr, "URBCHAN: channel appears to have been removed already\n");
}

struct urbchan_channel *urbchan_take_any_listed_channel(void)
{
    struct urbchan_channel *found = NULL;

    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS && !found; i++) {
        if (channel_slots[i]) {
            found = channel_slots[i];
            channel_slots[i] = NULL;
        }
    }
    unlockChannelList();
    if (found)
        wait_for_writers(found);
    return found;
}

struct urbchan_channel *retrieveChannelByBusDevId(uint32_t bus_id, uint32_t device_address)
{
    struct urbchan_channel *found = NULL;

    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS && !found; i++) {
        struct urbchan_channel *record = channel_slots[i];
        if (record && record->bus_id == bus_id && record->device_address == device_address)
            found = record;
    }
    unlockChannelList();
    return found;
}

int urbchan_interface_id_in_use(uint32_t interface_id)
{
    int used = 0;

    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS && !used; i++)
        used = channel_slots[i] && channel_slots[i]->request_interface_id == interface_id;
    unlockChannelList();
    return used;
}

static int listed_locked(const void *pointer)
{
    for (int i = 0; i < URBCHAN_MAX_CHANNELS; i++)
        if (pointer && channel_slots[i] == pointer)
            return 1;
    return 0;
}

int validChannel(const void *pointer)
{
    int listed;

    lockChannelList();
    listed = listed_locked(pointer);
    unlockChannelList();
    return listed;
}

/* The list lock is taken before any record's outstanding-transfer lock;
 * completions never take the list lock while holding an outstanding lock. */
void dumpChannelList(void)
{
    lockChannelList();
    printf("\n");
    for (int i = 0; i < URBCHAN_MAX_CHANNELS; i++) {
        struct urbchan_channel *r = channel_slots[i];
        if (!r)
            continue;
        printf("channel:%10p busId:%02d devID:%02d requestInterfaceId:%d completionInterfaceId:%d xfers "
               "submitted:%d xfers completed:%d \n",
               (void *)r, (int)r->bus_id, (int)r->device_address, (int)r->request_interface_id,
               (int)r->completion_interface_id, (int)r->transfers_submitted, (int)r->transfers_completed);
        dumpOutstandingTransferList(r);
    }
    printf("\n");
    fflush(stdout);
    unlockChannelList();
}

/* ---- writes within a limit ----
 * FreeRDP 2's interface says of a channel's Write only that it "starts a
 * write request on the channel" and bounds nothing, so Write is taken as a
 * call that can block (the client may hold it while its connection does not
 * drain). Overlapping Writes are safe in FreeRDP 2's client, which takes them
 * one at a time itself: tried in xfreerdp 2.11 with one Write held inside the
 * client (tests/write_probe.sh), a second Write, on the same channel or
 * another, waited inside the client until the first had returned, and
 * writes from four threads at once all arrived whole and in order. So a
 * write may enter while one given up on is still inside; it then waits there
 * behind it, within its own limit.
 *
 * Each Write runs on a writer thread; the caller waits for it at most until
 * its deadline. A write that takes longer leaves its thread in the client
 * and the channel is broken: nothing more is written on it, and it is closed
 * only after that Write has returned (a Close under it would pull the
 * channel from under the client's own Write). Writes of the plug-in are one
 * at a time under the DVC write lock, so one idle writer is kept.
 *
 * The libusb event thread answers every device: its writes share one
 * deadline per round of events, and while a write given up on is still in
 * the client (where, in FreeRDP 2, every other Write would wait behind it)
 * each further write gets only a short grace. Stuck channels then cost the
 * other devices one write limit, not one each. */

/* What a write past its round's deadline, or behind a write still in the
 * client, is given: a client that takes messages does so in microseconds. */
#define WRITE_GRACE_MS 20

struct writer {
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int has_job, done, abandoned, quit;
    struct urbchan_channel *record;
    uint8_t *buffer; /* the writer's copy, freed by the writer */
    uint32_t size;
    int result;
    /* Under writers_mutex: the thread touches nothing of the plug-in any
     * more and is ending (it is joined and freed by the next start_writer or
     * by urbchan_end_writers). */
    int finished;
    /* Under writers_mutex: left in the client at termination, detached and
     * out of the list; the thread frees the writer itself when it ends. */
    int orphaned;
    struct writer *next;
};

static struct writer *idle_writer; /* under the DVC write lock */
static pthread_mutex_t writers_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t writers_gone = PTHREAD_COND_INITIALIZER;
static struct writer *all_writers; /* every writer not yet joined, under writers_mutex */
/* Writes given up on whose Write has not returned yet. */
static std::atomic<int> writes_inside;

static __thread int round_open;
static __thread int64_t round_deadline;

void urbchan_write_round_begin(void)
{
    round_open = 1;
    round_deadline = 0;
}

void urbchan_write_round_end(void)
{
    round_open = 0;
}

/* The time a write may take from now: the write limit, or on the event
 * thread the rest of its round's (set by the round's first write). */
static int64_t write_deadline(void)
{
    int64_t now = urbchan_now_ms();
    int64_t grace = now + WRITE_GRACE_MS;

    if (!round_open)
        return now + URBCHAN_WRITE_LIMIT_MS;
    if (!round_deadline)
        round_deadline = now + URBCHAN_WRITE_LIMIT_MS;
    if (writes_inside > 0)
        return grace;
    return round_deadline > grace ? round_deadline : grace;
}

static void free_writer(struct writer *w)
{
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
    free(w);
}

static void *writer_thread(void *argument)
{
    struct writer *w = (struct writer *)argument;
    int end = 0, orphaned;

    while (!end) {
        pthread_mutex_lock(&w->mutex);
        while (!w->has_job && !w->quit)
            pthread_cond_wait(&w->cond, &w->mutex);
        if (!w->has_job) {
            pthread_mutex_unlock(&w->mutex);
            break;
        }
        pthread_mutex_unlock(&w->mutex);

        int rc = (int)w->record->channel->Write(w->record->channel, w->size, w->buffer, NULL);
        free(w->buffer);
        w->buffer = NULL;
        /* The record may be closed and freed from here on. */
        count_writer(w->record, -1);

        pthread_mutex_lock(&w->mutex);
        end = w->abandoned;
        if (end)
            writes_inside--;
        w->has_job = 0;
        w->result = rc;
        w->done = 1;
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->mutex);
    }
    pthread_mutex_lock(&writers_mutex);
    w->finished = 1;
    orphaned = w->orphaned;
    pthread_cond_broadcast(&writers_gone);
    pthread_mutex_unlock(&writers_mutex);
    if (orphaned)
        free_writer(w);
    return NULL;
}

/* Joins and frees the writers whose threads have ended. */
static void join_finished_writers(void)
{
    struct writer *ended = NULL;

    pthread_mutex_lock(&writers_mutex);
    for (struct writer **at = &all_writers; *at;) {
        struct writer *w = *at;
        if (w->finished) {
            *at = w->next;
            w->next = ended;
            ended = w;
        } else {
            at = &w->next;
        }
    }
    pthread_mutex_unlock(&writers_mutex);
    while (ended) {
        struct writer *w = ended;
        ended = w->next;
        pthread_join(w->thread, NULL);
        free_writer(w);
    }
}

static struct writer *start_writer(void)
{
    struct writer *w;
    pthread_condattr_t attr;

    join_finished_writers();
    w = (struct writer *)calloc(1, sizeof *w);
    if (!w)
        return NULL;
    pthread_mutex_init(&w->mutex, NULL);
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_lock(&writers_mutex);
    URBCHAN_FATAL_PTHREAD(pthread_create(&w->thread, NULL, writer_thread, w), "URBCHAN:FATAL:pthread_create");
    w->next = all_writers;
    all_writers = w;
    pthread_mutex_unlock(&writers_mutex);
    return w;
}

/* Under the DVC write lock, with the record pinned (the writer lets go of
 * it). 1 when Write returned by `deadline` (urbchan_now_ms), its result in
 * `*result`; 0 when it did not. */
static int write_within_limit(struct urbchan_channel *record, const uint8_t *buffer, uint32_t size, int64_t deadline,
                              int *result)
{
    struct writer *w = idle_writer ? idle_writer : start_writer();
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    struct timespec until;
    int done;

    if (!w || !copy) {
        free(copy);
        idle_writer = w;
        count_writer(record, -1);
        *result = -1;
        return 1;
    }
    memcpy(copy, buffer, size);
    until.tv_sec = (time_t)(deadline / 1000);
    until.tv_nsec = (long)(deadline % 1000) * 1000000L;
    pthread_mutex_lock(&w->mutex);
    w->record = record;
    w->buffer = copy;
    w->size = size;
    w->done = 0;
    w->has_job = 1;
    pthread_cond_broadcast(&w->cond);
    while (!w->done)
        if (pthread_cond_timedwait(&w->cond, &w->mutex, &until) == ETIMEDOUT)
            break;
    done = w->done;
    if (done) {
        *result = w->result;
    } else {
        w->abandoned = 1; /* it ends when the client returns */
        writes_inside++;
    }
    pthread_mutex_unlock(&w->mutex);
    idle_writer = done ? w : NULL;
    return done;
}

/* A write that did not go through within its limit: said once, nothing more
 * is written on the channel, and a device channel is taken out of use and
 * closed by the command reader (a thread that may wait for the client). */
static void channel_broken(struct urbchan_channel *record, int64_t waited_ms)
{
    if (__atomic_exchange_n(&record->broken, 1, __ATOMIC_SEQ_CST))
        return;
    urbchan_syslog(LOG_ERR, "URBCHAN: write on channel %p did not go through within %d ms - closing it as broken\n",
                   (void *)record, (int)waited_ms);
    if (record != urbchan_control_record)
        urbchan_wake_for_broken_channel();
}

struct urbchan_channel *urbchan_find_broken_channel(void)
{
    struct urbchan_channel *found = NULL;

    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS && !found; i++)
        if (channel_slots[i] && __atomic_load_n(&channel_slots[i]->broken, __ATOMIC_SEQ_CST))
            found = channel_slots[i];
    unlockChannelList();
    return found;
}

void urbchan_end_writers(int timeout_ms)
{
    struct timespec deadline;
    int inside = 0;

    if (LOCK_DVC_WRITE()) {
        struct writer *w = idle_writer;
        idle_writer = NULL;
        if (w) {
            pthread_mutex_lock(&w->mutex);
            w->quit = 1;
            pthread_cond_broadcast(&w->cond);
            pthread_mutex_unlock(&w->mutex);
        }
        UNLOCK_DVC_WRITE();
    }
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000 + 1;
    pthread_mutex_lock(&writers_mutex);
    for (;;) {
        inside = 0;
        for (struct writer *w = all_writers; w; w = w->next)
            inside += !w->finished;
        if (inside == 0 || pthread_cond_timedwait(&writers_gone, &writers_mutex, &deadline) == ETIMEDOUT)
            break;
    }
    /* Still in the client: their threads end when Write returns, keep
     * what they use and free their writers themselves. The client does not
     * unload the plug-in after Terminated (xfreerdp 2.11 runs its
     * destructors only at the process's exit, tests/write_probe.sh), so such
     * a thread still has its code to return to. Those that ended meanwhile
     * stay listed and are joined below. */
    inside = 0;
    for (struct writer **at = &all_writers; *at;) {
        struct writer *w = *at;
        if (w->finished) {
            at = &w->next;
            continue;
        }
        *at = w->next;
        w->orphaned = 1;
        pthread_detach(w->thread);
        inside++;
    }
    pthread_mutex_unlock(&writers_mutex);
    join_finished_writers();
    if (inside > 0)
        urbchan_syslog(LOG_ERR, "URBCHAN: %d writes still in the client at exit\n", inside);
}

static int write_checked(struct urbchan_channel *record, const char *step, const char *removed_text,
                         int removed_priority, const uint8_t *buffer, uint32_t size)
{
    int result = -1;
    int pinned = 0;

    lockChannelList();
    if (!record || (record != urbchan_control_record && !listed_locked(record))) {
        if (removed_text)
            urbchan_syslog(removed_priority, "%s", removed_text);
        else
            urbchan_syslog(LOG_ERR, "%s: cannot write - Callback no longer exists\n", step);
    } else if (!record->channel) {
        urbchan_syslog(LOG_ERR, "%s: cannot write - %s no longer exists\n", step, removed_text ? "DVC" : "Channel:");
    } else if (__atomic_load_n(&record->broken, __ATOMIC_SEQ_CST)) {
        /* Said once, when the channel broke. */
    } else if (record->detached || !record->channel->Write) {
        urbchan_syslog(LOG_ERR, "%s: cannot write - Write: no longer exists\n", step);
    } else {
        count_writer(record, +1);
        pinned = 1;
    }
    unlockChannelList();
    if (!pinned)
        return result;

    /* The list is free again: lookups, other channels' completions and the
     * command pipe go on while this write waits for the client. */
    int64_t started = urbchan_now_ms();
    int64_t deadline = write_deadline();
    int done = 0;
    if (LOCK_DVC_WRITE_UNTIL(deadline)) {
        done = write_within_limit(record, buffer, size, deadline, &result);
        UNLOCK_DVC_WRITE();
    } else {
        /* Nothing was written: a completion dropped here would leave the
         * server's request waiting for ever, so the channel goes as one
         * whose write did not go through. */
        count_writer(record, -1);
    }
    if (!done) {
        channel_broken(record, urbchan_now_ms() - started);
        result = -1;
    }
    return result;
}

int urbchan_channel_write(struct urbchan_channel *record, const char *step, const uint8_t *buffer, uint32_t size)
{
    return write_checked(record, step, NULL, LOG_ERR, buffer, size);
}

int urbchan_completion_write(struct urbchan_channel *record, const char *step, int removed_priority,
                             const uint8_t *buffer, uint32_t size)
{
    char removed[128];
    snprintf(removed, sizeof removed, "URBCHAN:%s: DVC has been removed\n", step);
    return write_checked(record, step, removed, removed_priority, buffer, size);
}

void channelCriticalSectionInit(void)
{
    static const char *const texts[4] = {"URBCHAN:FATAL:condattr_init", "URBCHAN:FATAL:condattr_setpshared",
                                         "URBCHAN:FATAL:mutexattr_init", "URBCHAN:FATAL:mutexattr_setpshared"};
    urbchan_flag_lock_init(&critical_lock, texts);
    channel_in_critical_section = 0;
}

void channelCriticalSectionDeinit(void)
{
    urbchan_flag_lock_destroy(&critical_lock);
}

static void critical_fatal(int error, const char *text, const char *function, int line)
{
    errno = error;
    perror(text);
    urbchan_syslog(LOG_ERR, "%s:%s:%d\n", __FILE__, function, line);
    exit(URBCHAN_EXIT_PTHREAD);
}

#define CRITICAL_FATAL_PTHREAD(call, text)                              \
    do {                                                                \
        int critical_rc_ = (call);                                      \
        if (critical_rc_ != 0)                                          \
            critical_fatal(critical_rc_, text, __func__, __LINE__);     \
    } while (0)

void LOCK_CHANNEL_CRITICAL_SECTION(void)
{
    CRITICAL_FATAL_PTHREAD(pthread_mutex_lock(&critical_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    while (channel_in_critical_section == 1)
        CRITICAL_FATAL_PTHREAD(pthread_cond_wait(&critical_lock.cond, &critical_lock.mutex),
                               "URBCHAN:FATAL:pthread_cond_wait");
    if (channel_in_critical_section != 0) {
        URBCHAN_CHECK_FAILED("");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    channel_in_critical_section = 1;
    CRITICAL_FATAL_PTHREAD(pthread_mutex_unlock(&critical_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

void UNLOCK_CHANNEL_CRITICAL_SECTION(void)
{
    CRITICAL_FATAL_PTHREAD(pthread_mutex_lock(&critical_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    if (channel_in_critical_section != 1) {
        URBCHAN_CHECK_FAILED("channel_in_critical_section ");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    channel_in_critical_section = 0;
    CRITICAL_FATAL_PTHREAD(pthread_cond_broadcast(&critical_lock.cond), "URBCHAN: FATAL: pthread_cond_broadcast");
    CRITICAL_FATAL_PTHREAD(pthread_mutex_unlock(&critical_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}
