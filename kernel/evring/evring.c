/*
 * evring: the transmitter board's display message ring.
 *
 * Turns the capture hardware's interrupts for the two video input heads into
 * two-character messages for the one process that holds /dev/evring open:
 * '1'/'6' and a buffer digit (a frame captured by head 1/2), "22"/"77" (the
 * head's input changed), "40"/"90" (the head lost sync). While a head has no
 * sync its frames are withheld; when its input changes, its messages still
 * waiting are marked stale ('5'). Shares with the receiver's module the
 * device, class and attribute names.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/poll.h>
#include <linux/interrupt.h>
#include <linux/gpio.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>

#include "kcompat.h"
#include "evring_ring.h"

/* The device's parameters and session identifier (evring_ring.h says why
 * they are the module's own). `debug` changes nothing. */
static int evring_major = 99;
static int evring_minor;
static int evring_nr_devs = 1;
static int debug;
module_param(evring_major, int, S_IRUGO);
module_param(evring_minor, int, S_IRUGO);
module_param(evring_nr_devs, int, S_IRUGO);
module_param(debug, int, S_IRUGO);

/* Loading the module sets this again, so a value stored through set_session_id lasts until unload. */
static u32 evring_session_id = EVRING_SESSION_ID;

static ssize_t session_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
    return evring_session_id_show_text(buf, evring_session_id);
}

static ssize_t set_session_id_store(struct device *d, struct device_attribute *attr, const char *buf,
                                    size_t count)
{
    /* The whole write is reported as consumed, so user space does not send the rest again. */
    evring_session_id_parse(buf, &evring_session_id);
    return count;
}

/* Reading and writing use two attributes: everyone may read session_id, and only the owner may
   write set_session_id. */
static DEVICE_ATTR(session_id, S_IRUGO, session_id_show, NULL);
static DEVICE_ATTR(set_session_id, S_IWUSR, NULL, set_session_id_store);

#define EVRING_READ_MAX 6
#define GPIO_SYNC_DETECT_H1 78
#define GPIO_SYNC_DETECT_H2 79
#define EVRING_ALLOC_TEST_SIZE 2000000
#define EVRING_ALLOC_TEST_CLEAR 1000000

/* Encoder registers (offsets in the mapped window). */
#define REG_INT_MASK 0x8000
#define REG_INT_STATUS 0x8004
#define REG_FIFO_STATUS 0x800C

#define INT_FIFO_ERROR 0x0001u
#define INT_FRAME_H1 0x1000u
#define INT_FRAME_H2 0x2000u
#define INT_RES_H1 0x4000u
#define INT_RES_H2 0x8000u

/* What differs between the two heads. */
struct evring_head_desc {
    const char *handler;     /* the sync-detect handler's name, for its log lines */
    unsigned int gpio;
    const char *gpio_label;
    u32 frame_reg;           /* 16-bit frame count */
    u32 detect_reg;          /* bit 0: resolution detection running */
    u32 width_reg;           /* 16-bit width, height 2 bytes on */
    u32 hsync_reg, vsync_reg, pclk_reg, hpv_reg, deph_reg;
    /* The group includes the head's frame and resolution bits: 0xF5000 contains 0x1000 and 0x4000,
       0xF0A000 contains 0x2000 and 0x8000. Masking the group therefore silences frames as well as
       input changes. */
    u32 input_group;         /* the head's input interrupts */
    char frame_class;
    u8 history_type;
    char changed[3];         /* input changed */
    char lost[3];            /* sync lost */
    /* A class is the first character of a message; ring_mark_stale walks this string up to its
       terminator. */
    char classes[4];         /* every class of the head, in marking order */
};

/* The initialisers are positional and must follow the field order above. Index 0 is head 1
   throughout the driver. */
static const struct evring_head_desc heads[2] = {
    {"evring_syncDetect_h1_irq", GPIO_SYNC_DETECT_H1, "evring_vsync_h1", 0x8408, 0x8402, 0x8414,
     0xDF60, 0xDF64, 0xDF68, 0xDF6C, 0xDF88, 0xF5000, '1', 1, "22", "40", "421"},
    {"evring_syncDetect_h2_irq", GPIO_SYNC_DETECT_H2, "evring_vsync_h2", 0x8508, 0x8502, 0x8514,
     0xDF70, 0xDF74, 0xDF78, 0xDF7C, 0xDF8C, 0xF0A000, '6', 6, "77", "90", "976"},
};

