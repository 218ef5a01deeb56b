/* Kernel stand-in: log, allocation, user copies, tasks, locks, wait queues
 * and module loading. */
#include "kernel_internal.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Held across dlopen in kstandin_module_load, so code that runs while a module is being opened
   must not take it: it is a plain mutex and a second lock by the same thread would hang. */
pthread_mutex_t kstandin_table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t kstandin_atomic_lock = PTHREAD_MUTEX_INITIALIZER;
/* Zero in ordinary context, otherwise the kind of atomic context. It is per thread, so a handler
   that runs in one thread does not make calls in other threads look misplaced. */
__thread int kstandin_in_atomic;
/* Spinlocks the calling thread holds. */
static __thread int spin_depth;
/* Spinlocks held that were taken with interrupts off. */
static __thread int irqs_off_depth;

/* Appends formatted text by measuring it first, growing the buffer to fit and then formatting into
   the tail. It takes no lock, so a text shared between threads needs the caller's lock around it. */
void kstandin_text_add(struct kstandin_text *t, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(NULL, 0, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    /* The extra byte is for the terminator, which length leaves out: with 5 characters held and 2
       to add, 8 bytes are asked for, writing starts at index 5 and length becomes 7. */
    char *grown = realloc(t->text, t->length + (size_t)n + 1);
    /* A failed realloc leaves the old block valid, so the text collected so far survives and just
       this addition is lost. */
    if (!grown)
        return;
    t->text = grown;
    /* The measuring pass used up args, so the list has to be started again before the second pass. */
    va_start(args, fmt);
    vsnprintf(t->text + t->length, (size_t)n + 1, fmt, args);
    va_end(args);
    t->length += (size_t)n;
}

/* ------------------------------------------------------------------ log */

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by log_lock; kstandin_log_take empties it. */
static struct kstandin_text log_text;
static int log_echo;

/* Logs one message as "<level>text". The level is the character after a leading \001 byte, as the
   KERN_ prefixes put it there; a format without that prefix gets level 4. */
int printk(const char *fmt, ...)
{
    char level = '4';
    char line[1024];
    va_list args;

    if (fmt[0] == '\001' && fmt[1]) {
        level = fmt[1];
        fmt += 2;
    }
    va_start(args, fmt);
    /* At most 1023 characters reach the log. n is still the full length, so a cut message returns
       more than was kept, and its lost newline is put back by the check below. */
    int n = vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0)
        return n;
    /* As in the kernel's log, a line given without its end still ends there. */
    const char *end = n > 0 && line[strlen(line) - 1] == '\n' ? "" : "\n";
    /* One lock covers both the log and the echo, so stderr shows the messages in the order in
       which the log holds them. */
    pthread_mutex_lock(&log_lock);
    kstandin_text_add(&log_text, "<%c>%s%s", level, line, end);
    if (log_echo)
        fprintf(stderr, "<%c>%s%s", level, line, end);
    pthread_mutex_unlock(&log_lock);
    return n;
}

/* What `collected` holds (an empty text when nothing), which starts afresh. */
static char *take_text(pthread_mutex_t *lock, struct kstandin_text *collected)
{
    /* Detaching the buffer under the lock means that text added at the same moment lands either in
       this result or in the next one, not in both. The strdup gives the caller heap memory to free
       even when nothing was collected. */
    pthread_mutex_lock(lock);
    char *text = collected->text ? collected->text : strdup("");
    collected->text = NULL;
    collected->length = 0;
    pthread_mutex_unlock(lock);
    return text;
}

/* Hands over the log since the previous take; the caller frees it. */
char *kstandin_log_take(void)
{
    return take_text(&log_lock, &log_text);
}

void kstandin_log_echo(int echo)
{
    log_echo = echo;
}

/* ------------------------------------------------------------------ sleeping in atomic context */

/* As the kernel's might_sleep with atomic-sleep debugging on: a call that
 * may sleep, made in an interrupt handler or timer function or under a
 * spinlock, is logged and kept for kstandin_atomic_sleeps_take. On the
 * boards it would deadlock or corrupt state only now and then. The kernel's
 * warnings about calls that must not be made in an interrupt handler are
 * kept beside them. */
static pthread_mutex_t sleeps_lock = PTHREAD_MUTEX_INITIALIZER;
static struct kstandin_text sleeps_text;

/* Adds one "call where" line. Callers use printk separately, so the same event is found both in
   the log and here. */
