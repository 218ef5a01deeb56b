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
#include <linux/vmalloc.h>
#include <linux/semaphore.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/io.h>
#include <linux/device.h>
#include <linux/proc_fs.h>
#include <linux/debugfs.h>
#include <linux/dmaengine.h>
#include <linux/dma-mapping.h>

#include "standin_check_calls.h"

#define CHECK_MAJOR 120
#define CHECK_IRQ 90
/* Kept apart from CHECK_IRQ, so that requesting and freeing this line never disturbs the handler
   that makes the armed calls. */
#define CHECK_OTHER_IRQ 91
/* The teardown calls' own device number and region, beside the module's. */
#define CHECK_OTHER_DEV MKDEV(CHECK_MAJOR, 1)
/* Major 121, while the module's own region is under major 120, so the two registrations cannot
   collide. */
#define CHECK_OTHER_REGION MKDEV(CHECK_MAJOR + 1, 0)
/* A window of the memory image for the mapping calls. */
#define CHECK_WINDOW 0x10080000
#define CHECK_WINDOW_SIZE 4096

struct check_data {
    u32 pattern;
};

/* Reaches check_probe only through platform_data, so finding this pattern in the DMA block shows
   that the binding handed over the right device. */
static struct check_data data = {0x5a5aa5a5};
static struct platform_device check_device = {
    .name = "hidg",
    .id = 0,
    .dev = {.platform_data = &data},
};
/* The CPU's address and the device's address of one block. dma_free_coherent needs both, so they
   are set and used as a pair. */
static u32 *dma_block;
static dma_addr_t dma_bus;
static struct cdev check_cdev;

/* Called by the platform core once a device and a driver both named "hidg" are registered, which
   check_init brings about. An error returned here leaves the device unbound, and check_remove is
   then not called for it. */
static int check_probe(struct platform_device *pdev)
{
    struct check_data *pd = pdev->dev.platform_data;
    int i;
    dma_block = dma_alloc_coherent(&pdev->dev, 8192, &dma_bus, GFP_KERNEL);
    if (!dma_block)
        return -ENOMEM;
    /* 8192 bytes hold 2048 words of 4 bytes, so the loop fills the block exactly. The size, this
       count and the size freed in check_remove have to change together. */
    for (i = 0; i < 2048; i++)
        dma_block[i] = pd->pattern;
    /* The width of dma_addr_t depends on the kernel's configuration, so the address is widened to
       match %llx. */
    printk(KERN_INFO "check: probed %s.%d, dma at %llx\n", pdev->name, pdev->id,
           (unsigned long long)dma_bus);
    return 0;
}

/* Runs when either side of the binding is unregistered. The device, size and address pair must be
   those given by the allocation in check_probe. */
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

/* A driver no device matches, registered and unregistered on request. */
static struct platform_driver check_other_driver = {
    .driver = {.name = "check-other", .owner = THIS_MODULE},
};

/* Held to put a call into atomic context, not to guard the state below: check_prepare and
   check_finish change that state without it. */
static DEFINE_SPINLOCK(check_lock);
static DEFINE_MUTEX(check_mutex);
static struct semaphore check_sem;
/* Nothing wakes this queue. The one wait on it has a condition that is already true. */
static DECLARE_WAIT_QUEUE_HEAD(check_queue);
static struct completion check_done;
/* Set by CHECK_SET_USER and kept until the next one. It means something only in the address space
   of the process that passed it. */
static void __user *check_user;

/* What a call made, for its undo. */
static void *check_made;
/* Bus address of the block in check_made when that came from dma_alloc_coherent; freeing the block
   needs both. */
static dma_addr_t check_made_bus;
/* request_irq gives back a status and no handle, so this flag records that the line is held.
   Freeing a line that is not held makes the kernel warn. */
static int check_irq_held;

/* What the teardown calls take apart, made beforehand. */
static struct class *check_class;
/* Kept apart from check_made because undoing a device also needs its class, so both have to be
   remembered at once. */
static struct device *check_dev;
static int check_dev_file;
static struct cdev check_other_cdev;
static int check_other_cdev_added;
/* Zero means that no region is held. The fixed region is MKDEV(121, 0), which is not zero although
   its minor number is. */