/* The frame is a buffer index from 0 to 3. The type is the head's history_type, or 0 for an entry
   not yet filled. */
struct evring_history {
    u32 frame;
    u32 type;
};

struct evring_head {
    /* Follows the sync line even while the device is closed, and evring_reset_head leaves it
       alone, so a new session knows whether to withhold frames. */
    int sync_lost;
    /* The last buffer index seen, 0 to 3, from which the next interrupt works out how many frames
       are new. */
    u32 last_frame;
    /* A request set by a write and carried out by the next evring_isr, which resets the head and
       clears it. */
    int session_started;
    struct evring_history history[EVRING_HISTORY];
    int history_idx;
    u32 codecTotalFullFrames;
    u32 codecTotalPartialFrames;
    u32 totalSyncLossDetects;
    u32 totalSyncRestoreDetects;
    u32 totalResolutionChanges;
    /* What open obtained for this head, so release frees only that. */
    int gpio_held;
    int irq_held;
};

/* A block kept by the allocation test until unload. */
struct evring_alloc {
    struct evring_alloc *next;
    void *block;
};

/* Locks are taken in the order evring_mutex, open_lock, ring lock. dev_opened changes only with
   both open_lock and the ring lock held, so interrupt handlers can test it under the ring lock
   alone. */
struct evring_dev {
    struct evring_ring ring; /* its lock also guards the counters and heads */
    struct mutex open_lock;  /* dev_opened */
    int dev_opened;
    int main_irq_held;
    void __iomem *regs;
    u32 in_isr;
    u32 irqs;
    u32 overflows;
    u32 masked_int_recv;
    u32 hif_err;
    u32 hif_no_hif_status;
    struct evring_head head[2];
    long total_allocated;
    /* Blocks of the allocation test, linked under open_lock and freed at unload. */
    struct evring_alloc *allocations;
};

static struct evring_dev evringData;
static struct evring_files evring_files;
static DEFINE_MUTEX(evring_mutex);

/* ------------------------------------------------------------------ ring */

/* Queues `count` messages (pairs) together or none; lock held. */
static void ring_queue(struct evring_dev *dev, const char *pairs, int count)
{
    /* Counts refused messages, not refused calls: three frames that do not fit add 3. */
    if (count && evring_ring_queue(&dev->ring, pairs, count))
        dev->overflows += count;
}

/* Rewrites to '5' the class of every waiting message of the given classes. */
static void ring_mark_stale(struct evring_dev *dev, const char *classes)
{
    const char *cls;
    char *slot;
    /* Only the class changes and the digit stays, so "13" becomes "53". Stepping by two relies on
       messages starting at even offsets. The whole buffer is scanned, not just the part between rp
       and wp. Callers hold the ring lock and mark before they queue, otherwise a new message of
       the same class would turn stale too. */
    for (cls = classes; *cls; cls++)
        for (slot = dev->ring.buffer; slot + 1 < dev->ring.end; slot += 2)
            if (*slot == *cls)
                *slot = '5';
}

/* Lock held. */
static void evring_reset_head(struct evring_head *h)
{
    /* sync_lost and the two held flags must survive this: the first describes the input, and the
       others tell evring_release_irqs what to free. */
    memset(h->history, 0, sizeof h->history);
    h->history_idx = 0;
    h->last_frame = 0;
    h->codecTotalFullFrames = 0;
    h->codecTotalPartialFrames = 0;
    h->totalSyncLossDetects = 0;
    h->totalSyncRestoreDetects = 0;
    h->totalResolutionChanges = 0;
}

/* ------------------------------------------------------------------ interrupts */