static void keep_misplaced(const char *call, const char *where)
{
    pthread_mutex_lock(&sleeps_lock);
    kstandin_text_add(&sleeps_text, "%s %s\n", call, where);
    pthread_mutex_unlock(&sleeps_lock);
}

static const char *const in_handler = "in an interrupt handler";

/* Reports and then returns, so the calling function still goes on with its work. The atomic
   context is named before the spinlock: a lock held inside a handler is reported as "in an
   interrupt handler". */
void kstandin_might_sleep(const char *call)
{
    if (!kstandin_in_atomic && !spin_depth)
        return;
    const char *where = kstandin_in_atomic == KSTANDIN_IN_HANDLER ? in_handler
                        : kstandin_in_atomic == KSTANDIN_IN_TIMER ? "in a timer function"
                                                                  : "under a spinlock";
    printk(KERN_ERR "BUG: sleeping function called from invalid context: %s %s\n", call, where);
    keep_misplaced(call, where);
}

/* Narrower than kstandin_might_sleep: timer functions and spinlock holders pass without a report. */
void kstandin_not_in_handler(const char *call)
{
    if (kstandin_in_atomic != KSTANDIN_IN_HANDLER)
        return;
    printk(KERN_WARNING "WARNING: %s %s\n", call, in_handler);
    keep_misplaced(call, in_handler);
}

/* For calls that need interrupts enabled. A handler counts as having them off, and so does a
   thread inside kstandin_spin_lock_irq; a plain spin_lock does not. */
void kstandin_irqs_on_only(const char *call)
{
    if (kstandin_in_atomic != KSTANDIN_IN_HANDLER && !irqs_off_depth)
        return;
    const char *where = kstandin_in_atomic == KSTANDIN_IN_HANDLER ? in_handler : "with interrupts off";
    printk(KERN_WARNING "WARNING: %s %s\n", call, where);
    keep_misplaced(call, where);
}

char *kstandin_atomic_sleeps_take(void)
{
    return take_text(&sleeps_lock, &sleeps_text);
}

/* ------------------------------------------------------------------ memory */

static atomic_long allocations;

/* The flags decide whether the call counts as one that may sleep, and whether the block is zeroed.
   Successful allocations are counted so that kstandin_registered can report what was not freed. */
void *kmalloc(size_t size, gfp_t flags)
{
    if (!(flags & GFP_ATOMIC))
        kstandin_might_sleep("kmalloc(GFP_KERNEL)");
    /* A size of 0 is raised to 1, because malloc(0) may return NULL and would then look like a
       failure. */
    void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (p)
        atomic_fetch_add(&allocations, 1);
    return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}

/* The null check comes before the count is lowered, since a null pointer was not counted by
   kmalloc either. */
void kfree(const void *p)
{
    if (!p)
        return;
    atomic_fetch_sub(&allocations, 1);
    free((void *)p);
}

void *vmalloc(unsigned long size)
{
    /* Reported here under its own name; GFP_ATOMIC then keeps kmalloc from reporting the same call
       a second time. vzalloc works the same way. */
    kstandin_might_sleep("vmalloc");
    return kmalloc(size, GFP_ATOMIC);
}

void *vzalloc(unsigned long size)
{
    kstandin_might_sleep("vzalloc");
    return kzalloc(size, GFP_ATOMIC);
}

/* In an interrupt handler or timer function the kernel hands the freeing to
 * a worker; elsewhere it may sleep. */
void vfree(const void *p)
{
    /* The outer test leaves just one case to report here, a spinlock held in ordinary context. */
    if (!kstandin_in_atomic)
        kstandin_might_sleep("vfree");
    kfree(p);
}

/* User addresses below this count as faulty, so a null pointer, or a small offset from one, makes
   the copy fail instead of crashing the process. */
#define BAD_USER_LIMIT 4096u

/* Returns the number of bytes not copied: 0 on success, all n for a bad address. There are no
   partial copies. Callers turn a result other than zero into their own error code. */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    kstandin_might_sleep("copy_to_user");
    if ((uintptr_t)to < BAD_USER_LIMIT)
        return n;
    memcpy(to, from, n);
    return 0;
}

/* Same contract as copy_to_user with the user side as the source; on failure the destination is
   left untouched. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    kstandin_might_sleep("copy_from_user");
    if ((uintptr_t)from < BAD_USER_LIMIT)
        return n;
    memcpy(to, from, n);
    return 0;
}

/* ------------------------------------------------------------------ tasks */

