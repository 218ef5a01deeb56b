/* A queue and a writer thread per channel. Senders (the client's channel
 * thread, the libusb event thread, the command reader) only queue a message;
 * the channel's writer hands its messages to the client's Write one at a time
 * and in order, through the gate below. */
#include "urbchan.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* FreeRDP's write path needs little stack; 257 writers (256 devices and the
 * control channel) then reserve 64 MiB of address space, not 2 GiB. */
#define WRITER_STACK_SIZE (256u * 1024u)

struct urbchan_message {
    struct urbchan_message *next;
    uint8_t *bytes; /* the sender's, or a failure form following the structure */
    uint32_t size;
    enum urbchan_write_kind kind;
    uint32_t bus_id, device_address;
    /* A completion of a transfer: counted among the device's outstanding
     * requests until written, else among the channel's held answers. */
    int counted;
};

/* The gate: what the rest of the plug-in relies on of the client's Writes.
 *
 * - One Write of all the load's channels is inside the client at a time; the
 *   other writers wait here for their turn, in the order they came. FreeRDP
 *   2's interface says of a channel's Write only that it "starts a write
 *   request on the channel" and bounds nothing; its client takes Writes one
 *   at a time (tried in xfreerdp 2.11, tests/write_probe.sh: a second Write on
 *   the same channel waited for the first every time, one on another channel
 *   in half the tries), and frees a channel's object once OnClose (or, for
 *   all of them, Terminated) has returned. A Write waiting inside the client
 *   could not be held back any more, and would reach its channel's object
 *   after that; here a close or the termination stops it.
 * - Once the client's OnClose of a channel returns, no Write of that channel
 *   is inside the client or enters it, however long another channel's Write
 *   is stuck: its queued messages are dropped, a writer waiting for its turn
 *   is not let in, and its own Write inside (the only one there) is waited
 *   for, at most the write limit. The client may then free the channel.
 * - Once Terminated returns, no Write of any channel enters the client, and
 *   the one inside has had the write limit to return; one that still has
 *   not keeps its thread, which frees its record when the client lets it go.
 * - The Write inside that has not returned within the write limit is given
 *   up on, once (urbchan_judge_writes): its channel is broken (a device
 *   channel is taken out of use and closed once that Write has returned; the
 *   control channel is written again once it has). The gate stays with it
 *   until it returns: a stall of the client costs the others time, and their
 *   Writes go in when it ends, each with a limit of its own from then.
 * - Each load of the plug-in has its own gate: a Write left in the client by
 *   an earlier load is not in the way of the next.
 *
 * One load's gate holds the one Write inside and the writers waiting, and is
 * held by the load and by each of its writers. */
struct urbchan_gate {
    pthread_mutex_t mutex;
    struct urbchan_writer *inside;
    int64_t entered_ms;
    int judged;
    struct urbchan_writer *first, *last;
    int shut; /* termination: nothing more enters */
    int holders;
};

struct urbchan_writer {
    struct urbchan_channel *record;
    struct urbchan_gate *gate;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    /* Under `mutex`. */
    struct urbchan_message *head, *tail;
    uint32_t answers;
    uint64_t answer_bytes;
    int busy;         /* a message taken from the queue is being written or dropped */
    int in_write;     /* inside the client's Write, or about to enter it */
    int quit;         /* stopped: nothing more is queued or enters Write */
    int finishing;    /* nothing more is queued: the thread ends once the queue is empty */
    int join_claimed; /* one stopper joins the thread */
    int joined;
    int orphaned;     /* let go with its Write inside: the thread frees the record */
    /* Under the gate's mutex: the writer's place among those waiting, and
     * the condition it waits on (signalled when its turn may have come or
     * it was stopped). */
    struct urbchan_writer *waiting_prev, *waiting_next;
    pthread_cond_t turn;
};

static pthread_mutex_t load_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct urbchan_gate *load_gate;

/* The current load's gate, made with its first writer. */
static struct urbchan_gate *hold_load_gate(void)
{
    struct urbchan_gate *gate;

