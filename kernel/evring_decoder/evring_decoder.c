/*
 * evring_decoder: the receiver board's display message ring.
 *
 * Turns the decoder's and the 2D engine's interrupts into two-character
 * messages ("10"/"11" a frame decoded for head 0/1, "00" a 2D operation done)
 * in a 2048-byte ring that the session daemon reads through /dev/evring.
 * Clients write their own messages ("99") into the same ring. Publishes the
 * display session identifier in sysfs and interrupt statistics in
 * /proc/evring.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>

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

/* Set back to EVRING_SESSION_ID at load, then replaced through set_session_id_store;
   session_id_show formats whatever it holds at that moment. */
static u32 evring_session_id = EVRING_SESSION_ID;

static ssize_t session_id_show(struct device *d, struct device_attribute *attr, char *buf)
{
    return evring_session_id_show_text(buf, evring_session_id);
}

static ssize_t set_session_id_store(struct device *d, struct device_attribute *attr, const char *buf,
                                    size_t count)
{
    evring_session_id_parse(buf, &evring_session_id);
    /* The whole write is reported as consumed, since a smaller count would make many writers send
       the remainder as a new value. */
    return count;
}

/* Reading and writing go through two separate attributes: this one is readable by everyone and has
   no store, the next is writable by its owner and has no show. */
static DEVICE_ATTR(session_id, S_IRUGO, session_id_show, NULL);
static DEVICE_ATTR(set_session_id, S_IWUSR, NULL, set_session_id_store);

/* One message is a class character followed by an index character. */
#define EVRING_MESSAGE_SIZE 2
#define EVRING_MAGIC 987654321
/* The decoder has four frame buffers: more new frames than that in one
 * interrupt means the count jumped (a reset, a reload), not real frames. */
#define EVRING_MAX_FRAMES_PER_IRQ 4

/* Decoder registers (offsets in the mapped window). */
#define REG_INT_MASK 0x8000
/* The handler writes the bits it is about to service back to this register. */
#define REG_INT_STATUS 0x8004
#define REG_FIFO_STATUS 0x800C
#define REG_HEAD0_FRAMES 0x82C0
#define REG_HEAD1_FRAMES 0x82D0
#define REG_FRAME_NUMBER 0x88B0
/* Each of the two tile error words packs four 7-bit counts, one per byte. */
#define REG_TILE_ERRORS0 0x88C0
#define REG_TILE_ERRORS1 0x88C4
#define REG_HEADER_ERRORS 0x88C8
#define REG_2D_MASK 0xCF00
#define REG_2D_STATUS 0xCF04

#define INT_FIFO_ERROR 0x0001u
#define INT_VSYNC 0x0010u
#define INT_2D 0x0100u
#define INT_HEAD0 0x1000u
#define INT_HEAD1 0x2000u
/* Covers bits 12 to 15, so it includes both head bits and two more. Any of the four runs the
   decoder accounting, but frame messages need INT_HEAD0 or INT_HEAD1. */
#define INT_DECODER 0xF000u

/* In the order of the procfs report. */
struct evring_stats {
    /* Counts each run of the handler, including those that found nothing to service. */
    u32 irqs;
    /* Messages from the interrupt side that ring_queue could not place. A client's write waits or
       returns -EAGAIN instead and is not counted here. */
    u32 overflows;
    u32 masked_int_recv;
    /* Equals codecGoodIntrs plus codecBadIntrs, as each decoder interrupt raises exactly one of
       the two. */
    u32 codecTotalIntrs;
    u32 codecGoodIntrs;
    u32 codecBadIntrs;
    /* Sums of the error counts read from the hardware, here and in the next field, not numbers of
       interrupts. */
    u32 codecHdrErrors;
    u32 codecTilesErrors;
    /* Frames offered to the ring for this head. A frame whose message was dropped still counts,
       while frames cut off by EVRING_MAX_FRAMES_PER_IRQ do not. */
    u32 head0DecodeFrameCounter;
    u32 head1DecodeFrameCounter;
    /* These four sort decoder interrupts by how far the 2-bit frame number moved since the
       previous one. */
    u32 zeroFrameIntrs;
    u32 singleFrameIntrs;
    u32 dualFrameIntrs;
    u32 tripleFrameIntrs;
    u32 blt_ttl;
    u32 blt_no_blt_status;
    u32 blt_done;
    u32 blt_fillFifo;
    u32 blt_drainFifo;
    u32 blt_breakPoint;
    u32 vsync;
    u32 hif_err;
    u32 hif_no_hif_status;
};