/* A head's frame interrupt; lock held. */
static void evring_head_frames(struct evring_dev *dev, int index)
{
    const struct evring_head_desc *desc = &heads[index];
    struct evring_head *h = &dev->head[index];
    char pairs[2 * 3];
    /* The low two bits select one of four buffers. Up to three new frames can be told apart; a
       full round of four looks like no change. */
    u32 f = readw(dev->regs + desc->frame_reg) & 3;
    int n, i, queued = 0;

    if (f == h->last_frame) {
        printk("evring: ........evring_isr() - current_frame_count =last_frame_count = 0x%x........ \n", f);
        return;
    }
    /* The index wraps after 3. Going from 3 to 1 gives -2, plus 4 is 2 new frames, and the loop
       below reports buffers 0 and 1, oldest first. Since equal indexes returned above, n is 1 to
       3, which is why pairs has room for three messages. */
    n = (int)f - (int)h->last_frame;
    if (n <= 0)
        n += 4;
    /* Updated even when nothing gets queued, so frames that pass while the device is closed or
       without sync are not reported later as a backlog. */
    h->last_frame = f;
    for (i = n - 1; i >= 0; i--) {
        /* The unsigned subtraction may wrap, which the mask makes harmless: (0 - 1) & 3 is 3. */
        u32 buffer = (f - i) & 3;
        h->codecTotalFullFrames++;
        h->history[h->history_idx].frame = buffer;
        h->history[h->history_idx].type = desc->history_type;
        h->history_idx = (h->history_idx + 1) % EVRING_HISTORY;
        /* A withheld frame still counts in the total and the history; only its message is dropped. */
        if (h->sync_lost)
            continue;
        pairs[2 * queued] = desc->frame_class;
        pairs[2 * queued + 1] = (char)('0' + buffer);
        queued++;
    }
    if (!dev->dev_opened) {
        printk("Not queueing FF........device is not open: dev_opened = %d. \n", dev->dev_opened);
        return;
    }
    /* With every frame withheld, queued is 0 and ring_queue does nothing. */
    ring_queue(dev, pairs, queued);
}

/* A head's resolution change; lock held. */
static void evring_head_resolution(struct evring_dev *dev, int index, u32 status)
{
    const struct evring_head_desc *desc = &heads[index];
    struct evring_head *h = &dev->head[index];
    /* A terminated string, because ring_mark_stale stops at the zero. Only waiting frames go stale
       here; earlier change and sync-loss messages stay as they are. */
    char frame_class[2] = {desc->frame_class, '\0'};
    u32 mask, masked;

    printk("evring: evring_isr()  video %d (head %d) Res Change ............ \n", index, index + 1);
    /* Returning before the mask is touched leaves the head's interrupts enabled while nobody has
       the device open. */
    if (!dev->dev_opened) {
        printk("Not queueing Res Change........device is not open: dev_opened = %d. \n", dev->dev_opened);
        return;
    }
    h->totalResolutionChanges++;
    /* This read-modify-write needs the ring lock, since the sync handlers change the same
       register. With mask 0xFFF001, head 1 leaves 0xF0A001: the other head's bits and the FIFO
       error stay enabled. */
    mask = readl(dev->regs + REG_INT_MASK);
    masked = mask & ~desc->input_group;
    writel(masked, dev->regs + REG_INT_MASK);
    printk("evring: evring_isr()  Resolution Change Irq (Masked)....%x mask %x, new %x\n", status, mask, masked);
    ring_mark_stale(dev, frame_class);
    ring_queue(dev, desc->changed, 1);
}

static irqreturn_t evring_isr(int irq, void *dev_id)
{
    struct evring_dev *dev = dev_id;
    void __iomem *regs = dev->regs;
    u32 status, mask, serviced;
    int i;

    /* The plain lock is enough in the interrupt handler; process context has to use the irqsave
       form, or this handler could spin on a lock its own CPU holds. */
    spin_lock(&dev->ring.lock);
    for (i = 0; i < 2; i++) {
        /* Done before any event is handled, so the frames of this interrupt already count towards
           the new session. Pending requests are honoured even if the interrupt turns out to have
           nothing to service. */
        if (dev->head[i].session_started) {
            evring_reset_head(&dev->head[i]);
            dev->head[i].session_started = 0;
        }
    }
    dev->irqs++;
    dev->in_isr = 1;
    status = readl(regs + REG_INT_STATUS);
    mask = readl(regs + REG_INT_MASK);
    /* Only enabled sources are handled; a status bit that is masked off does not lead to a
       message. */
    serviced = status & mask;
    if (!serviced) {
        printk("evring: evring_isr()  - Interrupt Status Address contains 0 ?????? \n");
        dev->masked_int_recv++;
        goto done;
    }
    /* Acknowledges everything that was read, masked bits included. Doing it before the handling
       keeps an event that arrives meanwhile from being wiped by a late acknowledge. */
    writel(status, regs + REG_INT_STATUS);

    if (serviced & INT_FIFO_ERROR) {
        u32 fifo = readl(regs + REG_FIFO_STATUS);
        printk("evring: evring_isr()  FIFO Error \n");
        if (fifo) {
            dev->hif_err++;
            printk("evring: fifo error status int_high_org 0x%8.8x\n0x%8.8x", status, fifo);
        } else {
            dev->hif_no_hif_status++;
            printk("evring: int error status int_high_org 0x%8.8x\nbut no fifo error", status);
        }
    }
    /* A frame interrupt with an unchanged index skips only its own bit. */
    if (serviced & INT_FRAME_H1)
        evring_head_frames(dev, 0);
    if (serviced & INT_FRAME_H2)
        evring_head_frames(dev, 1);
    /* Handled after the frames on purpose: frames queued by this same interrupt belong to the old
       input and must be marked. With both bits of head 1 set, "12" is queued, turns into "52", and
       "22" follows. */
    if (serviced & INT_RES_H1)
        evring_head_resolution(dev, 0, status);
    if (serviced & INT_RES_H2)
        evring_head_resolution(dev, 1, status);
done:
    dev->in_isr = 0;
    spin_unlock(&dev->ring.lock);
    /* Wakes readers after the lock is dropped and even if nothing was queued, so a woken reader
       has to check the ring again. */
    wake_up_interruptible(&dev->ring.inq);
    return IRQ_HANDLED;
}

