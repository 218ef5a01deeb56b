/* The kernel interface as the kernel modules of this system see it, carried
 * out in user space. Every <linux/...> and <asm/...> header of the stand-in
 * includes this one, so a module builds unchanged against the stand-in or a
 * real kernel tree. The forms are those of the boards' Linux 3.14 kernel;
 * kernel/include/kcompat.h maps the few that later kernels changed. */
#ifndef KSTANDIN_KAPI_H
#define KSTANDIN_KAPI_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types and annotations */
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef unsigned int gfp_t;
typedef unsigned long resource_size_t;
typedef u64 phys_addr_t;
typedef unsigned short umode_t;
typedef int irqreturn_t;

#define __user
#define __iomem
#define __force
#define __init
#define __exit
#define __initdata
#define __maybe_unused __attribute__((unused))
/* The double negation folds a pointer or a flag mask into 0 or 1 before the comparison with the
   expected value 1. A condition such as flags & 0x80 would otherwise count as a mismatch although
   it is true. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Steps back from a member to the structure that holds it by subtracting the member's offset. The
   cast through char * checks nothing, so naming the wrong member still compiles and yields a wrong
   address. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#define PAGE_SIZE 4096UL
#define ERESTARTSYS 512
/* The highest 4095 addresses stand for negative errnos. ERR_PTR(-12) becomes the unsigned value of
   -12, which is not below that of -4095, so it counts as an error; 0 and ordinary addresses do
   not. */
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-4095)

static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
/* NULL is not an error here. Use the form that matches how the called function reports failure, or
   IS_ERR_OR_NULL where both can occur. */
static inline int IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline int IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

/* ---- log */
#define KERN_EMERG "\0010"
/* An octal escape takes at most three digits, so this string is the byte 001 followed by the
   character '1'. The level thus travels as a two-character prefix of the message text. */
#define KERN_ALERT "\0011"
#define KERN_CRIT "\0012"
#define KERN_ERR "\0013"
#define KERN_WARNING "\0014"
#define KERN_NOTICE "\0015"
#define KERN_INFO "\0016"
#define KERN_DEBUG "\0017"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The level is joined to the format by literal concatenation, so the first argument has to be a
   string literal. Of the three forms none is compiled out: pr_debug also evaluates its arguments
   and calls printk. */
#define pr_err(...) printk(KERN_ERR __VA_ARGS__)
#define pr_info(...) printk(KERN_INFO __VA_ARGS__)
#define pr_debug(...) printk(KERN_DEBUG __VA_ARGS__)

/* ---- modules and parameters */
struct module {
    const char *name;
};
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
int init_module(void);
void cleanup_module(void);
/* Gives the module's own, usually static, function the fixed external name init_module, under
   which it can be looked up in the shared object. The alias needs fn defined in the same source
   file, and a module can use this macro only once, or the symbol is defined twice. */
#define module_init(fn) int init_module(void) __attribute__((alias(#fn)));
#define module_exit(fn) void cleanup_module(void) __attribute__((alias(#fn)));
/* These macros expand to nothing, so their arguments are not compiled and leave no trace in the
   module. */
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_VERSION(x)
#define MODULE_DEVICE_TABLE(type, table)
#define EXPORT_SYMBOL(sym)

/* The part after the underscore is the type word written in module_param, which pastes it on:
   module_param(x, int, 0444) selects KPARAM_int. A type without an enumerator here fails to
   compile. */
enum kparam_type { KPARAM_int, KPARAM_uint, KPARAM_charp, KPARAM_bool };
void kstandin_param_register(const char *name, enum kparam_type type, void *value);
/* The same with the permission bits of its sysfs file; bool parameters are
 * C bool, as the kernel's are. */
void kstandin_param_register_perm(const char *name, enum kparam_type type, void *value, unsigned int perm);
void kstandin_param_describe(const char *name, const char *description);
/* Registers the variable's address from a constructor, which runs while the shared object is being
   loaded and so before init_module can be called; this leaves room to set the value before init
   reads it. The name serves as the variable, as the parameter's name and in the constructor's
   name, so it must be a plain identifier already declared in this source file. */