    pthread_mutex_lock(&load_mutex);
    if (!load_gate) {
        load_gate = (struct urbchan_gate *)calloc(1, sizeof *load_gate);
        if (!load_gate)
            URBCHAN_FATAL("URBCHAN:FATAL:writer", URBCHAN_EXIT_PTHREAD);
        URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&load_gate->mutex, NULL), "URBCHAN:FATAL:pthread_mutex_init");
        load_gate->holders = 1; /* the load's own */
    }
    gate = load_gate;
    pthread_mutex_lock(&gate->mutex);
    gate->holders++;
    pthread_mutex_unlock(&gate->mutex);
    pthread_mutex_unlock(&load_mutex);
    return gate;
}

static void let_go_gate(struct urbchan_gate *gate)
{
    int last;

    pthread_mutex_lock(&gate->mutex);
    last = --gate->holders == 0;
    pthread_mutex_unlock(&gate->mutex);
    if (last) {
        pthread_mutex_destroy(&gate->mutex);
        free(gate);
    }
}

/* The current load's gate with the caller's hold, or NULL. */
static struct urbchan_gate *current_gate(void)
{
    struct urbchan_gate *gate;

    pthread_mutex_lock(&load_mutex);
    gate = load_gate;
    if (gate) {
        pthread_mutex_lock(&gate->mutex);
        gate->holders++;
        pthread_mutex_unlock(&gate->mutex);
    }
    pthread_mutex_unlock(&load_mutex);
    return gate;
}

void urbchan_writers_end_load(void)
{
    struct urbchan_gate *gate;

    pthread_mutex_lock(&load_mutex);
    gate = load_gate;
    load_gate = NULL;
    pthread_mutex_unlock(&load_mutex);
    if (gate)
        let_go_gate(gate);
}

/* With the gate's mutex held: the first writer waiting is told that its
 * turn may have come. */
static void pass_turn_on(struct urbchan_gate *gate)
{
    if (gate->first && !gate->inside)
        pthread_cond_signal(&gate->first->turn);
}

/* Waits for the writer's turn; 1 when it is inside the client now (its
 * Write is then the only one of the load there), 0 when it was stopped,
 * its channel is broken or the load is ending: its message does not go. */
static int enter_client(struct urbchan_writer *w)
{
    struct urbchan_gate *gate = w->gate;
    int entered, stopped;

    pthread_mutex_lock(&gate->mutex);
    w->waiting_next = NULL;
    w->waiting_prev = gate->last;
    if (gate->last)
        gate->last->waiting_next = w;
    else
        gate->first = w;
    gate->last = w;
    for (;;) {
        pthread_mutex_lock(&w->mutex);
        stopped = w->quit || gate->shut || __atomic_load_n(&w->record->broken, __ATOMIC_SEQ_CST);
        entered = !stopped && !gate->inside && gate->first == w;
        w->in_write = entered;
        pthread_mutex_unlock(&w->mutex);
        if (entered || stopped)
            break;
        pthread_cond_wait(&w->turn, &gate->mutex);
    }
    if (w->waiting_prev)
        w->waiting_prev->waiting_next = w->waiting_next;
    else
        gate->first = w->waiting_next;
    if (w->waiting_next)
        w->waiting_next->waiting_prev = w->waiting_prev;
    else
        gate->last = w->waiting_prev;
    w->waiting_prev = w->waiting_next = NULL;
    if (entered) {
        gate->inside = w;
        gate->entered_ms = urbchan_now_ms();
        gate->judged = 0;
    } else {
        pass_turn_on(gate);
    }
    pthread_mutex_unlock(&gate->mutex);
    return entered;
}

/* 1 when the Write was given up on while inside. */
static int leave_client(struct urbchan_writer *w)
{
    struct urbchan_gate *gate = w->gate;
    int judged;

    pthread_mutex_lock(&gate->mutex);
    gate->inside = NULL;
    judged = gate->judged;
    pass_turn_on(gate);
    pthread_mutex_unlock(&gate->mutex);
    return judged;
}

/* A writer waiting for its turn sees that it was stopped. */
static void wake_waiting(struct urbchan_writer *w)
{
    pthread_mutex_lock(&w->gate->mutex);
    pthread_cond_signal(&w->turn);
    pthread_mutex_unlock(&w->gate->mutex);
}

