/* The kernel stand-in as tests and the module host drive it: loading
 * modules, the board's platform devices and memory image, raising
 * interrupts and GPIO edges, driving time, and the file tree the modules
 * publish (character devices, sysfs attributes, procfs and debugfs files),
 * reached through the modules' own file operations. */
#ifndef KSTANDIN_CONTROL_H
#define KSTANDIN_CONTROL_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kstandin_module;
struct kstandin_file;

/* Loads a module built against the stand-in (a shared object) with
 * parameters "name=value" separated by blanks (NULL for none). Returns the
 * module init's result (0 on success, a negative errno otherwise); the
 * module is only kept when its init succeeded. */
int kstandin_module_load(const char *path, const char *params, struct kstandin_module **out);
/* Runs the module's exit and drops it. */
void kstandin_module_unload(struct kstandin_module *module);
/* A parameter of a loaded module as its sysfs file shows it: permission
 * bits and description (NULL when it has none); -ENOENT when there is no
 * such parameter. */
int kstandin_module_param(struct kstandin_module *module, const char *name, unsigned int *perm,
                          const char **description);
/* Writes a parameter of a loaded module as root writing its sysfs file
 * would: -EACCES when the file is not writable, -EINVAL for a bad value. */
int kstandin_module_param_set(struct kstandin_module *module, const char *name, const char *value);

/* Platform devices that modules registered and unregistered since the last
 * take, one line each: "register <name>.<id>" or "unregister <name>.<id>".
 * The caller frees it. */
char *kstandin_platform_events_take(void);
/* 1 when the platform device <name>.<id> is registered (by a module) and
 * not unregistered, with its platform data in *platform_data (when given);
 * 0 when not. */
int kstandin_module_device(const char *name, int id, const void **platform_data);

/* Everything still registered with the stand-in (interrupts, GPIO lines,
 * character device regions, classes, devices, files, drivers, timers,
 * mappings), one line each; empty when nothing is. The caller frees it. */
char *kstandin_registered(void);

/* The board: a platform device matched by its compatible string, with one
 * memory resource (start to end inclusive; end 0 for none). */
int kstandin_platform_device_add(const char *compatible, unsigned long start, unsigned long end);
void kstandin_platform_devices_clear(void);
/* The file whose offsets are physical addresses, mapped by ioremap. NULL
 * makes every mapping fail. */
int kstandin_memory_image(const char *path);

/* The part of the memory image that dma_alloc_coherent hands out (bus
 * addresses start..start+size-1); none by default. */
int kstandin_dma_region(unsigned long start, unsigned long size);

/* The DMA engine: how many memory-copy channels it offers (1 by default)
 * and how its copies go wrong. */
enum kstandin_dma_fault {
    KSTANDIN_DMA_OK,            /* copies and completes */
    KSTANDIN_DMA_STALL,         /* holds copies until terminated or the fault is lifted */
    KSTANDIN_DMA_ERROR,         /* completes with an error status, copies nothing */
    KSTANDIN_DMA_CORRUPT,       /* copies, then the first byte arrives changed */
    KSTANDIN_DMA_REFUSE_SUBMIT, /* submission is refused */
    KSTANDIN_DMA_NO_MEMCPY,     /* channels offered can only signal interrupts */
};
void kstandin_dma_engine(int channels, enum kstandin_dma_fault fault);
/* Copies the engine has run (completed or failed) since the last call. */
int kstandin_dma_copies_take(void);

/* A caller's mmap of a module's file: the module's mmap with an area of
 * `length` bytes at `offset`; on success *addr is where the area is and
 * *write_combining whether the module asked for write-combining. Undo with
 * kstandin_munmap. */
int kstandin_mmap(struct kstandin_file *file, size_t length, off_t offset, void **addr, int *write_combining);
void kstandin_munmap(void *addr);

/* Runs the handlers of an interrupt in the calling thread, as the CPU would.
 * Returns the number of handlers that reported it handled, -1 when none is
 * requested or the line is disabled. */
int kstandin_irq_raise(unsigned int irq);
/* Makes an interrupt pending: it runs (as kstandin_irq_raise) in the thread
 * that next releases a spinlock taken with interrupts off, that is, at the
 * worst moment for a critical section split in two. */
