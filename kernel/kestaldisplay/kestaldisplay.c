/*
 * kestaldisplay: tests of the second generation's access to the FPGA and
 * its memory from the kernel. The character device "kestaldisplay" (major
 * 91) maps the 256 MB FPGA memory window into a caller (write-combining),
 * times ten register reads with the FPGA's own timer (ioctl 0x40045B02) and
 * runs DMA memory-copy tests through a DMA engine channel, verifying the
 * copied bytes (ioctl 0x40045B03). Its sysfs attributes "information" and
 * "reset" give the debug state and session identifier.
 *
 * The DMA tests run one at a time (they share the stored channel and the
 * completion); each takes its channel and gives it back before it ends, and
 * a copy that times out is stopped on the channel before its buffers are
 * unmapped and freed. The board's caches are not coherent with DMA: the
 * CPU compares the copied bytes only once the buffers are unmapped, and
 * reads FPGA memory with I/O reads. Results of the tests are reported in the
 * kernel log only.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/random.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/dmaengine.h>
#include <linux/dma-mapping.h>

#include "kcompat.h"

#define KESTALDISPLAY_NAME "kestaldisplay"
#define KESTALDISPLAY_MAJOR 91

/* Physical address windows that kestaldisplay_map_blocks maps at load. The alternative window
   starts inside the register window: 0x40007000 is 0x7000 bytes into 0x40000000..0x4000FFFF, so
   the registers from there on are reachable through both mappings. */
#define MMAC_PHYS 0xE000B000UL
#define MMAC_SIZE 0x1000UL
#define REDIRECT_PHYS 0x60000000UL
#define REDIRECT_SIZE 0x1000UL
#define FPGA_REG_PHYS 0x40000000UL
#define FPGA_REG_SIZE 0x10000UL
#define FPGA_MEM_PHYS 0x10000000UL
#define FPGA_MEM_SIZE 0x10000000UL
#define ALTERNATIVE_PHYS 0x40007000UL
#define ALTERNATIVE_SIZE 0x100000UL

/* Byte offsets into the register window, both below FPGA_REG_SIZE. One count of the timer stands
   for 6 ns, so a count of 50 is reported as 300 ns. */
#define FPGA_TIMER_CONTROL 0xDF90
#define FPGA_TIMER_COUNT 0xDF94
#define FPGA_TIMER_NS_PER_COUNT 6

#define KESTALDISPLAY_IOCTL_TIMED_READ 0x40045B02
#define KESTALDISPLAY_IOCTL_DMA_TEST 0x40045B03

/* The limit applies to each copy, so a request that runs both kernel-memory tests may wait up to
   about 6 seconds while it holds dma_lock. */
#define DMA_WAIT_MS 3000
#define PAGE_TEST_SIZE 1024
#define PATTERN_BYTES 255

/* Read once per DMA request, after the channel is taken: true runs only the copy into FPGA memory,
   false runs the two copies between kernel buffers. */
static bool use_fpga_mem;
module_param(use_fpga_mem, bool, 0644);
MODULE_PARM_DESC(use_fpga_mem, "enable use_fpga_mem  (default: false)");

/* Root can change this at any time, so each test that uses it first takes its own copy. The page
   test ignores it and copies PAGE_TEST_SIZE bytes. */
static unsigned int buffer_size = 1024;
module_param(buffer_size, uint, 0644);
MODULE_PARM_DESC(buffer_size, "Size of the DMA transfer buffer (default: 1024)");

static bool verify = true;
module_param(verify, bool, 0644);
MODULE_PARM_DESC(verify, "Verify the operations success (default: true)");

static bool debug;
module_param(debug, bool, 0644);
MODULE_PARM_DESC(debug, "enable debug info (default: false)");

/* The flag is tested at each message, so writing the parameter turns messages on or off without a
   reload. The do/while wrapper makes the macro a single statement, which the unbraced if/else in
   kestaldisplay_run needs. */
