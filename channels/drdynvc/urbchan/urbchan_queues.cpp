/* The plug-in's busy-flag locks: the mutex guards only the flag, the flag is
 * held across the guarded work, waiters sleep on the condition variable. Timed
 * waits run on the monotonic clock, so a change of the wall clock neither
 * shortens nor stretches them. Also the channels' outstanding-transfer lists
 * (one lock for all of them) and the cancellation of their transfers. */
#include "urbchan.h"

#include <errno.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

// Each flag is read and written only under the mutex of its own lock: urb_complete_buffer_busy
// with dvc_write_lock, transferQueue_busy with libusb_lock, outstanding_transfer_list_busy with
// outstanding_lock. The value 1 means held, 0 means free. These globals are the flags the
// functions below test; the busy member inside the struct is merely cleared at initialisation.
volatile int urb_complete_buffer_busy;
volatile int transferQueue_busy;
volatile int outstanding_transfer_list_busy;

static struct urbchan_flag_lock dvc_write_lock;
static struct urbchan_flag_lock libusb_lock;
static struct urbchan_flag_lock outstanding_lock;
// Guards sequence_counter alone and is held just for the increment, so it needs no flag or
// condition variable.
static pthread_mutex_t seq_mutex;
static int32_t sequence_counter;

/* The DVC write lock is held only while a message is queued: a wait as long
 * as a whole Write may take means the lock is lost. */
#define DVC_WRITE_TIMEOUT_S (URBCHAN_WRITE_LIMIT_MS / 1000)
#define LIBUSB_WRITE_TIMEOUT_S 3

// attr_texts supplies the failure messages in the order condattr init, condattr settings,
// mutexattr init, mutexattr setpshared; entry 1 serves both the sharing and the clock setting.
void urbchan_flag_lock_init(struct urbchan_flag_lock *lock, const char *const attr_texts[4])
{
    pthread_condattr_t condattr;
    pthread_mutexattr_t mutexattr;

    URBCHAN_FATAL_PTHREAD(pthread_condattr_init(&condattr), attr_texts[0]);
    URBCHAN_FATAL_PTHREAD(pthread_condattr_setpshared(&condattr, PTHREAD_PROCESS_SHARED), attr_texts[1]);
    // The clock must match the one take_timed reads for its deadline. pthread_cond_timedwait
    // compares the absolute time with the condition's clock, which is the realtime clock unless
    // set here, and a monotonic deadline would then look long past.
    URBCHAN_FATAL_PTHREAD(pthread_condattr_setclock(&condattr, CLOCK_MONOTONIC), attr_texts[1]);
    URBCHAN_FATAL_PTHREAD(pthread_mutexattr_init(&mutexattr), attr_texts[2]);
    URBCHAN_FATAL_PTHREAD(pthread_mutexattr_setpshared(&mutexattr, PTHREAD_PROCESS_SHARED), attr_texts[3]);
    URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&lock->mutex, &mutexattr), "URBCHAN:FATAL:pthread_mutex_init");
    lock->busy = 0;
    URBCHAN_FATAL_PTHREAD(pthread_cond_init(&lock->cond, &condattr), "URBCHAN:FATAL:pthread_cond_init");
    // The attributes are needed only during the init calls; destroying them does not affect the
    // mutex or the condition already made from them.
    pthread_condattr_destroy(&condattr);
    pthread_mutexattr_destroy(&mutexattr);
}

// No thread may hold the mutex or wait on the condition at this point: POSIX leaves destroying
// either one in use undefined.
void urbchan_flag_lock_destroy(struct urbchan_flag_lock *lock)
{
    pthread_cond_destroy(&lock->cond);
    pthread_mutex_destroy(&lock->mutex);
}

static void lock_mutex(pthread_mutex_t *mutex)
{
    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(mutex), "URBCHAN:FATAL:pthread_mutex_lock");
}

