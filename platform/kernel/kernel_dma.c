/* Kernel stand-in: random bytes, completions, callers' memory areas, DMA
 * mapping and a DMA engine whose memory-copy channels copy in a thread of
 * their own, with faults a test chooses. */
#include "kernel_internal.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

/* ------------------------------------------------------------------ random bytes */

void get_random_bytes(void *buf, int nbytes)
{
    /* getrandom may deliver fewer bytes than asked for, or fail when a signal arrives, so the loop
       goes on until the buffer is full. A negative nbytes writes nothing. */
    char *p = buf;
    size_t left = nbytes > 0 ? (size_t)nbytes : 0;
    while (left) {
        const ssize_t n = getrandom(p, left, 0);
        if (n <= 0)
            continue;
        p += n;
        left -= (size_t)n;
    }
}

/* ------------------------------------------------------------------ completions */

struct completion_impl {
    pthread_mutex_t lock;
    pthread_cond_t cond;
};

static pthread_mutex_t completion_setup = PTHREAD_MUTEX_INITIALIZER;

/* Creates the lock and condition on first use. One global lock covers the check and the creation,
   so two threads that arrive together share a single pair. */
static struct completion_impl *completion_impl(struct completion *x)
{
    pthread_mutex_lock(&completion_setup);
    if (!x->impl) {
        struct completion_impl *c = calloc(1, sizeof *c);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        /* wait_for_completion_timeout computes its deadline on this clock, so the condition has to
           measure by it too. */
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_mutex_init(&c->lock, NULL);
        pthread_cond_init(&c->cond, &attr);
        pthread_condattr_destroy(&attr);
        x->impl = c;
    }
    pthread_mutex_unlock(&completion_setup);
    return x->impl;
}

/* Resets the count and keeps an existing lock and condition, so a completion can be used again.
   Earlier complete() calls that nobody waited for are forgotten. */
void init_completion(struct completion *x)
{
    struct completion_impl *c = completion_impl(x);
    pthread_mutex_lock(&c->lock);
    x->done = 0;
    pthread_mutex_unlock(&c->lock);
}

/* Adds one unit, which stays until a waiter takes it, so completing before the wait begins is
   fine. The broadcast wakes all waiters; those that find no unit left go on waiting. */
void complete(struct completion *x)
{
    struct completion_impl *c = completion_impl(x);
    pthread_mutex_lock(&c->lock);
    x->done++;
    pthread_cond_broadcast(&c->cond);
    pthread_mutex_unlock(&c->lock);
}

/* Returns 0 on timeout, otherwise the ticks that were left, and uses up one unit of the count. */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    kstandin_might_sleep("wait_for_completion_timeout");
    struct completion_impl *c = completion_impl(x);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    /* Converts ticks to nanoseconds. If HZ is 100, a tick is 10000000 ns and a timeout of 150
       gives 1 s and 500000000 ns. */
    const unsigned long long ns = (unsigned long long)timeout * (1000000000ull / HZ);
    deadline.tv_sec += (time_t)(ns / 1000000000ull);
    deadline.tv_nsec += (long)(ns % 1000000000ull);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    kstandin_task_set_waiting("completion");
    pthread_mutex_lock(&c->lock);
    int timed_out = 0;
    while (!x->done && !timed_out)
        timed_out = pthread_cond_timedwait(&c->cond, &c->lock, &deadline) != 0;
    /* Judged by the count and not by timed_out, so a completion that arrives just as the time runs
       out still counts as success. */
    const int done = x->done > 0;
    if (done)
        x->done--;
    pthread_mutex_unlock(&c->lock);
    kstandin_task_set_waiting(NULL);
    if (!done)
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    const unsigned long left = left_ns > 0 ? (unsigned long)(left_ns / (1000000000LL / HZ)) : 0;
    /* A success with less than one tick left must not return 0, as the caller would take that for
       a timeout. */
    return left ? left : 1;
}

/* ------------------------------------------------------------------ callers' areas */