#define kd_debug(fmt, ...)                                                                \
    do {                                                                                  \
        if (debug)                                                                        \
            printk(KERN_INFO fmt, ##__VA_ARGS__);                                         \
    } while (0)

/* State of the one device, shared by all open files. `lock` covers the open count and the whole of
   load and unload, `mm_lock` covers mapping into callers, and `dma_lock` covers `chan` and `done`
   during a test. */
struct kestaldisplay_dev {
    dev_t devno;
    struct class *class;
    struct device *device;
    struct cdev cdev;
    bool cdev_added;
    /* The five mappings are NULL until load maps them and again after kestaldisplay_unmap_blocks,
       which relies on that to tell which ones exist. */
    void __iomem *mmac_start;
    void __iomem *redirect;
    void __iomem *fpga_reg;
    void __iomem *fpga_memory;
    void __iomem *alternative;
    int open_count;
    u32 session_id;
    /* The value of buffer_size at the latest open. Changing the parameter later alters the length
       copied at once, but this upper limit on the bytes compared only at the next open. */
    unsigned int verify_length;
    /* NULL except while a DMA test holds a channel. */
    struct dma_chan *chan;
    struct completion done;
    struct mutex lock;
    struct mutex mm_lock;
    struct mutex dma_lock; /* one DMA test at a time */
};

/* Static storage starts zeroed, so the channel, the mappings and cdev_added read as "not there"
   before load sets them. */
static struct kestaldisplay_dev dev;

/* ------------------------------------------------------------------ files */

static int kestaldisplay_open(struct inode *inode, struct file *file)
{
    /* The session identifier and the verification length belong to the device, not to the file: a
       second open replaces both for the callers that already have it open. */
    mutex_lock(&dev.lock);
    dev.open_count++;
    get_random_bytes(&dev.session_id, sizeof dev.session_id);
    dev.verify_length = buffer_size;
    kd_debug("kestaldisplay: %s: Opening with count %d\n", __func__, dev.open_count);
    mutex_unlock(&dev.lock);
    return 0;
}

static int kestaldisplay_release(struct inode *inode, struct file *file)
{
    mutex_lock(&dev.lock);
    dev.open_count--;
    kd_debug("kestaldisplay: %s: Closing with count %d\n", __func__, dev.open_count);
    mutex_unlock(&dev.lock);
    return 0;
}

static ssize_t kestaldisplay_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    kd_debug("kestaldisplay: %s: %s \n", __func__, "kestaldisplay_read");
    /* Zero means end of file, so a reader stops at once; FPGA memory is reached through mmap
       instead. */
    return 0;
}

static ssize_t kestaldisplay_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    kd_debug("kestaldisplay: %s: %s \n", __func__, "kestaldisplay_write");
    return 0;
}

/* The caller's area, at its page offset into the FPGA memory window; an
 * area that would run past the window is refused. */
static int kestaldisplay_mmap(struct file *file, struct vm_area_struct *vma)
{
    const unsigned long size = vma->vm_end - vma->vm_start;
    const unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;
    int result;

    /* The size is compared with the room left, not added to the offset, so the sum cannot
       overflow. With offset 0x0FFFF000 the room is 0x1000: a size of 0x1000 passes and 0x2000 gets
       -EINVAL. */
    if (offset >= FPGA_MEM_SIZE || size > FPGA_MEM_SIZE - offset)
        return -EINVAL;
    mutex_lock(&dev.mm_lock);
    /* This has to come before the remap, which writes these protection bits into the page table
       entries it creates. */
    vma->vm_page_prot = pgprot_writecombine(vma->vm_page_prot);
    /* The call takes a page frame number, not an address: with 4 KB pages, offset 0x1000 gives
       0x10001000 >> 12 = 0x10001. */
    result = io_remap_pfn_range(vma, vma->vm_start, (FPGA_MEM_PHYS + offset) >> PAGE_SHIFT, size,
                                vma->vm_page_prot);
    mutex_unlock(&dev.mm_lock);
    return result;
}

/* ------------------------------------------------------------------ timed read */

static void kestaldisplay_evaluate_mapping(unsigned long mode)
{
    /* Mode 0 times the MMAC block; every other value times the redirect block. */
    void __iomem *block = mode == 0 ? dev.mmac_start : dev.redirect;
    u32 count;
    int i;

    kd_debug("kestaldisplay: %s: mode =%ld", __func__, (long)mode);
    kd_debug("kestaldisplay: %s: Starting Timer in mode %d \n", __func__, (int)mode);
    /* The control register takes 1 and then 2 before the reads and 0 after them, and the count is
       fetched only after that 0. The debug messages stay outside this bracket, since printing
       would lengthen the measured time. */
    iowrite32(1, dev.fpga_reg + FPGA_TIMER_CONTROL);
    iowrite32(2, dev.fpga_reg + FPGA_TIMER_CONTROL);
    /* All ten reads go to the first word of the block. The values are dropped, but ioread32 still
       performs each access on the bus. */
    for (i = 0; i < 10; i++)
        (void)ioread32(block);
    iowrite32(0, dev.fpga_reg + FPGA_TIMER_CONTROL);
    count = ioread32(dev.fpga_reg + FPGA_TIMER_COUNT);
    kd_debug("kestaldisplay: %s: Stoped Timer \n", __func__);
    /* The figure is for the whole loop, not for one read: a count of 100 prints 600 ns, or about
       60 ns a read. It appears only when debug is on. */
    kd_debug("kestaldisplay: %s: Time Elasped mmac = %ld nano seconds \n", __func__,
             (long)count * FPGA_TIMER_NS_PER_COUNT);
}