#define module_param(name, type, perm)                                                  \
    static void __attribute__((constructor)) kstandin_param_##name(void)              \
    {                                                                                   \
        kstandin_param_register_perm(#name, KPARAM_##type, &name, (perm));             \
    }
/* Also a constructor, tied to the parameter by the name string alone. A misspelt name therefore
   compiles without complaint. */
#define MODULE_PARM_DESC(name, text)                                                   \
    static void __attribute__((constructor)) kstandin_param_desc_##name(void)         \
    {                                                                                   \
        kstandin_param_describe(#name, (text));                                        \
    }

/* ---- allocation */
#define GFP_KERNEL 0u
/* GFP_KERNEL is 0 and cannot be tested for with a bit mask; a check for atomic allocation has to
   look at this bit. __GFP_ZERO is a separate bit and may be combined with either. */
#define GFP_ATOMIC 1u
#define __GFP_ZERO 0x100u
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);

/* ---- user copies (an address below 4096 stands for a bad user pointer) */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
/* By kernel convention both copy functions return the number of bytes not copied, so 0 is success
   and a module turns any other result into -EFAULT itself. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

/* ---- tasks and signals */
struct task_struct;
struct task_struct *kstandin_current(void);
/* A macro that expands to a function call. It takes over the word everywhere after this header, so
   a variable or member named current no longer compiles as written. */
#define current (kstandin_current())
int signal_pending(struct task_struct *task);
int in_interrupt(void);
void schedule(void);
void msleep(unsigned int ms);
void udelay(unsigned long us);
void mdelay(unsigned long ms);

/* ---- locks: spinlocks and mutexes are host mutexes; an interrupt handler
 * raised by a test runs in the raising thread under the lock it takes. An
 * interrupt made pending (kstandin_irq_pend) runs when a spinlock taken with
 * interrupts off is released, as the CPU takes it then. */
typedef struct spinlock {
    void *impl;
} spinlock_t;
/* A static lock begins with a null impl and no call of spin_lock_init, so the lock functions have
   to accept that state as an unlocked lock. DEFINE_MUTEX and DECLARE_WAIT_QUEUE_HEAD rest on the
   same rule. */
#define DEFINE_SPINLOCK(x) spinlock_t x = {0}
void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
void kstandin_spin_lock_irq(spinlock_t *lock);
void kstandin_spin_unlock_irq(spinlock_t *lock);
/* There is no processor state to save, so flags is merely set to 0; the unlock form reads it only
   to keep the compiler from warning about an unused variable. Release with the matching irq form,
   because that is where a pending interrupt gets its turn. */
#define spin_lock_irqsave(lock, flags) ((flags) = 0, kstandin_spin_lock_irq(lock))
#define spin_unlock_irqrestore(lock, flags) ((void)(flags), kstandin_spin_unlock_irq(lock))
#define spin_lock_irq(lock) kstandin_spin_lock_irq(lock)
#define spin_unlock_irq(lock) kstandin_spin_unlock_irq(lock)

struct mutex {
    void *impl;
};
#define DEFINE_MUTEX(x) struct mutex x = {0}
void mutex_init(struct mutex *m);
void mutex_lock(struct mutex *m);
int mutex_lock_interruptible(struct mutex *m);
/* By kernel convention this returns 1 when the mutex was taken and 0 when not, the reverse of
   down_trylock, which returns 0 on success. Swapping a semaphore for a mutex means inverting the
   test. */
int mutex_trylock(struct mutex *m);
void mutex_unlock(struct mutex *m);
void mutex_destroy(struct mutex *m);

struct semaphore {
    void *impl;
    int count;
};
/* Semaphores have no static initializer here, so this must run before the first down or up. The
   value is how many callers may hold the semaphore at once. */
void sema_init(struct semaphore *sem, int value);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);

/* ---- wait queues */
typedef struct wait_queue_head {
    void *impl;
} wait_queue_head_t;
#define DECLARE_WAIT_QUEUE_HEAD(x) wait_queue_head_t x = {0}
void init_waitqueue_head(wait_queue_head_t *wq);
void wake_up(wait_queue_head_t *wq);
/* All wake-up forms are one function, so this one does not single out interruptible sleepers.
   Waiters cope with additional wake-ups because the wait_event loops test their condition again
   after waking. */
#define wake_up_interruptible(wq) wake_up(wq)
#define wake_up_all(wq) wake_up(wq)
#define wake_up_interruptible_all(wq) wake_up(wq)
/* Call this before testing the condition and hand its result to kstandin_wait_sleep. A wake-up
   that falls between the test and the sleep can then be told from an older one instead of being
   lost. */
