/* A queue and a writer thread per channel. Senders (the client's channel
 * thread, the libusb event thread, the command reader) only queue a message;
 * the channel's writer hands its messages to the client's Write one at a time
 * and in order. A Write that sticks in the client holds up its own channel's
 * queue and nothing else of the plug-in.
 *
 * FreeRDP 2's interface says of a channel's Write only that it "starts a
 * write request on the channel" and bounds nothing; its client takes Writes
 * one at a time (tried in xfreerdp 2.11, tests/write_probe.sh: a second Write
 * on the same channel waited for the first every time, one on another channel
 * in half the tries), so while one Write sticks, the others wait inside the
 * client behind it. A Write is therefore judged only from its turn: from the
 * moment every Write of the same load that entered the client before it has
 * returned. The oldest Write still in the client that has had its turn for
 * the write limit is given up, once: its channel is broken (a device channel
 * is taken out of use and closed once that Write has returned; the control
 * channel is written again once it has). A stall of the client costs the
 * others time: their Writes go in when it ends, each with a limit of its own
 * from then. Each load of the plug-in judges its own Writes: one left in the
 * client by an earlier load is not in the way of the next. */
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
    uint8_t *bytes; /* follows the structure, or handed over by the sender */
    uint32_t size;
    enum urbchan_write_kind kind;
    uint32_t bus_id, device_address;
    /* A completion of a transfer: counted among the device's outstanding
     * requests until written, else among the channel's held answers. */
    int counted;
};

/* The Writes of one load's channels that are inside the client, in the
 * order they entered it. Held by the load and by each of its writers. */
struct urbchan_turns {
    pthread_mutex_t mutex;
    struct urbchan_writer *head, *tail;
    int holders;
};

struct urbchan_writer {
    struct urbchan_channel *record;
    struct urbchan_turns *turns;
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
    /* Under the turns' mutex. */
    struct urbchan_writer *inside_prev, *inside_next;
    int64_t turn_ms;
    int judged;
};

static pthread_mutex_t load_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct urbchan_turns *load_turns;

/* The current load's turns, made with its first writer. */
static struct urbchan_turns *hold_load_turns(void)
{
    struct urbchan_turns *turns;

    pthread_mutex_lock(&load_mutex);
    if (!load_turns) {
        load_turns = (struct urbchan_turns *)calloc(1, sizeof *load_turns);
        if (!load_turns)
            URBCHAN_FATAL("URBCHAN:FATAL:writer", URBCHAN_EXIT_PTHREAD);
        URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&load_turns->mutex, NULL), "URBCHAN:FATAL:pthread_mutex_init");
        load_turns->holders = 1; /* the load's own */
    }
    turns = load_turns;
    pthread_mutex_lock(&turns->mutex);
    turns->holders++;
    pthread_mutex_unlock(&turns->mutex);
    pthread_mutex_unlock(&load_mutex);
    return turns;
}

static void let_go_turns(struct urbchan_turns *turns)
{
    int last;

    pthread_mutex_lock(&turns->mutex);
    last = --turns->holders == 0;
    pthread_mutex_unlock(&turns->mutex);
    if (last) {
        pthread_mutex_destroy(&turns->mutex);
        free(turns);
    }
}

/* The current load's turns with the caller's hold, or NULL. */
static struct urbchan_turns *current_turns(void)
{
    struct urbchan_turns *turns;

    pthread_mutex_lock(&load_mutex);
    turns = load_turns;
    if (turns) {
        pthread_mutex_lock(&turns->mutex);
        turns->holders++;
        pthread_mutex_unlock(&turns->mutex);
    }
    pthread_mutex_unlock(&load_mutex);
    return turns;
}

void urbchan_writers_end_load(void)
{
    struct urbchan_turns *turns;

    pthread_mutex_lock(&load_mutex);
    turns = load_turns;
    load_turns = NULL;
    pthread_mutex_unlock(&load_mutex);
    if (turns)
        let_go_turns(turns);
}

static void enter_client(struct urbchan_writer *w)
{
    struct urbchan_turns *turns = w->turns;

    pthread_mutex_lock(&turns->mutex);
    w->judged = 0;
    w->inside_next = NULL;
    w->inside_prev = turns->tail;
    if (turns->tail)
        turns->tail->inside_next = w;
    else
        turns->head = w;
    turns->tail = w;
    if (turns->head == w)
        w->turn_ms = urbchan_now_ms();
    pthread_mutex_unlock(&turns->mutex);
}