static void evring_sync_detect(struct evring_dev *dev, int index)
{
    const struct evring_head_desc *desc = &heads[index];
    struct evring_head *h = &dev->head[index];
    void __iomem *regs = dev->regs;
    /* The interrupt fires on both edges, so the level decides what happened: high means sync is
       back, low means it is lost. */
    int level = gpio_get_value(desc->gpio);
    u32 mask;

    spin_lock(&dev->ring.lock);
    mask = readl(regs + REG_INT_MASK);
    printk("%s() gpio_value  = %d. (mask=%x) \n", desc->handler, level, mask);
    printk(KERN_DEBUG "%s() hsync count = %u, vsync count = %u, pixel clock count = %u\n", desc->handler,
           readl(regs + desc->hsync_reg), readl(regs + desc->vsync_reg), readl(regs + desc->pclk_reg));
    printk(KERN_DEBUG "%s() hsync per vsync = %u, DE per hsync = %u\n", desc->handler,
           readl(regs + desc->hpv_reg), readl(regs + desc->deph_reg));
    printk(KERN_DEBUG "%s() width = %u, height = %u, resolution detection running = %u\n",
           desc->handler, readw(regs + desc->width_reg), readw(regs + desc->width_reg + 2),
           readb(regs + desc->detect_reg) & 1u);
    if (level) {
        /* Kept up to date with the device closed too; only the counters, the interrupt mask and
           the messages depend on an open device. */
        h->sync_lost = 0;
        if (dev->dev_opened) {
            h->totalSyncRestoreDetects++;
            /* The group is masked first and its pending bits cleared second, so no event left over
               from before the sync returned can reach evring_isr. */
            writel(mask & ~desc->input_group, regs + REG_INT_MASK);
            writel(desc->input_group, regs + REG_INT_STATUS);
            /* Everything of this head still waiting is out of date now. Marking must come before
               queueing, because the classes include that of the message queued next. */
            ring_mark_stale(dev, desc->classes);
            ring_queue(dev, desc->changed, 1);
        }
    } else {
        /* From here on evring_head_frames withholds this head's frames. The interrupt mask is left
           as it is. */
        h->sync_lost = 1;
        if (dev->dev_opened) {
            h->totalSyncLossDetects++;
            ring_mark_stale(dev, desc->classes);
            ring_queue(dev, desc->lost, 1);
        }
    }
    spin_unlock(&dev->ring.lock);
    wake_up_interruptible(&dev->ring.inq);
}

/* Both sync interrupts pass the same dev_id, so the handler function itself is what tells the
   heads apart. */
static irqreturn_t evring_syncDetect_h1_irq(int irq, void *dev_id)
{
    evring_sync_detect(dev_id, 0);
    return IRQ_HANDLED;
}

static irqreturn_t evring_syncDetect_h2_irq(int irq, void *dev_id)
{
    evring_sync_detect(dev_id, 1);
    return IRQ_HANDLED;
}

static irq_handler_t const sync_handlers[2] = {evring_syncDetect_h1_irq, evring_syncDetect_h2_irq};