struct task_struct {
    /* Acts as a pending signal: set by kstandin_task_interrupt and kept until kstandin_task_clear,
       so interruptible sleeps in between end early as well. */
    atomic_int signalled;
    /* The queue the task sleeps on, or NULL. kstandin_task_interrupt uses it to find whom to wake. */
    _Atomic(wait_queue_head_t *) sleeping_on;
    const char *waiting; /* what it sleeps on; guarded by waiting_lock */
};

/* Who sleeps in a lock or a wait queue, so that a test can start the next
 * step once a caller is really waiting, not after a guess of time. */
static pthread_mutex_t waiting_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set up at run time by waiting_init, because the static initialiser cannot select the monotonic
   clock that the deadlines use. */
static pthread_cond_t waiting_changed;
static pthread_once_t waiting_once = PTHREAD_ONCE_INIT;

static __thread struct task_struct *self_task;

/* Each thread gets its own record on first use. Other threads need this pointer to interrupt the
   task or to watch what it waits for. It comes from plain calloc, so it does not appear in the
   count of kernel allocations. */
struct task_struct *kstandin_task_self(void)
{
    if (!self_task)
        self_task = calloc(1, sizeof *self_task);
    return self_task;
}

struct task_struct *kstandin_current(void)
{
    return kstandin_task_self();
}

static void waiting_init(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&waiting_changed, &attr);
    pthread_condattr_destroy(&attr);
}

/* Marks the calling thread as waiting on something, or as running again when `on` is NULL. The
   pointer itself is stored, so the string must outlive the wait; the callers here pass literals. */
void kstandin_task_set_waiting(const char *on)
{
    struct task_struct *task = current;
    pthread_once(&waiting_once, waiting_init);
    pthread_mutex_lock(&waiting_lock);
    task->waiting = on;
    pthread_cond_broadcast(&waiting_changed);
    pthread_mutex_unlock(&waiting_lock);
}

const char *kstandin_task_waiting(struct task_struct *task)
{
    pthread_mutex_lock(&waiting_lock);
    const char *on = task->waiting;
    pthread_mutex_unlock(&waiting_lock);
    return on;
}

/* Blocks until the task sleeps in a lock, queue, semaphore or completion and returns what it waits
   on, or NULL if the time runs out first. A task that already waits is reported at once, even with
   a timeout of 0. */
const char *kstandin_task_wait_until_waiting(struct task_struct *task, unsigned int timeout_ms)
{
    struct timespec deadline;
    /* Needed here too, as this can run before any task has announced a wait. */
    pthread_once(&waiting_once, waiting_init);
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(timeout_ms / 1000);
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    /* Keeps tv_nsec below one second, as the timed wait requires. With 1500 ms added to a time of
       10 s and 700000000 ns, the sum is 11 s and 1200000000 ns, which becomes 12 s and 200000000
       ns. */
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&waiting_lock);
    /* The predicate is looked at again after each wakeup, since the condition is shared by all
       tasks and a broadcast may concern another one. */
    while (!task->waiting && pthread_cond_timedwait(&waiting_changed, &waiting_lock, &deadline) == 0)
        ;
    const char *on = task->waiting;
    pthread_mutex_unlock(&waiting_lock);
    return on;
}

/* A null task counts as having no signal. */
int signal_pending(struct task_struct *task)
{
    return task && atomic_load(&task->signalled);
}

/* Also true in timer functions, but not for a thread that merely holds a spinlock. */
int in_interrupt(void)
{
    return kstandin_in_atomic;
}

/* Gives up the CPU once and returns; it does not wait for a wakeup. */
void schedule(void)
{
    kstandin_might_sleep("schedule");
    sched_yield();
}

void msleep(unsigned int ms)
{
    kstandin_might_sleep("msleep");
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Not reported as a sleep, although the host thread does give up the CPU while it waits. */
void udelay(unsigned long us)
{
    struct timespec t = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000L};
    nanosleep(&t, NULL);
}

/* A delay loop, as in the kernel: it keeps the CPU and may be used under a
 * spinlock or in an interrupt handler, so it is no sleep to report. */
void mdelay(unsigned long ms)
{
    while (ms--)
        udelay(1000);
}

/* ------------------------------------------------------------------ locks */