/* 1 when the Write was given up on while inside. */
static int leave_client(struct urbchan_writer *w)
{
    struct urbchan_turns *turns = w->turns;
    int judged;

    pthread_mutex_lock(&turns->mutex);
    if (w->inside_prev)
        w->inside_prev->inside_next = w->inside_next;
    else
        turns->head = w->inside_next;
    if (w->inside_next)
        w->inside_next->inside_prev = w->inside_prev;
    else
        turns->tail = w->inside_prev;
    /* The next one's turn starts when the oldest returns. */
    if (!w->inside_prev && turns->head)
        turns->head->turn_ms = urbchan_now_ms();
    w->inside_prev = w->inside_next = NULL;
    judged = w->judged;
    pthread_mutex_unlock(&turns->mutex);
    return judged;
}

void urbchan_judge_writes(void)
{
    struct urbchan_turns *turns = current_turns();

    if (!turns)
        return;
    pthread_mutex_lock(&turns->mutex);
    struct urbchan_writer *w = turns->head;
    if (w && !w->judged) {
        int64_t waited = urbchan_now_ms() - w->turn_ms;
        if (waited >= URBCHAN_WRITE_LIMIT_MS) {
            /* The record is alive: its writer is inside and leaves this list
             * under the same mutex before anything can free it. */
            w->judged = 1;
            urbchan_channel_broken(w->record, waited);
        }
    }
    pthread_mutex_unlock(&turns->mutex);
    let_go_turns(turns);
}

int urbchan_wait_writes_returned(int timeout_ms)
{
    struct urbchan_turns *turns = current_turns();
    int64_t deadline = urbchan_now_ms() + timeout_ms;
    int inside;

    if (!turns)
        return 0;
    for (;;) {
        inside = 0;
        pthread_mutex_lock(&turns->mutex);
        for (struct urbchan_writer *w = turns->head; w; w = w->inside_next)
            inside++;
        pthread_mutex_unlock(&turns->mutex);
        if (inside == 0 || urbchan_now_ms() >= deadline)
            break;
        usleep(2000);
    }
    let_go_turns(turns);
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
    int enter, orphaned, rc = 0;

    pthread_mutex_lock(&w->mutex);
    enter = !w->quit && !__atomic_load_n(&record->broken, __ATOMIC_SEQ_CST);
    w->in_write = enter;
    pthread_mutex_unlock(&w->mutex);
    if (enter) {
        enter_client(w);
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
        if (judged && record == urbchan_control_record)
            urbchan_control_channel_mended();
        message_written(w, m, rc);
    }
    release_message(w, m);
}

static void free_writer(struct urbchan_writer *w)
{
    let_go_turns(w->turns);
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
    w->turns = hold_load_turns();
    URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&w->mutex, NULL), "URBCHAN:FATAL:pthread_mutex_init");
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

enum urbchan_queued urbchan_writer_queue(struct urbchan_channel *record, struct urbchan_outgoing *out)
{
    struct urbchan_writer *w = record->writer;
    const uint8_t *bytes = out->message;
    uint32_t size = out->size;
    enum urbchan_queued queued = URBCHAN_QUEUED;
    struct urbchan_message *m;

    pthread_mutex_lock(&w->mutex);
    uint32_t answers = w->answers;
    int room = w->answer_bytes + size <= URBCHAN_MAX_HELD_ANSWER_BYTES;
    int quit = w->quit;
    pthread_mutex_unlock(&w->mutex);
    if (quit)
        return URBCHAN_QUEUE_CLOSED;
    if (!out->counted) {
        if (answers >= URBCHAN_MAX_HELD_MESSAGES)
            return URBCHAN_QUEUE_FULL;
        if ((answers >= URBCHAN_MAX_HELD_ANSWERS || !room) && out->failure) {
            bytes = out->failure;
            size = out->failure_size;
            queued = URBCHAN_QUEUED_AS_FAILURE;
        }
    }
    if (out->hand_over && queued == URBCHAN_QUEUED) {
        m = (struct urbchan_message *)malloc(sizeof *m);
        if (!m)
            return URBCHAN_QUEUE_NO_MEMORY;
        m->bytes = (uint8_t *)out->message;
        out->taken = 1;
    } else {
        m = (struct urbchan_message *)malloc(sizeof *m + (size ? size : 1));
        if (!m)
            return URBCHAN_QUEUE_NO_MEMORY;
        m->bytes = (uint8_t *)(m + 1);
        memcpy(m->bytes, bytes, size);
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
        /* Stopped meanwhile: the message goes as the queue went, and a
         * message handed over goes back to its sender. */
        if (out->taken) {
            out->taken = 0;
            m->bytes = NULL;
        }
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