/* A single static instance serves the interrupt handler, the file operations and the procfs
   report. */
struct evring_dev {
    struct evring_ring ring; /* its lock also guards the counters and history */
    void __iomem *regs;
    u32 in_isr;
    /* The 2-bit frame number the next decoder interrupt should show, from 0 to 3. */
    u32 exp_frame_no;
    u32 frame_history[EVRING_HISTORY];
    /* Slot the next frame number goes into, which makes it the oldest entry once the history has
       filled. */
    int frame_history_idx;
    struct evring_stats st;
    /* The hardware's frame counts already turned into messages. Kept apart
     * from the counters a client's write resets, so that a reset never
     * makes the next interrupt report every frame since power-on. */
    u32 hw_seen[2];
};

static struct evring_dev evringData;
static struct evring_files evring_files;
/* Lets evring_remove free the interrupt only if evring_probe obtained it. */
static int irq_requested;
/* request_irq's error in a probe that did not get the interrupt, so that a
 * load whose probe ran then fails with it (a probe's failure does not fail
 * the driver's registration). */
static int irq_refused;

/* ------------------------------------------------------------------ ring */

/* Called with the lock held; drops the message when the ring is full. */
static void ring_queue(struct evring_dev *dev, char cls, char index)
{
    const char pair[EVRING_MESSAGE_SIZE] = {cls, index};
    /* A nonzero result means the message did not go in. */
    if (evring_ring_queue(&dev->ring, pair, 1))
        dev->st.overflows++;
}

/* Called with the lock held. */
static void evring_reset_counters(struct evring_dev *dev)
{
    memset(&dev->st, 0, sizeof dev->st);
    memset(dev->frame_history, 0, sizeof dev->frame_history);
    dev->frame_history_idx = 0;
    /* The first decoder interrupt after a reset is judged against frame number 1: if it shows 3,
       the distance is 2 and it counts as a triple. */
    dev->exp_frame_no = 1;
}

/* ------------------------------------------------------------------ interrupt */

static void evring_head_frames(struct evring_dev *dev, int head, u32 hw)
{
    u32 *counter = head ? &dev->st.head1DecodeFrameCounter : &dev->st.head0DecodeFrameCounter;
    /* The signed difference stays right when the 32-bit hardware count wraps: with 0xFFFFFFFF seen
       and 1 read, n is 2. A negative n means the count went backwards. */
    s32 n = (s32)(hw - dev->hw_seen[head]);
    int i;

    if (n > 1)
        printk(KERN_DEBUG "DISP%d: Interrupt[%d] more than one decode, %d frames decoded, per interrupt. head%dDecodeFrameCounter:%d hwDecodeCountHead%d:%d\n",
               head, dev->st.codecTotalIntrs, n, head, *counter, head, hw);
    /* The head's bit was raised but its count has not moved, so no message is due and hw_seen is
       already correct. */
    if (n == 0) {
        printk(KERN_DEBUG "DISP%d: No Framed decoded diff_D%dDECFCNTR_copy:%d : D%dDECFCNTR:%d,dev->head%dDecodeFrameCounter:%d\n",
               head, head, n, head, hw, head, *counter);
        return;
    }
    if (n < 0) {
        printk("%sDISP%d: WTF?? diff_D%dDECFCNTR_copy:%d : D%dDECFCNTR:%d,dev->head%dDecodeFrameCounter:%d\n",
               head ? KERN_ERR : KERN_DEBUG, head, head, n, head, hw, head, *counter);
        /* The hardware count went back (a decoder reset): follow it. */
        dev->hw_seen[head] = hw;
        /* No message is sent for the step back. With 500 seen and 3 read, n is -497 and 3 becomes
           the new base, so a later reading of 4 reports one frame. */
        return;
    }
    if (n > EVRING_MAX_FRAMES_PER_IRQ) {
        printk(KERN_WARNING "DISP%d: frame count jumped by %d, %d frames reported\n", head, n,
               EVRING_MAX_FRAMES_PER_IRQ);
        n = EVRING_MAX_FRAMES_PER_IRQ;
    }
    for (i = 0; i < n; i++) {
        /* The class '1' marks a decoded frame and the second character names the head, so a reader
           gets one message per frame rather than one per interrupt. */
        ring_queue(dev, '1', head ? '1' : '0');
        (*counter)++;
    }
    /* Takes the full hardware count, not the old value plus the capped n. After a jump of 10, four
       frames are reported and the other six are skipped for good instead of trickling out in later
       interrupts. */
    dev->hw_seen[head] = hw;
}

