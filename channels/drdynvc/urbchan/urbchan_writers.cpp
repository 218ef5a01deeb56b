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
 * moment every Write that entered the client before it has returned. The
 * oldest Write still in the client that has had its turn for the write limit
 * is given up, once: its channel is broken (a device channel is taken out of
 * use and closed once that Write has returned; the control channel is written
 * again once it has). A stall of the client costs the others time: their
 * Writes go in when it ends, each with a limit of its own from then. */
#include "urbchan.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* FreeRDP's write path needs little stack; 257 writers (256 devices and the
 * control channel) then reserve 64 MiB of address space, not 2 GiB. */
#define WRITER_STACK_SIZE (256u * 1024u)

struct urbchan_message {
    struct urbchan_message *next;
    uint8_t *bytes; /* follows the structure in the same allocation */
    uint32_t size;
    enum urbchan_write_kind kind;
    uint32_t bus_id, device_address;
    /* A completion of a transfer: counted among the device's outstanding
     * requests until written, else among the channel's held answers. */
    int completion;
};

struct urbchan_writer {
    struct urbchan_channel *record;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    /* Under `mutex`. */
    struct urbchan_message *head, *tail;
    uint32_t answers;
    uint64_t answer_bytes;
    int busy;     /* a message taken from the queue is being written or dropped */
    int in_write; /* inside the client's Write */
    int quit;     /* the record is being freed: nothing more enters Write */
    int orphaned; /* let go with its Write inside: the thread frees the record (atomic) */
    /* Under `inside_mutex`: the Writes in the client, in the order they
     * entered it. */
    struct urbchan_writer *inside_prev, *inside_next;
    int inside;
    int64_t turn_ms;
    int judged;
};

static pthread_mutex_t inside_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct urbchan_writer *inside_head, *inside_tail;

static __thread int writing_completions;

void urbchan_writes_are_completions(void)
{
    writing_completions = 1;
}

static void enter_client(struct urbchan_writer *w)
{
    pthread_mutex_lock(&inside_mutex);
    w->judged = 0;
    w->inside = 1;
    w->inside_next = NULL;
    w->inside_prev = inside_tail;
    if (inside_tail)
        inside_tail->inside_next = w;
    else
        inside_head = w;
    inside_tail = w;
    if (inside_head == w)
        w->turn_ms = urbchan_now_ms();
    pthread_mutex_unlock(&inside_mutex);
}

/* 1 when the Write was given up on while inside. */
static int leave_client(struct urbchan_writer *w)
{
    int judged;

    pthread_mutex_lock(&inside_mutex);
    if (w->inside_prev)
        w->inside_prev->inside_next = w->inside_next;
    else
        inside_head = w->inside_next;
    if (w->inside_next)
        w->inside_next->inside_prev = w->inside_prev;
    else
        inside_tail = w->inside_prev;
    /* The next one's turn starts when the oldest returns. */
    if (!w->inside_prev && inside_head)
        inside_head->turn_ms = urbchan_now_ms();
    w->inside_prev = w->inside_next = NULL;
    w->inside = 0;
    judged = w->judged;
    pthread_mutex_unlock(&inside_mutex);
    return judged;
}

void urbchan_judge_writes(void)
{
    pthread_mutex_lock(&inside_mutex);
    struct urbchan_writer *w = inside_head;
    if (w && !w->judged) {
        int64_t waited = urbchan_now_ms() - w->turn_ms;
        if (waited >= URBCHAN_WRITE_LIMIT_MS) {
            /* The record is alive: its writer is inside and leaves this list
             * under the same mutex before anything can free it. */
            w->judged = 1;
            urbchan_channel_broken(w->record, waited);
        }
    }
    pthread_mutex_unlock(&inside_mutex);
}

int urbchan_wait_writes_returned(int timeout_ms)
{
    int64_t deadline = urbchan_now_ms() + timeout_ms;
    int inside;

    for (;;) {
        inside = 0;
        pthread_mutex_lock(&inside_mutex);
        for (struct urbchan_writer *w = inside_head; w; w = w->inside_next)
            inside += !__atomic_load_n(&w->orphaned, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&inside_mutex);
        if (inside == 0 || urbchan_now_ms() >= deadline)
            return inside;
        usleep(2000);
    }
}

/* What a message held, given back once it is written or dropped. */
static void release_message(struct urbchan_writer *w, struct urbchan_message *m)
{
    struct urbchan_channel *record = w->record;

    if (m->completion) {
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
    free(m);
    urbchan_count_pending_write(record, -1);
}

/* What the client's refusal of a message sets off. */
static void message_failed(struct urbchan_writer *w, const struct urbchan_message *m)
{
    if (m->kind == URBCHAN_WRITE_ADD_VIRTUAL_CHANNEL)
        urbchan_add_virtual_channel_failed(m->bus_id, m->device_address);
    else if (m->kind == URBCHAN_WRITE_ADD_DEVICE)
        urbchan_add_device_failed(w->record);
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
        orphaned = __atomic_load_n(&w->orphaned, __ATOMIC_SEQ_CST);
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->mutex);
        if (orphaned) {
            /* Termination is past: nothing of the plug-in is touched. */
            free(m);
            return;
        }
        if (judged && record == urbchan_control_record)
            urbchan_control_channel_mended();
        if (rc != 0)
            message_failed(w, m);
    }
    release_message(w, m);
}

