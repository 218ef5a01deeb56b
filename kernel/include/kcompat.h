/* The few kernel interfaces that changed between the boards' Linux 3.14 and
 * later kernels, in one place: modules use the 3.14 forms and this header
 * maps them where the kernel they are built against differs (a module of this
 * tree is also compiled against Debian's 6.1 headers to keep it real kernel
 * code). The kernel stand-in offers the 3.14 forms itself. */
#ifndef VOST_KCOMPAT_H
#define VOST_KCOMPAT_H

#include <linux/version.h>
#include <linux/io.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/timer.h>

/* The build's date and time for the load messages, given by the build
 * (reproducible kernel builds refuse __DATE__ and __TIME__). */
#ifndef VOST_BUILD_DATE
#define VOST_BUILD_DATE "unknown"
#endif
#ifndef VOST_BUILD_TIME
#define VOST_BUILD_TIME "unknown"
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define ioremap_nocache(offset, size) ioremap((offset), (size))
#endif

/* A timer whose function takes a data word, as 3.14's setup_timer gives. */
struct kcompat_timer {
    struct timer_list timer;
    void (*function)(unsigned long);
    unsigned long data;
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
static inline void kcompat_timer_fire(struct timer_list *t)
{
    struct kcompat_timer *k = from_timer(k, t, timer);
    k->function(k->data);
}
static inline void kcompat_setup_timer(struct kcompat_timer *k, void (*function)(unsigned long),
                                       unsigned long data)
{
    k->function = function;
    k->data = data;
    timer_setup(&k->timer, kcompat_timer_fire, 0);
}
#else
static inline void kcompat_setup_timer(struct kcompat_timer *k, void (*function)(unsigned long),
                                       unsigned long data)
{
    k->function = function;
    k->data = data;
    setup_timer(&k->timer, function, data);
}
#endif

/* A procfs file served by seq_file's single_open: 3.14 takes file
 * operations, 5.6 and later their own proc_ops. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
typedef struct proc_ops kcompat_proc_fops;
#define KCOMPAT_PROC_SINGLE(name, open_fn)                                             \
    static const struct proc_ops name = {                                               \
        .proc_open = open_fn,                                                           \
        .proc_read = seq_read,                                                          \
        .proc_lseek = seq_lseek,                                                        \
        .proc_release = single_release,                                                 \
    }
#else
typedef struct file_operations kcompat_proc_fops;
#define KCOMPAT_PROC_SINGLE(name, open_fn)                                             \
    static const struct file_operations name = {                                        \
        .owner = THIS_MODULE,                                                           \
        .open = open_fn,                                                                \
        .read = seq_read,                                                               \
        .llseek = seq_lseek,                                                            \
        .release = single_release,                                                      \
    }
#endif

#endif