unsigned long kstandin_wait_begin(wait_queue_head_t *wq);
/* A result of 0 means look at the condition again; it does not say that the condition holds. In
   wait_event_interruptible any other result ends the wait at once, without another test, whereas a
   condition found true beforehand gives 0 even if a signal is pending. */
int kstandin_wait_sleep(wait_queue_head_t *wq, unsigned long seen, int interruptible);
/* 0 once the condition holds, -ERESTARTSYS when a signal came first. */
#define wait_event_interruptible(wq, condition)                                        \
    ({                                                                                  \
        int kstandin_result = 0;                                                        \
        for (;;) {                                                                      \
            unsigned long kstandin_seen = kstandin_wait_begin(&(wq));                   \
            if (condition)                                                              \
                break;                                                                  \
            kstandin_result = kstandin_wait_sleep(&(wq), kstandin_seen, 1);             \
            if (kstandin_result)                                                        \
                break;                                                                  \
        }                                                                               \
        kstandin_result;                                                                \
    })
/* Discards the result of the sleep and leaves only when the condition holds. Both arguments are
   evaluated again on every pass, so they must not have side effects that matter when repeated. */
#define wait_event(wq, condition)                                                      \
    do {                                                                                \
        for (;;) {                                                                      \
            unsigned long kstandin_seen = kstandin_wait_begin(&(wq));                   \
            if (condition)                                                              \
                break;                                                                  \
            kstandin_wait_sleep(&(wq), kstandin_seen, 0);                               \
        }                                                                               \
    } while (0)

/* ---- time and timers */
#define HZ 100
/* Volatile because it can move while a module's code is running: two reads in one expression may
   differ. Read it once into a local variable where a calculation needs one consistent time. */
extern volatile unsigned long jiffies;
/* Compares through the signed difference, so it survives the counter's wrap. With a = 5 and b ten
   ticks earlier, just before the wrap, b - a is -10 and a counts as later. Equal times give false,
   and the two must lie less than half the counter's range apart. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
/* With HZ at 100 a jiffy lasts 10 ms, so 250 ms are 25 jiffies. Spans that are not a multiple of
   10 ms have no exact equivalent. */
unsigned long msecs_to_jiffies(unsigned int ms);
struct timer_list {
    void (*function)(unsigned long);
    unsigned long data;
    /* An absolute time in jiffies, not a delay: jiffies + HZ expires in one second. */
    unsigned long expires;
    int pending;
    void *impl;
};
void init_timer(struct timer_list *timer);
void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
/* By the kernel's contract this also waits for a timer function that is already running. The
   caller must not hold a lock which that function takes, or both wait for each other; del_timer
   does not wait, so after it the function may still be using its data. */
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);

/* ---- register windows over the unit's memory image */
void __iomem *ioremap(phys_addr_t offset, unsigned long size);
void __iomem *ioremap_nocache(phys_addr_t offset, unsigned long size);
void iounmap(volatile void __iomem *addr);
/* The volatile access makes the compiler perform one load of exactly this width per call, which
   matters for registers that change by themselves. Nothing swaps bytes, so the value appears in
   the host's byte order. */
static inline u32 ioread32(const volatile void __iomem *a) { return *(const volatile u32 *)a; }
static inline u16 ioread16(const volatile void __iomem *a) { return *(const volatile u16 *)a; }
static inline u8 ioread8(const volatile void __iomem *a) { return *(const volatile u8 *)a; }
/* The value comes first and the address second, the reverse of an assignment; writel, writew and
   writeb keep that order. */
static inline void iowrite32(u32 v, volatile void __iomem *a) { *(volatile u32 *)a = v; }
static inline void iowrite16(u16 v, volatile void __iomem *a) { *(volatile u16 *)a = v; }
static inline void iowrite8(u8 v, volatile void __iomem *a) { *(volatile u8 *)a = v; }
#define readl(a) ioread32(a)
#define readw(a) ioread16(a)
#define readb(a) ioread8(a)
#define writel(v, a) iowrite32((v), (a))
#define writew(v, a) iowrite16((v), (a))
#define writeb(v, a) iowrite8((v), (a))