void urbchan_judge_writes(void)
{
    struct urbchan_gate *gate = current_gate();

    if (!gate)
        return;
    pthread_mutex_lock(&gate->mutex);
    if (gate->inside && !gate->judged) {
        int64_t waited = urbchan_now_ms() - gate->entered_ms;
        if (waited >= URBCHAN_WRITE_LIMIT_MS) {
            /* The record is alive: its writer is inside and leaves the gate
             * under the same mutex before anything can free it. */
            gate->judged = 1;
            urbchan_channel_broken(gate->inside->record, waited);
        }
    }
    pthread_mutex_unlock(&gate->mutex);
    let_go_gate(gate);
}

int urbchan_writes_stalled(void)
{
    struct urbchan_gate *gate = current_gate();
    int stalled;

    if (!gate)
        return 0;
    pthread_mutex_lock(&gate->mutex);
    stalled = gate->inside && gate->judged;
    pthread_mutex_unlock(&gate->mutex);
    let_go_gate(gate);
    return stalled;
}

int urbchan_shut_writes(int timeout_ms)
{
    struct urbchan_gate *gate = current_gate();
    int64_t deadline = urbchan_now_ms() + timeout_ms;
    int inside;

    if (!gate)
        return 0;
    pthread_mutex_lock(&gate->mutex);
    gate->shut = 1;
    for (struct urbchan_writer *w = gate->first; w; w = w->waiting_next)
        pthread_cond_signal(&w->turn);
    pthread_mutex_unlock(&gate->mutex);
    for (;;) {
        pthread_mutex_lock(&gate->mutex);
        inside = gate->inside != NULL;
        pthread_mutex_unlock(&gate->mutex);
        if (!inside || urbchan_now_ms() >= deadline)
            break;
        usleep(2000);
    }
    let_go_gate(gate);
    return inside;
}

static void free_message(struct urbchan_message *m)
{
    if (m->bytes != (uint8_t *)(m + 1))
        free(m->bytes);
    free(m);
}

/* What a message held, given back once it is written or dropped. */
static void release_message(struct urbchan_writer *w, struct urbchan_message *m)
{
    struct urbchan_channel *record = w->record;

    if (m->counted) {
        LOCK_OUTSTANDING_TRANSFER_LIST(record);
        record->outstanding_count--;
        record->outstanding_bytes -= m->size;
        UNLOCK_OUTSTANDING_TRANSFER_LIST(record);
    } else {
        pthread_mutex_lock(&w->mutex);
        w->answers--;
        w->answer_bytes -= m->size;
        pthread_mutex_unlock(&w->mutex);
    }
    free_message(m);
    urbchan_count_pending_write(record, -1);
}

/* What the client's answer to a message sets off. */
static void message_written(struct urbchan_writer *w, const struct urbchan_message *m, int rc)
{
    if (m->kind == URBCHAN_WRITE_ADD_VIRTUAL_CHANNEL) {
        if (rc == 0)
            urbchan_add_virtual_channel_written(m->bus_id, m->device_address);
        else
            urbchan_add_virtual_channel_failed(m->bus_id, m->device_address);
    } else if (m->kind == URBCHAN_WRITE_ADD_DEVICE && rc != 0) {
        urbchan_add_device_failed(w->record);
    }
}

static void deliver(struct urbchan_writer *w, struct urbchan_message *m)
{
    struct urbchan_channel *record = w->record;
    int orphaned, rc;

    if (enter_client(w)) {
        rc = (int)record->channel->Write(record->channel, m->size, m->bytes, NULL);
        int judged = leave_client(w);
        pthread_mutex_lock(&w->mutex);
        w->in_write = 0;
        orphaned = w->orphaned;
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->mutex);
        if (orphaned) {
            /* The record was let go: nothing of the plug-in is touched. */
            free_message(m);
            return;
        }
        /* What the Write sets off comes first: a request given up on and
         * taken after all is not asked for again once the channel mends. */
        message_written(w, m, rc);
        if (judged && record == urbchan_control_record)
            urbchan_control_channel_mended();
    }
    release_message(w, m);
}

static void free_writer(struct urbchan_writer *w)
{
    let_go_gate(w->gate);
    pthread_cond_destroy(&w->turn);
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
    free(w);
}