static dev_t check_region;
static int check_other_driver_held;
static int check_other_device_held;
/* A device no driver matches, registered and unregistered on request. */
static struct platform_device check_other_device = {
    .name = "check-other",
    .id = 0,
};
/* Armed only so that del_timer_sync has a pending timer to delete; its function does nothing if it
   does run. */
static struct timer_list check_other_timer;

/* Returning 0 makes a read of the attribute come back empty. The tests need the file to exist, not
   to say anything. */
static ssize_t check_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return 0;
}
static DEVICE_ATTR(check, 0444, check_attr_show, NULL);

/* The call armed for the next interrupt or timer (-1 for none) and its
 * result. */
static int check_armed = -1;
/* Holds -ENODATA from arming until the interrupt or the timer has made the call. */
static int check_armed_result;
static struct timer_list check_timer;

static irqreturn_t check_other_interrupt(int irq, void *dev_id)
{
    return IRQ_HANDLED;
}

static void check_other_timer_fn(unsigned long data)
{
}

/* Declared ahead of its initialiser because check_prepare and check_call pass its address, while
   the functions it lists call those two in turn. */
static const struct file_operations check_fops;

/* What a call needs besides itself, made beforehand in process context. */
static void check_prepare(int call)
{
    /* Calls without a case here need nothing made first. Failures are not reported from here: they
       show in the handle or flag, which the teardown calls in check_call test before they act. */
    switch (call) {
    case CALL_DOWN:
    case CALL_DOWN_INTERRUPTIBLE:
    case CALL_DOWN_TRYLOCK:
        /* Set afresh each time with a count of 1, so the down that follows succeeds without
           waiting. */
        sema_init(&check_sem, 1);
        break;
    case CALL_WAIT_FOR_COMPLETION:
        /* Completed before anyone waits: the wait takes that one completion and returns at once,
           so no second thread is needed. */
        init_completion(&check_done);
        complete(&check_done);
        break;
    case CALL_FREE_IRQ:
        /* The address of check_cdev serves as the dev_id cookie. free_irq finds the handler by the
           line and this same pointer. */
        check_irq_held = request_irq(CHECK_OTHER_IRQ, check_other_interrupt, 0, "check other", &check_cdev) == 0;
        break;
    case CALL_IOUNMAP:
        check_made = ioremap(CHECK_WINDOW, CHECK_WINDOW_SIZE);
        break;
    /* One call needs a class to create its device in, the other a class to destroy. */
    case CALL_DEVICE_CREATE:
    case CALL_CLASS_DESTROY:
        check_class = class_create(THIS_MODULE, "check");
        break;
    case CALL_DEVICE_CREATE_FILE:
    case CALL_DEVICE_DESTROY:
    case CALL_DEVICE_REMOVE_FILE:
        check_class = class_create(THIS_MODULE, "check");
        check_dev = device_create(check_class, NULL, CHECK_OTHER_DEV, NULL, "check0");
        /* Only the removal needs the file to exist already. For CALL_DEVICE_CREATE_FILE, making it
           is the call under test. */
        if (call == CALL_DEVICE_REMOVE_FILE)
            check_dev_file = device_create_file(check_dev, &dev_attr_check) == 0;
        break;
    case CALL_CDEV_ADD:
    case CALL_CDEV_DEL:
        cdev_init(&check_other_cdev, &check_fops);
        /* Both calls need an initialised cdev, but only the deletion needs it added beforehand. */
        if (call == CALL_CDEV_DEL)
            check_other_cdev_added = cdev_add(&check_other_cdev, CHECK_OTHER_DEV, 1) == 0;
        break;
    case CALL_UNREGISTER_CHRDEV_REGION:
        /* Recorded only on success, so that the undo never releases a region this module failed to
           get. */
        if (register_chrdev_region(CHECK_OTHER_REGION, 1, "check other") == 0)
            check_region = CHECK_OTHER_REGION;
        break;
    case CALL_PROC_REMOVE:
    case CALL_REMOVE_PROC_ENTRY:
        check_made = proc_create("check", 0, NULL, &check_fops);
        break;
    case CALL_DEBUGFS_REMOVE:
        check_made = debugfs_create_file("check", 0444, NULL, NULL, &check_fops);
        break;
    case CALL_DEBUGFS_REMOVE_RECURSIVE:
        check_made = debugfs_create_dir("check", NULL);
        /* Gives the directory a child, so the recursive removal has something to descend into. The
           child needs no handle, since it goes with its parent. */
        debugfs_create_file("inner", 0444, check_made, NULL, &check_fops);
        break;
    case CALL_PLATFORM_DRIVER_UNREGISTER:
        check_other_driver_held = platform_driver_register(&check_other_driver) == 0;
        break;
    case CALL_VFREE:
        check_made = vmalloc(16);
        break;
    case CALL_PLATFORM_DEVICE_UNREGISTER:
        check_other_device_held = platform_device_register(&check_other_device) == 0;
        break;
    case CALL_DMA_FREE_COHERENT:
        check_made = dma_alloc_coherent(&check_device.dev, 4096, &check_made_bus, GFP_KERNEL);
        break;
    case CALL_DEL_TIMER_SYNC:
        /* Far enough ahead that a call made promptly still finds the timer pending. */
        mod_timer(&check_other_timer, jiffies + 1000);
        break;
    default:
        break;
    }
}