static void unlock_mutex(pthread_mutex_t *mutex)
{
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

static void broadcast(pthread_cond_t *cond)
{
    URBCHAN_FATAL_PTHREAD(pthread_cond_broadcast(cond), "URBCHAN:FATAL:pthread_cond_broadcast");
}

/* Takes the flag of `lock` (kept in `*flag`, the lock's published busy flag).
 * Each wait lasts at most `timeout_s` seconds from its own start: a lock that
 * keeps changing hands is waited for, one held by nobody's release for that
 * long is given up. Returns 1 when taken, 0 after a time-out. */
static int take_timed(struct urbchan_flag_lock *lock, volatile int *flag, int timeout_s, const char *timeout_text)
{
    lock_mutex(&lock->mutex);
    // Only the DVC flag has its range checked. The loop below treats just the value 1 as held.
    if (flag == &urb_complete_buffer_busy && *flag != 0 && *flag != 1)
        URBCHAN_CHECK_FAILED("urb_complete_buffer_busy");
    // The flag is tested again after every wake-up, because waits may end spuriously and a
    // broadcast wakes all waiters while only the first to get the mutex finds the flag free.
    while (*flag == 1) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // The deadline is absolute and computed anew on each pass. With a limit of 3 seconds, a
        // waiter woken after 2 seconds that finds the flag taken again gets another full 3
        // seconds, so the total wait can exceed timeout_s.
        deadline.tv_sec += timeout_s;
        int rc = pthread_cond_timedwait(&lock->cond, &lock->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            urbchan_syslog(LOG_ERR, "%s", timeout_text);
            // The flag still belongs to its holder after a time-out. A caller that got 0 must not
            // call the matching unlock function, which would release the lock under that holder.
            unlock_mutex(&lock->mutex);
            return 0;
        }
        URBCHAN_FATAL_PTHREAD(rc, "URBCHAN:FATAL:pthread_cond_wait");
    }
    *flag = 1;
    unlock_mutex(&lock->mutex);
    return 1;
}

// Must run before any other function here uses a lock or the sequence counter. It also sets the
// three published flags to free, so it must not run again while a lock is held.
void urbchan_data_queues_init(void)
{
    static const char *const texts[4] = {"URBCHAN:FATAL:condattr_init", "URBCHAN:FATAL:condattr_setpshared",
                                         "URBCHAN:FATAL:mutexattr_init", "URBCHAN:FATAL:mutexattr_setpshared"};
    static const char *const main_texts[4] = {"URBCHAN: FATAL:condattr_init", "URBCHAN: FATAL::condattr_setpshared",
                                              "URBCHAN: FATAL:mutexattr_init",
                                              "URBCHAN: FATAL:mutexattr_setpshared"};
    pthread_mutexattr_t attr;

    URBCHAN_FATAL_PTHREAD(pthread_mutexattr_init(&attr), main_texts[2]);
    URBCHAN_FATAL_PTHREAD(pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED), main_texts[3]);
    URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&seq_mutex, &attr), "URBCHAN:FATAL:pthread_mutex_init");
    pthread_mutexattr_destroy(&attr);
    sequence_counter = 0;

    urbchan_flag_lock_init(&outstanding_lock, texts);
    outstanding_transfer_list_busy = 0;
    urbchan_flag_lock_init(&libusb_lock, texts);
    transferQueue_busy = 0;
    urbchan_flag_lock_init(&dvc_write_lock, main_texts);
    urb_complete_buffer_busy = 0;
}

// Counterpart of urbchan_data_queues_init, to be called once no thread uses these locks any more.
void urbchan_data_queues_deinit(void)
{
    urbchan_flag_lock_destroy(&dvc_write_lock);
    urbchan_flag_lock_destroy(&libusb_lock);
    urbchan_flag_lock_destroy(&outstanding_lock);
    pthread_mutex_destroy(&seq_mutex);
}

// Returns 1 with the flag held, to be paired with one UNLOCK_DVC_WRITE, or 0 after a time-out with
// nothing held.
int LOCK_DVC_WRITE(void)
{
    return take_timed(&dvc_write_lock, &urb_complete_buffer_busy, DVC_WRITE_TIMEOUT_S,
                      "URBCHAN:LOCK_DVC_WRITE:timeout\n");
}

void UNLOCK_DVC_WRITE(void)
{
    lock_mutex(&dvc_write_lock.mutex);
    if (urb_complete_buffer_busy != 1)
        URBCHAN_CHECK_FAILED("urb_complete_buffer_busy");
    // The flag is cleared under the mutex, before the broadcast. A waiter tests the flag and goes
    // to sleep without letting go of the mutex in between, so it cannot miss the change.
    urb_complete_buffer_busy = 0;
    broadcast(&dvc_write_lock.cond);
    unlock_mutex(&dvc_write_lock.mutex);
}

// Same contract as LOCK_DVC_WRITE, with a limit of 3 seconds for each wait: 1 means held, 0 means
// the caller must neither go on as the holder nor unlock.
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