int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                       pgprot_t prot)
{
    (void)addr;
    vma->vm_page_prot = prot;
    /* The cast comes before the shift, so the address is computed in the width of phys_addr_t.
       With 4 KiB pages, frame 0x20000 is address 0x20000000. */
    void *mapped = kstandin_map_window((phys_addr_t)pfn << PAGE_SHIFT, size);
    if (!mapped)
        return -EAGAIN;
    /* The window lies where the host put it and not at addr, so its address is recorded in the
       area. kstandin_munmap takes such an address. */
    vma->kstandin_mapped = mapped;
    return 0;
}

void kstandin_munmap(void *addr)
{
    kstandin_unmap_window(addr);
}

/* ------------------------------------------------------------------ DMA mapping */

/* A mapped range and the device's side of it: the caches of the boards are
 * not coherent, so the device reads and writes its own copy until the CPU
 * takes the range back (unmap or sync for the CPU). */
struct dma_mapping {
    /* Both the CPU address of the range and its bus address; the two are the same number here. */
    uintptr_t start;
    size_t size;
    enum dma_data_direction dir;
    /* The device's own copy, size bytes long. An engine copy works on this and not on the memory
       at start. */
    unsigned char *device;
    struct dma_mapping *next;
};

static pthread_mutex_t dma_lock = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by dma_lock, with the newest mapping first. */
static struct dma_mapping *dma_mappings;

static int device_writes(enum dma_data_direction dir)
{
    return dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL;
}

static int device_reads(enum dma_data_direction dir)
{
    return dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL;
}

/* Makes the device's copy and returns the bus address. CPU writes after this stay unseen by the
   device until dma_sync_single_for_device. */
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                        enum dma_data_direction dir)
{
    (void)dev;
    struct dma_mapping *m = calloc(1, sizeof *m);
    if (!m)
        return DMA_MAPPING_ERROR;
    m->device = malloc(size ? size : 1);
    if (!m->device) {
        free(m);
        return DMA_MAPPING_ERROR;
    }
    m->start = (uintptr_t)page_address(page) + offset;
    m->size = size;
    m->dir = dir;
    /* Filled for every direction, even when the device will only write. Unmapping copies the whole
       range back, and bytes the device did not touch then return with the contents they had when
       mapped. */
    memcpy(m->device, (const void *)m->start, size);
    pthread_mutex_lock(&dma_lock);
    m->next = dma_mappings;
    dma_mappings = m;
    pthread_mutex_unlock(&dma_lock);
    return (dma_addr_t)m->start;
}

/* Ends the mapping whose start and size both match; an address inside it or another size finds
   nothing and changes nothing. What the device wrote becomes visible to the CPU here. */
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    (void)dev;
    (void)dir;
    struct dma_mapping *gone = NULL;
    pthread_mutex_lock(&dma_lock);
    for (struct dma_mapping **link = &dma_mappings; *link; link = &(*link)->next) {
        if ((*link)->start == (uintptr_t)addr && (*link)->size == size) {
            gone = *link;
            *link = gone->next;
            break;
        }
    }
    pthread_mutex_unlock(&dma_lock);
    if (!gone)
        return;
    /* The direction given at mapping time decides, not the argument. This lets dmaengine_unmap_put
       pass DMA_BIDIRECTIONAL for all its mappings without a DMA_TO_DEVICE range being overwritten. */
    if (device_writes(gone->dir))
        memcpy((void *)gone->start, gone->device, gone->size);
    free(gone->device);
    free(gone);
}

/* The mapping that holds [addr, addr + len); dma_lock held. */
static struct dma_mapping *mapping_of(dma_addr_t addr, size_t len)
{
    /* The whole range has to lie in one mapping. With start 0x1000 and size 0x100, address 0x1080
       with length 0x80 just fits, while length 0x81 does not. */
    for (struct dma_mapping *m = dma_mappings; m; m = m->next)
        if (addr >= m->start && addr + len <= m->start + m->size)
            return m;
    return NULL;
}