/* Runs under the ring lock, from evring_interrupt. It tallies errors, takes a matching set of
   frame number and head counts, checks the frame sequence, and last turns the head counts into
   messages. */
static void evring_decoder_irq(struct evring_dev *dev, u32 serviced)
{
    void __iomem *regs = dev->regs;
    u32 header_errors, tile_words[2], tiles = 0, frame, again, hw0, hw1, d;
    int i, w;

    dev->st.codecTotalIntrs++;
    /* The count is in the low 7 bits; bit 7 is masked off. */
    header_errors = readb(regs + REG_HEADER_ERRORS) & 0x7F;
    if (header_errors) {
        dev->st.codecHdrErrors += header_errors;
        writeb(0x80, regs + REG_HEADER_ERRORS);
    }
    tile_words[0] = readl(regs + REG_TILE_ERRORS0);
    tile_words[1] = readl(regs + REG_TILE_ERRORS1);
    /* Adds up the eight byte-wide fields, ignoring the top bit of each. A word of 0x02000103 gives
       3 + 1 + 0 + 2 = 6 errors. */
    for (w = 0; w < 2; w++)
        for (i = 0; i < 4; i++)
            tiles += (tile_words[w] >> (8 * i)) & 0x7F;
    dev->st.codecTilesErrors += tiles;
    if (header_errors || tiles)
        dev->st.codecBadIntrs++;
    else
        dev->st.codecGoodIntrs++;

    frame = (readb(regs + REG_FRAME_NUMBER) >> 5) & 3;
    hw0 = readl(regs + REG_HEAD0_FRAMES);
    hw1 = readl(regs + REG_HEAD1_FRAMES);
    /* The frame number is read on both sides of the two head counts. If it is unchanged, the
       counts belong to that frame; if it moved, they may straddle two frames and are read again,
       once. */
    again = (readb(regs + REG_FRAME_NUMBER) >> 5) & 3;
    if (again != frame) {
        u32 new0 = readl(regs + REG_HEAD0_FRAMES);
        u32 new1 = readl(regs + REG_HEAD1_FRAMES);
        if (new0 != hw0)
            printk("evring: frame:%d DCDR_FRMC changed old: %d new: %d old decodecnt0: %d new decodecnt0: %d\n",
                   dev->st.codecTotalIntrs, frame, again, hw0, new0);
        if (new1 != hw1)
            printk("evring: frame:%d DCDR_FRMC changed old: %d new: %d old decodecnt1: %d new decodecnt1: %d\n",
                   dev->st.codecTotalIntrs, frame, again, hw1, new1);
        frame = again;
        hw0 = new0;
        hw1 = new1;
    }

    dev->frame_history[dev->frame_history_idx] = frame;
    dev->frame_history_idx = (dev->frame_history_idx + 1) % EVRING_HISTORY;

    /* Distance from the expected number, modulo 4, so it works across the wrap from 3 to 0. With 3
       expected and 0 read, d is 1: one frame was passed over and two were processed. A d of 3
       means the number is the same as last time, hence no new frame. That is why the log prints (d
       + 1) & 3 as the frames processed. */
    d = (frame - dev->exp_frame_no) & 3;
    if (d == 0) {
        dev->st.singleFrameIntrs++;
    } else {
        printk("evring: Intr:%d Decoded: %d. More than one frame processed in ISR.frame_no %d != exp_frame_no %d => frames processed:%d\n",
               dev->st.codecTotalIntrs, hw0 + hw1, frame, dev->exp_frame_no, (d + 1) & 3);
        if (d == 1)
            dev->st.dualFrameIntrs++;
        else if (d == 2)
            dev->st.tripleFrameIntrs++;
        else
            dev->st.zeroFrameIntrs++;
    }
    if (header_errors || tiles)
        printk("evring: Intr:%d Decoded: %d. frame_no %d != exp_frame_no %d => frames processed:%d\n. Total Header Errors:%d Total Tile Errors: %d ",
               dev->st.codecTotalIntrs, hw0 + hw1, frame, dev->exp_frame_no, (d + 1) & 3,
               dev->st.codecHdrErrors, dev->st.codecTilesErrors);
    /* Follows the number actually seen rather than adding one to the old expectation, so a gap is
       counted once and the next interrupt starts in step. It has to come after the messages above,
       which print the old expectation. */
    dev->exp_frame_no = (frame + 1) & 3;

    /* A head whose bit is not raised keeps its hw_seen, so frames it has already decoded are
       picked up by the difference at its next interrupt. */
    if (serviced & INT_HEAD0)
        evring_head_frames(dev, 0, hw0);
    if (serviced & INT_HEAD1)
        evring_head_frames(dev, 1, hw1);
}

