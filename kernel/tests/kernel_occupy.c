/*
 * Takes a class, device number, proc entry, GPIO or interrupt line under a foreign owner's name,
 * so that a module asking for the same one is refused. ktest_occupy returns 0 or a negative value
 * and keeps the class and proc handles in file statics; ktest_release reads them, so it belongs
 * after a successful occupy of the same kind.
 */
#include "kernel_occupy.h"

#include <linux/device.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>

static struct class *other_class;
static struct proc_dir_entry *other_proc;
/* Only the address counts: free_irq needs the same dev_id pointer that request_irq was given. */
static int other_irq_owner;

static irqreturn_t other_interrupt(int irq, void *dev_id)
{
    (void)irq;
    (void)dev_id;
    return IRQ_NONE;
}

int ktest_occupy(enum ktest_occupied what)
{
    switch (what) {
    case KTEST_CLASS_EVRING:
        other_class = class_create(NULL, "evring");
        /* A failed class_create yields an error pointer, not NULL, while proc_create below fails
           with NULL. */
        return IS_ERR(other_class) ? -1 : 0;
    case KTEST_MAJOR_99:
        return register_chrdev_region(MKDEV(99, 0), 1, "other");
    case KTEST_PROC_EVRING:
        other_proc = proc_create("evring", 0, NULL, NULL);
        return other_proc ? 0 : -1;
    case KTEST_GPIO_79:
        return gpio_request(79, "other");
    case KTEST_IRQ_61:
        /* Without IRQF_SHARED in the flags, the line cannot be requested a second time until it is
           freed. */
        return request_irq(61, other_interrupt, 0, "other", &other_irq_owner);
    }
    return -1;
}

void ktest_release(enum ktest_occupied what)
{
    switch (what) {
    case KTEST_CLASS_EVRING:
        class_destroy(other_class);
        break;
    case KTEST_MAJOR_99:
        unregister_chrdev_region(MKDEV(99, 0), 1);
        break;
    case KTEST_PROC_EVRING:
        proc_remove(other_proc);
        break;
    case KTEST_GPIO_79:
        gpio_free(79);
        break;
    case KTEST_IRQ_61:
        free_irq(61, &other_irq_owner);
        break;
    }
}