/* Copies the device's bytes for this part of a mapping to CPU memory and leaves the mapping in
   place. Nothing is copied for a DMA_TO_DEVICE mapping or for a range that is not mapped. */
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    (void)dev;
    (void)dir;
    pthread_mutex_lock(&dma_lock);
    struct dma_mapping *m = mapping_of(addr, size);
    if (m && device_writes(m->dir))
        memcpy((void *)(uintptr_t)addr, m->device + (addr - m->start), size);
    pthread_mutex_unlock(&dma_lock);
}

/* The reverse of dma_sync_single_for_cpu: hands CPU writes to the device. A DMA_FROM_DEVICE
   mapping is left alone. */
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    (void)dev;
    (void)dir;
    pthread_mutex_lock(&dma_lock);
    struct dma_mapping *m = mapping_of(addr, size);
    if (m && device_reads(m->dir))
        memcpy(m->device + (addr - m->start), (const void *)(uintptr_t)addr, size);
    pthread_mutex_unlock(&dma_lock);
}

int dma_mapping_error(struct device *dev, dma_addr_t addr)
{
    (void)dev;
    return addr == DMA_MAPPING_ERROR;
}

/* Drivers see just the data member; container_of leads from it back to the count. refs is guarded
   by dma_lock. */
struct unmap_record {
    struct dmaengine_unmap_data data;
    int refs;
};

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags)
{
    if (!(flags & GFP_ATOMIC))
        kstandin_might_sleep("dmaengine_get_unmap_data(GFP_KERNEL)");
    /* A record holds at most two addresses here, the number that dmaengine_unmap_put goes through. */
    if (nr < 0 || nr > 2)
        return NULL;
    struct unmap_record *r = calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->data.dev = dev;
    /* The first reference belongs to the caller. dma_set_unmap adds one for the descriptor, so the
       mappings last until both have been put. */
    r->refs = 1;
    return &r->data;
}

/* Drops one reference, and the last one unmaps the recorded addresses and frees the record. NULL
   is accepted, which lets finish and dma_release_channel pass a descriptor's field without a
   check. */
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap)
{
    if (!unmap)
        return;
    struct unmap_record *r = container_of(unmap, struct unmap_record, data);
    pthread_mutex_lock(&dma_lock);
    const int last = --r->refs == 0;
    /* Released before the unmapping below, because dma_unmap_page takes the same lock. */
    pthread_mutex_unlock(&dma_lock);
    if (!last)
        return;
    /* The mappings the record holds end with it. */
    const int count = unmap->to_cnt + unmap->from_cnt + unmap->bidi_cnt;
    for (int i = 0; i < count && i < 2; i++)
        dma_unmap_page(unmap->dev, unmap->addr[i], unmap->len, DMA_BIDIRECTIONAL);
    free(r);
}

/* The descriptor's reference is put by finish once the copy has ended, or by dma_release_channel
   if it did not run. The caller still has to put its own. */
void dma_set_unmap(struct dma_async_tx_descriptor *tx, struct dmaengine_unmap_data *unmap)
{
    struct unmap_record *r = container_of(unmap, struct unmap_record, data);
    pthread_mutex_lock(&dma_lock);
    r->refs++;
    pthread_mutex_unlock(&dma_lock);
    tx->unmap = unmap;
}

/* ------------------------------------------------------------------ the DMA engine */

enum desc_state { DESC_PREPARED, DESC_SUBMITTED, DESC_ISSUED, DESC_DONE, DESC_FAILED, DESC_ABORTED };

/* One copy job. It stays on its channel's list after it has ended, so its status can still be
   asked for, and is freed by dma_release_channel. */
struct desc {
    struct dma_async_tx_descriptor tx;
    dma_addr_t dst, src;
    size_t len;
    /* Goes from prepared to submitted to issued and then to one of the three end states. The order
       of the enum matters: engine_tx_status treats states below DESC_SUBMITTED as not yet
       submitted. */
    enum desc_state state;
    struct desc *next;
};

