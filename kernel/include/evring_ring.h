/* The display message ring of the receiver's and the transmitter's modules
 * (evring_decoder, evring): two-character messages in a 2048-byte ring that
 * interrupt handlers fill and "/dev/evring" reads, the module parameters of
 * that device, and the session identifier attributes of the "Information"
 * device of class "evring". Each of the two modules includes it once.
 *
 * `rp` equal to `wp` is empty, and one byte always stays unused so that a
 * full ring differs from an empty one. The lock guards the positions and the
 * bytes against the interrupt handlers; the semaphore keeps readers (and the
 * receiver's client writers) one at a time. */
#ifndef VOST_EVRING_RING_H
#define VOST_EVRING_RING_H

#include <linux/moduleparam.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#define EVRING_BUFFER_SIZE 2048
#define EVRING_IRQ 61
#define EVRING_HISTORY 6
#define EVRING_SESSION_ID 0x12345678u
#define EVRING_READ_LIMIT 8

static int evring_major = 99;
static int evring_minor;
static int evring_nr_devs = 1;
static int debug;
module_param(evring_major, int, S_IRUGO);
module_param(evring_minor, int, S_IRUGO);
module_param(evring_nr_devs, int, S_IRUGO);
module_param(debug, int, S_IRUGO);

struct evring_ring {
    char buffer[EVRING_BUFFER_SIZE];
    char *end;
    char *rp;
    char *wp;
    int buffersize;
    wait_queue_head_t inq;  /* readers */
    wait_queue_head_t outq; /* writers */
    struct semaphore sem;
    spinlock_t lock;
};

static inline void evring_ring_init(struct evring_ring *r)
{
    r->buffersize = EVRING_BUFFER_SIZE;
    r->end = r->buffer + EVRING_BUFFER_SIZE;
    r->rp = r->wp = r->buffer;
    init_waitqueue_head(&r->inq);
    init_waitqueue_head(&r->outq);
    sema_init(&r->sem, 1);
    spin_lock_init(&r->lock);
}

/* Free bytes, the unused one included; lock held. */
static inline int evring_ring_free(const struct evring_ring *r)
{
    if (r->rp == r->wp)
        return r->buffersize;
    return ((r->rp + r->buffersize - r->wp) % r->buffersize);
}

/* Bytes go in one at a time and wrap at the end, so that a message never
 * runs past the buffer, whatever position a one-byte write left; lock held. */
static inline void evring_ring_put_byte(struct evring_ring *r, char c)
{
    *r->wp++ = c;
    if (r->wp == r->end)
        r->wp = r->buffer;
}

/* Queues `count` messages (pairs of bytes) together, or none when they do
 * not all fit: then -ENOSPC, for the caller to count; lock held. */
static inline int evring_ring_queue(struct evring_ring *r, const char *pairs, int count)
{
    int i;
    if (evring_ring_free(r) < 2 * count + 1)
        return -ENOSPC;
    for (i = 0; i < 2 * count; i++)
        evring_ring_put_byte(r, pairs[i]);
    return 0;
}

static inline int evring_ring_has_data(struct evring_ring *r)
{
    unsigned long flags;
    int has;
    spin_lock_irqsave(&r->lock, flags);
    has = r->rp != r->wp;
    spin_unlock_irqrestore(&r->lock, flags);
    return has;
}

/* Room for `count` bytes besides the unused one. */
static inline int evring_ring_has_room(struct evring_ring *r, size_t count)
{
    unsigned long flags;
    int room;
    spin_lock_irqsave(&r->lock, flags);
    room = evring_ring_free(r) - 1 >= (int)count;
    spin_unlock_irqrestore(&r->lock, flags);
    return room;
}

/* Empties the ring; lock held. */
static inline void evring_ring_empty(struct evring_ring *r)
{
    r->rp = r->wp = r->buffer;
}

/* A read of at most `max` bytes: waits while the ring is empty (a
 * non-blocking file gets -EAGAIN when `nonblock_again`), -ERESTARTSYS on a
 * signal, -EFAULT on a copy failure, which leaves the bytes in the ring.
 * Bytes are read in order across the buffer's end, so that a message that
 * a one-byte client write left straddling it still comes whole. */
static inline ssize_t evring_ring_read(struct evring_ring *r, struct file *filp, char __user *buf,
                                       size_t count, size_t max, int nonblock_again)
{
    char bytes[EVRING_READ_LIMIT];
    unsigned long flags;
    size_t n, i;
    int pos;

    if (down_interruptible(&r->sem))
        return -ERESTARTSYS;
    while (!evring_ring_has_data(r)) {
        up(&r->sem);
        if (nonblock_again && (filp->f_flags & O_NONBLOCK))
            return -EAGAIN;
        if (wait_event_interruptible(r->inq, evring_ring_has_data(r)))
            return -ERESTARTSYS;
        if (down_interruptible(&r->sem))
            return -ERESTARTSYS;
    }
    spin_lock_irqsave(&r->lock, flags);
    n = (size_t)(r->buffersize - evring_ring_free(r));
    n = min(n, min(count, min(max, sizeof bytes)));
    pos = (int)(r->rp - r->buffer);
    for (i = 0; i < n; i++)
        bytes[i] = r->buffer[(pos + (int)i) % r->buffersize];
    spin_unlock_irqrestore(&r->lock, flags);

    if (copy_to_user(buf, bytes, n)) {
        up(&r->sem);
        return -EFAULT;
    }
    spin_lock_irqsave(&r->lock, flags);
    r->rp = r->buffer + (pos + (int)n) % r->buffersize;
    spin_unlock_irqrestore(&r->lock, flags);
    up(&r->sem);
    wake_up_interruptible(&r->outq);
    return n;
}

/* ------------------------------------------------------------------ session identifier */

static u32 evring_session_id = EVRING_SESSION_ID;

static ssize_t session_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%x\n", evring_session_id);
}

static ssize_t set_session_id_store(struct device *d, struct device_attribute *attr, const char *buf,
                                    size_t count)
{
    unsigned int id;
    if (sscanf(buf, "%8x", &id) == 1)
        evring_session_id = id;
    return count;
}

static DEVICE_ATTR(session_id, S_IRUGO, session_id_show, NULL);
static DEVICE_ATTR(set_session_id, S_IWUSR, NULL, set_session_id_store);

#endif