static pthread_mutex_t *lock_impl(void **slot)
{
    /* Creates the host mutex behind a lock on first use, so zeroed locks work without an init
       call. The acquire load pairs with the exchange below, so a thread that sees the pointer also
       sees an initialised mutex. */
    pthread_mutex_t *m = __atomic_load_n((pthread_mutex_t **)slot, __ATOMIC_ACQUIRE);
    if (m)
        return m;
    pthread_mutex_t *made = malloc(sizeof *made);
    pthread_mutex_init(made, NULL);
    pthread_mutex_t *expected = NULL;
    /* Two threads may both find the slot empty. One exchange wins; the loser destroys its own
       mutex and returns the winner's, which the failed exchange left in expected. */
    if (!__atomic_compare_exchange_n((pthread_mutex_t **)slot, &expected, made, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        pthread_mutex_destroy(made);
        free(made);
        return expected;
    }
    return made;
}

void spin_lock_init(spinlock_t *lock)
{
    /* Whatever the slot held is dropped without a look, so memory with random contents may be
       initialised here, but a lock that is in use must not be. */
    lock->impl = NULL;
    lock_impl(&lock->impl);
}

void spin_lock(spinlock_t *lock)
{
    /* The depth goes up after the lock is taken and down before it is released. It counts per
       thread, so unlocking has to happen in the thread that locked. */
    pthread_mutex_lock(lock_impl(&lock->impl));
    spin_depth++;
}

void spin_unlock(spinlock_t *lock)
{
    spin_depth--;
    pthread_mutex_unlock(lock_impl(&lock->impl));
}

/* Interrupts go off with the lock. */
void kstandin_spin_lock_irq(spinlock_t *lock)
{
    spin_lock(lock);
    irqs_off_depth++;
}

/* Interrupts come back on: one that came while they were off is taken now. */
void kstandin_spin_unlock_irq(spinlock_t *lock)
{
    if (irqs_off_depth > 0)
        irqs_off_depth--;
    /* The lock is released before pending interrupts are delivered, because a handler may want
       this same lock. Delivery also waits until no other spinlock is held and the thread is
       outside atomic context. */
    spin_unlock(lock);
    if (!kstandin_in_atomic && !spin_depth)
        kstandin_irq_deliver_pending();
}

void mutex_init(struct mutex *m)
{
    m->impl = NULL;
    lock_impl(&m->impl);
}

void mutex_lock(struct mutex *m)
{
    kstandin_might_sleep("mutex_lock");
    pthread_mutex_t *impl = lock_impl(&m->impl);
    /* An uncontended lock does not announce a wait, so kstandin_task_waiting says "mutex" just for
       callers that found it taken. */
    if (pthread_mutex_trylock(impl) == 0)
        return;
    kstandin_task_set_waiting("mutex");
    pthread_mutex_lock(impl);
    kstandin_task_set_waiting(NULL);
}

/* A host mutex cannot be left on a signal; a waiter that is interrupted
 * gives up at its next look. */
int mutex_lock_interruptible(struct mutex *m)
{
    kstandin_might_sleep("mutex_lock_interruptible");
    pthread_mutex_t *impl = lock_impl(&m->impl);
    int result = 0;
    if (pthread_mutex_trylock(impl) == 0)
        return 0;
    kstandin_task_set_waiting("mutex");
    /* Polls every 200 microseconds and tries the lock before looking for a signal, so a mutex that
       has just come free is taken even if a signal is pending. On -EINTR the caller does not hold
       it. */
    while (pthread_mutex_trylock(impl) != 0) {
        if (signal_pending(current)) {
            result = -EINTR;
            break;
        }
        udelay(200);
    }
    kstandin_task_set_waiting(NULL);
    return result;
}

/* Returns 1 when the lock was taken and 0 when it was not, the opposite of down_trylock. It does
   not block and so makes no sleep report. */
int mutex_trylock(struct mutex *m)
{
    return pthread_mutex_trylock(lock_impl(&m->impl)) == 0;
}

void mutex_unlock(struct mutex *m)
{
    pthread_mutex_unlock(lock_impl(&m->impl));
}

void mutex_destroy(struct mutex *m)
{
    (void)m;
}

/* ------------------------------------------------------------------ wait queues */

struct wait_callback {
    void (*notify)(void *);
    void *arg;
    /* Compared by address in kstandin_wait_detach_owner, to remove all entries of one owner
       together. */
    void *owner;
    struct wait_callback *next;
};

struct waitq_impl {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    /* Counts wakeups. A sleeper compares it with the value read before its condition check, which
       is how a wakeup in between is noticed. */
    unsigned long generation;
    struct wait_callback *callbacks;
    struct waitq_impl *all_next;
};

/* Every wait queue ever used, so poll callbacks can be dropped by owner. */
static struct waitq_impl *all_queues;
/* Taken before a queue's own lock, as kstandin_wait_detach_owner does. Code that holds a queue's
   lock must therefore not call waitq, which may take this one. */
static pthread_mutex_t all_queues_lock = PTHREAD_MUTEX_INITIALIZER;

/* Creates the queue behind a head on first use, so a zeroed head needs no init call. */
static struct waitq_impl *waitq(wait_queue_head_t *wq)
{
    struct waitq_impl *q = __atomic_load_n((struct waitq_impl **)&wq->impl, __ATOMIC_ACQUIRE);
    if (q)
        return q;
    pthread_mutex_lock(&all_queues_lock);
    /* Looked at again under the lock, since another thread may have created the queue after the
       unlocked check. */
    q = wq->impl;
    if (!q) {
        q = calloc(1, sizeof *q);
        pthread_mutex_init(&q->lock, NULL);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&q->cond, &attr);
        pthread_condattr_destroy(&attr);
        q->all_next = all_queues;
        all_queues = q;
        /* Stored last and with release order, so that the unlocked load above cannot find a queue
           whose mutex and condition are not set up yet. */
        __atomic_store_n((struct waitq_impl **)&wq->impl, q, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&all_queues_lock);
    return q;
}

/* Gives the head a fresh queue. Nobody may be sleeping on it at the time, as later wakeups go to
   the new queue. */
void init_waitqueue_head(wait_queue_head_t *wq)
{
    wq->impl = NULL;
    waitq(wq);
}

/* Wakes all sleepers and runs the attached callbacks. The generation goes up even when nobody
   sleeps, for the sake of a caller between kstandin_wait_begin and kstandin_wait_sleep. */
void wake_up(wait_queue_head_t *wq)
{
    struct waitq_impl *q = waitq(wq);
    pthread_mutex_lock(&q->lock);
    q->generation++;
    /* The whole list is taken off under the lock, so each callback fires for one wakeup and has to
       be attached again for the next. */
    struct wait_callback *fire = q->callbacks;
    q->callbacks = NULL;
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->lock);
    /* Callbacks run without the queue's lock, so notify may attach itself again. Such a new entry
       goes onto the queue's list and not onto this one, so the loop ends. */
    while (fire) {
        struct wait_callback *next = fire->next;
        fire->notify(fire->arg);
        free(fire);
        fire = next;
    }
}

