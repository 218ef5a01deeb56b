/* The display message ring of the receiver's and the transmitter's modules
 * (evring_decoder, evring): two-character messages in a 2048-byte ring that
 * interrupt handlers fill and "/dev/evring" reads, and the steps by which
 * both modules publish that device, each step with its undo.
 *
 * `rp` equal to `wp` is empty, and one byte always stays unused so that a
 * full ring differs from an empty one. The lock guards the positions and the
 * bytes against the interrupt handlers; the semaphore keeps readers (and the
 * receiver's client writers) one at a time.
 *
 * This header defines no object. Each module defines its own parameters of
 * the device (`evring_major`, default 99, 0 for a major the kernel chooses;
 * `evring_minor`, 0; `evring_nr_devs`, 1; `debug`, 0), its session
 * identifier `evring_session_id` (EVRING_SESSION_ID at load) and that
 * identifier's attributes `dev_attr_session_id` and `dev_attr_set_session_id`
 * (made with evring_session_id_show_text and evring_session_id_parse), since
 * a module's parameters and attributes are its own. */
#ifndef VOST_EVRING_RING_H
#define VOST_EVRING_RING_H

#include <linux/module.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "kcompat.h"

#define EVRING_BUFFER_SIZE 2048
#define EVRING_IRQ 61
#define EVRING_HISTORY 6
#define EVRING_SESSION_ID 0x12345678u
#define EVRING_READ_LIMIT 8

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

/* Takes the register window from the interrupt handlers and the report,
 * which read it under the ring's lock, then unmaps it. */
static inline void evring_regs_unmap(struct evring_ring *r, void __iomem **regs)
{
    unsigned long flags;
    void __iomem *old;

    spin_lock_irqsave(&r->lock, flags);
    old = *regs;
    *regs = NULL;
    spin_unlock_irqrestore(&r->lock, flags);
    if (old)
        iounmap(old);
}

/* ------------------------------------------------------------------ session identifier */

static inline ssize_t evring_session_id_show_text(char *buf, u32 id)
{
    return sprintf(buf, "%x\n", id);
}

static inline void evring_session_id_parse(const char *buf, u32 *id)
{
    unsigned int parsed;
    if (sscanf(buf, "%8x", &parsed) == 1)
        *id = parsed;
}

/* ------------------------------------------------------------------ publishing the device */

/* What a module published of the ring's device. Each module runs the steps
 * below in its own order; a failed load undoes the steps taken in reverse,
 * and unload runs the undos in the module's own order. An undo of a step not
 * taken does nothing. */
struct evring_files {
    struct class *cls;
    struct device *info;
    struct device_attribute *attrs[2]; /* NULL where creation failed */
    dev_t devno;
    int nr_devs;
    int region_held;
    struct cdev cdev;
    int cdev_added;
    struct proc_dir_entry *proc;
};

/* The class "evring"; without it the load fails. */
static inline int evring_class_create(struct evring_files *f)
{
    struct class *cls = class_create(THIS_MODULE, "evring");

    if (IS_ERR(cls)) {
        printk(KERN_ERR "kestal_evring: device class NOT registered correctly\n");
        return PTR_ERR(cls);
    }
    f->cls = cls;
    return 0;
}

static inline void evring_class_destroy(struct evring_files *f)
{
    if (f->cls)
        class_destroy(f->cls);
    f->cls = NULL;
}

/* The class's device "Information", for the session identifier's two
 * attributes only (the ring's node is /dev/evring, made by the board). A
 * missing attribute is logged and the load goes on. */
static inline int evring_info_create(struct evring_files *f, struct device_attribute *session_id,
                                     struct device_attribute *set_session_id)
{
    struct device *info = device_create(f->cls, NULL, MKDEV(0, 0), NULL, "Information");
    int i;

    if (IS_ERR(info)) {
        printk(KERN_ERR "failed to create kestal_evring_device\n");
        return PTR_ERR(info);
    }
    f->info = info;
    f->attrs[0] = session_id;
    f->attrs[1] = set_session_id;
    for (i = 0; i < 2; i++) {
        if (device_create_file(info, f->attrs[i])) {
            printk(KERN_WARNING "failed to create show /sys endpoint - continuing without\n");
            f->attrs[i] = NULL;
        }
    }
    return 0;
}

static inline void evring_info_destroy(struct evring_files *f)
{
    int i;

    for (i = 1; i >= 0; i--)
        if (f->attrs[i])
            device_remove_file(f->info, f->attrs[i]);
    f->attrs[0] = f->attrs[1] = NULL;
    if (f->info)
        device_destroy(f->cls, MKDEV(0, 0));
    f->info = NULL;
}

/* The character device region of `nr_devs` minors from `minor`: under
 * `*major`, or under a free major that the kernel chooses when `*major` is
 * 0 (then stored in `*major`). */
static inline int evring_region_get(struct evring_files *f, int *major, int minor, int nr_devs)
{
    dev_t devno = 0;
    int ret;

    if (*major) {
        devno = MKDEV(*major, minor);
        ret = register_chrdev_region(devno, nr_devs, "evring");
    } else {
        ret = alloc_chrdev_region(&devno, minor, nr_devs, "evring");
        *major = MAJOR(devno);
    }
    if (ret < 0) {
        printk(KERN_WARNING "evring: can't get major %d\n", *major);
        return ret;
    }
    f->devno = devno;
    f->nr_devs = nr_devs;
    f->region_held = 1;
    return 0;
}

static inline void evring_region_put(struct evring_files *f)
{
    if (f->region_held)
        unregister_chrdev_region(f->devno, f->nr_devs);
    f->region_held = 0;
}

/* The character device over the region. Its failure is the caller's to
 * log (the modules word it differently); the load goes on without it. */
static inline int evring_cdev_add(struct evring_files *f, const struct file_operations *fops)
{
    int ret;

    cdev_init(&f->cdev, fops);
    f->cdev.owner = THIS_MODULE;
    ret = cdev_add(&f->cdev, f->devno, f->nr_devs);
    f->cdev_added = ret == 0;
    return ret;
}

static inline void evring_cdev_del(struct evring_files *f)
{
    if (f->cdev_added)
        cdev_del(&f->cdev);
    f->cdev_added = 0;
}

/* The statistics report "/proc/evring"; without it the load fails. */
static inline int evring_proc_create(struct evring_files *f, const kcompat_proc_fops *fops)
{
    f->proc = proc_create("evring", 0, NULL, fops);
    return f->proc ? 0 : -ENOMEM;
}

static inline void evring_proc_remove(struct evring_files *f)
{
    if (f->proc)
        proc_remove(f->proc);
    f->proc = NULL;
}

#endif