/* Stores whatever the call gave, even NULL or an error pointer, and reduces any failure to
   -ENOMEM. If class_create returns ERR_PTR(-EEXIST), the result is -ENOMEM and check_made holds
   the error pointer, so check_finish has to test for more than NULL. */
static int made(void *p)
{
    check_made = p;
    return IS_ERR_OR_NULL(p) ? -ENOMEM : 0;
}

/* Makes the one call named, in whatever context the caller has set up, and turns its outcome into
   0 or a negative errno. What it made is left in check_made or in a flag for check_finish. A
   teardown that succeeds clears its handle or flag, so that check_finish does not take the same
   thing down twice. */
static int check_call(int call)
{
    char bytes[4] = "ok";
    int ret;

    switch (call) {
    case CALL_KMALLOC_KERNEL:
        return made(kmalloc(16, GFP_KERNEL));
    case CALL_KMALLOC_ATOMIC:
        return made(kmalloc(16, GFP_ATOMIC));
    case CALL_VMALLOC:
        return made(vmalloc(16));
    case CALL_MUTEX_LOCK:
        mutex_lock(&check_mutex);
        return 0;
    case CALL_MUTEX_LOCK_INTERRUPTIBLE:
        return mutex_lock_interruptible(&check_mutex);
    case CALL_MUTEX_TRYLOCK:
        /* The two trylocks report in opposite ways: mutex_trylock returns 1 when it got the lock,
           down_trylock returns 0. Hence the reversed test in CALL_DOWN_TRYLOCK. */
        return mutex_trylock(&check_mutex) ? 0 : -EBUSY;
    case CALL_DOWN:
        down(&check_sem);
        return 0;
    case CALL_DOWN_INTERRUPTIBLE:
        return down_interruptible(&check_sem);
    case CALL_DOWN_TRYLOCK:
        return down_trylock(&check_sem) ? -EBUSY : 0;
    case CALL_COPY_TO_USER:
        /* The copy returns the number of bytes it could not copy, so any remainder is a fault. The
           3 bytes are "ok" and its terminator. */
        return copy_to_user(check_user, bytes, 3) ? -EFAULT : 0;
    case CALL_COPY_FROM_USER:
        return copy_from_user(bytes, check_user, 3) ? -EFAULT : 0;
    case CALL_MSLEEP:
        msleep(0);
        return 0;
    case CALL_SCHEDULE:
        /* The task state is left as running, so this only offers the CPU to others and needs no
           one to wake it. */
        schedule();
        return 0;
    case CALL_WAIT_EVENT:
        /* With a condition that is always true the call returns without sleeping, yet it is still
           a call that is allowed to sleep. */
        wait_event(check_queue, 1);
        return 0;
    case CALL_WAIT_FOR_COMPLETION:
        /* Returns the jiffies left, at least 1 if completed and 0 on timeout, so nonzero is the
           success here. */
        return wait_for_completion_timeout(&check_done, 1) ? 0 : -ETIMEDOUT;
    case CALL_UDELAY:
        udelay(1);
        return 0;
    case CALL_MDELAY:
        mdelay(1);
        return 0;
    case CALL_DMA_ALLOC_KERNEL:
        return made(dma_alloc_coherent(&check_device.dev, 4096, &check_made_bus, GFP_KERNEL));
    case CALL_DMA_ALLOC_ATOMIC:
        return made(dma_alloc_coherent(&check_device.dev, 4096, &check_made_bus, GFP_ATOMIC));
    case CALL_UNMAP_DATA_KERNEL:
        return made(dmaengine_get_unmap_data(&check_device.dev, 1, GFP_KERNEL));
    case CALL_REQUEST_IRQ:
        ret = request_irq(CHECK_OTHER_IRQ, check_other_interrupt, 0, "check other", &check_cdev);
        check_irq_held = ret == 0;
        return ret;
    case CALL_FREE_IRQ:
        /* Not held means that the preparation failed, so there is nothing to free and the call is
           not made. */
        if (!check_irq_held)
            return -EINVAL;
        free_irq(CHECK_OTHER_IRQ, &check_cdev);
        check_irq_held = 0;
        return 0;
    case CALL_IOREMAP:
        return made(ioremap(CHECK_WINDOW, CHECK_WINDOW_SIZE));
    case CALL_IOREMAP_NOCACHE:
        return made(ioremap_nocache(CHECK_WINDOW, CHECK_WINDOW_SIZE));
    case CALL_IOUNMAP:
        if (!check_made)
            return -EINVAL;
        iounmap(check_made);
        check_made = NULL;
        return 0;
    case CALL_CLASS_CREATE:
        return made(class_create(THIS_MODULE, "check"));
    case CALL_PROC_CREATE:
        return made(proc_create("check", 0, NULL, &check_fops));
    case CALL_DEBUGFS_CREATE_FILE:
        return made(debugfs_create_file("check", 0444, NULL, NULL, &check_fops));
    case CALL_DEVICE_CREATE:
        check_dev = device_create(check_class, NULL, CHECK_OTHER_DEV, NULL, "check0");
        return IS_ERR_OR_NULL(check_dev) ? -ENOMEM : 0;
    case CALL_DEVICE_CREATE_FILE:
        ret = device_create_file(check_dev, &dev_attr_check);
        check_dev_file = ret == 0;
        return ret;
    case CALL_DEVICE_DESTROY:
        /* The device is found by class and number, not by pointer. check_dev is cleared so that
           check_finish_teardown does not destroy it again. */
        device_destroy(check_class, CHECK_OTHER_DEV);
        check_dev = NULL;
        return 0;
    case CALL_DEVICE_REMOVE_FILE:
        if (!check_dev_file)
            return -EINVAL;
        device_remove_file(check_dev, &dev_attr_check);
        check_dev_file = 0;
        return 0;
    case CALL_CLASS_DESTROY:
        if (IS_ERR_OR_NULL(check_class))
            return -EINVAL;
        class_destroy(check_class);
        check_class = NULL;
        return 0;
    case CALL_CDEV_ADD:
        ret = cdev_add(&check_other_cdev, CHECK_OTHER_DEV, 1);
        check_other_cdev_added = ret == 0;
        return ret;
    case CALL_CDEV_DEL:
        if (!check_other_cdev_added)
            return -EINVAL;
        cdev_del(&check_other_cdev);
        check_other_cdev_added = 0;
        return 0;
    case CALL_REGISTER_CHRDEV_REGION:
        ret = register_chrdev_region(CHECK_OTHER_REGION, 1, "check other");
        if (ret == 0)
            check_region = CHECK_OTHER_REGION;
        return ret;
    case CALL_ALLOC_CHRDEV_REGION:
        /* Writes the number it was given straight into check_region, which is where the undo looks
           for it. */
        return alloc_chrdev_region(&check_region, 0, 1, "check other");
    case CALL_UNREGISTER_CHRDEV_REGION:
        if (!check_region)
            return -EINVAL;
        unregister_chrdev_region(check_region, 1);
        check_region = 0;
        return 0;
    case CALL_PROC_REMOVE:
        if (!check_made)
            return -EINVAL;
        proc_remove(check_made);
        check_made = NULL;
        return 0;
    case CALL_REMOVE_PROC_ENTRY:
        if (!check_made)
            return -EINVAL;
        /* Removes the entry by name. check_made serves only as proof that the preparation created
           it. */
        remove_proc_entry("check", NULL);
        check_made = NULL;
        return 0;
    case CALL_DEBUGFS_CREATE_DIR:
        return made(debugfs_create_dir("check", NULL));
    case CALL_DEBUGFS_REMOVE:
    case CALL_DEBUGFS_REMOVE_RECURSIVE:
        /* debugfs may hand back an error pointer as well as NULL, so both count as nothing to
           remove. */
        if (IS_ERR_OR_NULL(check_made))
            return -EINVAL;
        if (call == CALL_DEBUGFS_REMOVE)
            debugfs_remove(check_made);
        else
            debugfs_remove_recursive(check_made);
        check_made = NULL;
        return 0;
    case CALL_PLATFORM_DRIVER_REGISTER:
        ret = platform_driver_register(&check_other_driver);
        check_other_driver_held = ret == 0;
        return ret;
    case CALL_PLATFORM_DRIVER_UNREGISTER:
        if (!check_other_driver_held)
            return -EINVAL;
        platform_driver_unregister(&check_other_driver);
        check_other_driver_held = 0;
        return 0;
    case CALL_VFREE:
        if (!check_made)
            return -EINVAL;
        vfree(check_made);
        check_made = NULL;
        return 0;
    case CALL_DEL_TIMER_SYNC:
        del_timer_sync(&check_other_timer);
        /* Deleting must leave the timer inactive; one that is still pending is reported as -EBUSY. */
        return timer_pending(&check_other_timer) ? -EBUSY : 0;
    case CALL_DEBUGFS_REMOVE_NULL:
        debugfs_remove(NULL);
        return 0;
    case CALL_DEBUGFS_REMOVE_RECURSIVE_NULL:
        debugfs_remove_recursive(NULL);
        return 0;
    case CALL_CLASS_DESTROY_NULL:
        class_destroy(NULL);
        return 0;
    case CALL_PLATFORM_DEVICE_REGISTER:
        ret = platform_device_register(&check_other_device);
        check_other_device_held = ret == 0;
        return ret;
    case CALL_PLATFORM_DEVICE_UNREGISTER:
        if (!check_other_device_held)
            return -EINVAL;
        platform_device_unregister(&check_other_device);
        check_other_device_held = 0;
        return 0;
    case CALL_DMA_FREE_COHERENT:
        if (!check_made)
            return -EINVAL;
        dma_free_coherent(&check_device.dev, 4096, check_made, check_made_bus);
        check_made = NULL;
        return 0;
    default:
        return -EINVAL;
    }
}