/* Handles the second interrupt level of the 2D engine, with the ring lock held by the caller. */
static void evring_2d_irq(struct evring_dev *dev)
{
    void __iomem *regs = dev->regs;
    u32 bits;

    dev->st.blt_ttl++;
    /* Status bits that are not enabled in the mask are neither counted nor written back. */
    bits = readl(regs + REG_2D_STATUS) & readl(regs + REG_2D_MASK);
    if (!bits) {
        dev->st.blt_no_blt_status++;
        printk("evring: got first level int but no second level\n");
        return;
    }
    writel(bits, regs + REG_2D_STATUS);
    if (bits & 1) {
        ring_queue(dev, '0', '0');
        dev->st.blt_done++;
    }
    /* Bits 0 and 1 each queue the same "00", so an interrupt with both set yields two messages.
       Bits 2 and 3 are counted without a message. */
    if (bits & 2) {
        ring_queue(dev, '0', '0');
        dev->st.blt_fillFifo++;
    }
    if (bits & 4)
        dev->st.blt_drainFifo++;
    if (bits & 8)
        dev->st.blt_breakPoint++;
}

static irqreturn_t evring_interrupt(int irq, void *dev_id)
{
    struct evring_dev *dev = dev_id;
    void __iomem *regs = dev->regs;
    u32 status, mask, serviced;

    /* The plain lock is enough inside the handler. Process context must take the same lock with
       interrupts disabled, or this handler could spin forever on a CPU whose own code holds it. */
    spin_lock(&dev->ring.lock);
    dev->in_isr = 1;
    status = readl(regs + REG_INT_STATUS);
    mask = readl(regs + REG_INT_MASK);
    serviced = status & mask;
    if (!serviced) {
        dev->st.masked_int_recv++;
        goto done;
    }
    /* Written before the sources are handled, so this write cannot wipe out an event that arrives
       during that work. */
    writel(serviced, regs + REG_INT_STATUS);

    if (serviced & INT_FIFO_ERROR) {
        u32 fifo = readl(regs + REG_FIFO_STATUS);
        if (fifo) {
            dev->st.hif_err++;
            printk("evring: fifo error status int_high_org 0x%8.8x\n0x%8.8x", status, fifo);
        } else {
            dev->st.hif_no_hif_status++;
            printk("evring: int error status int_high_org 0x%8.8x\nbut no fifo error", status);
        }
    }
    /* The sources are tested independently, as one interrupt can carry several. Frame messages
       enter the ring ahead of the 2D ones. */
    if (serviced & INT_DECODER)
        evring_decoder_irq(dev, serviced);
    if (serviced & INT_2D)
        evring_2d_irq(dev);
    if (serviced & INT_VSYNC)
        dev->st.vsync++;
done:
    dev->st.irqs++;
    dev->in_isr = 0;
    spin_unlock(&dev->ring.lock);
    /* Sleeping readers are woken after the lock is dropped, so they do not run straight into it.
       The wake-up happens even when no message was queued. */
    wake_up_interruptible(&dev->ring.inq);
    return IRQ_HANDLED;
}