/* ------------------------------------------------------------------ open and release */

/* Frees what open obtained, in reverse. */
static void evring_release_irqs(struct evring_dev *dev)
{
    int i;
    for (i = 1; i >= 0; i--) {
        struct evring_head *h = &dev->head[i];
        /* The interrupt goes before the GPIO it is derived from. free_irq waits for a running
           handler, and the handlers take the ring lock, so this must never be called with that
           lock held. */
        if (h->irq_held)
            free_irq(gpio_to_irq(heads[i].gpio), dev);
        if (h->gpio_held)
            gpio_free(heads[i].gpio);
        /* Clearing the flags makes a second call harmless, as when evring_remove runs after a
           normal release. */
        h->irq_held = h->gpio_held = 0;
    }
    if (dev->main_irq_held)
        free_irq(EVRING_IRQ, dev);
    dev->main_irq_held = 0;
}

static void evring_setup_irqs(struct evring_dev *dev)
{
    int ret, i;

    /* Without a probed device there are no registers, and the handlers would read through a null
       pointer. The open still succeeds, just without interrupts. */
    if (!dev->regs) {
        printk(KERN_ERR "evring_open() no registers mapped - no interrupts\n");
        return;
    }
    /* The handler may run as soon as this returns, so the ring and the heads must be ready before
       this function is called. */
    ret = request_irq(EVRING_IRQ, evring_isr, 0, "evring", dev);
    if (ret) {
        printk(KERN_ERR "%s: Failed to register interrupt handler. ret=%d\n", "setup_irqs", ret);
        return;
    }
    dev->main_irq_held = 1;
    for (i = 0; i < 2; i++) {
        struct evring_head *h = &dev->head[i];
        /* A head whose GPIO or interrupt is refused is skipped, and the other head still works.
           The held flags record how far each one got. */
        if (gpio_request(heads[i].gpio, heads[i].gpio_label)) {
            if (i == 0)
                printk(" evring_init() - gpio_request(GPIO_SYNC_DETECT_H1) FAILS .............................................................\n");
            else
                printk(" evring_init() - gpio_request(GPIO_SYNC_DETECT_H2) FAILS \n");
            continue;
        }
        h->gpio_held = 1;
        gpio_direction_input(heads[i].gpio);
        ret = request_irq(gpio_to_irq(heads[i].gpio), sync_handlers[i],
                          IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING, "evring_vsync", dev);
        if (ret) {
            printk("evring_init() calling request_irq() - returns: %d.....\n", ret);
            gpio_free(heads[i].gpio);
            h->gpio_held = 0;
            continue;
        }
        h->irq_held = 1;
    }
}

static int evring_open(struct inode *inode, struct file *filp)
{
    struct evring_dev *dev = &evringData;
    unsigned long flags;
    int i;

    /* Both locks can be interrupted by a signal, and a lock already taken has to be given back
       before returning. */
    if (mutex_lock_interruptible(&evring_mutex))
        return -ERESTARTSYS;
    if (mutex_lock_interruptible(&dev->open_lock)) {
        mutex_unlock(&evring_mutex);
        return -ERESTARTSYS;
    }
    /* One opener at a time: a second open fails at once and does not wait. */
    if (dev->dev_opened) {
        printk("evring_open() ........already open dev_opened = %d. \n", dev->dev_opened);
        mutex_unlock(&dev->open_lock);
        mutex_unlock(&evring_mutex);
        return -EINVAL;
    }
    /* The flag, the empty ring and the cleared counters change together under the ring lock, so a
       handler sees either a closed device or a fresh session. */
    spin_lock_irqsave(&dev->ring.lock, flags);
    dev->dev_opened = 1;
    evring_ring_empty(&dev->ring);
    dev->irqs = dev->overflows = dev->masked_int_recv = 0;
    dev->hif_err = dev->hif_no_hif_status = 0;
    for (i = 0; i < 2; i++) {
        evring_reset_head(&dev->head[i]);
        /* Drops a reset request made in an earlier session, which would otherwise clear this
           session's first counts. */
        dev->head[i].session_started = 0;
    }
    spin_unlock_irqrestore(&dev->ring.lock, flags);
    /* Called after the spinlock is dropped because request_irq may sleep. open_lock is still held,
       which keeps a release or removal out. */
    evring_setup_irqs(dev);
    filp->private_data = dev;
    mutex_unlock(&dev->open_lock);
    mutex_unlock(&evring_mutex);
    return nonseekable_open(inode, filp);
}