// Waits without a limit, so there is no result to check. The flag is not recursive: a thread that
// calls this while already holding it waits for itself forever. Functions here that take the lock
// must therefore not be called with it held. The channel is only checked for null, which ends the
// process.
void LOCK_OUTSTANDING_TRANSFER_LIST(struct urbchan_channel *channel)
{
    if (!channel) {
        URBCHAN_CHECK_FAILED(" callback");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    lock_mutex(&outstanding_lock.mutex);
    while (outstanding_transfer_list_busy == 1)
        URBCHAN_FATAL_PTHREAD(pthread_cond_wait(&outstanding_lock.cond, &outstanding_lock.mutex),
                              "URBCHAN:FATAL:pthread_cond_wait");
    outstanding_transfer_list_busy = 1;
    // Waiters woken here find the flag at 1 and go back to sleep; the broadcast that lets one of
    // them proceed is the one in UNLOCK_OUTSTANDING_TRANSFER_LIST.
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
    // Unlocking a list that is not locked ends the process, since the list's state can no longer
    // be relied on.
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
    // Incremented before it is read, so the first number after initialisation is 1, and the copy
    // is taken under the mutex so that two threads never get the same increment.
    value = ++sequence_counter;
    unlock_mutex(&seq_mutex);
    return value;
}

/* ---- outstanding transfers ---- */

static struct urbchan_request *request_of(struct urbchan_transfer *entry)
{
    return (struct urbchan_request *)entry; /* the entry is the request's first member */
}

// Appends at the tail, so the list runs from the oldest submission to the newest. The entry itself
// is linked, not a copy, and must stay valid until it is unlinked. Its bytes must be set before
// the call and stay unchanged, because unlink_entry subtracts the same field from the channel's
// total.
void addOutstandingTransferListEntry(struct urbchan_channel *channel, struct urbchan_transfer *entry)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    entry->next = NULL;
    entry->prev = channel->outstanding_tail;
    if (channel->outstanding_tail)
        channel->outstanding_tail->next = entry;
    else
        channel->outstanding_head = entry;
    channel->outstanding_tail = entry;
    // listed tells later calls whether the entry is still on the list. completing means its
    // callback has claimed the answer, answered means the request was already dealt with by
    // urbchan_answer_waiting_requests.
    entry->listed = 1;
    entry->completing = 0;
    entry->answered = 0;
    channel->transfers_submitted++;
    channel->outstanding_count++;
    channel->outstanding_bytes += entry->bytes;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

/* With the lock held. */
static void unlink_entry(struct urbchan_channel *channel, struct urbchan_transfer *entry)
{
    // A missing neighbour means the entry is at that end of the list, so the channel's head or
    // tail moves instead. For a sole entry both become NULL.
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        channel->outstanding_head = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    else
        channel->outstanding_tail = entry->prev;
    entry->next = entry->prev = NULL;
    entry->listed = 0;
    // Counts every entry that leaves the list, including those dropped after a failed
    // cancellation, not just transfers that succeeded.
    channel->transfers_completed++;
    channel->outstanding_count--;
    channel->outstanding_bytes -= entry->bytes;
}

// Returns 0 if the entry was unlinked here and -1 if it had already left the list. The listed test
// keeps a second removal from corrupting the links or subtracting the counts twice.
int removeOutstandingTransferListEntry(struct urbchan_channel *channel, struct urbchan_transfer *entry)
{
    int result = -1;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    if (entry->listed) {
        unlink_entry(channel, entry);
        result = 0;
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return result;
}

// Decides whether the caller may answer the request. 0 means yes: the entry stays listed, marked
// completing, until it is removed. -1 means no: either it had already left the list, for example
// after a failed cancellation, or it was answered earlier and is unlinked here.
int claimOutstandingTransferListEntry(struct urbchan_channel *channel, struct urbchan_transfer *entry)
{
    int result = -1;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    if (entry->listed && entry->answered) {
        /* Answered when its device was taken out of use: it is back now. */
        unlink_entry(channel, entry);
    } else if (entry->listed) {
        // From here on the cancel functions and urbchan_answer_waiting_requests pass this entry
        // over, which keeps the request from being answered twice.
        entry->completing = 1;
        result = 0;
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return result;
}

void dumpOutstandingTransferList(struct urbchan_channel *channel)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    for (struct urbchan_transfer *t = channel->outstanding_head; t; t = t->next) {
        struct urbchan_request *r = request_of(t);
        printf("\trequestInterfaceId:%d completeInterfaceId:%d requestId:%d ep:%x sequenceNumber:%x\n",
               (int)r->request_interface_id, (int)r->completion_interface_id, (int)r->request_id, r->endpoint,
               (unsigned)r->sequence_number);
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

// Cancels the first listed request with this id. Success means that the request is cancelled, is
// being answered or is answered already; failure means that it was not found or that libusb
// refused the cancellation.
uint32_t urbchan_cancelRequest(struct urbchan_channel *channel, uint32_t request_id)
{
    struct urbchan_transfer *t;
    uint32_t status = URBCHAN_STATUS_SUCCESS;

    // Checked before locking, because the lock function ends the process on a null channel.
    if (!validChannel(channel))
        return URBCHAN_STATUS_UNSUCCESSFUL;
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    for (t = channel->outstanding_head; t; t = t->next)
        if (request_of(t)->request_id == request_id)
            break;
    if (t && (t->completing || t->answered)) {
        /* Its callback is answering it now, or it is answered already. */
        UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
        return URBCHAN_STATUS_SUCCESS;
    }
    if (!t) {
        urbchan_syslog(LOG_ERR, "URBCHAN: urbchan_cancelRequest[FAILED]: CANNOT FIND requestId:%d callback:%p\n",
                       (int)request_id, (void *)channel);
        status = URBCHAN_STATUS_UNSUCCESSFUL;
    } else {
        struct urbchan_request *r = request_of(t);
        int rc;
        // Set before the cancellation is asked for, so the mark is in place when the callback
        // runs.
        r->answer_on_cancel = 1;
        rc = libusb_cancel_transfer(t->transfer);
        if (rc != 0) {
            urbchan_syslog(LOG_ERR,
                           "URBCHAN: urbchan_cancelRequest[libusb_cancel_transfer FAILED:%d]: requestId:%d "
                           "callback:%p interfaceId:%d ep:%x sequenceNumber:%x\n",
                           rc, (int)r->request_id, (void *)channel, (int)r->request_interface_id, r->endpoint,
                           (unsigned)r->sequence_number);
            // LIBUSB_ERROR_NOT_FOUND means the transfer has already completed or been cancelled.
            // Its callback still has to deal with it, so the entry stays listed and the status
            // stays success.
            if (rc != LIBUSB_ERROR_NOT_FOUND) {
                /* The caller answers the cancellation itself: the callback,
                 * should it still run, must not answer a second time. */
                unlink_entry(channel, t);
                status = URBCHAN_STATUS_UNSUCCESSFUL;
            }
        }
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return status;
}

// Cancels the requests of one pipe, or of all pipes and the hub transfers too when pipe_handle is
// 0. answer is stored in each request it tries to cancel. Any failed cancellation makes the result
// unsuccessful, LIBUSB_ERROR_NOT_FOUND included, but the loop still goes through the remaining
// entries.
uint32_t urbchan_cancelAllRequests(struct urbchan_channel *channel, uint32_t pipe_handle, int answer)
{
    /* Requests whose cancellation failed, answered once the lock is released. */
    struct failed {
        uint32_t request_id, interface_id;
        int no_ack;
    } *failed = NULL;
    size_t failed_count = 0, failed_room = 0;
    uint32_t status = URBCHAN_STATUS_SUCCESS;
    struct urbchan_transfer *t, *next;

    if (!channel)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    // Done before the lock is taken, because urbchan_cancel_hub_transfers takes the same
    // non-recursive lock itself.
    if (pipe_handle == 0)
        urbchan_cancel_hub_transfers(channel);
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    for (t = channel->outstanding_head; t; t = next) {
        struct urbchan_request *r = request_of(t);
        int rc;
        // Read before the entry can be unlinked: unlink_entry clears t->next, and following it
        // afterwards would end the walk early.
        next = t->next;
        if (t->completing || (pipe_handle != 0 && r->pipe_handle != pipe_handle))
            continue;
        r->answer_on_cancel = answer;
        rc = libusb_cancel_transfer(t->transfer);
        if (rc == 0)
            continue;
        urbchan_syslog(LOG_ERR,
                       "URBCHAN: urbchan_cancelAllRequests[FAILED:%d]: requestId:%d callback:%p interfaceId:%d "
                       "ep:%x sequenceNumber:%x\n",
                       rc, (int)r->request_id, (void *)channel, (int)r->request_interface_id, r->endpoint,
                       (unsigned)r->sequence_number);
        status = URBCHAN_STATUS_UNSUCCESSFUL;
        if (rc == LIBUSB_ERROR_NOT_FOUND)
            continue;
        // The request has had its answer, so the entry is dropped without being queued for another
        // one.
        if (t->answered) {
            unlink_entry(channel, t);
            continue;
        }
        if (failed_count == failed_room) {
            // Room starts at 8 and doubles, so a ninth failure grows the array to 16. The result
            // of realloc goes to a separate pointer, because on failure the old array stays valid
            // and is still needed for the answers below.
            size_t room = failed_room ? 2 * failed_room : 8;
            struct failed *grown = (struct failed *)realloc(failed, room * sizeof *failed);
            if (!grown)
                continue; /* left listed: its callback answers if it ever runs */
            failed = grown;
            failed_room = room;
        }
        // The values are copied out because the request is no longer touched once it is unlinked
        // and the lock released.
        failed[failed_count].request_id = r->request_id;
        failed[failed_count].interface_id = channel->completion_interface_id;
        failed[failed_count].no_ack = r->no_ack;
        failed_count++;
        unlink_entry(channel, t);
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    // Sending happens without the lock, so callbacks of other transfers can claim and remove their
    // entries meanwhile. Requests marked no_ack were unlinked as well but get no message.
    for (size_t i = 0; i < failed_count; i++)
        if (!failed[i].no_ack)
            urbchan_send_urb_completion_no_data(channel, failed[i].request_id, failed[i].interface_id, 0, NULL,
                                                URBCHAN_STATUS_CANCELLED, URBCHAN_HRESULT_CANCELLED, 0, 0);
    free(failed);
    return status;
}

// True only when both the transfer list and the hub list are empty, read together under one hold
// of the lock. It does not wait; urbchan_wait_no_outstanding does.
int urbchan_channel_drained(struct urbchan_channel *channel)
{
    int drained;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    drained = channel->outstanding_head == NULL && channel->hub_transfers == NULL;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return drained;
}

int urbchan_outstanding_room(struct urbchan_channel *channel, uint64_t bytes)
{
    // The sum is never formed, so a huge bytes value cannot wrap round. With 10 bytes left below
    // the bound, a request of 10 fits and one of 11 does not. When the count already stands past
    // the bound, the middle test fails first and the subtraction, which would go below zero, is
    // not reached.
    int room;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    /* The bytes counted at submission include a control transfer's own
     * buffer, which the dispatcher does not know of: the count may stand a
     * control buffer (64 KiB) past the bound. */
    room = channel->outstanding_count < URBCHAN_MAX_OUTSTANDING &&
           channel->outstanding_bytes <= URBCHAN_MAX_OUTSTANDING_BYTES &&
           bytes <= URBCHAN_MAX_OUTSTANDING_BYTES - channel->outstanding_bytes;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return room;
}

// Puts the entry at the head of the list, so unlike the outstanding transfers the newest hub
// transfer comes first. The entry must stay valid until it is removed.
void urbchan_add_hub_transfer(struct urbchan_channel *channel, struct urbchan_hub_transfer *entry)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    entry->prev = NULL;
    entry->completing = 0;
    entry->answered = 0;
    entry->next = channel->hub_transfers;
    if (entry->next)
        entry->next->prev = entry;
    channel->hub_transfers = entry;
    channel->hub_transfer_count++;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

// The entry must be on the list, as hub transfers have no listed mark to test. An entry without a
// predecessor is taken to be the head, so removing one twice would overwrite the head and lower
// the count again.
void urbchan_remove_hub_transfer(struct urbchan_channel *channel, struct urbchan_hub_transfer *entry)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        channel->hub_transfers = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    entry->next = entry->prev = NULL;
    channel->hub_transfer_count--;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

// Returns 0 when the caller may answer, -1 when the request has been answered already. Unlike
// claimOutstandingTransferListEntry it never unlinks: in both cases the entry stays until
// urbchan_remove_hub_transfer.
int urbchan_claim_hub_transfer(struct urbchan_channel *channel, struct urbchan_hub_transfer *entry)
{
    int result;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    result = entry->answered ? -1 : 0;
    entry->completing = !entry->answered;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return result;
}

/* The callbacks answer the cancelled transfers (as failed) and leave the list. */
void urbchan_cancel_hub_transfers(struct urbchan_channel *channel)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    for (struct urbchan_hub_transfer *h = channel->hub_transfers; h; h = h->next) {
        int rc = libusb_cancel_transfer(h->transfer);
        // LIBUSB_ERROR_NOT_FOUND is expected for a transfer that has just completed or is being
        // cancelled already, so it is not logged.
        if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND)
            urbchan_syslog(LOG_ERR, "URBCHAN: hub transfer of channel %p not cancelled:%d\n", (void *)channel, rc);
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

// Polls until both lists are empty and returns 1, or 0 once the time is up. The lists are looked
// at before the clock, so a timeout_ms of 0 still makes one check. The caller must not hold the
// list lock, as the entries can leave only while it is free.
int urbchan_wait_no_outstanding(struct urbchan_channel *channel, int timeout_ms)
{
    int64_t deadline = urbchan_now_ms() + timeout_ms;

    for (;;) {
        int empty;
        LOCK_OUTSTANDING_TRANSFER_LIST(channel);
        empty = channel->outstanding_head == NULL && channel->hub_transfers == NULL;
        UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
        if (empty)
            return 1;
        if (urbchan_now_ms() >= deadline)
            return 0;
        usleep(2000);
    }
}

/* With the lock held: 1 while a callback is sending its answer. */
static int answers_being_sent(struct urbchan_channel *channel)
{
    for (struct urbchan_transfer *t = channel->outstanding_head; t; t = t->next)
        if (t->completing)
            return 1;
    for (struct urbchan_hub_transfer *h = channel->hub_transfers; h; h = h->next)
        if (h->completing)
            return 1;
    return 0;
}

// Answers each waiting request while its transfer stays listed. The answered mark makes a later
// claim by the callback fail, so no second answer follows. Callbacks already sending get until
// deadline_ms to finish; entries still completing then are skipped and left to them.
void urbchan_answer_waiting_requests(struct urbchan_channel *channel, int64_t deadline_ms)
{
    struct waiting {
        uint32_t request_id, interface_id;
        int hub;
    } *waiting = NULL;
    size_t count = 0, room = 0;

    for (;;) {
        LOCK_OUTSTANDING_TRANSFER_LIST(channel);
        // Leaves the loop with the lock held, so no callback can claim an entry between this test
        // and the marking below.
        if (!answers_being_sent(channel) || urbchan_now_ms() >= deadline_ms)
            break;
        UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
        usleep(1000);
    }
    /* The device's bounds keep these few: 256 transfers and 8 hub transfers. */
    room = channel->outstanding_count + channel->hub_transfer_count;
    // One slot for each listed entry, counted under the same lock: 3 transfers and 1 hub transfer
    // give 4, enough even if none is skipped. If the allocation fails, both loops are passed over
    // and nothing is marked answered, so the callbacks can still answer.
    waiting = room ? (struct waiting *)malloc(room * sizeof *waiting) : NULL;
    for (struct urbchan_transfer *t = channel->outstanding_head; t && count < room && waiting; t = t->next) {
        struct urbchan_request *r = request_of(t);
        if (t->completing || t->answered)
            continue;
        // Marked before the no_ack test, so a request that wants no answer is also settled and its
        // callback's claim fails.
        t->answered = 1;
        if (r->no_ack)
            continue;
        waiting[count].request_id = r->request_id;
        waiting[count].interface_id = r->completion_interface_id;
        waiting[count].hub = 0;
        count++;
    }
    for (struct urbchan_hub_transfer *h = channel->hub_transfers; h && count < room && waiting; h = h->next) {
        if (h->completing || h->answered)
            continue;
        h->answered = 1;
        waiting[count].request_id = h->request_id;
        waiting[count].interface_id = h->interface_id;
        waiting[count].hub = 1;
        count++;
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    // A null array with room 0 only means that nothing was listed, so it is not reported.
    if (room && !waiting)
        urbchan_syslog(LOG_ERR, "URBCHAN: no memory to answer the requests of channel %p\n", (void *)channel);
    // The answers go out from the copied ids after the lock is released, because callbacks may
    // unlink the marked entries in the meantime.
    for (size_t i = 0; i < count; i++)
        urbchan_answer_device_gone(channel, waiting[i].request_id, waiting[i].interface_id, waiting[i].hub,
                                   !waiting[i].hub);
    free(waiting);
}