/* The lock guards the list, the states of its descriptors, the cookies and the worker flags, while
   held and initialised are under dma_lock. Where both locks are needed, this one is taken first
   and dma_lock second. */
struct engine_chan {
    struct dma_chan chan;
    struct dma_chan_dev chan_dev;
    struct dma_device device;
    struct device dev;
    int initialised;
    int held;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_t worker;
    int worker_running;
    /* Asks the worker to leave its loop; engine_terminate_all clears it again after the join. */
    int stopping;
    dma_cookie_t next_cookie;
    struct desc *descs;
};

#define ENGINE_MAX_CHANNELS 4
static struct engine_chan engine[ENGINE_MAX_CHANNELS];
static int engine_channels = 1;
static enum kstandin_dma_fault engine_fault = KSTANDIN_DMA_OK;
/* Guarded by dma_lock, like the channel count and the fault above. */
static int engine_copies;

void kstandin_dma_engine(int channels, enum kstandin_dma_fault fault)
{
    pthread_mutex_lock(&dma_lock);
    /* Clamps to the table: -1 becomes 0 and 9 becomes 4. A lower number affects new requests; a
       channel already held stays usable. */
    engine_channels = channels < 0 ? 0 : channels > ENGINE_MAX_CHANNELS ? ENGINE_MAX_CHANNELS : channels;
    engine_fault = fault;
    /* The flags are copied so that dma_lock can be released before a channel's lock is taken, as
       the worker takes the two in the other order. */
    int initialised[ENGINE_MAX_CHANNELS];
    for (int i = 0; i < ENGINE_MAX_CHANNELS; i++)
        initialised[i] = engine[i].initialised;
    pthread_mutex_unlock(&dma_lock);
    /* A stalled copy goes on once the stall is lifted. */
    for (int i = 0; i < ENGINE_MAX_CHANNELS; i++) {
        /* A channel that was not handed out yet has no usable lock or condition. */
        if (!initialised[i])
            continue;
        pthread_mutex_lock(&engine[i].lock);
        pthread_cond_broadcast(&engine[i].wake);
        pthread_mutex_unlock(&engine[i].lock);
    }
}

/* Counts descriptors the worker has dealt with since the last call, including those that ended in
   an error. */
int kstandin_dma_copies_take(void)
{
    pthread_mutex_lock(&dma_lock);
    const int n = engine_copies;
    engine_copies = 0;
    pthread_mutex_unlock(&dma_lock);
    return n;
}

static struct engine_chan *engine_of(struct dma_chan *chan)
{
    return container_of(chan, struct engine_chan, chan);
}

/* A bus address as the memory the device reaches there: the device's side
 * of a mapped page range, else a physical address of the memory image (then
 * *iomapped is set and the caller unmaps it). dma_lock held. */
static void *bus_to_memory(dma_addr_t addr, size_t len, int *iomapped)
{
    /* iomapped is set whenever no mapping holds the range, even if mapping the window then fails,
       so the caller has to test the pointer as well before it unmaps. */
    struct dma_mapping *m = mapping_of(addr, len);
    *iomapped = !m;
    if (m)
        return m->device + (addr - m->start);
    return kstandin_map_window(addr, len ? len : 1);
}

/* Called and left with the channel's lock held, but lets it go in between so that the callback can
   use the channel. A callback must not terminate or release the channel, since that joins the very
   thread it runs in. */
static void finish(struct engine_chan *e, struct desc *d, enum desc_state state)
{
    /* The state is set before the callback, so a status query made from there already gives the
       final result. */
    d->state = state;
    struct dmaengine_unmap_data *unmap = d->tx.unmap;
    /* Cleared under the lock so that dma_release_channel does not put the same reference again. */
    d->tx.unmap = NULL;
    dma_async_tx_callback callback = d->tx.callback;
    void *param = d->tx.callback_param;
    pthread_mutex_unlock(&e->lock);
    /* Put before the callback: if this was the last reference, the data is back in CPU memory by
       the time the callback looks at it. */
    dmaengine_unmap_put(unmap);
    if (callback)
        callback(param);
    pthread_mutex_lock(&e->lock);
}

