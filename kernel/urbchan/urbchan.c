/*
 * urbchan: publishes the USB controller's frame number, extended past its
 * 11 bits by a wrap count, in the debugfs file "urbchan" for the USB
 * redirection plug-in's isochronous transfers.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/debugfs.h>
#include <linux/uaccess.h>

#include "kcompat.h"

#define URBCHAN_USB_BASE 0xE0002000
#define URBCHAN_USB_WINDOW 4096
#define URBCHAN_FRINDEX 0x14C
#define URBCHAN_PERIOD 4 /* jiffies */
#define URBCHAN_START_MARKER 0xDEAD

static void __iomem *mmem;
static struct kcompat_timer frame_timer;
static struct dentry *sysfsEntry;
static u32 previous_top_bit = URBCHAN_START_MARKER;
static u32 wrap_count;
/* Written by the timer alone, read whole by fop_read. */
static u32 published;

static void my_function(unsigned long data)
{
    u32 frindex = readl(mmem + URBCHAN_FRINDEX);
    u32 top_bit = (frindex >> 13) & 1;

    if (previous_top_bit == URBCHAN_START_MARKER)
        printk(KERN_NOTICE "URBCHAN assist timer STARTED\n");
    else if (previous_top_bit == 1 && top_bit == 0)
        wrap_count++;
    previous_top_bit = top_bit;
    published = ((frindex >> 3) & 0x7FF) | (wrap_count << 11);
    mod_timer(&frame_timer.timer, jiffies + URBCHAN_PERIOD);
}

/* Every read gives the whole current value from its start; the position
 * stays at 0, so the file never ends. */
static ssize_t fop_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    char text[16];
    loff_t start = 0;
    int length = snprintf(text, sizeof text, "%d\n", (int)published);
    ssize_t n = simple_read_from_buffer(buf, count, &start, text, length);

    *ppos = 0;
    return n;
}

static const struct file_operations urbchan_fops = {
    .owner = THIS_MODULE,
    .read = fop_read,
    .llseek = default_llseek,
};

/* A load that cannot map the registers or make the file fails, leaving
 * nothing behind: a timer on an unmapped window would read nothing. */
int init_module(void)
{
    printk(KERN_INFO "URBCHAN assist module loaded %s %s\n", VOST_BUILD_DATE, VOST_BUILD_TIME);
    mmem = ioremap_nocache(URBCHAN_USB_BASE, URBCHAN_USB_WINDOW);
    if (!mmem) {
        printk(KERN_ERR "URBCHAN assist: cannot map the USB controller registers\n");
        return -ENOMEM;
    }
    sysfsEntry = debugfs_create_file("urbchan", 0444, NULL, NULL, &urbchan_fops);
    if (IS_ERR_OR_NULL(sysfsEntry)) {
        printk(KERN_ERR "URBCHAN assist: cannot create the debugfs file\n");
        sysfsEntry = NULL;
        iounmap(mmem);
        mmem = NULL;
        return -ENOMEM;
    }
    previous_top_bit = URBCHAN_START_MARKER;
    wrap_count = 0;
    kcompat_setup_timer(&frame_timer, my_function, 0);
    frame_timer.timer.expires = jiffies + URBCHAN_PERIOD;
    add_timer(&frame_timer.timer);
    return 0;
}

void cleanup_module(void)
{
    del_timer_sync(&frame_timer.timer);
    debugfs_remove(sysfsEntry);
    iounmap(mmem);
    printk(KERN_INFO "URBCHAN assist module unloaded\n");
}

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("USB frame number for the USB redirection plug-in");