/* Takes back what a teardown call left, whichever it was. */
static void check_finish_teardown(void)
{
    /* File, then device, then class: the reverse of the order they are made in, since each lives
       inside the next. Every step tests its own flag or pointer, so this can run after any call,
       including one that left nothing. */
    if (check_dev_file)
        device_remove_file(check_dev, &dev_attr_check);
    check_dev_file = 0;
    if (check_dev)
        device_destroy(check_class, CHECK_OTHER_DEV);
    check_dev = NULL;
    if (!IS_ERR_OR_NULL(check_class))
        class_destroy(check_class);
    check_class = NULL;
    if (check_other_cdev_added)
        cdev_del(&check_other_cdev);
    check_other_cdev_added = 0;
    if (check_region)
        unregister_chrdev_region(check_region, 1);
    check_region = 0;
    if (check_other_driver_held)
        platform_driver_unregister(&check_other_driver);
    check_other_driver_held = 0;
    if (check_other_device_held)
        platform_device_unregister(&check_other_device);
    check_other_device_held = 0;
    /* Needs no flag, because deleting a timer that is not pending does nothing. */
    del_timer_sync(&check_other_timer);
}

/* Takes back what the call (or its preparation) made, in process context. */
static void check_finish(int call)
{
    /* The switch undoes what is held in check_made, the locks and the interrupt line. What the
       other flags and pointers record is left to check_finish_teardown, so calls such as
       CALL_CDEV_ADD have no case here. */
    switch (call) {
    case CALL_KMALLOC_KERNEL:
    case CALL_KMALLOC_ATOMIC:
        kfree(check_made);
        break;
    case CALL_VMALLOC:
    case CALL_VFREE:
        vfree(check_made);
        break;
    case CALL_MUTEX_LOCK:
    case CALL_MUTEX_LOCK_INTERRUPTIBLE:
    case CALL_MUTEX_TRYLOCK:
        mutex_unlock(&check_mutex);
        break;
    case CALL_DOWN:
    case CALL_DOWN_INTERRUPTIBLE:
    case CALL_DOWN_TRYLOCK:
        up(&check_sem);
        break;
    case CALL_DMA_ALLOC_KERNEL:
    case CALL_DMA_ALLOC_ATOMIC:
    case CALL_DMA_FREE_COHERENT:
        /* NULL if the allocation failed, or if CALL_DMA_FREE_COHERENT has already freed the block. */
        if (check_made)
            dma_free_coherent(&check_device.dev, 4096, check_made, check_made_bus);
        check_made = NULL;
        break;
    case CALL_UNMAP_DATA_KERNEL:
        dmaengine_unmap_put(check_made);
        break;
    case CALL_REQUEST_IRQ:
    case CALL_FREE_IRQ:
        if (check_irq_held)
            free_irq(CHECK_OTHER_IRQ, &check_cdev);
        check_irq_held = 0;
        break;
    case CALL_IOREMAP:
    case CALL_IOREMAP_NOCACHE:
    case CALL_IOUNMAP:
        if (check_made)
            iounmap(check_made);
        break;
    case CALL_CLASS_CREATE:
        /* A failed class_create leaves an error pointer here, which a test for NULL alone would
           let through. */
        if (!IS_ERR_OR_NULL(check_made))
            class_destroy(check_made);
        break;
    case CALL_PROC_CREATE:
    case CALL_PROC_REMOVE:
    case CALL_REMOVE_PROC_ENTRY:
        if (check_made)
            proc_remove(check_made);
        break;
    case CALL_DEBUGFS_CREATE_FILE:
    case CALL_DEBUGFS_CREATE_DIR:
    case CALL_DEBUGFS_REMOVE:
    case CALL_DEBUGFS_REMOVE_RECURSIVE:
        /* Serves files and directories alike, and returns at once for the NULL left by a removal
           that succeeded. */
        debugfs_remove_recursive(check_made);
        break;
    default:
        break;
    }
    /* Forgets the handle after every call, so that the next command cannot take it for its own. */
    check_made = NULL;
    check_finish_teardown();
}