/* Runs issued descriptors one at a time until told to stop. Since stopping is tested between jobs,
   a copy that has begun is finished first. */
static void *engine_worker(void *arg)
{
    struct engine_chan *e = arg;
    pthread_mutex_lock(&e->lock);
    while (!e->stopping) {
        struct desc *d = e->descs;
        while (d && d->state != DESC_ISSUED)
            d = d->next;
        /* Read again for each job, so a change of fault takes effect with the next descriptor. */
        pthread_mutex_lock(&dma_lock);
        const enum kstandin_dma_fault fault = engine_fault;
        pthread_mutex_unlock(&dma_lock);
        if (!d || fault == KSTANDIN_DMA_STALL) {
            /* The fault was read with the channel's lock held and kstandin_dma_engine broadcasts
               under that lock after changing it, so the change cannot slip by before this wait
               begins. */
            pthread_cond_wait(&e->wake, &e->lock);
            continue;
        }
        enum desc_state state = DESC_DONE;
        if (fault == KSTANDIN_DMA_ERROR) {
            state = DESC_FAILED;
        } else {
            int dst_io, src_io;
            /* Held over the lookup and the copy, so the mapping cannot be unmapped and its device
               copy freed while memcpy uses it. */
            pthread_mutex_lock(&dma_lock);
            void *dst = bus_to_memory(d->dst, d->len, &dst_io);
            void *src = bus_to_memory(d->src, d->len, &src_io);
            if (dst && src) {
                memcpy(dst, src, d->len);
                /* Spoils the first byte, for example 0xFF into 0xA5, and still reports success, so
                   the error shows up just by comparing the data. */
                if (fault == KSTANDIN_DMA_CORRUPT && d->len)
                    ((unsigned char *)dst)[0] ^= 0x5A;
            } else {
                state = DESC_FAILED;
            }
            pthread_mutex_unlock(&dma_lock);
            if (dst_io && dst)
                kstandin_unmap_window(dst);
            if (src_io && src)
                kstandin_unmap_window(src);
        }
        pthread_mutex_lock(&dma_lock);
        engine_copies++;
        pthread_mutex_unlock(&dma_lock);
        finish(e, d, state);
    }
    pthread_mutex_unlock(&e->lock);
    return NULL;
}

/* Gives the descriptor its cookie and does not start the copy; that takes engine_issue_pending. A
   refused submit returns a negative cookie and leaves the descriptor prepared. */
static dma_cookie_t engine_submit(struct dma_async_tx_descriptor *tx)
{
    struct engine_chan *e = engine_of(tx->chan);
    struct desc *d = container_of(tx, struct desc, tx);
    pthread_mutex_lock(&dma_lock);
    const int refuse = engine_fault == KSTANDIN_DMA_REFUSE_SUBMIT;
    pthread_mutex_unlock(&dma_lock);
    if (refuse)
        return -EIO;
    pthread_mutex_lock(&e->lock);
    d->state = DESC_SUBMITTED;
    /* Counts up before use, so the first cookie is 1, and 0 stays the mark of a descriptor that
       was not submitted. */
    tx->cookie = ++e->next_cookie;
    pthread_mutex_unlock(&e->lock);
    return tx->cookie;
}

static struct dma_async_tx_descriptor *engine_prep_memcpy(struct dma_chan *chan, dma_addr_t dst, dma_addr_t src,
                                                          size_t len, unsigned long flags)
{
    struct engine_chan *e = engine_of(chan);
    struct desc *d = calloc(1, sizeof *d);
    if (!d)
        return NULL;
    /* The caller may set the callback, its parameter and the unmap record on the returned
       descriptor before submitting it. */
    d->tx.chan = chan;
    d->tx.flags = flags;
    d->tx.tx_submit = engine_submit;
    d->dst = dst;
    d->src = src;
    d->len = len;
    pthread_mutex_lock(&e->lock);
    d->next = e->descs;
    e->descs = d;
    pthread_mutex_unlock(&e->lock);
    return &d->tx;
}