/* ---- interrupts and GPIO lines */
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQF_SHARED 0x80ul
#define IRQF_TRIGGER_RISING 0x1ul
#define IRQF_TRIGGER_FALLING 0x2ul
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id);
/* The dev_id must be the pointer given to request_irq, since it tells apart the handlers that
   share a line with IRQF_SHARED. */
void free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);

int gpio_request(unsigned int gpio, const char *label);
void gpio_free(unsigned int gpio);
int gpio_direction_input(unsigned int gpio);
int gpio_direction_output(unsigned int gpio, int value);
int gpio_get_value(unsigned int gpio);
void gpio_set_value(unsigned int gpio, int value);
/* A failure is a negative errno, while request_irq takes an unsigned number. Check the sign before
   passing the result on, or the error turns into a huge interrupt number. */
int gpio_to_irq(unsigned int gpio);
/* Takes a signed number, unlike the other GPIO calls, so that a negative value meaning "no line"
   can be tested before it is converted. */
int gpio_is_valid(int gpio);

/* ---- files */
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
/* Uses the kernel's own layout of 20 minor bits: MKDEV(240, 3) is 0xF000003. The C library's
   major() and minor() split numbers differently and must not be mixed with these macros. A minor
   above MINORMASK is not cut off and would spill into the major. */
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

struct inode;
struct file;
struct vm_area_struct;
struct poll_table_struct;
struct seq_file;
typedef struct poll_table_struct poll_table;

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    /* The position comes in through the last argument. A handler has to use and advance that one
       rather than f_pos, because a positioned read supplies an offset of its own. */
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, void *);
    int (*release)(struct inode *, struct file *);
    int (*mmap)(struct file *, struct vm_area_struct *);
};

struct cdev {
    struct module *owner;
    /* A pointer to the module's table, not a copy, so the table must outlive the cdev. */
    const struct file_operations *ops;
    dev_t dev;
    unsigned int count;
    int added;
};

struct inode {
    dev_t i_rdev;
    /* Lets a module's open find its own device structure: container_of(inode->i_cdev, ...) when
       the cdev is embedded there. The result is commonly kept in private_data for the later calls
       on that file. */
    struct cdev *i_cdev;
    /* The data pointer given to debugfs_create_file arrives here, and simple_open copies it to the
       file's private_data. */
    void *i_private;
};

struct file {
    const struct file_operations *f_op;
    unsigned int f_flags;
    unsigned int f_mode;
    loff_t f_pos;
    void *private_data;
    struct inode *f_inode;
};
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_LSEEK 0x4u
#define FMODE_PREAD 0x8u
#define FMODE_PWRITE 0x10u

loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *file);
int simple_open(struct inode *inode, struct file *file);
/* Copies at most what remains after *ppos and advances it. With available 10, *ppos 8 and count
   100 it copies 2 bytes and leaves *ppos at 10; the next call returns 0, which the reader takes as
   end of file. */
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
                                size_t available);

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
/* The device can be opened as soon as this succeeds, so whatever the file operations use must be
   set up first. */
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);
int register_chrdev_region(dev_t first, unsigned int count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t first, unsigned int count);

/* ---- poll */
#define POLLIN 0x0001u
#define POLLPRI 0x0002u
#define POLLOUT 0x0004u
#define POLLERR 0x0008u
#define POLLHUP 0x0010u
#define POLLRDNORM 0x0040u
#define POLLWRNORM 0x0100u
struct poll_table_struct {
    void (*qproc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
    void *priv;
};
/* Does not wait, despite its name: it only offers the queue to whoever polls. A module's poll
   calls it before testing its state, so that a change just after the test still wakes the poller. */
static inline void poll_wait(struct file *filp, wait_queue_head_t *wq, poll_table *p)
{
    /* Without a table or a callback the caller wants just the mask, so there is nothing to
       register. */
    if (p && p->qproc && wq)
        p->qproc(filp, wq, p);
}

/* ---- classes, devices and their attributes (sysfs) */
struct class;
struct device;
struct device_attribute {
    struct {
        const char *name;
        unsigned int mode;
    } attr;
    /* The buffer comes without a size; by kernel convention it is one page. The result is the
       number of bytes written to it or a negative errno. */
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count);
};
#include <sys/stat.h>
#define S_IRUGO 0444
#define S_IWUGO 0222
#define S_IRWXUGO 0777
/* Fills struct device_attribute by position, with the inner braces for attr, so the order of that
   structure's fields must not change. DEVICE_ATTR(level, 0644, a, b) defines dev_attr_level with
   the file name "level". */