/* ------------------------------------------------------------------ DMA tests */

static bool kestaldisplay_filter(struct dma_chan *chan, void *param)
{
    /* Accepts the first free channel offered; the capability mask has already limited the
       candidates to engines that can copy memory. */
    return true;
}

/* Called by the DMA engine driver when the copy ends, possibly in atomic context, so it must not
   sleep. `param` is the completion that kestaldisplay_run stored in the descriptor. */
static void kestaldisplay_dmacallback(void *param)
{
    kd_debug("kestaldisplay: %s: %s: Completing\n", __func__, KESTALDISPLAY_NAME);
    complete(param);
}

/* Asks the DMA engine core for exclusive use of a channel with the memcpy capability. Returns NULL
   when none is free; otherwise the caller must give it back with kestaldisplay_release_channel. */
static struct dma_chan *kestaldisplay_request_Channel(void)
{
    dma_cap_mask_t mask;

    dma_cap_zero(mask);
    dma_cap_set(DMA_MEMCPY, mask);
    dev.chan = dma_request_channel(mask, kestaldisplay_filter, NULL);
    return dev.chan;
}

/* Does nothing when no channel is held, so unload can call it whatever ran before. Clearing the
   pointer prevents a second release of the same channel. */
static void kestaldisplay_release_channel(void)
{
    if (dev.chan)
        dma_release_channel(dev.chan);
    dev.chan = NULL;
}

/* Compares the bytes both sides hold: the smaller of the verification
 * length and the length copied. The destination is kernel memory (`dst`)
 * or FPGA memory (`dst_io`, read with I/O reads). */
static int kestaldisplay_verify_transfer(const u8 *src, const u8 *dst, const u8 __iomem *dst_io,
                                         unsigned int copied)
{
    /* With the device opened at a buffer_size of 1024, a later copy of 4096 bytes has its first
       1024 compared, and a copy of 512 has all 512. A length of 0 compares nothing and counts as
       passed. */
    const unsigned int length = min(dev.verify_length, copied);
    unsigned int i;

    kd_debug("kestaldisplay: %s: %s: Verifying %d locations\n", __func__, KESTALDISPLAY_NAME, length);
    for (i = 0; i < length; i++) {
        /* A non-NULL `dst_io` takes precedence, so the FPGA test can pass NULL for `dst`. The
           first byte that differs ends the comparison with -EIO. */
        const u8 got = dst_io ? ioread8(dst_io + i) : dst[i];
        if (got != src[i]) {
            printk(KERN_ERR "kestaldisplay: %d: Error in data transfer, got %x, expected %x\n", i, got, src[i]);
            return -EIO;
        }
    }
    printk(KERN_INFO "kestaldisplay: Verified %u loacations as passed\n", length);
    return 0;
}

/* Submits a prepared copy and waits for it; 0 when it completed. On a
 * time-out the channel is stopped, so the copy can no longer touch the
 * buffers the caller is about to free. */
static int kestaldisplay_run(const char *who, struct dma_chan *chan, struct dma_async_tx_descriptor *tx,
                             bool report_error_status)
{
    dma_cookie_t cookie;
    enum dma_status status;

    /* The callback must be in the descriptor before it is submitted, because from then on the
       engine may use it. */
    tx->callback = kestaldisplay_dmacallback;
    tx->callback_param = &dev.done;
    /* One completion serves every copy, so it is reset before each submission; a signal left from
       an earlier copy would end the wait below at once. */
    init_completion(&dev.done);
    cookie = dmaengine_submit(tx);
    if (dma_submit_error(cookie)) {
        msleep(100);
        return -EIO;
    }
    /* Submitting only queues the descriptor. Without this call the engine need not start it, and
       the wait would run into its time-out. */
    dma_async_issue_pending(chan);
    /* Returns 0 only on a time-out. The wait ignores signals, so a killed caller cannot return and
       free the buffers while the engine still uses them. */
    if (!wait_for_completion_timeout(&dev.done, msecs_to_jiffies(DMA_WAIT_MS))) {
        printk(KERN_ERR "Timeout has occured...\n");
        dmaengine_terminate_all(chan);
        return -ETIMEDOUT;
    }
    /* The callback shows only that the engine has finished with the descriptor; the status for its
       cookie tells whether the copy succeeded. */
    status = dma_async_is_tx_complete(chan, cookie, NULL, NULL);
    if (status != DMA_COMPLETE) {
        /* The flag changes only the wording of the debug message; both branches lead to -EIO. */
        if (report_error_status && status != DMA_ERROR)
            kd_debug("kestaldisplay: %s: We have not completed the DMA\n", who);
        else
            kd_debug("kestaldisplay: %s: We have not completed the DMA:%d\n", who, status);
        return -EIO;
    }
    kd_debug("kestaldisplay: %s: We completed the DMA, yohu\n", who);
    return 0;
}