static void *writer_thread(void *argument)
{
    struct urbchan_writer *w = (struct urbchan_writer *)argument;
    int orphaned;

    pthread_mutex_lock(&w->mutex);
    for (;;) {
        while (!w->head && !w->quit)
            pthread_cond_wait(&w->cond, &w->mutex);
        struct urbchan_message *m = w->head;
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
        if (__atomic_load_n(&w->orphaned, __ATOMIC_SEQ_CST))
            break;
    }
    orphaned = __atomic_load_n(&w->orphaned, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&w->mutex);
    if (orphaned) {
        free(w->record);
        pthread_cond_destroy(&w->cond);
        pthread_mutex_destroy(&w->mutex);
        free(w);
    }
    return NULL;
}

void urbchan_writer_start(struct urbchan_channel *record)
{
    struct urbchan_writer *w = (struct urbchan_writer *)calloc(1, sizeof *w);
    pthread_attr_t attr;

    if (!w)
        URBCHAN_FATAL("URBCHAN:FATAL:writer", URBCHAN_EXIT_PTHREAD);
    w->record = record;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_init(&w->mutex, NULL), "URBCHAN:FATAL:pthread_mutex_init");
    URBCHAN_FATAL_PTHREAD(pthread_cond_init(&w->cond, NULL), "URBCHAN:FATAL:pthread_cond_init");
    URBCHAN_FATAL_PTHREAD(pthread_attr_init(&attr), "URBCHAN:FATAL:pthread_attr_init");
    URBCHAN_FATAL_PTHREAD(pthread_attr_setstacksize(&attr, WRITER_STACK_SIZE), "URBCHAN:FATAL:pthread_attr_setstacksize");
    record->writer = w;
    URBCHAN_FATAL_PTHREAD(pthread_create(&w->thread, &attr, writer_thread, w), "URBCHAN:FATAL:pthread_create");
    pthread_attr_destroy(&attr);
}

int urbchan_writer_queue(struct urbchan_channel *record, const char *step, const struct urbchan_outgoing *out)
{
    struct urbchan_writer *w = record->writer;
    const uint8_t *bytes = out->message;
    uint32_t size = out->size;
    int completion = writing_completions;
    struct urbchan_message *m;

    if (!completion) {
        pthread_mutex_lock(&w->mutex);
        uint32_t answers = w->answers;
        int room = w->answer_bytes + size <= URBCHAN_MAX_HELD_ANSWER_BYTES;
        pthread_mutex_unlock(&w->mutex);
        if (answers >= URBCHAN_MAX_HELD_MESSAGES) {
            urbchan_syslog(LOG_ERR, "URBCHAN:%s: %u answers held on channel %p - answer dropped\n", step,
                           (unsigned)answers, (void *)record);
            return -1;
        }
        if ((answers >= URBCHAN_MAX_HELD_ANSWERS || !room) && out->failure) {
            urbchan_syslog(LOG_ERR, "URBCHAN:%s: answer of %u bytes held as its failure on channel %p\n", step,
                           (unsigned)size, (void *)record);
            bytes = out->failure;
            size = out->failure_size;
        }
    }
    m = (struct urbchan_message *)malloc(sizeof *m + (size ? size : 1));
    if (!m) {
        urbchan_syslog(LOG_ERR, "URBCHAN:%s: no memory\n", step);
        return -1;
    }
    m->next = NULL;
    m->bytes = (uint8_t *)(m + 1);
    memcpy(m->bytes, bytes, size);
    m->size = size;
    m->kind = out->kind;
    m->bus_id = out->bus_id;
    m->device_address = out->device_address;
    m->completion = completion;
    if (completion) {
        LOCK_OUTSTANDING_TRANSFER_LIST(record);
        record->outstanding_count++;
        record->outstanding_bytes += size;
        UNLOCK_OUTSTANDING_TRANSFER_LIST(record);
    }
    urbchan_count_pending_write(record, +1);
    pthread_mutex_lock(&w->mutex);
    if (!completion) {
        w->answers++;
        w->answer_bytes += size;
    }
    if (w->tail)
        w->tail->next = m;
    else
        w->head = m;
    w->tail = m;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->mutex);
    return 0;
}

/* With `quit` set, the caller is freeing the record. */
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

void urbchan_writer_drop_queue(struct urbchan_channel *record)
{
    if (record->writer)
        drop_queue(record->writer, 0);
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
         * itself when it returns. */
        __atomic_store_n(&w->orphaned, 1, __ATOMIC_SEQ_CST);
        pthread_detach(w->thread);
        pthread_mutex_unlock(&w->mutex);
        return;
    }
    pthread_mutex_unlock(&w->mutex);
    pthread_join(w->thread, NULL);
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
    free(w);
    free(record);
}