static int evring_release(struct inode *inode, struct file *filp)
{
    struct evring_dev *dev = &evringData;
    unsigned long flags;

    /* Not interruptible, because a release cannot be tried again. */
    mutex_lock(&dev->open_lock);
    spin_lock_irqsave(&dev->ring.lock, flags);
    /* Cleared first, so handlers that still run while the interrupts are being freed queue nothing
       more. open_lock stays held until they are gone, so a new open cannot request them too early. */
    dev->dev_opened = 0;
    spin_unlock_irqrestore(&dev->ring.lock, flags);
    evring_release_irqs(dev);
    mutex_unlock(&dev->open_lock);
    return 0;
}

/* ------------------------------------------------------------------ read, write, poll */

static ssize_t evring_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
    /* The limit of 6 equals three two-character messages. */
    return evring_ring_read(&evringData.ring, filp, buf, count, EVRING_READ_MAX, 1);
}

/* The allocation test: memory the kernel keeps until the module goes. */
static void evring_alloc_test(struct evring_dev *dev)
{
    /* The list node is allocated apart from the block. If either allocation fails nothing is
       linked, and kfree accepts the null pointer. */
    struct evring_alloc *kept = kmalloc(sizeof *kept, GFP_KERNEL);
    void *block = kept ? vmalloc(EVRING_ALLOC_TEST_SIZE) : NULL;

    dev->total_allocated += EVRING_ALLOC_TEST_SIZE;
    if (!block) {
        kfree(kept);
        printk("evring_write () allocation failed\n");
        return;
    }
    /* Only the first half of the 2000000 bytes is cleared. */
    memset(block, 0, EVRING_ALLOC_TEST_CLEAR);
    kept->block = block;
    mutex_lock(&dev->open_lock);
    kept->next = dev->allocations;
    dev->allocations = kept;
    mutex_unlock(&dev->open_lock);
    printk("evring_write () total_allocated %ld\n", dev->total_allocated);
}

static ssize_t evring_write(struct file *filp, const char __user *buf, size_t count, loff_t *f_pos)
{
    struct evring_dev *dev = &evringData;
    unsigned long flags;
    char command;

    if (count == 0)
        return 0;
    /* Only the first byte is a command. The rest is ignored, yet the full count is returned, also
       for an unknown command. */
    if (copy_from_user(&command, buf, 1))
        return -EFAULT;
    switch (command) {
    case '9':
        printk("evring_write ()setting session_started\n");
        spin_lock_irqsave(&dev->ring.lock, flags);
        /* Only a request: '9' is for head 1 and '8' for head 2, and the reset itself waits for the
           next evring_isr. Until then the old counts stay visible in the proc file. */
        dev->head[0].session_started = 1;
        spin_unlock_irqrestore(&dev->ring.lock, flags);
        break;
    case '8':
        spin_lock_irqsave(&dev->ring.lock, flags);
        dev->head[1].session_started = 1;
        spin_unlock_irqrestore(&dev->ring.lock, flags);
        break;
    case '2':
        evring_alloc_test(dev);
        break;
    default:
        printk("evring_write ?????????????????????????? *buf= %c\n", command);
        break;
    }
    return count;
}

static unsigned int evring_poll(struct file *filp, poll_table *wait)
{
    struct evring_dev *dev = &evringData;
    unsigned int mask = 0;
    unsigned long flags;

    /* Registering on both queues comes before the ring is examined, so a message queued in between
       still wakes the poller. */
    poll_wait(filp, &dev->ring.inq, wait);
    poll_wait(filp, &dev->ring.outq, wait);
    spin_lock_irqsave(&dev->ring.lock, flags);
    /* Equal pointers mean an empty ring. */
    if (dev->ring.rp != dev->ring.wp)
        mask |= POLLIN | POLLRDNORM;
    if (evring_ring_free(&dev->ring) >= 3)
        mask |= POLLOUT | POLLWRNORM;
    spin_unlock_irqrestore(&dev->ring.lock, flags);
    return mask;
}

static const struct file_operations evring_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .open = evring_open,
    .read = evring_read,
    .write = evring_write,
    .poll = evring_poll,
    .release = evring_release,
};

/* ------------------------------------------------------------------ sysfs and procfs */