/* Copies buffer_size bytes between two kernel buffers, mapping each by hand. The labels undo the
   steps in reverse, and `copied` carries the result past the unmapping to the comparison. */
static void kestaldisplay_test2_channel(struct dma_chan *chan)
{
    struct device *dma_dev = chan->device->dev;
    /* Taken once, so that allocation, mapping, copy and unmapping agree on the length even if the
       parameter changes during the test. */
    const unsigned int size = buffer_size;
    struct dma_async_tx_descriptor *tx;
    dma_addr_t src_dma, dst_dma;
    bool copied = false;
    u8 *src, *dst;

    /* kmalloc memory is physically contiguous, so one mapping from the first page and offset
       covers the whole buffer. Size 0 asks for 1 byte because kmalloc(0) returns a marker that has
       no page behind it. */
    src = kmalloc(size ? size : 1, GFP_KERNEL);
    dst = kmalloc(size ? size : 1, GFP_KERNEL);
    if (!src || !dst) {
        printk(KERN_ERR "kestaldisplay: %s: cannot allocate two buffers of %u bytes\n", __func__, size);
        goto free_buffers;
    }
    kd_debug("kestaldisplay: %s: Testing using memory to memory\n", __func__);
    if (size) {
        /* The fills differ so that a byte the engine never wrote shows up in the comparison as got
           ff, expected aa. */
        memset(src, 0xAA, size);
        memset(dst, 0xFF, size);
    }
    /* Mapping hands the filled buffer to the device and writes back the CPU's cached bytes, so the
       fill must come first and the CPU must leave the buffer alone until it is unmapped. */
    src_dma = dma_map_page(dma_dev, virt_to_page(src), offset_in_page(src), size, DMA_TO_DEVICE);
    if (dma_mapping_error(dma_dev, src_dma)) {
        printk(KERN_ERR "kestaldisplay: src mapping error, dma_mapping_error failed");
        goto free_buffers;
    }
    dst_dma = dma_map_page(dma_dev, virt_to_page(dst), offset_in_page(dst), size, DMA_FROM_DEVICE);
    if (dma_mapping_error(dma_dev, dst_dma)) {
        printk(KERN_ERR "kestaldisplay: dst mapping error, dma_mapping_error failed");
        goto unmap_src;
    }
    /* The destination comes before the source. DMA_PREP_INTERRUPT asks for the completion
       callback, and DMA_CTRL_ACK lets the engine reuse the descriptor without a further
       acknowledgement from here. */
    tx = chan->device->device_prep_dma_memcpy(chan, dst_dma, src_dma, size, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!tx) {
        kd_debug("kestaldisplay: %s: prep error\n", __func__);
        goto unmap_dst;
    }
    copied = kestaldisplay_run(__func__, chan, tx, false) == 0;
unmap_dst:
    dma_unmap_page(dma_dev, dst_dma, size, DMA_FROM_DEVICE);
unmap_src:
    dma_unmap_page(dma_dev, src_dma, size, DMA_TO_DEVICE);
    if (copied)
        kestaldisplay_verify_transfer(src, dst, NULL, size);
free_buffers:
    /* kfree accepts NULL, so this label also serves the case where only one allocation succeeded. */
    kfree(dst);
    kfree(src);
}