/* ------------------------------------------------------------------ file operations */

static ssize_t evring_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
    /* There is one global ring, so all open files draw from the same messages. */
    return evring_ring_read(&evringData.ring, filp, buf, count, EVRING_MESSAGE_SIZE, 0);
}

/* A client's message (at most two bytes) goes in whole or not at all, so
 * the reader never gets half of it. The room is checked in the same
 * critical section that takes it: an interrupt in between could use it. */
static ssize_t evring_write(struct file *filp, const char __user *buf, size_t count, loff_t *f_pos)
{
    struct evring_dev *dev = &evringData;
    struct evring_ring *r = &dev->ring;
    char bytes[EVRING_MESSAGE_SIZE];
    unsigned long flags;
    size_t i;

    /* An empty write leaves early and therefore does not reset the counters. */
    if (count == 0)
        return 0;
    /* Longer writes are cut rather than refused: a write of 5 bytes stores 2 and returns 2. */
    if (count > EVRING_MESSAGE_SIZE)
        count = EVRING_MESSAGE_SIZE;
    /* Copied before any lock is taken, because a user copy may fault and sleep, which is not
       allowed under a spinlock. */
    if (copy_from_user(bytes, buf, count))
        return -EFAULT;
    /* The semaphore is the outer lock and may sleep; the spinlock inside it keeps the interrupt
       handler out. Keep this order wherever both are taken. */
    if (down_interruptible(&r->sem))
        return -ERESTARTSYS;
    for (;;) {
        spin_lock_irqsave(&r->lock, flags);
        /* Asks for one free byte more than the message: for 2 bytes, 3 free will do and 2 will
           not. The break leaves the loop with both locks held, and the code below relies on that. */
        if (evring_ring_free(r) - 1 >= (int)count)
            break;
        /* Both locks are released before waiting, since sleeping is forbidden under the spinlock
           and a held semaphore would shut out its other users. */
        spin_unlock_irqrestore(&r->lock, flags);
        up(&r->sem);
        if (filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        /* Waking up is no promise of room: an interrupt or another writer may take it before the
           locks are back, so the loop tests again. */
        if (wait_event_interruptible(r->outq, evring_ring_has_room(r, count)))
            return -ERESTARTSYS;
        if (down_interruptible(&r->sem))
            return -ERESTARTSYS;
    }
    for (i = 0; i < count; i++)
        evring_ring_put_byte(r, bytes[i]);
    printk(KERN_DEBUG "Re-initialising counters in evring write");
    /* Any successful client write, even of one byte, also clears the statistics and the frame
       history, in the same critical section as the message. */
    evring_reset_counters(dev);
    spin_unlock_irqrestore(&r->lock, flags);
    up(&r->sem);
    wake_up_interruptible(&r->inq);
    return count;
}

static const struct file_operations evring_fops = {
    .owner = THIS_MODULE,
    .read = evring_read,
    .write = evring_write,
};

/* ------------------------------------------------------------------ sysfs and procfs */

static int evring_proc_show(struct seq_file *m, void *v)
{
    struct evring_dev *dev = &evringData;
    struct evring_stats st;
    /* An entry needs at most 17 characters, 6 for "frame ", 10 digits and a newline, so 20 per
       entry leaves room for the terminator and snprintf never truncates. */
    char history[EVRING_HISTORY * 20];
    u32 frames[EVRING_HISTORY];
    unsigned long flags;
    int next, i, used = 0;
    u32 in_isr;

    /* Takes a consistent copy under the lock and formats it afterwards, which keeps interrupts off
       only briefly. */
    spin_lock_irqsave(&dev->ring.lock, flags);
    st = dev->st;
    memcpy(frames, dev->frame_history, sizeof frames);
    next = dev->frame_history_idx;
    in_isr = dev->in_isr;
    spin_unlock_irqrestore(&dev->ring.lock, flags);

    history[0] = '\0';
    /* Starts at the slot due to be overwritten next, so the frames are listed oldest first. Slots
       not yet used print as frame 0. */
    for (i = 0; i < EVRING_HISTORY; i++)
        used += snprintf(history + used, sizeof history - used, "frame %u\n",
                         frames[(next + i) % EVRING_HISTORY]);
    seq_printf(m,
               "irqs=%u overflows=%u masked_int_recv=%u\n"
               "codecTotalIntrs=%u codecGoodIntrs=%u codecBadIntrs=%u codecHdrErrors=%u codecTilesErrors=%u\n"
               "head0DecodeFrameCounter=%u head1DecodeFrameCounter=%u \n"
               "zeroFrameIntrs=%u singleFrameIntrs=%u dualFrameIntrs=%u tripleFrameIntrs=%u\n"
               "blt_ttl=%u blt_no_blt_status=%u blt_done=%u blt_fillFifo=%u blt_drainFifo=%u blt_breakPoint=%u\n"
               "vsync=%u\n"
               "hif_err=%u hif_no_hif_status=%u\n"
               "in_isr=%u\n"
               "Frame History\n%s\n",
               st.irqs, st.overflows, st.masked_int_recv, st.codecTotalIntrs, st.codecGoodIntrs,
               st.codecBadIntrs, st.codecHdrErrors, st.codecTilesErrors, st.head0DecodeFrameCounter,
               st.head1DecodeFrameCounter, st.zeroFrameIntrs, st.singleFrameIntrs, st.dualFrameIntrs,
               st.tripleFrameIntrs, st.blt_ttl, st.blt_no_blt_status, st.blt_done, st.blt_fillFifo,
               st.blt_drainFifo, st.blt_breakPoint, st.vsync, st.hif_err, st.hif_no_hif_status,
               in_isr, history);
    return 0;
}

static int evring_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, evring_proc_show, NULL);
}