static void *writer_thread(void *argument)
{
    struct urbchan_writer *w = (struct urbchan_writer *)argument;
    int orphaned;

    pthread_mutex_lock(&w->mutex);
    for (;;) {
        while (!w->head && !w->quit && !w->finishing)
            pthread_cond_wait(&w->cond, &w->mutex);
        struct urbchan_message *m = w->quit ? NULL : w->head;
        if (!m)
            break;
        w->head = m->next;
        if (!w->head)
            w->tail = NULL;
        w->busy = 1;
        pthread_mutex_unlock(&w->mutex);
        deliver(w, m);
        pthread_mutex_lock(&w->mutex);
        w->busy = 0;
        pthread_cond_broadcast(&w->cond);
        if (w->orphaned)
            break;
    }
    orphaned = w->orphaned;
    pthread_mutex_unlock(&w->mutex);
    if (orphaned) {
        free(w->record);
        free_writer(w);
    }
    return NULL;
}

void urbchan_writer_start(struct urbchan_channel *record)
{
    struct urbchan_writer *w = (struct urbchan_writer *)calloc(1, sizeof *w);
    pthread_condattr_t cond_attr;
    pthread_attr_t attr;

    if (!w)
        URBCHAN_FATAL("URBCHAN:FATAL:writer", URBCHAN_EXIT_PTHREAD);
    w->record = record;
    w->gate = hold_load_gate();
    URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&w->mutex, NULL), "URBCHAN:FATAL:pthread_mutex_init");
    URBCHAN_FATAL_PTHREAD(pthread_cond_init(&w->turn, NULL), "URBCHAN:FATAL:pthread_cond_init");
    URBCHAN_FATAL_PTHREAD(pthread_condattr_init(&cond_attr), "URBCHAN:FATAL:condattr_init");
    URBCHAN_FATAL_PTHREAD(pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC), "URBCHAN:FATAL:condattr_setclock");
    URBCHAN_FATAL_PTHREAD(pthread_cond_init(&w->cond, &cond_attr), "URBCHAN:FATAL:pthread_cond_init");
    pthread_condattr_destroy(&cond_attr);
    URBCHAN_FATAL_PTHREAD(pthread_attr_init(&attr), "URBCHAN:FATAL:pthread_attr_init");
    URBCHAN_FATAL_PTHREAD(pthread_attr_setstacksize(&attr, WRITER_STACK_SIZE), "URBCHAN:FATAL:pthread_attr_setstacksize");
    record->writer = w;
    URBCHAN_FATAL_PTHREAD(pthread_create(&w->thread, &attr, writer_thread, w), "URBCHAN:FATAL:pthread_create");
    pthread_attr_destroy(&attr);
}

enum urbchan_queued urbchan_writer_queue(struct urbchan_channel *record, const struct urbchan_outgoing *out)
{
    struct urbchan_writer *w = record->writer;
    enum urbchan_queued queued = URBCHAN_QUEUED;
    uint32_t size = out->size;
    struct urbchan_message *m;

    pthread_mutex_lock(&w->mutex);
    uint32_t answers = w->answers;
    int room = w->answer_bytes + size <= URBCHAN_MAX_HELD_ANSWER_BYTES;
    int quit = w->quit;
    pthread_mutex_unlock(&w->mutex);
    if (quit)
        queued = URBCHAN_QUEUE_CLOSED;
    else if (!out->counted && answers >= (record == urbchan_control_record ? URBCHAN_MAX_HELD_CONTROL_MESSAGES
                                                                           : URBCHAN_MAX_HELD_MESSAGES))
        queued = URBCHAN_QUEUE_FULL;
    else if (!out->counted && (answers >= URBCHAN_MAX_HELD_ANSWERS || !room) && out->failure)
        queued = URBCHAN_QUEUED_AS_FAILURE;
    if (queued == URBCHAN_QUEUED) {
        m = (struct urbchan_message *)malloc(sizeof *m);
        if (m)
            m->bytes = out->message;
    } else if (queued == URBCHAN_QUEUED_AS_FAILURE) {
        size = out->failure_size;
        m = (struct urbchan_message *)malloc(sizeof *m + size);
        if (m) {
            m->bytes = (uint8_t *)(m + 1);
            memcpy(m->bytes, out->failure, size);
        }
        free(out->message);
    } else {
        free(out->message);
        return queued;
    }
    if (!m) {
        if (queued == URBCHAN_QUEUED)
            free(out->message);
        return URBCHAN_QUEUE_NO_MEMORY;
    }
    m->next = NULL;
    m->size = size;
    m->kind = out->kind;
    m->bus_id = out->bus_id;
    m->device_address = out->device_address;
    m->counted = out->counted;
    if (m->counted) {
        LOCK_OUTSTANDING_TRANSFER_LIST(record);
        record->outstanding_count++;
        record->outstanding_bytes += size;
        UNLOCK_OUTSTANDING_TRANSFER_LIST(record);
    }
    urbchan_count_pending_write(record, +1);
    pthread_mutex_lock(&w->mutex);
    if (!m->counted) {
        w->answers++;
        w->answer_bytes += size;
    }
    quit = w->quit;
    if (!quit) {
        if (w->tail)
            w->tail->next = m;
        else
            w->head = m;
        w->tail = m;
        pthread_cond_broadcast(&w->cond);
    }
    pthread_mutex_unlock(&w->mutex);
    if (quit) {
        /* Stopped meanwhile: the message goes as the queue went. */
        release_message(w, m);
        return URBCHAN_QUEUE_CLOSED;
    }
    return queued;
}