static void kestaldisplay_test_io_channel(struct dma_chan *chan)
{
    struct device *dma_dev = chan->device->dev;
    const unsigned int size = buffer_size;
    struct dma_async_tx_descriptor *tx;
    dma_addr_t src_dma;
    bool copied = false;
    u8 *src;

    /* Keeps the copy and the later reads through dev.fpga_memory inside the mapped window; a size
       of exactly FPGA_MEM_SIZE passes this check. */
    if (size > FPGA_MEM_SIZE) {
        printk(KERN_ERR "kestaldisplay: %s: buffer_size %u is more than the %lu bytes mapped\n", __func__, size,
               FPGA_MEM_SIZE);
        return;
    }
    src = kmalloc(size ? size : 1, GFP_KERNEL);
    if (!src) {
        printk(KERN_ERR "kestaldisplay: %s: cannot allocate %u bytes\n", __func__, size);
        return;
    }
    kd_debug("kestaldisplay: %s: Testing using IO memory\n", __func__);
    if (size)
        memset(src, 0xAA, size);
    src_dma = dma_map_page(dma_dev, virt_to_page(src), offset_in_page(src), size, DMA_TO_DEVICE);
    if (dma_mapping_error(dma_dev, src_dma)) {
        printk(KERN_ERR "kestaldisplay: src mapping error, dma_mapping_error failed");
        goto free_buffer;
    }
    /* The engine reaches FPGA memory by its bus (physical) address. */
    tx = chan->device->device_prep_dma_memcpy(chan, FPGA_MEM_PHYS, src_dma, size,
                                              DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!tx) {
        kd_debug("kestaldisplay: %s: prep error\n", __func__);
        goto unmap_src;
    }
    copied = kestaldisplay_run(__func__, chan, tx, false) == 0;
unmap_src:
    dma_unmap_page(dma_dev, src_dma, size, DMA_TO_DEVICE);
    /* The engine wrote from FPGA_MEM_PHYS on, and dev.fpga_memory maps that same address, so byte
       i of the source is compared with byte i of the mapping. */
    if (copied)
        kestaldisplay_verify_transfer(src, NULL, dev.fpga_memory, size);
free_buffer:
    kfree(src);
}

/* Copies a fixed 1024 bytes between kernel buffers, this time leaving the unmapping to a dmaengine
   unmap record. Checks of capability and alignment come first, before anything is mapped. */