KCOMPAT_PROC_SINGLE(evring_proc_fops, evring_proc_open);

/* ------------------------------------------------------------------ platform driver */

/* The interrupt is requested only once the registers it reads are mapped. */
static int evring_probe(struct platform_device *pdev)
{
    struct evring_dev *dev = &evringData;
    struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    void __iomem *regs;
    int ret;

    if (!res) {
        printk("No memory resource\n");
        return -ENODEV;
    }
    regs = ioremap_nocache(res->start, resource_size(res));
    if (!regs) {
        printk(KERN_ERR "evring: cannot map the decoder registers\n");
        return -ENOMEM;
    }
    /* Stored before request_irq, as the handler may run, and read these registers, as soon as the
       request succeeds. */
    dev->regs = regs;
    /* Frames decoded before the driver came are not reported. */
    dev->hw_seen[0] = readl(regs + REG_HEAD0_FRAMES);
    dev->hw_seen[1] = readl(regs + REG_HEAD1_FRAMES);
    /* The device pointer is both the handler's argument and the identity that free_irq in
       evring_remove must be given. */
    ret = request_irq(EVRING_IRQ, evring_interrupt, 0, "evring", dev);
    if (ret) {
        printk(KERN_ERR "%s: Failed to register interrupt handler. ret=%d\n", "evring_init", ret);
        evring_regs_unmap(&dev->ring, &dev->regs);
        irq_refused = ret;
        return ret;
    }
    irq_requested = 1;
    return 0;
}

/* Stops the interrupt; the register window goes at unload, in its turn. */
static int evring_remove(struct platform_device *pdev)
{
    /* free_irq waits for a running handler to finish, so no handler is using the registers when
       they are unmapped later. */
    if (irq_requested)
        free_irq(EVRING_IRQ, &evringData);
    irq_requested = 0;
    return 0;
}