/* Releases all submitted descriptors to the worker, which is started the first time it is needed.
   If the thread cannot be created they stay issued, and the next call tries again. */
static void engine_issue_pending(struct dma_chan *chan)
{
    struct engine_chan *e = engine_of(chan);
    pthread_mutex_lock(&e->lock);
    for (struct desc *d = e->descs; d; d = d->next)
        if (d->state == DESC_SUBMITTED)
            d->state = DESC_ISSUED;
    if (!e->worker_running && pthread_create(&e->worker, NULL, engine_worker, e) == 0)
        e->worker_running = 1;
    pthread_cond_broadcast(&e->wake);
    pthread_mutex_unlock(&e->lock);
}

/* Finds the descriptor by its cookie. An unknown cookie gives DMA_ERROR, as do failed and aborted
   copies. */
static enum dma_status engine_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state)
{
    (void)state;
    struct engine_chan *e = engine_of(chan);
    enum dma_status status = DMA_ERROR;
    pthread_mutex_lock(&e->lock);
    for (struct desc *d = e->descs; d; d = d->next) {
        if (d->tx.cookie != cookie || d->state < DESC_SUBMITTED)
            continue;
        status = d->state == DESC_DONE ? DMA_COMPLETE : d->state == DESC_FAILED || d->state == DESC_ABORTED
                                                            ? DMA_ERROR
                                                            : DMA_IN_PROGRESS;
        break;
    }
    pthread_mutex_unlock(&e->lock);
    return status;
}

/* Stops the worker (a copy under way ends first) and aborts what is left:
 * no copy touches memory after this returns. As the boards' DMA driver
 * does, an aborted descriptor drops its unmap record without putting it:
 * whoever gave the record to the descriptor has lost that reference. */
/* Unmap records no one can put any more; their mappings stay reported. */
struct lost_unmap {
    struct dmaengine_unmap_data *unmap;
    struct lost_unmap *next;
};
static struct lost_unmap *lost_unmaps;

/* Puts the record aside without lowering its count. If the caller and the descriptor held one
   reference each, the caller's put brings 2 down to 1, so the mappings stay and
   kstandin_dma_report lists them. */
static void lose_unmap(struct dmaengine_unmap_data *unmap)
{
    struct lost_unmap *l = calloc(1, sizeof *l);
    if (!l)
        return;
    l->unmap = unmap;
    pthread_mutex_lock(&dma_lock);
    l->next = lost_unmaps;
    lost_unmaps = l;
    pthread_mutex_unlock(&dma_lock);
}

static int engine_terminate_all(struct dma_chan *chan)
{
    struct engine_chan *e = engine_of(chan);
    pthread_mutex_lock(&e->lock);
    e->stopping = 1;
    pthread_cond_broadcast(&e->wake);
    /* Read and cleared under the lock, so that of two callers just one joins the thread. */
    const int running = e->worker_running;
    e->worker_running = 0;
    pthread_mutex_unlock(&e->lock);
    /* The join is made without the channel's lock, as the worker needs it to see stopping and to
       leave. */
    if (running)
        pthread_join(e->worker, NULL);
    pthread_mutex_lock(&e->lock);
    /* Lets a later engine_issue_pending start a new worker on the same channel. */
    e->stopping = 0;
    for (struct desc *d = e->descs; d; d = d->next) {
        /* Finished descriptors keep their result, and prepared ones keep their unmap record for
           dma_release_channel to put. */
        if (d->state == DESC_SUBMITTED || d->state == DESC_ISSUED) {
            d->state = DESC_ABORTED;
            if (d->tx.unmap)
                lose_unmap(d->tx.unmap);
            d->tx.unmap = NULL;
        }
    }
    pthread_mutex_unlock(&e->lock);
    return 0;
}