static void kestaldisplay_test_channel(struct dma_chan *chan)
{
    struct dma_device *dma = chan->device;
    struct dmaengine_unmap_data *unmap;
    struct dma_async_tx_descriptor *tx;
    struct page *src_pg, *dst_pg;
    unsigned int src_off, dst_off;
    bool copied = false;
    u8 *src, *dst;

    src = kmalloc(PAGE_TEST_SIZE, GFP_KERNEL);
    dst = kmalloc(PAGE_TEST_SIZE, GFP_KERNEL);
    if (!src || !dst) {
        printk(KERN_ERR "kestaldisplay: %s: cannot allocate two buffers of %u bytes\n", __func__, PAGE_TEST_SIZE);
        goto free_buffers;
    }
    memset(src, 0xAA, PAGE_TEST_SIZE);
    memset(dst, 0xFF, PAGE_TEST_SIZE);
    src_pg = virt_to_page(src);
    src_off = offset_in_page(src);
    kd_debug("kestaldisplay: %s: Converted src %p virt to page, offset is %u\n", __func__, src, src_off);
    if (PageHighMem(src_pg))
        kd_debug("kestaldisplay: %s: src Page is in himem\n", __func__);
    dst_pg = virt_to_page(dst);
    dst_off = offset_in_page(dst);
    kd_debug("kestaldisplay: %s: Converted dst %p virt to page, offset is %u\n", __func__, dst, dst_off);
    if (PageHighMem(dst_pg))
        kd_debug("kestaldisplay: %s: dst Page is in himem\n", __func__);
    kd_debug("kestaldisplay: %s: src_buffer=%p,src_pg=%p,src_pg_offset=%d,dst_buffer=%p,dst_pg=%p,dst_pg_offset=%d\n",
             __func__, src, src_pg, src_off, dst, dst_pg, dst_off);

    kd_debug("kestaldisplay: %s: Verifying that we have DMA_MEMCPY capability\n", __func__);
    if (!dma_has_cap(DMA_MEMCPY, dma->cap_mask))
        goto free_buffers;
    kd_debug("kestaldisplay: %s: Verifying the copy alignment\n", __func__);
    /* Both offsets and the length must be multiples of the engine's copy alignment. If that is 8
       bytes, offset 0x400 with length 1024 passes, while offset 0x804 fails because it leaves a
       remainder of 4. */
    if (!is_dma_copy_aligned(dma, src_off, dst_off, PAGE_TEST_SIZE)) {
        kd_debug("kestaldisplay: %s: We are not copy aligned\n", __func__);
        goto free_buffers;
    }
    /* A zeroed record with space for two addresses. Its counts tell the final put how many entries
       to unmap and in which direction. */
    unmap = dmaengine_get_unmap_data(dma->dev, 2, GFP_KERNEL);
    if (!unmap) {
        printk(KERN_ERR "kestaldisplay: %s: no unmap record\n", __func__);
        goto free_buffers;
    }
    unmap->len = PAGE_TEST_SIZE;
    unmap->addr[0] = dma_map_page(dma->dev, src_pg, src_off, PAGE_TEST_SIZE, DMA_TO_DEVICE);
    kd_debug("kestaldisplay: %s: Checking for source page mapping errors for pages at %p \n", __func__, src_pg);
    if (dma_mapping_error(dma->dev, unmap->addr[0])) {
        printk(KERN_ERR "kestaldisplay: src mapping error, dma_mapping_error failed");
        goto put_unmap;
    }
    /* Raised only once the mapping has succeeded. If the destination then fails to map, the put
       sees to_cnt 1 and bidi_cnt 0 and unmaps the source alone. */
    unmap->to_cnt = 1;
    kd_debug("kestaldisplay: %s: dma mapping destination page\n", __func__);
    unmap->addr[1] = dma_map_page(dma->dev, dst_pg, dst_off, PAGE_TEST_SIZE, DMA_BIDIRECTIONAL);
    kd_debug("kestaldisplay: %s: Checking for dstination page mapping errors for pages at %p \n", __func__, dst_pg);
    if (dma_mapping_error(dma->dev, unmap->addr[1])) {
        printk(KERN_ERR "kestaldisplay: dst mapping error, dma_mapping_error failed");
        goto put_unmap;
    }
    /* The record holds its to-device addresses first and the bidirectional ones last, so with
       to_cnt 1 this count refers to addr[1]. It must match the DMA_BIDIRECTIONAL used for the
       mapping. */
    unmap->bidi_cnt = 1;
    kd_debug("kestaldisplay: %s: memcpy: dst[0] = %p ,src[0]=%p,unmap->bidi_cnt=%d\n", __func__,
             (void *)(uintptr_t)unmap->addr[1], (void *)(uintptr_t)unmap->addr[0], unmap->bidi_cnt);
    tx = dma->device_prep_dma_memcpy(chan, unmap->addr[1], unmap->addr[0], PAGE_TEST_SIZE,
                                     DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!tx) {
        kd_debug("kestaldisplay: %s: prep error\n", __func__);
        goto put_unmap;
    }
    /* The record stays this test's alone (not the descriptor's, which a
     * time-out would drop with it): putting it unmaps both pages, for the
     * CPU to compare them. */
    copied = kestaldisplay_run(__func__, chan, tx, true) == 0;
put_unmap:
    dmaengine_unmap_put(unmap);
    if (copied)
        kestaldisplay_verify_transfer(src, dst, NULL, PAGE_TEST_SIZE);
free_buffers:
    kfree(dst);
    kfree(src);
}

static void kestaldisplay_dma_test(unsigned long arg)
{
    struct dma_chan *chan;
    int i;

    kd_debug("kestaldisplay: %s: mode =%ld", __func__, (long)arg);
    /* Held from the pattern fill until the channel is released, because the tests share FPGA
       memory as well as the channel and the completion. */
    mutex_lock(&dev.dma_lock);
    /* Only the low byte of the argument is used: 0x1234 fills bytes 0 to 254 with 0x34. A value
       other than 0xAA lets the FPGA test tell a copied byte in this range from one left by this
       fill. */
    for (i = 0; i < PATTERN_BYTES; i++)
        iowrite8((u8)arg, dev.fpga_memory + i);
    chan = kestaldisplay_request_Channel();
    if (!chan) {
        printk(KERN_INFO "kestaldisplay: %s: Failed to get DMA Channel\n", __func__);
        mutex_unlock(&dev.dma_lock);
        return;
    }
    kd_debug("kestaldisplay: %s: Got DMA Channel: ID=%d device ID=%d\n", __func__, chan->chan_id, chan->dev->dev_id);
    if (use_fpga_mem) {
        kestaldisplay_test_io_channel(chan);
    } else {
        kestaldisplay_test2_channel(chan);
        kestaldisplay_test_channel(chan);
    }
    kestaldisplay_release_channel();
    mutex_unlock(&dev.dma_lock);
}