static const struct of_device_id evring_of_match[] = {
    {.compatible = "xlnx,ps7-evring-1.00.a"},
    {},
};
MODULE_DEVICE_TABLE(of, evring_of_match);

static struct platform_driver evring_driver = {
    .probe = evring_probe,
    .remove = evring_remove,
    .driver = {
        .name = "evringps_decoder",
        .owner = THIS_MODULE,
        .of_match_table = evring_of_match,
    },
};

/* ------------------------------------------------------------------ load and unload */

/* A failed load undoes the steps taken, in reverse. */
static int __init evring_init(void)
{
    struct evring_dev *dev = &evringData;
    struct evring_files *f = &evring_files;
    int ret;

    printk(KERN_NOTICE "evring_init - Magic number %d\n", EVRING_MAGIC);
    printk(KERN_DEBUG "evring: evring_init v7 %s %s\n", VOST_BUILD_DATE, VOST_BUILD_TIME);
    printk(KERN_NOTICE "evring_init - session_id:%x, size:%d\n", EVRING_SESSION_ID,
           (int)sizeof(evring_session_id));

    ret = evring_class_create(f);
    if (ret)
        return ret;
    printk(KERN_DEBUG "kestal_evring: device class registered correctly\n");

    /* Must come before evring_ring_init, because clearing the structure afterwards would wipe the
       ring that call sets up. */
    memset(dev, 0, sizeof *dev);
    evring_session_id = EVRING_SESSION_ID;
    evring_ring_init(&dev->ring);
    dev->exp_frame_no = 1;

    ret = evring_region_get(f, &evring_major, evring_minor, evring_nr_devs);
    if (ret)
        goto no_region;
    ret = evring_info_create(f, &dev_attr_session_id, &dev_attr_set_session_id);
    if (ret)
        goto no_info;
    ret = evring_cdev_add(f, &evring_fops);
    if (ret)
        printk(KERN_NOTICE "Error %d adding evring%d\n", ret, evring_minor);
    ret = evring_proc_create(f, &evring_proc_fops);
    if (ret)
        goto no_proc;
    printk(KERN_DEBUG "evring loaded\n");

    /* Probe maps the registers and then requests the interrupt. */
    irq_refused = 0;
    /* Comes last because interrupts can arrive from within this call, and by then the ring and the
       counters must be ready. */
    ret = platform_driver_register(&evring_driver);
    if (ret) {
        printk(KERN_ERR "evring: cannot register the platform driver: %d\n", ret);
        goto no_driver;
    }
    /* Registration succeeds even when a probe fails, so the interrupt error is fetched from the
       variable evring_probe left it in. If no probe ran, it is still 0 and the module stays
       loaded. */
    if (irq_refused) {
        ret = irq_refused;
        goto no_irq;
    }
    return 0;

no_irq:
    platform_driver_unregister(&evring_driver);
    evring_regs_unmap(&dev->ring, &dev->regs);
no_driver:
    evring_proc_remove(f);
no_proc:
    evring_cdev_del(f);
    evring_info_destroy(f);
/* The labels fall through to the end. A failure in evring_info_create enters here and gives back
   the region and then the class, the two things obtained so far. */
no_info:
    evring_region_put(f);
no_region:
    evring_class_destroy(f);
    return ret;
}

static void __exit evring_exit(void)
{
    struct evring_dev *dev = &evringData;
    struct evring_files *f = &evring_files;

    printk(KERN_NOTICE "evring_exit\n");
    evring_proc_remove(f);
    platform_driver_unregister(&evring_driver); /* frees interrupt 61 */
    evring_cdev_del(f);
    evring_region_put(f);
    /* Must follow the driver's unregistration, since the handler reads these registers until its
       interrupt is freed. */
    evring_regs_unmap(&dev->ring, &dev->regs);
    evring_info_destroy(f);
    /* The class was created first at load and goes last here. */
    evring_class_destroy(f);
}

module_init(evring_init);
module_exit(evring_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Display message ring of the receiver");