/* Has to be called before the condition is checked. If 7 is read here and a wake_up then makes it
   8, wait_sleep(wq, 7, ...) returns at once; read after the check, the value would be 8 already
   and the wakeup missed. */
static unsigned long wait_begin(wait_queue_head_t *wq)
{
    struct waitq_impl *q = waitq(wq);
    pthread_mutex_lock(&q->lock);
    unsigned long seen = q->generation;
    pthread_mutex_unlock(&q->lock);
    return seen;
}

/* Reports misuse at the start of the wait, even if the condition turns out to be true and no sleep
   follows. */
unsigned long kstandin_wait_begin(wait_queue_head_t *wq)
{
    kstandin_might_sleep("wait_event");
    return wait_begin(wq);
}

/* Sleeps until the queue is woken after `seen`; `on` names what the caller
 * waits for. */
static int wait_sleep(wait_queue_head_t *wq, unsigned long seen, int interruptible, const char *on)
{
    struct waitq_impl *q = waitq(wq);
    struct task_struct *task = current;
    int result = 0;

    /* Published before signalled is read, while kstandin_task_interrupt sets signalled before it
       reads sleeping_on. Whichever thread comes second sees the other's store, so an interrupt is
       not lost. */
    atomic_store(&task->sleeping_on, wq);
    kstandin_task_set_waiting(on);
    pthread_mutex_lock(&q->lock);
    /* The generation is tested before the signal, so a task that was both woken and interrupted
       returns 0 and can check its condition again. */
    while (q->generation == seen) {
        if (interruptible && atomic_load(&task->signalled)) {
            result = -ERESTARTSYS;
            break;
        }
        pthread_cond_wait(&q->cond, &q->lock);
    }
    pthread_mutex_unlock(&q->lock);
    kstandin_task_set_waiting(NULL);
    atomic_store(&task->sleeping_on, NULL);
    return result;
}

int kstandin_wait_sleep(wait_queue_head_t *wq, unsigned long seen, int interruptible)
{
    return wait_sleep(wq, seen, interruptible, "wait queue");
}