/* The argument is used as a plain number, the mode or the fill byte, and never as a user pointer.
   The return value is 0 for every command, so it says nothing about a test's outcome. */
static long kestaldisplay_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case KESTALDISPLAY_IOCTL_TIMED_READ:
        kestaldisplay_evaluate_mapping(arg);
        break;
    case KESTALDISPLAY_IOCTL_DMA_TEST:
        kestaldisplay_dma_test(arg);
        break;
    default:
        break;
    }
    return 0;
}

/* The owner field makes each open file hold a reference to the module, so unload cannot run while
   a caller may still be inside one of these functions. */
static const struct file_operations kestaldisplay_fops = {
    .owner = THIS_MODULE,
    .open = kestaldisplay_open,
    .release = kestaldisplay_release,
    .read = kestaldisplay_read,
    .write = kestaldisplay_write,
    .mmap = kestaldisplay_mmap,
    .unlocked_ioctl = kestaldisplay_ioctl,
};

/* ------------------------------------------------------------------ sysfs */

static ssize_t sys_reset(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
    /* Writing here only logs a message when debug is on; no state changes. Returning the full
       count tells the writer that everything was consumed, so it does not retry. */
    kd_debug("kestaldisplay: %s: Someone tried to reset me, rude with %d %s!", __func__, (int)count, buf);
    return count;
}

static ssize_t sys_show_information(struct device *d, struct device_attribute *attr, char *buf)
{
    /* The identifier is the one drawn at the latest open, or 0 before the first. It is printed as
       a signed number, so 0xFFFFFFFF appears as -1. */
    return sprintf(buf, "debug status is %d, session id is %d\n", debug, (int)dev.session_id);
}

static DEVICE_ATTR(reset, 0200, NULL, sys_reset);
static DEVICE_ATTR(information, 0444, sys_show_information, NULL);

/* ------------------------------------------------------------------ load and unload */

static void kestaldisplay_unmap_blocks(void)
{
    /* Pointers to the fields rather than their values, so that the loop can clear each one. NULL
       entries are skipped, which lets a partly failed mapping use the same cleanup. */
    void __iomem **blocks[] = {&dev.alternative, &dev.fpga_memory, &dev.fpga_reg, &dev.redirect, &dev.mmac_start};
    unsigned int i;

    for (i = 0; i < ARRAY_SIZE(blocks); i++) {
        if (*blocks[i])
            iounmap(*blocks[i]);
        *blocks[i] = NULL;
    }
}

static int kestaldisplay_map_blocks(void)
{
    dev.mmac_start = ioremap_nocache(MMAC_PHYS, MMAC_SIZE);
    kd_debug("kestaldisplay: %s:  Mapped mmac_start %x at %p\n", __func__, (unsigned int)MMAC_PHYS, dev.mmac_start);
    dev.redirect = ioremap_nocache(REDIRECT_PHYS, REDIRECT_SIZE);
    kd_debug("kestaldisplay: %s:  Mapped redirect %x at %p\n", __func__, (unsigned int)REDIRECT_PHYS, dev.redirect);
    dev.fpga_reg = ioremap_nocache(FPGA_REG_PHYS, FPGA_REG_SIZE);
    kd_debug("kestaldisplay: %s:  Mapped fpga_reg %x at %p\n", __func__, (unsigned int)FPGA_REG_PHYS, dev.fpga_reg);
    dev.fpga_memory = ioremap_nocache(FPGA_MEM_PHYS, FPGA_MEM_SIZE);
    kd_debug("kestaldisplay: %s:  Mapped fpga_memory%x at %p\n", __func__, (unsigned int)FPGA_MEM_PHYS,
             dev.fpga_memory);
    dev.alternative = ioremap_nocache(ALTERNATIVE_PHYS, ALTERNATIVE_SIZE);
    kd_debug("kestaldisplay: %s:  Mapped alternative %x at %p\n", __func__, (unsigned int)ALTERNATIVE_PHYS,
             dev.alternative);
    /* Checked once after all five attempts; the cleanup then unmaps whichever of them succeeded. */
    if (!dev.mmac_start || !dev.redirect || !dev.fpga_reg || !dev.fpga_memory || !dev.alternative) {
        printk(KERN_ERR "kestaldisplay: cannot map the FPGA and MAC blocks\n");
        kestaldisplay_unmap_blocks();
        return -ENOMEM;
    }
    return 0;
}

