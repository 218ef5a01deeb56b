/* The list of device channels (256 slots), the channel critical section that
 * guards the parked ids of the next insertion, and writes on a channel. */
#include "urbchan.h"

#include <stdlib.h>
#include <syslog.h>

volatile int channel_list_busy;
volatile int channel_in_critical_section;

static struct urbchan_flag_lock list_lock;
static struct urbchan_flag_lock critical_lock;
static struct urbchan_channel *channel_slots[URBCHAN_MAX_CHANNELS];

static void fatal_pthread(const char *text, const char *function, int line)
{
    urbchan_fatal(text, __FILE__, function, line, URBCHAN_EXIT_PTHREAD);
}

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
    if (pthread_mutex_lock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_lock", __func__, __LINE__);
    while (channel_list_busy == 1)
        if (pthread_cond_wait(&list_lock.cond, &list_lock.mutex) != 0)
            fatal_pthread("URBCHAN:FATAL:pthread_cond_wait", __func__, __LINE__);
    if (channel_list_busy != 0)
        list_check_failed("channel_list_busy==0", __func__, __LINE__);
    channel_list_busy = 1;
    if (pthread_mutex_unlock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_unlock", __func__, __LINE__);
}

void unlockChannelList(void)
{
    if (pthread_mutex_lock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_lock", __func__, __LINE__);
    if (channel_list_busy != 1)
        list_check_failed("channel_list_busy==1", __func__, __LINE__);
    channel_list_busy = 0;
    if (pthread_cond_broadcast(&list_lock.cond) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_cond_broadcast", __func__, __LINE__);
    if (pthread_mutex_unlock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_unlock", __func__, __LINE__);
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
 * client's Write: the caller is about to close or free the record. */
static void wait_for_writers(struct urbchan_channel *record)
{
    if (pthread_mutex_lock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_lock", __func__, __LINE__);
    while (record->writers > 0)
        if (pthread_cond_wait(&list_lock.cond, &list_lock.mutex) != 0)
            fatal_pthread("URBCHAN:FATAL:pthread_cond_wait", __func__, __LINE__);
    if (pthread_mutex_unlock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_unlock", __func__, __LINE__);
}

static void count_writer(struct urbchan_channel *record, int change)
{
    if (pthread_mutex_lock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_lock", __func__, __LINE__);
    record->writers += change;
    if (change < 0 && pthread_cond_broadcast(&list_lock.cond) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_cond_broadcast", __func__, __LINE__);
    if (pthread_mutex_unlock(&list_lock.mutex) != 0)
        fatal_pthread("URBCHAN:FATAL:pthread_mutex_unlock", __func__, __LINE__);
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
    if (LOCK_DVC_WRITE()) {
        result = (int)record->channel->Write(record->channel, size, buffer, NULL);
        UNLOCK_DVC_WRITE();
    } else {
        result = 0; /* the write lock timed out: the message is dropped */
    }
    count_writer(record, -1);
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

static void critical_fatal(const char *text, const char *function, int line)
{
    if (text)
        perror(text);
    urbchan_syslog(LOG_ERR, "%s:%s:%d\n", __FILE__, function, line);
    exit(URBCHAN_EXIT_PTHREAD);
}

void LOCK_CHANNEL_CRITICAL_SECTION(void)
{
    if (pthread_mutex_lock(&critical_lock.mutex) != 0)
        critical_fatal("URBCHAN:FATAL:pthread_mutex_lock", __func__, __LINE__);
    while (channel_in_critical_section == 1)
        if (pthread_cond_wait(&critical_lock.cond, &critical_lock.mutex) != 0)
            critical_fatal("URBCHAN:FATAL:pthread_cond_wait", __func__, __LINE__);
    if (channel_in_critical_section != 0) {
        URBCHAN_CHECK_FAILED("");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    channel_in_critical_section = 1;
    if (pthread_mutex_unlock(&critical_lock.mutex) != 0)
        critical_fatal("URBCHAN:FATAL:pthread_mutex_unlock", __func__, __LINE__);
}

void UNLOCK_CHANNEL_CRITICAL_SECTION(void)
{
    if (pthread_mutex_lock(&critical_lock.mutex) != 0)
        critical_fatal("URBCHAN:FATAL:pthread_mutex_lock", __func__, __LINE__);
    if (channel_in_critical_section != 1) {
        URBCHAN_CHECK_FAILED("channel_in_critical_section ");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    channel_in_critical_section = 0;
    if (pthread_cond_broadcast(&critical_lock.cond) != 0)
        critical_fatal("URBCHAN: FATAL: pthread_cond_broadcast", __func__, __LINE__);
    if (pthread_mutex_unlock(&critical_lock.mutex) != 0)
        critical_fatal("URBCHAN:FATAL:pthread_mutex_unlock", __func__, __LINE__);
}