/* Marks the task as signalled and wakes the queue it sleeps on. The generation stays as it is, so
   the queue's other sleepers wake, find nothing new and go on sleeping. */
void kstandin_task_interrupt(struct task_struct *task)
{
    atomic_store(&task->signalled, 1);
    wait_queue_head_t *wq = atomic_load(&task->sleeping_on);
    if (wq) {
        struct waitq_impl *q = waitq(wq);
        /* Taking the lock makes sure that the sleeper is either before its check of signalled or
           already in the condition wait. Without it the broadcast could fall between the two. */
        pthread_mutex_lock(&q->lock);
        pthread_cond_broadcast(&q->cond);
        pthread_mutex_unlock(&q->lock);
    }
}

void kstandin_task_clear(struct task_struct *task)
{
    atomic_store(&task->signalled, 0);
}

/* Adds a one-time callback for the next wake_up. New entries go to the front, so the one attached
   last is called first. */
void kstandin_wait_attach(wait_queue_head_t *wq, void (*notify)(void *), void *arg, void *owner)
{
    struct waitq_impl *q = waitq(wq);
    struct wait_callback *cb = malloc(sizeof *cb);
    if (!cb)
        return;
    cb->notify = notify;
    cb->arg = arg;
    cb->owner = owner;
    pthread_mutex_lock(&q->lock);
    cb->next = q->callbacks;
    q->callbacks = cb;
    pthread_mutex_unlock(&q->lock);
}

/* Walks all queues, because the owner does not record which ones it was attached to. */
void kstandin_wait_detach_owner(void *owner)
{
    pthread_mutex_lock(&all_queues_lock);
    for (struct waitq_impl *q = all_queues; q; q = q->all_next) {
        pthread_mutex_lock(&q->lock);
        /* Pointing at the link and not at the entry lets the first entry be removed like any
           other. After a removal the link already leads to the next entry, so it moves on just
           when an entry is kept. */
        struct wait_callback **link = &q->callbacks;
        while (*link) {
            if ((*link)->owner == owner) {
                struct wait_callback *gone = *link;
                *link = gone->next;
                free(gone);
            } else {
                link = &(*link)->next;
            }
        }
        pthread_mutex_unlock(&q->lock);
    }
    pthread_mutex_unlock(&all_queues_lock);
}

/* Semaphores: a count and a wait queue. */
void sema_init(struct semaphore *sem, int value)
{
    /* The lock is created by lock_impl when the semaphore is first used. */
    sem->impl = NULL;
    sem->count = value;
}

/* Takes one unit if there is one and does not wait. Test and decrement share the lock, so two
   callers cannot both take the last unit. */
static int sem_take(struct semaphore *sem)
{
    pthread_mutex_t *m = lock_impl(&sem->impl);
    pthread_mutex_lock(m);
    int taken = sem->count > 0;
    if (taken)
        sem->count--;
    pthread_mutex_unlock(m);
    return taken;
}

/* Finds the wait queue by the semaphore's address and adds an entry the first time it is asked
   for. */
static wait_queue_head_t *sem_queue(struct semaphore *sem)
{
    /* The semaphore's wait queue lives beside its lock. */
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static struct sem_q {
        struct semaphore *sem;
        wait_queue_head_t wq;
        struct sem_q *next;
    } *list;
    pthread_mutex_lock(&lock);
    struct sem_q *e = list;
    while (e && e->sem != sem)
        e = e->next;
    if (!e) {
        /* The zeroed entry holds a wait queue head without a queue, which waitq fills in on first
           use. */
        e = calloc(1, sizeof *e);
        e->sem = sem;
        e->next = list;
        list = e;
    }
    pthread_mutex_unlock(&lock);
    return &e->wq;
}

/* Waits until the semaphore is taken; -EINTR when interrupted first. */
static int sem_wait(struct semaphore *sem, int interruptible)
{
    wait_queue_head_t *wq = sem_queue(sem);
    for (;;) {
        /* Read before the try, so an up() that comes after a failed sem_take changes the
           generation and wait_sleep returns at once. Several waiters may wake for one unit; those
           that fail to take it come round again. */
        const unsigned long seen = wait_begin(wq);
        if (sem_take(sem))
            return 0;
        if (wait_sleep(wq, seen, interruptible, "semaphore"))
            return -EINTR;
    }
}

int down_interruptible(struct semaphore *sem)
{
    kstandin_might_sleep("down_interruptible");
    return sem_wait(sem, 1);
}