/* Offers each free channel in turn and returns the first that has the wanted capabilities and that
   the filter accepts, or NULL. The filter may be NULL. */
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
    for (int i = 0; i < ENGINE_MAX_CHANNELS; i++) {
        struct engine_chan *e = &engine[i];
        pthread_mutex_lock(&dma_lock);
        const int offered = i < engine_channels && !e->held;
        if (offered) {
            /* Done once per channel, because the table is static and a released channel is handed
               out again with the same lock and condition. */
            if (!e->initialised) {
                pthread_mutex_init(&e->lock, NULL);
                pthread_cond_init(&e->wake, NULL);
                e->initialised = 1;
            }
            e->chan.device = &e->device;
            e->chan.chan_id = i;
            e->chan.dev = &e->chan_dev;
            e->chan_dev.dev_id = 0;
            e->device.dev = &e->dev;
            e->device.copy_align = 2;
            /* Cleared first, since an earlier request may have set other capabilities under a
               different fault. */
            dma_cap_zero(e->device.cap_mask);
            if (engine_fault == KSTANDIN_DMA_NO_MEMCPY) {
                dma_cap_set(DMA_INTERRUPT, e->device.cap_mask);
                e->device.device_prep_dma_memcpy = NULL;
            } else {
                dma_cap_set(DMA_MEMCPY, e->device.cap_mask);
                e->device.device_prep_dma_memcpy = engine_prep_memcpy;
            }
            e->device.device_issue_pending = engine_issue_pending;
            e->device.device_tx_status = engine_tx_status;
            e->device.device_terminate_all = engine_terminate_all;
            /* The channel is claimed before the filter sees it, so no other request can get it
               meanwhile and the filter can run without dma_lock. */
            e->held = 1;
        }
        pthread_mutex_unlock(&dma_lock);
        if (!offered)
            continue;
        /* Zero means that no wanted bit is missing: wanting 01 from a channel with 11 leaves 00,
           from one with 10 it leaves 01 and the channel is passed over. */
        if ((mask->bits[0] & ~e->device.cap_mask.bits[0]) == 0 && (!fn || fn(&e->chan, fn_param)))
            return &e->chan;
        pthread_mutex_lock(&dma_lock);
        e->held = 0;
        pthread_mutex_unlock(&dma_lock);
    }
    return NULL;
}

/* Ends the worker first, so nothing else uses the descriptors while they are freed. Descriptors
   obtained from this channel are invalid afterwards. */
void dma_release_channel(struct dma_chan *chan)
{
    struct engine_chan *e = engine_of(chan);
    engine_terminate_all(chan);
    pthread_mutex_lock(&e->lock);
    struct desc *d = e->descs;
    e->descs = NULL;
    pthread_mutex_unlock(&e->lock);
    while (d) {
        struct desc *next = d->next;
        dmaengine_unmap_put(d->tx.unmap); /* a descriptor never submitted or run */
        free(d);
        d = next;
    }
    /* The channel becomes free last, so a new holder does not meet leftovers of the old one. */
    pthread_mutex_lock(&dma_lock);
    e->held = 0;
    pthread_mutex_unlock(&dma_lock);
}

/* Lists held channels and live mappings for kstandin_registered; it adds nothing when all has been
   released. */
void kstandin_dma_report(struct kstandin_text *t)
{
    pthread_mutex_lock(&dma_lock);
    for (int i = 0; i < ENGINE_MAX_CHANNELS; i++)
        if (engine[i].held)
            kstandin_text_add(t, "dma channel %d held\n", i);
    for (struct dma_mapping *m = dma_mappings; m; m = m->next)
        kstandin_text_add(t, "dma mapping of %zu bytes\n", m->size);
    pthread_mutex_unlock(&dma_lock);
}