static irqreturn_t check_interrupt(int irq, void *dev_id)
{
    printk(KERN_INFO "check: interrupt\n");
    /* The test is against 0 and not for nonzero, because 0 is itself a call, CALL_KMALLOC_KERNEL. */
    if (check_armed >= 0)
        check_armed_result = check_call(check_armed);
    return IRQ_HANDLED;
}

/* Makes the armed call in the timer's atomic context, as check_interrupt does in the interrupt's.
   Neither undoes it: that waits for CHECK_CALL_ARMED_RESULT, which runs where sleeping is allowed. */
static void check_timer_fn(unsigned long data)
{
    if (check_armed >= 0)
        check_armed_result = check_call(check_armed);
}

/* Runs one command in the caller's process context. The call's own result, 0 or a negative errno,
   becomes the result of the ioctl. The handles and flags are shared by all openers of the device,
   so one prepare, call and finish sequence has to end before another starts. */
static long check_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    unsigned long flags;

    int ret;

    switch (cmd) {
    case CHECK_ADD_ONE:
        /* The answer travels in the return value: an argument of 41 gives 42. */
        return (long)(arg + 1);
    case CHECK_SET_USER:
        check_user = (void __user *)arg;
        return 0;
    case CHECK_CALL_UNLOCKED:
        check_prepare((int)arg);
        ret = check_call((int)arg);
        check_finish((int)arg);
        return ret;
    case CHECK_CALL_UNDER_SPINLOCK:
        /* Preparation and undoing stay outside the lock because they may sleep themselves. Only
           the call under test is made in atomic context. */
        check_prepare((int)arg);
        spin_lock(&check_lock);
        ret = check_call((int)arg);
        spin_unlock(&check_lock);
        check_finish((int)arg);
        return ret;
    case CHECK_CALL_UNDER_SPINLOCK_IRQ:
        check_prepare((int)arg);
        spin_lock_irqsave(&check_lock, flags);
        ret = check_call((int)arg);
        spin_unlock_irqrestore(&check_lock, flags);
        check_finish((int)arg);
        return ret;
    case CHECK_PREPARE:
        /* Between these separate steps the state stays in the file's static variables, so the
           caller must pass the same call number to all three. */
        check_prepare((int)arg);
        return 0;
    case CHECK_CALL:
        return check_call((int)arg);
    case CHECK_FINISH:
        check_finish((int)arg);
        return 0;
    case CHECK_CALL_ARM_INTERRUPT:
    case CHECK_CALL_ARM_TIMER:
        /* The order matters: once check_armed is set an interrupt may make the call at any moment.
           What the call needs must exist by then, and resetting the result later could wipe out a
           real one. */
        check_prepare((int)arg);
        check_armed_result = -ENODATA;
        check_armed = (int)arg;
        /* An armed interrupt call waits for CHECK_IRQ to be raised from outside, while the timer
           has to be started here. */
        if (cmd == CHECK_CALL_ARM_TIMER)
            mod_timer(&check_timer, jiffies + 1);
        return 0;
    case CHECK_CALL_ARMED_RESULT:
        if (check_armed < 0)
            return -EINVAL;
        /* The undo is done here in process context. If nothing has fired yet, the preparation is
           still taken back and the result is -ENODATA. */
        check_finish(check_armed);
        check_armed = -1;
        return check_armed_result;
    case CHECK_CRITICAL_SECTION:
        /* An interrupt raised on this CPU inside the section is held off until the restore, so the
           handler's message cannot come before "in the section" is logged and the section is left. */
        spin_lock_irqsave(&check_lock, flags);
        printk(KERN_INFO "check: in the section\n");
        spin_unlock_irqrestore(&check_lock, flags);
        printk(KERN_INFO "check: after the section\n");
        return 0;
    default:
        return -ENOTTY;
    }
}