#define __ATTR(_name, _mode, _show, _store) {{#_name, _mode}, _show, _store}
#define DEVICE_ATTR(_name, _mode, _show, _store)                                       \
    struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
/* Failure is reported as an ERR_PTR value and not as NULL, as with device_create, so test with
   IS_ERR. */
struct class *class_create(struct module *owner, const char *name);
void class_destroy(struct class *cls);
struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
/* Finds the device by its number, so devices of one class need distinct numbers even when they
   have no character device behind them. */
void device_destroy(struct class *cls, dev_t devt);
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
void *dev_get_drvdata(const struct device *dev);

/* ---- procfs and seq_file */
struct proc_dir_entry;
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *fops);
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
                                        struct proc_dir_entry *parent,
                                        const struct file_operations *fops, void *data);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *entry);
/* Returns the data pointer that was given to proc_create_data for this entry. */
void *PDE_DATA(const struct inode *inode);

struct seq_file {
    char *buf;
    size_t size;
    size_t count;
    int overflow;
    void *private;
};
int seq_printf(struct seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_puts(struct seq_file *m, const char *s);
/* Hands data to show through the private member of the seq_file. Files opened this way need
   single_release as their release, which frees what was allocated here. */
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_release(struct inode *inode, struct file *file);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

/* ---- debugfs */
struct dentry;
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                   void *data, const struct file_operations *fops);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
void debugfs_remove(struct dentry *dentry);
void debugfs_remove_recursive(struct dentry *dentry);

/* ---- platform devices and drivers */
#define IORESOURCE_MEM 0x200ul
#define IORESOURCE_IRQ 0x400ul
struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
};
static inline resource_size_t resource_size(const struct resource *res)
{
    /* Both ends belong to the resource, hence the + 1: 0x1000 to 0x1FFF gives 0x1000 bytes. An
       all-zero resource therefore has size 1, so an absent one cannot be recognised by a size of
       0. */
    return res->end - res->start + 1;
}
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};
struct device_driver {
    const char *name;
    struct module *owner;
    /* A table that by convention ends with a zeroed entry, since no length goes with it. */
    const struct of_device_id *of_match_table;
};
struct device {
    void *driver_data;
    void *platform_data;
    void (*release)(struct device *dev);
    void *impl;
};
struct platform_device {
    const char *name;
    int id;
    /* Embedded and not pointed to, so container_of leads from the generic device back to its
       platform device. */
    struct device dev;
    unsigned int num_resources;
    struct resource *resource;
};
struct platform_driver {
    int (*probe)(struct platform_device *);
    int (*remove)(struct platform_device *);
    struct device_driver driver;
};
/* Devices a module adds itself (matched to drivers by name, as the kernel
 * does without a device tree). */
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
/* Devices already present can be probed within this call, so everything that probe relies on must
   be ready before it. */
int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);
/* Here num counts only resources of the given type: the first memory resource is number 0 even if
   interrupts are listed before it. The result is NULL when there is none. */
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
                                       unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
    return pdev->dev.driver_data;
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
    pdev->dev.driver_data = data;
}
/* Generates an init and an exit that do nothing but register and unregister the driver. The
   argument is pasted into function names, so it must be a plain variable name, and a module using
   this cannot have a module_init of its own. */
#define module_platform_driver(drv)                                                    \
    static int __init drv##_init(void) { return platform_driver_register(&(drv)); }   \
    static void __exit drv##_exit(void) { platform_driver_unregister(&(drv)); }       \
    module_init(drv##_init);                                                            \
    module_exit(drv##_exit);

/* ---- DMA-coherent memory: blocks of the board's DMA region of the memory
 * image, so that what a module writes there is what the simulated hardware
 * reads at the bus address */
typedef u64 dma_addr_t;
/* Yields two views of one block: the returned pointer for the CPU and *handle for the device. Keep
   both and the size, as dma_free_coherent needs all three. */
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t handle);

/* ---- minimum and maximum */
#ifndef min
#define min(a, b) ((a) < (b) ? (a) : (b))
/* Both min and max evaluate the chosen argument twice and do not check types. With mixed signs the
   usual conversions apply: max(-1, 1u) compares 4294967295 with 1 and returns the former. */
#define max(a, b) ((a) > (b) ? (a) : (b))
#endif

/* ---- random bytes */
void get_random_bytes(void *buf, int nbytes);

/* ---- completions */
struct completion {
    /* By the kernel's semantics a count and not a flag, so a complete that comes before the wait
       is not lost, and a successful wait uses up one. */
    unsigned int done;
    void *impl;
};
void init_completion(struct completion *x);
void complete(struct completion *x);
/* Remaining jiffies (at least 1) once completed, 0 on time-out. */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);

