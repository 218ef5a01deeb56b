/*
 * A module of the stand-in's own tests, for the interfaces the ring and
 * frame-number modules do not use: a platform device the module registers
 * itself (bound by name), DMA-coherent memory, and ioctl; and calls that may
 * sleep, made where they must not (under a spinlock, in an interrupt
 * handler) and where they may.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/platform_device.h>
#include <linux/interrupt.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/delay.h>

#define CHECK_MAJOR 120
#define CHECK_IRQ 90

enum check_command {
    CHECK_ADD_ONE = 7,
    CHECK_SLEEP_UNDER_SPINLOCK = 9,
    CHECK_SLEEP_UNLOCKED = 10,
    CHECK_CRITICAL_SECTION = 11,
};

struct check_data {
    u32 pattern;
};

static struct check_data data = {0x5a5aa5a5};
static struct platform_device check_device = {
    .name = "hidg",
    .id = 0,
    .dev = {.platform_data = &data},
};
static u32 *dma_block;
static dma_addr_t dma_bus;
static struct cdev check_cdev;

static int check_probe(struct platform_device *pdev)
{
    struct check_data *pd = pdev->dev.platform_data;
    int i;
    dma_block = dma_alloc_coherent(&pdev->dev, 8192, &dma_bus, GFP_KERNEL);
    if (!dma_block)
        return -ENOMEM;
    for (i = 0; i < 2048; i++)
        dma_block[i] = pd->pattern;
    printk(KERN_INFO "check: probed %s.%d, dma at %llx\n", pdev->name, pdev->id,
           (unsigned long long)dma_bus);
    return 0;
}

static int check_remove(struct platform_device *pdev)
{
    dma_free_coherent(&pdev->dev, 8192, dma_block, dma_bus);
    dma_block = NULL;
    return 0;
}

static struct platform_driver check_driver = {
    .probe = check_probe,
    .remove = check_remove,
    .driver = {.name = "hidg", .owner = THIS_MODULE},
};

static DEFINE_SPINLOCK(check_lock);
static DEFINE_MUTEX(check_mutex);

static void check_sleeping_calls(void __user *to)
{
    static const char word[] = "ok";
    kfree(kmalloc(16, GFP_KERNEL));
    kfree(kmalloc(16, GFP_ATOMIC));
    mutex_lock(&check_mutex);
    mutex_unlock(&check_mutex);
    if (copy_to_user(to, word, sizeof word))
        printk(KERN_ERR "check: bad user address\n");
    msleep(0);
}

static irqreturn_t check_interrupt(int irq, void *dev_id)
{
    printk(KERN_INFO "check: interrupt\n");
    kfree(kmalloc(16, GFP_KERNEL));
    return IRQ_HANDLED;
}

static long check_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    unsigned long flags;

    switch (cmd) {
    case CHECK_ADD_ONE:
        return (long)(arg + 1);
    case CHECK_SLEEP_UNDER_SPINLOCK:
        spin_lock(&check_lock);
        check_sleeping_calls((void __user *)arg);
        spin_unlock(&check_lock);
        return 0;
    case CHECK_SLEEP_UNLOCKED:
        check_sleeping_calls((void __user *)arg);
        return 0;
    case CHECK_CRITICAL_SECTION:
        spin_lock_irqsave(&check_lock, flags);
        printk(KERN_INFO "check: in the section\n");
        spin_unlock_irqrestore(&check_lock, flags);
        printk(KERN_INFO "check: after the section\n");
        return 0;
    default:
        return -ENOTTY;
    }
}

static const struct file_operations check_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = check_ioctl,
};

static int __init check_init(void)
{
    int ret = register_chrdev_region(MKDEV(CHECK_MAJOR, 0), 1, "check");
    if (ret)
        return ret;
    cdev_init(&check_cdev, &check_fops);
    ret = cdev_add(&check_cdev, MKDEV(CHECK_MAJOR, 0), 1);
    if (ret)
        goto no_cdev;
    ret = platform_device_register(&check_device);
    if (ret)
        goto no_device;
    ret = platform_driver_register(&check_driver);
    if (ret)
        goto no_driver;
    ret = request_irq(CHECK_IRQ, check_interrupt, 0, "check", &check_cdev);
    if (ret)
        goto no_irq;
    return 0;
no_irq:
    platform_driver_unregister(&check_driver);
no_driver:
    platform_device_unregister(&check_device);
no_device:
    cdev_del(&check_cdev);
no_cdev:
    unregister_chrdev_region(MKDEV(CHECK_MAJOR, 0), 1);
    return ret;
}

static void __exit check_exit(void)
{
    free_irq(CHECK_IRQ, &check_cdev);
    platform_driver_unregister(&check_driver);
    platform_device_unregister(&check_device);
    cdev_del(&check_cdev);
    unregister_chrdev_region(MKDEV(CHECK_MAJOR, 0), 1);
}

module_init(check_init);
module_exit(check_exit);
MODULE_LICENSE("GPL");