static void evring_history_text(const struct evring_head *h, char *out, size_t size)
{
    int i, used = 0;
    out[0] = '\0';
    for (i = 0; i < EVRING_HISTORY; i++) {
        /* history_idx is the next entry to be overwritten and so the oldest one; starting there
           prints the history from oldest to newest. */
        const struct evring_history *e = &h->history[(h->history_idx + i) % EVRING_HISTORY];
        /* used is the offset of the next line. A line such as "frame 3, type: 6" takes 17
           characters with its newline, well within the 32 reserved for each entry. */
        used += snprintf(out + used, size - used, "frame %u, type: %u\n", e->frame, e->type);
    }
}

static int evring_proc_show(struct seq_file *m, void *v)
{
    struct evring_dev *dev = &evringData;
    char history[2][EVRING_HISTORY * 32];
    struct evring_head h[2];
    u32 irqs, overflows, masked, hif_err, hif_none, in_isr, mask;
    unsigned long flags;

    /* Takes a copy under the lock and formats it afterwards, so the numbers belong together and
       interrupts are off only briefly. */
    spin_lock_irqsave(&dev->ring.lock, flags);
    memcpy(h, dev->head, sizeof h);
    irqs = dev->irqs;
    overflows = dev->overflows;
    masked = dev->masked_int_recv;
    hif_err = dev->hif_err;
    hif_none = dev->hif_no_hif_status;
    in_isr = dev->in_isr;
    /* Shows 0 when no device was probed, since there is no register window to read. */
    mask = dev->regs ? readl(dev->regs + REG_INT_MASK) : 0;
    spin_unlock_irqrestore(&dev->ring.lock, flags);
    evring_history_text(&h[0], history[0], sizeof history[0]);
    evring_history_text(&h[1], history[1], sizeof history[1]);

    seq_printf(m,
               "irqs=%u overflows=%u masked_int_recv=%u\n"
               "codecTotalFullFrames_h1=%u \ncodecTotalPartialFrames_h1=%u \n"
               "totalSyncLossDetects_h1=%u \ntotalSyncRestoreDetects_h1=%u \n"
               "totalResolutionChanges_h1=%u \nFrame History head 1\n%s"
               "codecTotalFullFrames_h2=%u \ncodecTotalPartialFrames_h2=%u \n"
               "totalSyncLossDetects_h2=%u \ntotalSyncRestoreDetects_h2=%u \n"
               "totalResolutionChanges_h2=%u \nFrame History head 2\n%s"
               "hif_err=%u hif_no_hif_status=%u\nin_isr=%u\nCurrent interrupt mask = %x\n",
               irqs, overflows, masked, h[0].codecTotalFullFrames, h[0].codecTotalPartialFrames,
               h[0].totalSyncLossDetects, h[0].totalSyncRestoreDetects, h[0].totalResolutionChanges,
               history[0], h[1].codecTotalFullFrames, h[1].codecTotalPartialFrames,
               h[1].totalSyncLossDetects, h[1].totalSyncRestoreDetects, h[1].totalResolutionChanges,
               history[1], hif_err, hif_none, in_isr, mask);
    return 0;
}

static int evring_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, evring_proc_show, NULL);
}

KCOMPAT_PROC_SINGLE(evring_proc_fops, evring_proc_open);

/* ------------------------------------------------------------------ platform driver */

static int evring_probe(struct platform_device *pdev)
{
    struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);

    if (!res) {
        printk(KERN_DEBUG "No memory resource\n");
        return -ENODEV;
    }
    /* The mapping goes into the global device, where evring_open looks for it before it requests
       any interrupt. */
    evringData.regs = ioremap_nocache(res->start, resource_size(res));
    if (!evringData.regs) {
        printk(KERN_ERR "evring: cannot map the encoder registers\n");
        return -ENOMEM;
    }
    return 0;
}

/* Stops the interrupts of an open left at unload (no release came); the
 * register window goes at unload, after the report that reads it. */
static int evring_remove(struct platform_device *pdev)
{
    struct evring_dev *dev = &evringData;

    /* The same lock as in evring_release, so the two cannot free the same interrupts at once. */
    mutex_lock(&dev->open_lock);
    evring_release_irqs(dev);
    mutex_unlock(&dev->open_lock);
    return 0;
}

static const struct of_device_id evring_of_match[] = {
    {.compatible = "xlnx,ps7-evring-1.00.a"},
    {},
};
/* Exports the match table so that the module can be loaded automatically for a matching device
   tree node. */