/* ---- memory areas of a caller (mmap): the stand-in maps the memory image
 * at the physical address asked for and hands it to the caller */
#define PAGE_SHIFT 12
typedef struct {
    unsigned long pgprot;
} pgprot_t;
#define KSTANDIN_PGPROT_WRITECOMBINE 0x1ul
static inline pgprot_t pgprot_writecombine(pgprot_t prot)
{
    /* Changes the local copy only, so the caller has to store the returned value, usually back
       into vm_page_prot. */
    prot.pgprot |= KSTANDIN_PGPROT_WRITECOMBINE;
    return prot;
}
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    /* Counted in pages, not bytes: an mmap offset of 0x3000 arrives as 3. The area's length is
       vm_end - vm_start. */
    unsigned long vm_pgoff;
    unsigned long vm_flags;
    pgprot_t vm_page_prot;
    void *vm_private_data;
    void *kstandin_mapped; /* what remap gave, for the caller */
};
/* Takes the physical address as a page number but the size in bytes: address 0x10000000 is pfn
   0x10000 after the shift by PAGE_SHIFT. */
int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                       pgprot_t prot);
#define remap_pfn_range io_remap_pfn_range

/* ---- pages: a page is named by its page-aligned address */
struct page;
static inline struct page *virt_to_page(const void *addr)
{
    /* There is no page structure behind the pointer; it is the address with its low 12 bits
       cleared. For 0x12345 the page is 0x12000 and offset_in_page gives 0x345. Such a pointer must
       not be dereferenced as a page. */
    return (struct page *)((uintptr_t)addr & ~(uintptr_t)(PAGE_SIZE - 1));
}
static inline void *page_address(const struct page *page)
{
    return (void *)page;
}
#define offset_in_page(p) ((unsigned long)(uintptr_t)(p) & (PAGE_SIZE - 1))
/* Says that pages have a usable address without being mapped first, so modules can go straight to
   page_address. */
#define PageHighMem(page) 0

/* ---- DMA mapping: a mapped page's bus address is its address; the device
 * side of the mapping is a copy of its own */
enum dma_data_direction { DMA_BIDIRECTIONAL = 0, DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3 };
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                        enum dma_data_direction dir);
/* Must be given the address, size and direction of the mapping it undoes. */
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
int dma_mapping_error(struct device *dev, dma_addr_t addr);
/* The boards' caches are not coherent with DMA: the device works on what
 * memory held when the page was mapped (or last synced for it), and the CPU
 * sees what the device wrote only after unmapping or syncing for the CPU. */
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);

/* ---- DMA engine clients. The stand-in's engine (kstandin_dma_engine)
 * copies with memcpy in a thread of its own; bus addresses it does not know
 * as mapped pages are physical addresses of the memory image. */
enum dma_transaction_type { DMA_MEMCPY, DMA_XOR, DMA_PQ, DMA_XOR_VAL, DMA_PQ_VAL, DMA_INTERRUPT, DMA_SG,
                            DMA_PRIVATE, DMA_ASYNC_TX, DMA_SLAVE, DMA_CYCLIC, DMA_INTERLEAVE, DMA_TX_TYPE_END };
typedef struct {
    /* The transaction types serve as bit numbers; DMA_TX_TYPE_END is 12, so one word is enough. */
    unsigned long bits[1];
} dma_cap_mask_t;
#define dma_cap_zero(mask) ((mask).bits[0] = 0)
/* Takes the mask itself and not a pointer, and only adds a bit: DMA_INTERRUPT is 5 and sets 0x20.
   A local mask needs dma_cap_zero first. */
