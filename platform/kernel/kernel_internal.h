/* Shared state of the kernel stand-in's parts. */
#ifndef KSTANDIN_INTERNAL_H
#define KSTANDIN_INTERNAL_H

#include "kstandin/kapi.h"
#include "kstandin/control.h"

#include <pthread.h>

/* Guards every table of the stand-in. Never held while a module's code runs. */
extern pthread_mutex_t kstandin_table_lock;

/* Interrupt handlers and timer functions run one at a time, as on the
 * boards' single CPU. kstandin_in_atomic says which one the calling thread
 * runs (0: neither, a task). */
extern pthread_mutex_t kstandin_atomic_lock;
extern __thread int kstandin_in_atomic;
enum { KSTANDIN_IN_HANDLER = 1, KSTANDIN_IN_TIMER = 2 };

struct kstandin_task_impl;

/* Reports a call that may sleep made in atomic context. */
void kstandin_might_sleep(const char *call);
/* Reports a call the kernel warns about in hard-interrupt context (one that
 * spins until a timer function or a worker has finished). */
void kstandin_not_in_handler(const char *call);
/* Reports a call the kernel warns about with interrupts off: in an
 * interrupt handler, or under a spinlock taken with interrupts off. */
void kstandin_irqs_on_only(const char *call);
/* Marks the calling task as sleeping on `on` ("mutex", "completion", ...)
 * until it is called again with NULL. */
void kstandin_task_set_waiting(const char *on);
/* ioremap and iounmap without their might-sleep check, for the stand-in's
 * own uses (coherent memory, callers' areas, the DMA engine's copies). */
void *kstandin_map_window(phys_addr_t offset, unsigned long size);
void kstandin_unmap_window(volatile void *addr);
/* Runs an interrupt made pending by kstandin_irq_pend, if any. */
void kstandin_irq_deliver_pending(void);

/* Adds one line to the report of kstandin_registered. */
struct kstandin_text {
    char *text;
    size_t length;
};
void kstandin_text_add(struct kstandin_text *t, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

void kstandin_irq_report(struct kstandin_text *t);
void kstandin_time_report(struct kstandin_text *t);
void kstandin_fs_report(struct kstandin_text *t);
void kstandin_io_report(struct kstandin_text *t);
void kstandin_dma_report(struct kstandin_text *t);

/* A one-shot callback attached to a wait queue by poll. */
void kstandin_wait_attach(wait_queue_head_t *wq, void (*notify)(void *), void *arg, void *owner);
/* Drops the callbacks that `owner` attached and that have not fired. */
void kstandin_wait_detach_owner(void *owner);

#endif