/* The result can be ignored: without interruption the wait ends only when the semaphore has been
   taken. */
void down(struct semaphore *sem)
{
    kstandin_might_sleep("down");
    sem_wait(sem, 0);
}

/* Returns 0 when the semaphore was taken and 1 when it was not. */
int down_trylock(struct semaphore *sem)
{
    return sem_take(sem) ? 0 : 1;
}

void up(struct semaphore *sem)
{
    pthread_mutex_t *m = lock_impl(&sem->impl);
    pthread_mutex_lock(m);
    /* The count goes up before the wakeup. The other way round, a waiter could wake, still find 0
       and go back to sleep with no further wakeup to come. */
    sem->count++;
    pthread_mutex_unlock(m);
    wake_up(sem_queue(sem));
}

/* ------------------------------------------------------------------ modules */

struct kparam {
    char name[64];
    enum kparam_type type;
    /* Points at the module's own variable. NULL means that so far just a description was given,
       and lookups treat such a parameter as absent. */
    void *value;
    unsigned int perm;
    const char *description;
    struct kparam *next;
};

struct kstandin_module {
    void *dl;
    char path[512];
    struct kparam *params;
};

/* The module whose dlopen is running, else NULL. Registrations carry no module argument and find
   their module through it. */
static struct kstandin_module *loading;

void kstandin_param_register(const char *name, enum kparam_type type, void *value)
{
    /* With permission 0 the parameter can be set when the module is loaded but not by
       kstandin_module_param_set. */
    kstandin_param_register_perm(name, type, value, 0);
}

static struct kparam *find_param(struct kstandin_module *m, const char *name)
{
    for (struct kparam *p = m->params; p; p = p->next)
        if (strcmp(p->name, name) == 0)
            return p;
    return NULL;
}

/* Descriptions may come before or after their parameter. */
static struct kparam *loading_param(const char *name)
{
    /* A registration made while no module is being opened is ignored. */
    if (!loading)
        return NULL;
    struct kparam *p = find_param(loading, name);
    if (p)
        return p;
    p = calloc(1, sizeof *p);
    if (!p)
        return NULL;
    snprintf(p->name, sizeof p->name, "%s", name);
    p->next = loading->params;
    loading->params = p;
    return p;
}

void kstandin_param_register_perm(const char *name, enum kparam_type type, void *value, unsigned int perm)
{
    struct kparam *p = loading_param(name);
    if (!p)
        return;
    /* The description is left alone, since it may have been given first. */
    p->type = type;
    p->value = value;
    p->perm = perm;
}

void kstandin_param_describe(const char *name, const char *description)
{
    struct kparam *p = loading_param(name);
    if (p)
        p->description = description;
}

/* Returns -ENOENT for a null module, an unknown name or a parameter with a description and no
   variable. perm and description may each be NULL when not wanted. */
int kstandin_module_param(struct kstandin_module *m, const char *name, unsigned int *perm, const char **description)
{
    struct kparam *p = m ? find_param(m, name) : NULL;
    if (!p || !p->value)
        return -ENOENT;
    if (perm)
        *perm = p->perm;
    if (description)
        *description = p->description;
    return 0;
}

/* Converts the text by the parameter's type and stores it in the module's variable. Permissions
   are not checked here but in kstandin_module_param_set, so loading may set any parameter. */
static int apply_param(struct kstandin_module *m, const char *name, const char *value)
{
    for (struct kparam *p = m->params; p; p = p->next) {
        if (strcmp(p->name, name) != 0 || !p->value)
            continue;
        char *end = NULL;
        switch (p->type) {
        case KPARAM_int:
            *(int *)p->value = (int)strtol(value, &end, 0);
            break;
        case KPARAM_uint:
            *(unsigned int *)p->value = (unsigned int)strtoul(value, &end, 0);
            break;
        case KPARAM_bool:
            /* Just these spellings are accepted; other text gives -EINVAL and leaves the variable
               as it was. */
            if (strcmp(value, "1") == 0 || strcmp(value, "y") == 0 || strcmp(value, "Y") == 0)
                *(bool *)p->value = true;
            else if (strcmp(value, "0") == 0 || strcmp(value, "n") == 0 || strcmp(value, "N") == 0)
                *(bool *)p->value = false;
            else
                return -EINVAL;
            return 0;
        /* The text is copied because apply_params frees the buffer that the value points into,
           while the module goes on using the string. */
        case KPARAM_charp:
            *(const char **)p->value = strdup(value);
            return 0;
        }
        /* The whole value must be a number: "12x" stops before its end and "" has no digits, so
           both give -EINVAL. Base 0 accepts prefixes, so "0x10" is 16 and "010" is 8. */
        return end && *end == '\0' && end != value ? 0 : -EINVAL;
    }
    /* An unknown name does not stop the module from loading, as in the kernel. */
    printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", m->path, name);
    return 0;
}