/* With `quit` set, nothing more is queued or written. */
static void drop_queue(struct urbchan_writer *w, int quit)
{
    struct urbchan_message *m;

    pthread_mutex_lock(&w->mutex);
    m = w->head;
    w->head = w->tail = NULL;
    if (quit) {
        w->quit = 1;
        pthread_cond_broadcast(&w->cond);
    }
    pthread_mutex_unlock(&w->mutex);
    if (quit)
        wake_waiting(w);
    while (m) {
        struct urbchan_message *next = m->next;
        release_message(w, m);
        m = next;
    }
}

void urbchan_writer_finish(struct urbchan_channel *record)
{
    struct urbchan_writer *w = record->writer;

    if (!w)
        return;
    pthread_mutex_lock(&w->mutex);
    w->finishing = 1;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

void urbchan_writer_withdraw_add_virtual_channel(struct urbchan_channel *record)
{
    struct urbchan_writer *w = record->writer;
    struct urbchan_message *found = NULL;

    if (!w)
        return;
    pthread_mutex_lock(&w->mutex);
    for (struct urbchan_message **at = &w->head, *prev = NULL; *at; prev = *at, at = &(*at)->next) {
        if ((*at)->kind == URBCHAN_WRITE_ADD_VIRTUAL_CHANNEL) {
            found = *at;
            *at = found->next;
            if (w->tail == found)
                w->tail = prev;
            break;
        }
    }
    pthread_mutex_unlock(&w->mutex);
    if (found)
        release_message(w, found);
}

void urbchan_writer_drop_queue(struct urbchan_channel *record)
{
    if (record->writer)
        drop_queue(record->writer, 0);
}

int urbchan_writer_stop(struct urbchan_channel *record, int wait_ms)
{
    struct urbchan_writer *w = record->writer;
    struct timespec deadline;
    int join = 0, out;

    if (!w)
        return 1;
    drop_queue(w, 1);
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += (long)(wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&w->mutex);
    while (w->busy && pthread_cond_timedwait(&w->cond, &w->mutex, &deadline) == 0) {
    }
    out = !w->busy;
    if (out && !w->join_claimed) {
        w->join_claimed = 1;
        join = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    if (join) {
        pthread_join(w->thread, NULL);
        pthread_mutex_lock(&w->mutex);
        w->joined = 1;
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->mutex);
    } else if (out) {
        /* Another stopper is joining the thread. */
        pthread_mutex_lock(&w->mutex);
        while (!w->joined)
            pthread_cond_wait(&w->cond, &w->mutex);
        pthread_mutex_unlock(&w->mutex);
    }
    return out;
}

void urbchan_free_channel(struct urbchan_channel *record)
{
    struct urbchan_writer *w = record->writer;

    if (!w) {
        free(record);
        return;
    }
    drop_queue(w, 1);
    pthread_mutex_lock(&w->mutex);
    while (w->busy && !w->in_write)
        pthread_cond_wait(&w->cond, &w->mutex);
    if (w->in_write) {
        /* The client still has the Write: the thread frees the record and
         * its writer when it returns. */
        w->orphaned = 1;
        pthread_detach(w->thread);
        pthread_mutex_unlock(&w->mutex);
        return;
    }
    pthread_mutex_unlock(&w->mutex);
    urbchan_writer_stop(record, 0);
    free_writer(w);
    free(record);
}