MODULE_DEVICE_TABLE(of, evring_of_match);

static struct platform_driver evring_driver = {
    .probe = evring_probe,
    .remove = evring_remove,
    .driver = {
        .name = "evringps",
        .owner = THIS_MODULE,
        .of_match_table = evring_of_match,
    },
};

/* ------------------------------------------------------------------ load and unload */

static void evring_free_allocations(struct evring_dev *dev)
{
    while (dev->allocations) {
        /* The link has to be read before the node that holds it is freed. */
        struct evring_alloc *next = dev->allocations->next;
        vfree(dev->allocations->block);
        kfree(dev->allocations);
        dev->allocations = next;
    }
}

/* A failed load undoes the steps taken, in reverse. */
static int __init evring_init(void)
{
    struct evring_dev *dev = &evringData;
    struct evring_files *f = &evring_files;
    int ret;

    printk(KERN_DEBUG "evring: evring_init v8 %s %s\n", VOST_BUILD_DATE, VOST_BUILD_TIME);
    printk(KERN_NOTICE "evring_init () ...................................V1.4\n");
    /* Must come before the steps below: it would wipe the ring, the mutex and the register pointer
       they set up. */
    memset(dev, 0, sizeof *dev);
    evring_session_id = EVRING_SESSION_ID;
    printk(KERN_NOTICE "evring_init - session_id:%x, size:%d\n", evring_session_id,
           (int)sizeof(evring_session_id));

    ret = evring_class_create(f);
    if (ret)
        return ret;
    ret = evring_info_create(f, &dev_attr_session_id, &dev_attr_set_session_id);
    if (ret)
        goto no_info;

    /* The ring and open_lock have to be ready before the character device is added, because an
       open can arrive from then on. */
    evring_ring_init(&dev->ring);
    mutex_init(&dev->open_lock);

    if (evring_major)
        printk(KERN_DEBUG "KERN_DEBUG: major: alloc_chrdev_region\n");
    else
        printk(KERN_DEBUG "KERN_DEBUG: alloc_chrdev_region\n");
    /* The major is passed by address, so the value logged below is the one the helper left there. */
    ret = evring_region_get(f, &evring_major, evring_minor, evring_nr_devs);
    if (ret)
        goto no_region;
    printk(KERN_DEBUG "evring_setup_dev() ..................devno = %d, evring_major = %d....\n",
           (int)f->devno, evring_major);
    ret = evring_cdev_add(f, &evring_fops);
    if (ret)
        printk(KERN_NOTICE "Error at cdev_add %d adding evring%d\n", ret, evring_minor);
    ret = evring_proc_create(f, &evring_proc_fops);
    if (ret)
        goto no_proc;
    /* Registered last because probing may happen inside this call and fills in the register
       pointer. */
    ret = platform_driver_register(&evring_driver);
    if (ret) {
        printk(KERN_ERR "evring: cannot register the platform driver: %d\n", ret);
        goto no_driver;
    }
    return 0;

/* Each label starts with the last step that succeeded and falls through to the earlier ones. A
   failed proc entry, for example, enters at no_proc and skips its own removal. */
no_driver:
    evring_proc_remove(f);
no_proc:
    evring_cdev_del(f);
    evring_region_put(f);
no_region:
    evring_info_destroy(f);
no_info:
    evring_class_destroy(f);
    return ret;
}

static void __exit evring_exit(void)
{
    struct evring_dev *dev = &evringData;
    struct evring_files *f = &evring_files;

    /* Runs evring_remove for a bound device, so no handler can touch the registers once they are
       unmapped. */
    platform_driver_unregister(&evring_driver);
    /* Has to precede the unmapping, since evring_proc_show reads the interrupt mask through the
       window. */
    evring_proc_remove(f);
    evring_regs_unmap(&dev->ring, &dev->regs);
    printk(KERN_NOTICE "evring_exit delete dev\n");
    evring_cdev_del(f);
    printk(KERN_NOTICE "evring_exit unregister\n");
    evring_region_put(f);
    evring_info_destroy(f);
    evring_class_destroy(f);
    /* Comes after the character device is gone, so no write can add to the list while it is being
       freed. */
    evring_free_allocations(dev);
}

module_init(evring_init);
module_exit(evring_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Display message ring of the transmitter");