static int __init kestaldisplay_init(void)
{
    int result;

    printk(KERN_DEBUG "%s initialising kestaldisplay \n", __func__);
    mutex_init(&dev.lock);
    mutex_init(&dev.mm_lock);
    mutex_init(&dev.dma_lock);
    /* Held until load ends. An open that arrives as soon as cdev_add makes the device live waits
       here until the setup is complete. */
    mutex_lock(&dev.lock);
    dev.devno = MKDEV(KESTALDISPLAY_MAJOR, 0);
    result = register_chrdev_region(dev.devno, 1, KESTALDISPLAY_NAME);
    kd_debug("kestaldisplay: %s: %s:Registering kestaldisplay as a char driver using major number %d\n", __func__,
             KESTALDISPLAY_NAME, KESTALDISPLAY_MAJOR);
    if (result < 0)
        goto fail_region;
    dev.class = class_create(THIS_MODULE, KESTALDISPLAY_NAME);
    /* class_create and device_create report failure as an error code inside the pointer, not as
       NULL, hence IS_ERR and PTR_ERR. */
    if (IS_ERR(dev.class)) {
        result = PTR_ERR(dev.class);
        printk(KERN_ALERT "Failed to register device class\n");
        goto fail_class;
    }
    printk(KERN_INFO "kestaldisplay: device class registered correctly\n");
    dev.device = device_create(dev.class, NULL, dev.devno, NULL, KESTALDISPLAY_NAME);
    if (IS_ERR(dev.device)) {
        result = PTR_ERR(dev.device);
        printk(KERN_ALERT "Failed to create the device\n");
        goto fail_device;
    }
    printk(KERN_INFO "kestaldisplay: kestaldisplay: device class created correctly\n");
    if (device_create_file(dev.device, &dev_attr_reset) < 0)
        printk(KERN_WARNING "kestaldisplay: failed to create reset /sys endpoint - continuing without\n");
    if (device_create_file(dev.device, &dev_attr_information) < 0)
        printk(KERN_WARNING "kestaldisplay: failed to create show /sys endpoint - continuing without\n");
    /* The blocks must be mapped before cdev_add, because an ioctl uses the mappings without
       checking them. */
    result = kestaldisplay_map_blocks();
    if (result < 0)
        goto fail_map;
    cdev_init(&dev.cdev, &kestaldisplay_fops);
    dev.cdev.owner = THIS_MODULE;
    result = cdev_add(&dev.cdev, dev.devno, 1);
    if (result < 0)
        goto fail_cdev;
    dev.cdev_added = true;
    mutex_unlock(&dev.lock);
    return 0;

/* Each label undoes the steps completed before the one that failed, newest first, and falls
   through to the older ones. A failed cdev_add therefore runs them all, and a failed region
   request only drops the mutexes. */
fail_cdev:
    kestaldisplay_unmap_blocks();
fail_map:
    device_remove_file(dev.device, &dev_attr_information);
    device_remove_file(dev.device, &dev_attr_reset);
    device_destroy(dev.class, dev.devno);
fail_device:
    class_destroy(dev.class);
fail_class:
    unregister_chrdev_region(dev.devno, 1);
fail_region:
    /* A mutex must be unlocked before it is destroyed, here as in unload. */
    mutex_unlock(&dev.lock);
    mutex_destroy(&dev.dma_lock);
    mutex_destroy(&dev.mm_lock);
    mutex_destroy(&dev.lock);
    return result;
}

/* Removes the character device and the sysfs entries before the mappings, so that nothing can
   still reach a block when it is unmapped. The device number is given back last. */
static void __exit kestaldisplay_exit(void)
{
    mutex_lock(&dev.lock);
    kestaldisplay_release_channel();
    if (dev.cdev_added)
        cdev_del(&dev.cdev);
    dev.cdev_added = false;
    device_remove_file(dev.device, &dev_attr_information);
    device_remove_file(dev.device, &dev_attr_reset);
    device_destroy(dev.class, dev.devno);
    class_destroy(dev.class);
    kestaldisplay_unmap_blocks();
    unregister_chrdev_region(dev.devno, 1);
    mutex_unlock(&dev.lock);
    mutex_destroy(&dev.dma_lock);
    mutex_destroy(&dev.mm_lock);
    mutex_destroy(&dev.lock);
    printk(KERN_INFO "%s Finished de-initialising kestaldisplay \n", __func__);
}

module_init(kestaldisplay_init);
module_exit(kestaldisplay_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Kestal FPGA memory and DMA test driver");