/* Applies "name=value" words separated by blanks or tabs and stops at the first error. There is no
   quoting, so a value cannot contain a blank. */
static int apply_params(struct kstandin_module *m, const char *params)
{
    if (!params)
        return 0;
    /* strtok_r and the cut at '=' write into the text, so they work on a copy. */
    char *copy = strdup(params);
    char *save = NULL;
    int result = 0;
    for (char *word = strtok_r(copy, " \t", &save); word && !result;
         word = strtok_r(NULL, " \t", &save)) {
        /* The first '=' divides the word, so the value may contain more of them: "opt=a=b" sets
           opt to "a=b". */
        char *eq = strchr(word, '=');
        if (!eq) {
            result = -EINVAL;
            break;
        }
        *eq = '\0';
        result = apply_param(m, word, eq + 1);
    }
    free(copy);
    return result;
}

/* Also serves a load that failed half way, when dl may still be NULL. After dlclose the module's
   code and variables must no longer be used. */
static void drop_module(struct kstandin_module *m)
{
    while (m->params) {
        struct kparam *next = m->params->next;
        free(m->params);
        m->params = next;
    }
    if (m->dl)
        dlclose(m->dl);
    free(m);
}

/* Opens the module, applies the parameters and then runs init_module, so the module sees its
   values from the start. On failure *out is NULL and everything made here is released. */
int kstandin_module_load(const char *path, const char *params, struct kstandin_module **out)
{
    struct kstandin_module *m = calloc(1, sizeof *m);
    *out = NULL;
    if (!m)
        return -ENOMEM;
    snprintf(m->path, sizeof m->path, "%s", path);
    pthread_mutex_lock(&kstandin_table_lock);
    /* The table lock keeps two loads apart, as there is one `loading` pointer for all. It is
       released before init() runs. */
    loading = m;
    /* RTLD_NOW makes a missing symbol fail here and not at the first call. RTLD_LOCAL keeps the
       symbols of modules apart, since each one has its own init_module. */
    m->dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    loading = NULL;
    pthread_mutex_unlock(&kstandin_table_lock);
    if (!m->dl) {
        printk(KERN_ERR "cannot load %s: %s\n", path, dlerror());
        drop_module(m);
        return -ENOEXEC;
    }
    int (*init)(void) = (int (*)(void))dlsym(m->dl, "init_module");
    int result = init ? apply_params(m, params) : -ENOEXEC;
    if (result == 0)
        result = init();
    /* cleanup_module is not called after a failed init, so init has to undo its own registrations
       before it returns an error. */
    if (result != 0) {
        drop_module(m);
        return result;
    }
    *out = m;
    return 0;
}

int kstandin_module_param_set(struct kstandin_module *m, const char *name, const char *value)
{
    struct kparam *p = m ? find_param(m, name) : NULL;
    if (!p || !p->value)
        return -ENOENT;
    /* One write bit for anybody is enough: 0644 may be changed, 0444 gives -EACCES. */
    if (!(p->perm & 0222))
        return -EACCES;
    return apply_param(m, name, value);
}

void kstandin_module_unload(struct kstandin_module *m)
{
    if (!m)
        return;
    /* The exit function runs while the module's code is still mapped; drop_module unmaps it
       afterwards. A module without one is simply closed. */
    void (*exit_fn)(void) = (void (*)(void))dlsym(m->dl, "cleanup_module");
    if (exit_fn)
        exit_fn();
    drop_module(m);
}

/* Collects what is still registered, mapped or allocated. An empty text means that nothing was
   left behind; the caller frees the result. */
char *kstandin_registered(void)
{
    struct kstandin_text t = {NULL, 0};
    kstandin_irq_report(&t);
    kstandin_time_report(&t);
    kstandin_fs_report(&t);
    kstandin_io_report(&t);
    kstandin_dma_report(&t);
    long blocks = atomic_load(&allocations);
    if (blocks)
        kstandin_text_add(&t, "memory: %ld blocks allocated\n", blocks);
    return t.text ? t.text : strdup("");
}
