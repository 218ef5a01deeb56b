/* The list of device channels (256 slots), the channel critical section that
 * guards the parked ids of the next insertion, and writes on a channel. */
#include "urbchan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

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

int urbchan_channel_pending_writes(struct urbchan_channel *record)
{
    int pending;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    pending = record->pending_writes;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    return pending;
}

/* A close put off while the record had writes pending is done by the
 * command reader once the last of them is done. */
void urbchan_count_pending_write(struct urbchan_channel *record, int change)
{
    int close_now;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    record->pending_writes += change;
    close_now = record->pending_writes == 0 && record->close_deferred;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    if (close_now)
        urbchan_wake_reader();
}

int urbchan_put_off_close(struct urbchan_channel *record)
{
    int put_off;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    put_off = record->pending_writes > 0;
    if (put_off)
        record->close_deferred = 1;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    return put_off;
}

int urbchan_close_due(struct urbchan_channel *record)
{
    int due;

    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    due = record->close_deferred && record->pending_writes == 0;
    if (due)
        record->close_deferred = 0;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&list_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
    return due;
}

/* Writes still pending on the record keep it (and its writer) alive: they
 * are not waited for here, the close and the free wait for them instead. */
void removeFromChannelList(struct urbchan_channel *record)
{
    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS; i++) {
        if (channel_slots[i] == record) {
            channel_slots[i] = NULL;
            unlockChannelList();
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

enum urbchan_dispatch urbchan_enter_dispatch(struct urbchan_channel *record)
{
    enum urbchan_dispatch result = URBCHAN_DISPATCH_UNKNOWN;

    lockChannelList();
    if (listed_locked(record)) {
        result = __atomic_load_n(&record->retiring, __ATOMIC_SEQ_CST) ? URBCHAN_DISPATCH_RETIRING
                                                                       : URBCHAN_DISPATCH_ENTERED;
        if (result == URBCHAN_DISPATCH_ENTERED)
            __atomic_add_fetch(&record->dispatching, 1, __ATOMIC_SEQ_CST);
    }
    unlockChannelList();
    return result;
}

void urbchan_leave_dispatch(struct urbchan_channel *record)
{
    lockChannelList();
    if (listed_locked(record))
        __atomic_sub_fetch(&record->dispatching, 1, __ATOMIC_SEQ_CST);
    unlockChannelList();
}

int urbchan_stop_dispatch(struct urbchan_channel *record, int64_t deadline_ms)
{
    for (;;) {
        int idle, stop;
        /* Under the list lock: a message that enters after this finds the
         * record retiring. */
        lockChannelList();
        idle = __atomic_load_n(&record->dispatching, __ATOMIC_SEQ_CST) == 0;
        stop = idle || urbchan_now_ms() >= deadline_ms;
        if (stop)
            __atomic_store_n(&record->retiring, 1, __ATOMIC_SEQ_CST);
        unlockChannelList();
        if (stop)
            return idle;
        usleep(1000);
    }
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

/* ---- checked writes ----
 * A write is checked and queued for the channel's writer (urbchan_writers)
 * under the DVC write lock, which is held for the queueing only: no sender
 * waits for the client. The lock's time-out fails that one write, with its
 * line, and says nothing of the channel. */

void urbchan_channel_broken(struct urbchan_channel *record, int64_t waited_ms)
{
    if (__atomic_exchange_n(&record->broken, 1, __ATOMIC_SEQ_CST))
        return;
    if (record == urbchan_control_record) {
        urbchan_syslog(LOG_ERR,
                       "URBCHAN: write on the control channel did not go through within %d ms - insertions wait "
                       "until it returns\n",
                       (int)waited_ms);
        return;
    }
    urbchan_syslog(LOG_ERR, "URBCHAN: write on channel %p did not go through within %d ms - closing it as broken\n",
                   (void *)record, (int)waited_ms);
    urbchan_wake_reader();
}

void urbchan_control_channel_mended(void)
{
    if (urbchan_control_record)
        __atomic_store_n(&urbchan_control_record->broken, 0, __ATOMIC_SEQ_CST);
    /* Insertions refused meanwhile are asked for again. */
    urbchan_wake_reader();
}

struct urbchan_channel *urbchan_find_channel_to_retire(void)
{
    struct urbchan_channel *found = NULL;

    lockChannelList();
    for (int i = 0; i < URBCHAN_MAX_CHANNELS && !found; i++)
        if (channel_slots[i] && (__atomic_load_n(&channel_slots[i]->broken, __ATOMIC_SEQ_CST) ||
                                 __atomic_load_n(&channel_slots[i]->announce_failed, __ATOMIC_SEQ_CST) ||
                                 __atomic_load_n(&channel_slots[i]->held_too_many, __ATOMIC_SEQ_CST)))
            found = channel_slots[i];
    unlockChannelList();
    return found;
}

/* The lines of a checked write, written once its locks are let go. */
enum write_line { LINE_NONE, LINE_REMOVED, LINE_NO_CALLBACK, LINE_NO_CHANNEL, LINE_NO_WRITE, LINE_QUEUED };

static int write_checked(struct urbchan_channel *record, const char *step, const char *removed_text,
                         int removed_priority, const struct urbchan_outgoing *out)
{
    enum write_line line = LINE_NONE;
    enum urbchan_queued queued = URBCHAN_QUEUED;
    int result = -1, taken_out = 0, handed_to_queue = 0;

    if (!out->message) {
        urbchan_syslog(LOG_ERR, "URBCHAN:%s: no memory\n", step);
        return -1;
    }
    /* The time-out line is the lock's own. */
    if (!LOCK_DVC_WRITE()) {
        free(out->message);
        return URBCHAN_WRITE_FAILED;
    }
    lockChannelList();
    /* A channel whose device ended answers the requests that still come,
     * until its close. */
    int late = record && urbchan_answers_late(record);
    if (!record || (record != urbchan_control_record && !listed_locked(record) && !late)) {
        line = removed_text ? LINE_REMOVED : LINE_NO_CALLBACK;
    } else if (!record->channel) {
        line = LINE_NO_CHANNEL;
    } else if (__atomic_load_n(&record->broken, __ATOMIC_SEQ_CST)) {
        /* Said once, when the channel broke; a device channel is being
         * closed, the control channel takes writes again once its Write has
         * returned. */
        if (record == urbchan_control_record)
            result = URBCHAN_WRITE_STUCK;
    } else if ((record->detached && !late) ||
               (__atomic_load_n(&record->held_too_many, __ATOMIC_SEQ_CST) && !out->counted) ||
               !record->channel->Write) {
        /* A channel that held as many answers as it may is being taken out
         * of use: no answer after the one it refused goes out. A transfer's
         * completion, bounded by the outstanding requests, still does. */
        line = LINE_NO_WRITE;
    } else {
        /* Queued under the list lock: a record taken out of the list after
         * this has the message counted among its pending writes. The queue
         * takes the message's bytes. */
        queued = urbchan_writer_queue(record, out);
        handed_to_queue = 1;
        line = LINE_QUEUED;
        result = queued == URBCHAN_QUEUED || queued == URBCHAN_QUEUED_AS_FAILURE ? 0 : -1;
        /* The plug-in's own request is asked for again, not dropped. */
        if (queued == URBCHAN_QUEUE_FULL && out->kind == URBCHAN_WRITE_ADD_VIRTUAL_CHANNEL) {
            result = URBCHAN_WRITE_STUCK;
            line = LINE_NONE;
        }
        /* A device channel that holds as many messages as it may is taken
         * out of use (once); its waiting transfers are answered then. */
        if (queued == URBCHAN_QUEUE_FULL && record != urbchan_control_record)
            taken_out = !__atomic_exchange_n(&record->held_too_many, 1, __ATOMIC_SEQ_CST);
    }
    unlockChannelList();
    UNLOCK_DVC_WRITE();
    if (!handed_to_queue)
        free(out->message);

    switch (line) {
    case LINE_REMOVED: urbchan_syslog(removed_priority, "%s", removed_text); break;
    case LINE_NO_CALLBACK: urbchan_syslog(LOG_ERR, "%s: cannot write - Callback no longer exists\n", step); break;
    case LINE_NO_CHANNEL:
        urbchan_syslog(LOG_ERR, "%s: cannot write - %s no longer exists\n", step, removed_text ? "DVC" : "Channel:");
        break;
    case LINE_NO_WRITE: urbchan_syslog(LOG_ERR, "%s: cannot write - Write: no longer exists\n", step); break;
    case LINE_QUEUED:
        if (queued == URBCHAN_QUEUED_AS_FAILURE) {
            urbchan_syslog(LOG_ERR, "URBCHAN:%s: answer of %u bytes held as its failure on channel %p\n", step,
                           (unsigned)out->size, (void *)record);
        } else if (queued == URBCHAN_QUEUE_FULL && record == urbchan_control_record) {
            urbchan_syslog(LOG_ERR, "URBCHAN:%s: %u messages held on the control channel - message dropped\n", step,
                           URBCHAN_MAX_HELD_CONTROL_MESSAGES);
        } else if (taken_out) {
            urbchan_syslog(LOG_ERR, "URBCHAN:%s: %u answers held on channel %p - taking the device out of use\n",
                           step, URBCHAN_MAX_HELD_MESSAGES, (void *)record);
            urbchan_wake_reader();
        } else if (queued == URBCHAN_QUEUE_CLOSED) {
            urbchan_syslog(LOG_ERR, "%s: cannot write - Write: no longer exists\n", step);
        } else if (queued == URBCHAN_QUEUE_NO_MEMORY) {
            urbchan_syslog(LOG_ERR, "URBCHAN:%s: no memory\n", step);
        }
        break;
    case LINE_NONE: break;
    }
    return result;
}

int urbchan_channel_write(struct urbchan_channel *record, const char *step, struct urbchan_outgoing out)
{
    return write_checked(record, step, NULL, LOG_ERR, &out);
}

int urbchan_completion_write(struct urbchan_channel *record, const char *step, int removed_priority,
                             struct urbchan_outgoing out)
{
    char removed[128];
    snprintf(removed, sizeof removed, "URBCHAN:%s: DVC has been removed\n", step);
    return write_checked(record, step, removed, removed_priority, &out);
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