#define dma_cap_set(tx, mask) ((mask).bits[0] |= 1ul << (tx))
#define dma_has_cap(tx, mask) (((mask).bits[0] >> (tx)) & 1ul)
typedef s32 dma_cookie_t;
#define dma_submit_error(cookie) ((cookie) < 0 ? 1 : 0)
/* Success is 0, so compare with DMA_COMPLETE by name; a plain truth test would be inverted. */
enum dma_status { DMA_COMPLETE, DMA_IN_PROGRESS, DMA_PAUSED, DMA_ERROR };
enum dma_ctrl_flags { DMA_PREP_INTERRUPT = 1 << 0, DMA_CTRL_ACK = 1 << 1 };
typedef void (*dma_async_tx_callback)(void *param);
struct dma_chan;
struct dmaengine_unmap_data {
    u8 to_cnt;
    u8 from_cnt;
    u8 bidi_cnt;
    struct device *dev;
    size_t len;
    /* Sources (to_cnt) come first, then destinations (from_cnt), then two-way mappings. There is
       room for two addresses, enough for a copy with one source and one destination, and len
       applies to both. */
    dma_addr_t addr[2];
};
struct dma_async_tx_descriptor {
    dma_cookie_t cookie;
    unsigned long flags;
    struct dma_chan *chan;
    dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
    /* Set this and callback_param before submitting, since the copy may complete at any time after
       it has been issued. */
    dma_async_tx_callback callback;
    void *callback_param;
    struct dmaengine_unmap_data *unmap;
};
struct dma_tx_state {
    dma_cookie_t last;
    dma_cookie_t used;
    u32 residue;
};
struct dma_device {
    dma_cap_mask_t cap_mask;
    u8 copy_align; /* log2 of the alignment copies need */
    struct device *dev;
    struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(struct dma_chan *chan, dma_addr_t dst,
                                                              dma_addr_t src, size_t len, unsigned long flags);
    enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *txstate);
    void (*device_issue_pending)(struct dma_chan *chan);
    int (*device_terminate_all)(struct dma_chan *chan);
};
struct dma_chan_dev {
    int dev_id;
};
struct dma_chan {
    struct dma_device *device;
    int chan_id;
    struct dma_chan_dev *dev;
    void *impl;
};
typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
/* Adds the & itself, so pass the mask variable and not its address. */
#define dma_request_channel(mask, fn, param) __dma_request_channel(&(mask), (fn), (param))
void dma_release_channel(struct dma_chan *chan);
static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *tx)
{
    /* Only queues the copy and returns its cookie, to be checked with dma_submit_error. The work
       starts with dma_async_issue_pending. */
    return tx->tx_submit(tx);
}
static inline void dma_async_issue_pending(struct dma_chan *chan)
{
    chan->device->device_issue_pending(chan);
}
static inline enum dma_status dma_async_is_tx_complete(struct dma_chan *chan, dma_cookie_t cookie,
                                                       dma_cookie_t *last, dma_cookie_t *used)
{
    (void)last;
    (void)used;
    /* Nothing is stored in last or used, so the caller must rely on the returned status and not
       read those variables. */
    return chan->device->device_tx_status(chan, cookie, NULL);
}
static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
    return chan->device->device_terminate_all(chan);
}
static inline bool is_dma_copy_aligned(struct dma_device *dev, size_t off1, size_t off2, size_t len)
{
    const size_t mask = ((size_t)1 << dev->copy_align) - 1;
    /* A low bit set in any of the three values survives the OR, so one test covers all. With
       copy_align 3 the mask is 7: offsets 0x10 and 0x20 with length 24 pass, while length 20
       leaves 4 and fails. A copy_align of 0 makes the mask 0 and accepts everything. */
    return !((off1 | off2 | len) & mask);
}
struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
/* Gives up one reference; by the kernel's rules the last one to go unmaps the recorded addresses.
   After dma_set_unmap the creator still drops its own. */
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);
/* The descriptor holds a reference to the record until the copy ends. */
void dma_set_unmap(struct dma_async_tx_descriptor *tx, struct dmaengine_unmap_data *unmap);

/* ---- kernel version, as the boards' kernel reports it */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
/* Works out to 0x030E00, so preprocessor comparisons against KERNEL_VERSION pick the 3.14 forms in
   modules. */
#define LINUX_VERSION_CODE KERNEL_VERSION(3, 14, 0)

#ifdef __cplusplus
}
#endif

#endif
