/* Kernel stand-in: jiffies and timers. */
#include "kernel_internal.h"

#include <stdlib.h>
#include <time.h>

/* Keeps a tick count and runs timer functions once it reaches their expiry. Arming a timer puts a
   node on one list; a clock thread, started on demand, derives jiffies from the monotonic clock
   about once a tick and runs what is due. In manual mode that thread leaves jiffies alone and
   kstandin_jiffies_advance steps it, running due timers on the caller's thread. timers_lock is
   released while a timer function runs, so the function can itself arm or delete timers. */
volatile unsigned long jiffies;

/* Allocated by mod_timer and freed by unlink_timer; the timer itself stays the caller's. The
   pending flag keeps a timer from getting a second node. */
struct timer_entry {
    struct timer_list *timer;
    struct timer_entry *next;
};

/* Armed timers; guarded by timers_lock. */
static struct timer_entry *armed;
static pthread_mutex_t timers_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set up in start_clock, because its timed wait needs the monotonic clock attribute. The clock
   thread and del_timer_sync both wait on it, hence broadcasts. */
static pthread_cond_t timers_changed;
static pthread_t clock_thread;
static int clock_started;
static int manual_time;
static unsigned long clock_base;
static struct timespec clock_epoch;
/* The timer whose function runs now, so del_timer_sync can wait for it. */
static struct timer_list *running;

static unsigned long clock_jiffies(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms. */
    long long ms = (now.tv_sec - clock_epoch.tv_sec) * 1000LL +
                   (now.tv_nsec - clock_epoch.tv_nsec) / 1000000LL;
    return clock_base + (unsigned long)(ms / (1000 / HZ));
}

static void unlink_timer(struct timer_list *timer)
{
    for (struct timer_entry **link = &armed; *link; link = &(*link)->next) {
        if ((*link)->timer == timer) {
            struct timer_entry *gone = *link;
            *link = gone->next;
            free(gone);
            return;
        }
    }
}

/* Runs every timer that has expired; called with timers_lock held. */
static void run_expired(void)
{
    /* The list may change while the lock is dropped, so each pass searches again from the head. */
    for (;;) {
        struct timer_entry *due = NULL;
        for (struct timer_entry *e = armed; e; e = e->next) {
            /* A timer is due on its exact tick: expires 100 runs when jiffies is 100. */
            if (!time_after(e->timer->expires, jiffies)) {
                due = e;
                break;
            }
        }
        if (!due)
            return;
        struct timer_list *timer = due->timer;
        /* Taken off before the call, so that a function re-arming its own timer gets a fresh node. */
        unlink_timer(timer);
        timer->pending = 0;
        running = timer;
        pthread_mutex_unlock(&timers_lock);
        pthread_mutex_lock(&kstandin_atomic_lock);
        kstandin_in_atomic = KSTANDIN_IN_TIMER;
        timer->function(timer->data);
        kstandin_in_atomic = 0;
        pthread_mutex_unlock(&kstandin_atomic_lock);
        pthread_mutex_lock(&timers_lock);
        running = NULL;
        pthread_cond_broadcast(&timers_changed);
    }
}

static void *clock_main(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&timers_lock);
    for (;;) {
        if (!manual_time) {
            jiffies = clock_jiffies();
            run_expired();
        }
        struct timespec wake;
        clock_gettime(CLOCK_MONOTONIC, &wake);
        wake.tv_nsec += 1000000000L / HZ;
        if (wake.tv_nsec >= 1000000000L) {
            wake.tv_sec++;
            wake.tv_nsec -= 1000000000L;
        }
        /* Waking early or late loses no ticks, since jiffies is recomputed from the clock, not
           incremented. */
        pthread_cond_timedwait(&timers_changed, &timers_lock, &wake);
    }
    return NULL;
}

/* The clock thread starts with the first timer armed. */
static void start_clock(void)
{
    if (clock_started)
        return;
    clock_started = 1;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&timers_changed, &attr);
    pthread_condattr_destroy(&attr);
    clock_gettime(CLOCK_MONOTONIC, &clock_epoch);
    clock_base = jiffies;
    pthread_create(&clock_thread, NULL, clock_main, NULL);
}

void kstandin_time_manual(int manual)
{
    pthread_mutex_lock(&timers_lock);
    start_clock();
    /* Leaving manual mode restarts the clock from the current jiffies, so time spent in manual
       mode is not added. */
    if (!manual && manual_time) {
        clock_gettime(CLOCK_MONOTONIC, &clock_epoch);
        clock_base = jiffies;
    }
    manual_time = manual;
    pthread_mutex_unlock(&timers_lock);
}

void kstandin_jiffies_advance(unsigned long ticks)
{
    pthread_mutex_lock(&timers_lock);
    start_clock();
    /* Single steps let timers due at +1 and +3 each see jiffies at their own expiry. */
    while (ticks--) {
        jiffies++;
        run_expired();
    }
    pthread_mutex_unlock(&timers_lock);
}

unsigned long msecs_to_jiffies(unsigned int ms)
{
    /* Rounds up: with HZ at 100, 11 ms becomes (11 + 9) / 10 = 2 ticks. */
    return (ms + (1000 / HZ) - 1) / (1000 / HZ);
}

void init_timer(struct timer_list *timer)
{
    timer->pending = 0;
}

void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
    init_timer(timer);
    timer->function = function;
    timer->data = data;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    pthread_mutex_lock(&timers_lock);
    start_clock();
    int was = timer->pending;
    /* A pending timer keeps its node and only its expiry moves. */
    if (!was) {
        struct timer_entry *e = malloc(sizeof *e);
        if (!e) {
            pthread_mutex_unlock(&timers_lock);
            return 0;
        }
        e->timer = timer;
        e->next = armed;
        armed = e;
    }
    timer->expires = expires;
    timer->pending = 1;
    pthread_cond_broadcast(&timers_changed);
    pthread_mutex_unlock(&timers_lock);
    return was;
}

void add_timer(struct timer_list *timer)
{
    mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer)
{
    pthread_mutex_lock(&timers_lock);
    int was = timer->pending;
    if (was)
        unlink_timer(timer);
    timer->pending = 0;
    pthread_mutex_unlock(&timers_lock);
    return was;
}

int del_timer_sync(struct timer_list *timer)
{
    kstandin_not_in_handler("del_timer_sync");
    pthread_mutex_lock(&timers_lock);
    for (;;) {
        if (timer->pending)
            unlink_timer(timer);
        timer->pending = 0;
        /* A timer function deleting its own timer must leave here, or it would wait for itself to
           return. */
        if (running != timer || kstandin_in_atomic)
            break;
        /* The function may re-arm it: wait, then take it off again. */
        pthread_cond_wait(&timers_changed, &timers_lock);
    }
    pthread_mutex_unlock(&timers_lock);
    return 0;
}

int timer_pending(const struct timer_list *timer)
{
    return timer->pending;
}

void kstandin_time_report(struct kstandin_text *t)
{
    pthread_mutex_lock(&timers_lock);
    for (struct timer_entry *e = armed; e; e = e->next)
        kstandin_text_add(t, "timer: armed, expires %lu\n", e->timer->expires);
    pthread_mutex_unlock(&timers_lock);
}