void kstandin_irq_pend(unsigned int irq);
/* Calls made where the kernel would report them, since the last take, one
 * line each ("<call> under a spinlock"): calls that may sleep made in an
 * interrupt handler ("in an interrupt handler"), a timer function ("in a
 * timer function") or under a spinlock (vfree only outside interrupt
 * context, where the kernel does not defer it), and del_timer_sync in an
 * interrupt handler. Empty when none. The caller frees it. */
char *kstandin_atomic_sleeps_take(void);
/* Sets a GPIO input's level; a change raises the line's interrupt when one
 * is requested (both edges). */
void kstandin_gpio_set(unsigned int gpio, int level);
int kstandin_gpio_level(unsigned int gpio);

/* Time: by default jiffies follow the monotonic clock and a thread runs
 * expired timers. Manual time stops that: jiffies move only through
 * kstandin_jiffies_advance, which runs the timers that expire in the
 * calling thread. */
void kstandin_time_manual(int manual);
void kstandin_jiffies_advance(unsigned long ticks);

/* The kernel log since the last take (lines as "<level>text"); caller frees. */
char *kstandin_log_take(void);
/* Also copies each kernel log line to standard error. */
void kstandin_log_echo(int echo);

/* The published tree, paths relative to its root: "dev/char/<major>:<minor>",
 * "sys/class/<class>/<device>/<attribute>", "proc/<name>",
 * "sys/kernel/debug/<name>". */
enum kstandin_node_kind { KSTANDIN_DIR, KSTANDIN_CHRDEV, KSTANDIN_ATTR, KSTANDIN_PROC, KSTANDIN_DEBUGFS };
struct kstandin_node_info {
    enum kstandin_node_kind kind;
    unsigned int mode; /* permission bits */
};
int kstandin_node_lookup(const char *path, struct kstandin_node_info *info);
/* Names directly below a directory, each followed by '\0', the list ended by
 * an empty name; NULL when `path` is no directory. Caller frees. */
char *kstandin_node_list(const char *path);
/* Called (outside every stand-in lock) after a top-level entry of a class,
 * procfs or debugfs appears (added 1) or disappears (added 0). */
void kstandin_node_watch(void (*changed)(const char *path, int added, void *arg), void *arg);

/* Opening a node runs the module's open; flags are open(2)'s (O_NONBLOCK is
 * passed on). Errors are negative errnos. */
int kstandin_open(const char *path, int flags, struct kstandin_file **out);
ssize_t kstandin_read(struct kstandin_file *file, void *buf, size_t count);
ssize_t kstandin_write(struct kstandin_file *file, const void *buf, size_t count);
/* Positioned forms, for a server that keeps file positions itself. */
ssize_t kstandin_pread(struct kstandin_file *file, void *buf, size_t count, off_t offset);
ssize_t kstandin_pwrite(struct kstandin_file *file, const void *buf, size_t count, off_t offset);
/* The module's poll mask, without waiting; -ENOSYS when it has no poll. When
 * `notify` is given, it is called once (from the waking thread) when a wait
 * queue the module polled is next woken, unless the file is polled again or
 * closed first. */
int kstandin_poll(struct kstandin_file *file, void (*notify)(void *arg), void *arg);
/* The module's unlocked_ioctl; -ENOTTY without one. */
long kstandin_ioctl(struct kstandin_file *file, unsigned int cmd, unsigned long arg);
/* Runs the module's release. */
int kstandin_close(struct kstandin_file *file);

/* A thread that serves files for others gets a task of its own: an
 * interruption makes the module's interruptible waits in that thread end
 * with -ERESTARTSYS (as a signal would). */
struct task_struct;
struct task_struct *kstandin_task_self(void);
void kstandin_task_interrupt(struct task_struct *task);
void kstandin_task_clear(struct task_struct *task);
/* What the task sleeps on in the stand-in now: "mutex", "semaphore", "wait
 * queue" or "completion"; NULL while it runs. A test starts its next step
 * once a caller really waits, instead of after a guess of time. */
const char *kstandin_task_waiting(struct task_struct *task);
/* The same, once the task sleeps or `timeout_ms` (monotonic clock) has
 * passed, whichever comes first: NULL when it never slept. */
const char *kstandin_task_wait_until_waiting(struct task_struct *task, unsigned int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