static ssize_t check_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct check_written_command command;
    long ret;

    /* Exactly one command per write: two 32-bit words, 8 bytes. Shorter or longer writes are
       refused before anything is copied. */
    if (count != sizeof command)
        return -EINVAL;
    if (copy_from_user(&command, buf, sizeof command))
        return -EFAULT;
    ret = check_ioctl(file, (unsigned int)command.command, (unsigned long)command.argument);
    /* A write has to report the bytes it took, so results that are not negative are lost:
       CHECK_ADD_ONE with 41 returns 42 through ioctl but 8 here. Errors pass through unchanged. */
    return ret < 0 ? ret : (ssize_t)count;
}

static const struct file_operations check_fops = {
    .owner = THIS_MODULE,
    .write = check_write,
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
    /* The device comes first and finds no driver of this module yet; registering the driver then
       binds the two, and check_probe runs inside that registration. */
    ret = platform_device_register(&check_device);
    if (ret)
        goto no_device;
    ret = platform_driver_register(&check_driver);
    if (ret)
        goto no_driver;
    ret = request_irq(CHECK_IRQ, check_interrupt, 0, "check", &check_cdev);
    if (ret)
        goto no_irq;
    setup_timer(&check_timer, check_timer_fn, 0);
    setup_timer(&check_other_timer, check_other_timer_fn, 0);
    return 0;
/* Each label undoes the steps that had succeeded, latest first, by falling through to those below.
   A failed request_irq runs all four, a failed cdev_add only the last. */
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
    /* Waits for a running timer function to end as well as cancelling a pending one, since its
       code goes away with the module. */
    del_timer_sync(&check_timer);
    del_timer_sync(&check_other_timer);
    free_irq(CHECK_IRQ, &check_cdev);
    /* Unbinds the device, so check_remove frees the DMA block while the device it was allocated
       for is still registered. */
    platform_driver_unregister(&check_driver);
    platform_device_unregister(&check_device);
    cdev_del(&check_cdev);
    unregister_chrdev_region(MKDEV(CHECK_MAJOR, 0), 1);
}

module_init(check_init);
module_exit(check_exit);
MODULE_LICENSE("GPL");
