/* Kernel stand-in: interrupts, GPIO lines, register windows over the
 * memory image, and the platform bus. */
#include "kernel_internal.h"

#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* ------------------------------------------------------------------ interrupts */

#define GPIO_IRQ_BASE 512u
#define GPIO_LINES 256u

/* One registered handler. Several entries may carry the same irq when all of them were requested
   as shared; dev_id then tells them apart in free_irq and is handed back to the handler. */
struct irq_action {
    unsigned int irq;
    irq_handler_t handler;
    void *dev_id;
    char name[64];
    unsigned long flags;
    struct irq_action *next;
};

static struct irq_action *actions;
/* Nesting depth of disable_irq for each interrupt, not a flag: after two disables it takes two
   enables before kstandin_irq_raise delivers again. */
static int irq_disabled[GPIO_IRQ_BASE + GPIO_LINES];

/* Enters a handler at the head of the list, so kstandin_irq_raise calls the newest one first.
   Returns -EINVAL for a missing handler or a number out of range, -EBUSY for a sharing conflict
   and -ENOMEM when the entry can't be allocated. */
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id)
{
    kstandin_might_sleep("request_irq");
    if (!handler || irq >= GPIO_IRQ_BASE + GPIO_LINES)
        return -EINVAL;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct irq_action *a = actions; a; a = a->next) {
        /* An interrupt can be shared only if both the existing entry and the new request carry
           IRQF_SHARED; one exclusive holder on either side is enough for -EBUSY. */
        if (a->irq == irq && (!(a->flags & IRQF_SHARED) || !(flags & IRQF_SHARED))) {
            pthread_mutex_unlock(&kstandin_table_lock);
            return -EBUSY;
        }
    }
    struct irq_action *a = calloc(1, sizeof *a);
    if (!a) {
        pthread_mutex_unlock(&kstandin_table_lock);
        return -ENOMEM;
    }
    a->irq = irq;
    a->handler = handler;
    a->dev_id = dev_id;
    a->flags = flags;
    /* The name is copied, cut to 63 characters, so the report doesn't depend on the caller's
       string staying alive. */
    snprintf(a->name, sizeof a->name, "%s", name ? name : "");
    a->next = actions;
    actions = a;
    pthread_mutex_unlock(&kstandin_table_lock);
    return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
    kstandin_might_sleep("free_irq");
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct irq_action **link = &actions; *link; link = &(*link)->next) {
        /* Both the number and dev_id must match, so freeing one user of a shared interrupt leaves
           the others registered. */
        if ((*link)->irq == irq && (*link)->dev_id == dev_id) {
            struct irq_action *gone = *link;
            *link = gone->next;
            free(gone);
            pthread_mutex_unlock(&kstandin_table_lock);
            /* As the kernel does, wait for a running handler to finish. */
            if (!kstandin_in_atomic) {
                /* kstandin_irq_raise holds this lock from before it copies the entries until the
                   last handler has returned. Getting it once therefore means that no handler
                   copied before the unlinking is still running, and the caller may release what
                   dev_id points to. A thread already in atomic context skips this, as it would be
                   waiting for itself. The table lock is released first because kstandin_irq_raise
                   takes the two in the order atomic, then table. */
                pthread_mutex_lock(&kstandin_atomic_lock);
                pthread_mutex_unlock(&kstandin_atomic_lock);
            }
            return;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    printk(KERN_WARNING "Trying to free already-free IRQ %u\n", irq);
}

void disable_irq(unsigned int irq)
{
    if (irq < GPIO_IRQ_BASE + GPIO_LINES)
        irq_disabled[irq]++;
}

void enable_irq(unsigned int irq)
{
    /* An enable without a matching disable is ignored, so the depth doesn't go below zero. */
    if (irq < GPIO_IRQ_BASE + GPIO_LINES && irq_disabled[irq] > 0)
        irq_disabled[irq]--;
}

/* Runs the handlers of an interrupt on the calling thread and returns how many answered
   IRQ_HANDLED. It returns -1 when nothing ran: number out of range, no handler, or interrupt
   disabled. An interrupt raised while disabled is dropped, not kept for enable_irq. */
int kstandin_irq_raise(unsigned int irq)
{
    /* Copies of the entries, not pointers, so the table lock can be released before the handlers
       run. At most eight handlers are called for one interrupt. */
    struct irq_action found[8];
    int count = 0;

    if (irq >= GPIO_IRQ_BASE + GPIO_LINES)
        return -1;
    pthread_mutex_lock(&kstandin_atomic_lock);
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct irq_action *a = actions; a && count < 8; a = a->next)
        if (a->irq == irq)
            found[count++] = *a;
    int disabled = irq_disabled[irq];
    pthread_mutex_unlock(&kstandin_table_lock);
    if (count == 0 || disabled) {
        pthread_mutex_unlock(&kstandin_atomic_lock);
        return -1;
    }
    int handled = 0;
    /* Set only around the handler calls and while the atomic lock is held; free_irq reads it to
       decide whether it may wait for that lock. */
    kstandin_in_atomic = KSTANDIN_IN_HANDLER;
    for (int i = 0; i < count; i++)
        handled += found[i].handler((int)irq, found[i].dev_id) == IRQ_HANDLED;
    kstandin_in_atomic = 0;
    pthread_mutex_unlock(&kstandin_atomic_lock);
    return handled;
}

/* The offset of one keeps interrupt 0 distinct from "none": pending 0 stores 1, and delivery
   raises 1 - 1 = 0. There is a single slot, so a second interrupt made pending before delivery
   replaces the first. */
static atomic_uint pending_irq; /* the interrupt's number plus one; 0 for none */

/* Only records the number. It takes no lock and runs no handler, unlike kstandin_irq_raise, which
   waits for the atomic lock. */
void kstandin_irq_pend(unsigned int irq)
{
    atomic_store(&pending_irq, irq + 1);
}

void kstandin_irq_deliver_pending(void)
{
    /* Reading and clearing in one step means that one pending interrupt is delivered once, even if
       two threads get here together. */
    const unsigned int pending = atomic_exchange(&pending_irq, 0);
    if (pending)
        kstandin_irq_raise(pending - 1);
}

void kstandin_irq_report(struct kstandin_text *t)
{
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct irq_action *a = actions; a; a = a->next)
        kstandin_text_add(t, "irq %u: %s\n", a->irq, a->name);
    pthread_mutex_unlock(&kstandin_table_lock);
}

/* ------------------------------------------------------------------ GPIO lines */

struct gpio_line {
    /* Guards against a second gpio_request only; the level functions work on a line whether or not
       it was requested. */
    int requested;
    int level;
    char label[64];
};

static struct gpio_line lines[GPIO_LINES];

/* Takes a signed number, so the negative values drivers use for "no line" are rejected before the
   unsigned comparison. */
int gpio_is_valid(int gpio)
{
    return gpio >= 0 && (unsigned int)gpio < GPIO_LINES;
}

int gpio_request(unsigned int gpio, const char *label)
{
    if (gpio >= GPIO_LINES)
        return -EINVAL;
    pthread_mutex_lock(&kstandin_table_lock);
    int result = lines[gpio].requested ? -EBUSY : 0;
    if (!result) {
        lines[gpio].requested = 1;
        snprintf(lines[gpio].label, sizeof lines[gpio].label, "%s", label ? label : "");
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    return result;
}

void gpio_free(unsigned int gpio)
{
    if (gpio >= GPIO_LINES)
        return;
    pthread_mutex_lock(&kstandin_table_lock);
    if (!lines[gpio].requested) {
        pthread_mutex_unlock(&kstandin_table_lock);
        printk(KERN_WARNING "gpio_free: gpio %u was not requested\n", gpio);
        return;
    }
    /* The level and label stay as they were; kstandin_io_report shows a label only while the line
       is requested. */
    lines[gpio].requested = 0;
    pthread_mutex_unlock(&kstandin_table_lock);
}

int gpio_direction_input(unsigned int gpio)
{
    /* The direction isn't stored, so this only checks the number; the level is left alone. */
    return gpio < GPIO_LINES ? 0 : -EINVAL;
}

int gpio_direction_output(unsigned int gpio, int value)
{
    if (gpio >= GPIO_LINES)
        return -EINVAL;
    lines[gpio].level = !!value;
    return 0;
}

int gpio_get_value(unsigned int gpio)
{
    return gpio < GPIO_LINES ? __atomic_load_n(&lines[gpio].level, __ATOMIC_ACQUIRE) : 0;
}

/* The driver's side of a line: it changes the level without raising an interrupt, whereas
   kstandin_gpio_set, the outside world's side, raises one on a change. */
void gpio_set_value(unsigned int gpio, int value)
{
    if (gpio < GPIO_LINES)
        __atomic_store_n(&lines[gpio].level, !!value, __ATOMIC_RELEASE);
}

int gpio_to_irq(unsigned int gpio)
{
    return gpio < GPIO_LINES ? (int)(GPIO_IRQ_BASE + gpio) : -EINVAL;
}

/* Drives a line from outside and raises its interrupt on either edge, with no regard to trigger
   flags. The handlers run on the calling thread before this returns. */
void kstandin_gpio_set(unsigned int gpio, int level)
{
    if (gpio >= GPIO_LINES)
        return;
    /* The exchange stores the new level before the handler runs, so gpio_get_value inside it sees
       that level. Levels are reduced to 0 or 1 first: setting 5 on a line at 1 is no change and
       raises nothing. */
    int old = __atomic_exchange_n(&lines[gpio].level, !!level, __ATOMIC_ACQ_REL);
    if (old != !!level)
        kstandin_irq_raise(GPIO_IRQ_BASE + gpio);
}

int kstandin_gpio_level(unsigned int gpio)
{
    return gpio_get_value(gpio);
}

/* ------------------------------------------------------------------ register windows */

struct mapping {
    void *base;     /* what mmap gave */
    size_t length;  /* what mmap mapped */
    void *cookie;   /* what ioremap returned */
    struct mapping *next;
};

static char image_path[512];
static struct mapping *mappings;

/* Sets the file that later windows are mapped from. Windows already mapped keep the file they were
   made from. With no path set, kstandin_map_window returns NULL. */
int kstandin_memory_image(const char *path)
{
    pthread_mutex_lock(&kstandin_table_lock);
    snprintf(image_path, sizeof image_path, "%s", path ? path : "");
    pthread_mutex_unlock(&kstandin_table_lock);
    return 0;
}

/* Maps size bytes of the image at offset, shared, so that writes reach the file and other windows
   over the same bytes see them. Each call makes its own mapping, to be undone by passing the
   returned address to kstandin_unmap_window. Returns NULL on failure. */
void *kstandin_map_window(phys_addr_t offset, unsigned long size)
{
    pthread_mutex_lock(&kstandin_table_lock);
    if (!image_path[0] || size == 0) {
        pthread_mutex_unlock(&kstandin_table_lock);
        return NULL;
    }
    int fd = open(image_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        pthread_mutex_unlock(&kstandin_table_lock);
        return NULL;
    }
    const phys_addr_t page = (phys_addr_t)sysconf(_SC_PAGESIZE);
    /* mmap needs a page-aligned offset, so the window is widened to whole pages. With 4096-byte
       pages, offset 0x1010 and size 0x20 give start 0x1000 and length (0x10 + 0x20 + 0xfff) &
       ~0xfff = 0x1000; the caller gets base + 0x10. */
    const phys_addr_t start = offset & ~(page - 1);
    const size_t length = (size_t)(offset - start + size + page - 1) & ~(size_t)(page - 1);
    struct stat st;
    void *base = MAP_FAILED;
    /* A window beyond the image's end is a bus error on the board. */
    if (fstat(fd, &st) == 0 && (phys_addr_t)st.st_size >= offset + size)
        base = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)start);
    /* The mapping stays valid after its descriptor is closed. */
    close(fd);
    /* base is still MAP_FAILED both when the image is too short and when mmap refused, so the two
       share one exit. If only the bookkeeping entry is missing, the mapping is undone, since it
       could not be found again later. */
    struct mapping *m = base == MAP_FAILED ? NULL : calloc(1, sizeof *m);
    if (!m) {
        if (base != MAP_FAILED)
            munmap(base, length);
        pthread_mutex_unlock(&kstandin_table_lock);
        return NULL;
    }
    m->base = base;
    m->length = length;
    m->cookie = (char *)base + (offset - start);
    m->next = mappings;
    mappings = m;
    pthread_mutex_unlock(&kstandin_table_lock);
    return m->cookie;
}

void __iomem *ioremap(phys_addr_t offset, unsigned long size)
{
    kstandin_might_sleep("ioremap");
    return kstandin_map_window(offset, size);
}

void __iomem *ioremap_nocache(phys_addr_t offset, unsigned long size)
{
    kstandin_might_sleep("ioremap_nocache");
    return kstandin_map_window(offset, size);
}

void iounmap(volatile void __iomem *addr)
{
    kstandin_might_sleep("iounmap");
    kstandin_unmap_window(addr);
}

void kstandin_unmap_window(volatile void *addr)
{
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct mapping **link = &mappings; *link; link = &(*link)->next) {
        /* Only the exact address that ioremap returned is recognised, not another one inside the
           window. */
        if ((*link)->cookie == (void *)addr) {
            struct mapping *gone = *link;
            *link = gone->next;
            munmap(gone->base, gone->length);
            free(gone);
            pthread_mutex_unlock(&kstandin_table_lock);
            return;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    /* Unmapping NULL is silently accepted; an unknown address is only reported. */
    if (addr)
        printk(KERN_WARNING "iounmap: bad address %p\n", (void *)addr);
}

/* ------------------------------------------------------------------ platform bus */

struct board_device {
    struct platform_device pdev;
    struct resource res;
    char compatible[128];
    struct platform_driver *bound;
    struct board_device *next;
};

static struct board_device *board;
static struct platform_driver *drivers[16];

/* A device that a module registered, matched by name. The entry only points to the module's own
   structure, which must stay alive until platform_device_unregister. */
struct module_device {
    struct platform_device *pdev;
    /* NULL while unbound. During platform_driver_register it may briefly hold the value -1, which
       marks a device whose probe has just failed. */
    struct platform_driver *bound;
    struct module_device *next;
};

/* Devices registered by modules themselves. */
static struct module_device *module_devices;
/* What modules registered and unregistered, for kstandin_platform_events_take. */
static struct kstandin_text platform_events;

static int driver_matches(const struct platform_driver *drv, const struct board_device *d)
{
    /* The table ends at an entry with an empty compatible string; a driver without a table matches
       no board device. */
    for (const struct of_device_id *id = drv->driver.of_match_table; id && id->compatible[0]; id++)
        if (strcmp(id->compatible, d->compatible) == 0)
            return 1;
    return 0;
}

static int driver_matches_name(const struct platform_driver *drv, const struct platform_device *pdev)
{
    return drv->driver.name && pdev->name && strcmp(drv->driver.name, pdev->name) == 0;
}

/* Adds a board device and offers it to the first registered driver that matches. The result is 0
   even when no driver matches or its probe fails: the device then waits, unbound, for a later
   platform_driver_register. */
int kstandin_platform_device_add(const char *compatible, unsigned long start, unsigned long end)
{
    struct board_device *d = calloc(1, sizeof *d);
    if (!d)
        return -ENOMEM;
    snprintf(d->compatible, sizeof d->compatible, "%s", compatible);
    d->pdev.name = d->compatible;
    /* By the platform bus's convention, -1 marks a device that has no instance number. */
    d->pdev.id = -1;
    /* With end not above start the device gets no memory resource, and platform_get_resource finds
       nothing for it. */
    if (end > start) {
        d->res.start = start;
        d->res.end = end;
        d->res.flags = IORESOURCE_MEM;
        d->pdev.resource = &d->res;
        d->pdev.num_resources = 1;
    }
    pthread_mutex_lock(&kstandin_table_lock);
    d->next = board;
    board = d;
    struct platform_driver *match = NULL;
    for (size_t i = 0; i < ARRAY_SIZE(drivers) && !match; i++)
        if (drivers[i] && driver_matches(drivers[i], d))
            match = drivers[i];
    pthread_mutex_unlock(&kstandin_table_lock);
    /* The probe runs after the table lock is released, because what a probe normally calls, such
       as ioremap or request_irq, takes that lock itself. */
    if (match && match->probe && match->probe(&d->pdev) == 0)
        d->bound = match;
    return 0;
}

/* Frees the board's own devices without calling any driver's remove; devices registered by modules
   stay. */
void kstandin_platform_devices_clear(void)
{
    pthread_mutex_lock(&kstandin_table_lock);
    while (board) {
        struct board_device *next = board->next;
        free(board);
        board = next;
    }
    pthread_mutex_unlock(&kstandin_table_lock);
}

int platform_device_register(struct platform_device *pdev)
{
    kstandin_might_sleep("platform_device_register");
    struct module_device *m = calloc(1, sizeof *m);
    if (!m)
        return -ENOMEM;
    m->pdev = pdev;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct module_device *o = module_devices; o; o = o->next) {
        /* Name and id together identify a device: the same name may be registered with ids 0 and
           1, but not twice with id 0. Names go straight to strcmp, so every device needs one. */
        if (strcmp(o->pdev->name, pdev->name) == 0 && o->pdev->id == pdev->id) {
            pthread_mutex_unlock(&kstandin_table_lock);
            free(m);
            return -EEXIST;
        }
    }
    m->next = module_devices;
    module_devices = m;
    kstandin_text_add(&platform_events, "register %s.%d\n", pdev->name, pdev->id);
    struct platform_driver *match = NULL;
    for (size_t i = 0; i < ARRAY_SIZE(drivers) && !match; i++)
        if (drivers[i] && driver_matches_name(drivers[i], pdev))
            match = drivers[i];
    /* Bound before the probe, while the lock is held, so that a driver registration running
       meanwhile doesn't claim the device too. */
    if (match)
        m->bound = match;
    pthread_mutex_unlock(&kstandin_table_lock);
    if (match && match->probe && match->probe(pdev) != 0) {
        pthread_mutex_lock(&kstandin_table_lock);
        /* A failed probe only unbinds the device. It stays registered, the caller still gets 0,
           and a driver registered later may take it. */
        m->bound = NULL;
        pthread_mutex_unlock(&kstandin_table_lock);
    }
    return 0;
}

void platform_device_unregister(struct platform_device *pdev)
{
    struct module_device *gone = NULL;
    /* As the kernel's: without a device it returns before anything that may
     * sleep. */
    if (!pdev)
        return;
    kstandin_might_sleep("platform_device_unregister");
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct module_device **link = &module_devices; *link; link = &(*link)->next) {
        if ((*link)->pdev == pdev) {
            gone = *link;
            *link = gone->next;
            break;
        }
    }
    /* Recorded while pdev is certainly still there; its release function may free it further down. */
    if (gone)
        kstandin_text_add(&platform_events, "unregister %s.%d\n", pdev->name, pdev->id);
    pthread_mutex_unlock(&kstandin_table_lock);
    if (!gone)
        return;
    /* The order matters: the driver lets go of the device first, and release comes last because it
       may free the memory that holds pdev. The entry is already off the list, so no new driver can
       find it. */
    if (gone->bound && gone->bound->remove)
        gone->bound->remove(pdev);
    free(gone);
    if (pdev->dev.release)
        pdev->dev.release(&pdev->dev);
}

/* Hands the collected text to the caller, who then owns it, and starts an empty record. If nothing
   happened since the last call, the caller gets an allocated empty string. */
char *kstandin_platform_events_take(void)
{
    pthread_mutex_lock(&kstandin_table_lock);
    char *text = platform_events.text ? platform_events.text : strdup("");
    platform_events.text = NULL;
    platform_events.length = 0;
    pthread_mutex_unlock(&kstandin_table_lock);
    return text;
}

/* Tells whether a module has registered this device. *platform_data is written only when it has,
   and points to the module's own data, not to a copy. */
int kstandin_module_device(const char *name, int id, const void **platform_data)
{
    struct platform_device *found = NULL;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct module_device *m = module_devices; m && !found; m = m->next)
        if (strcmp(m->pdev->name, name) == 0 && m->pdev->id == id)
            found = m->pdev;
    if (found && platform_data)
        *platform_data = found->dev.platform_data;
    pthread_mutex_unlock(&kstandin_table_lock);
    return found != NULL;
}

/* Binds the devices modules registered before the driver came. */
static void probe_module_devices(struct platform_driver *drv)
{
    for (;;) {
        /* Each pass searches from the head again, since the list may have changed while the lock
           was released for the probe. */
        struct module_device *candidate = NULL;
        pthread_mutex_lock(&kstandin_table_lock);
        for (struct module_device *m = module_devices; m && !candidate; m = m->next)
            if (!m->bound && driver_matches_name(drv, m->pdev))
                candidate = m;
        if (candidate)
            candidate->bound = drv;
        pthread_mutex_unlock(&kstandin_table_lock);
        if (!candidate)
            return;
        if (drv->probe && drv->probe(candidate->pdev) != 0) {
            pthread_mutex_lock(&kstandin_table_lock);
            /* With NULL here the next pass would pick the same device and probe it forever. The
               mark -1 counts as bound, so the search moves on; platform_driver_register clears it
               at the end. */
            candidate->bound = (struct platform_driver *)-1;
            pthread_mutex_unlock(&kstandin_table_lock);
        }
    }
}

/* Enters the driver in a free slot, then binds the waiting board devices and after them the
   modules' devices. A full table gives -ENOMEM; having no device, or only failed probes, still
   gives 0. */
int platform_driver_register(struct platform_driver *drv)
{
    kstandin_might_sleep("platform_driver_register");
    pthread_mutex_lock(&kstandin_table_lock);
    size_t slot = 0;
    while (slot < ARRAY_SIZE(drivers) && drivers[slot])
        slot++;
    if (slot == ARRAY_SIZE(drivers)) {
        pthread_mutex_unlock(&kstandin_table_lock);
        return -ENOMEM;
    }
    drivers[slot] = drv;
    pthread_mutex_unlock(&kstandin_table_lock);
    for (;;) {
        struct board_device *candidate = NULL;
        pthread_mutex_lock(&kstandin_table_lock);
        for (struct board_device *d = board; d && !candidate; d = d->next)
            if (!d->bound && driver_matches(drv, d))
                candidate = d;
        /* Claiming under the lock also ends the loop: each pass takes one unbound device out of
           the search, whether its probe succeeds or not. */
        if (candidate)
            candidate->bound = drv; /* claimed; undone when probe fails */
        pthread_mutex_unlock(&kstandin_table_lock);
        if (!candidate)
            break;
        if (drv->probe && drv->probe(&candidate->pdev) != 0) {
            /* A failed probe leaves the device unbound; it is not retried. */
            pthread_mutex_lock(&kstandin_table_lock);
            candidate->bound = (struct platform_driver *)-1;
            pthread_mutex_unlock(&kstandin_table_lock);
        }
    }
    probe_module_devices(drv);
    pthread_mutex_lock(&kstandin_table_lock);
    /* Turns the failure marks back into "unbound" once both searches are over, so that another
       driver registered later can try these devices. */
    for (struct board_device *d = board; d; d = d->next)
        if (d->bound == (struct platform_driver *)-1)
            d->bound = NULL;
    for (struct module_device *m = module_devices; m; m = m->next)
        if (m->bound == (struct platform_driver *)-1)
            m->bound = NULL;
    pthread_mutex_unlock(&kstandin_table_lock);
    return 0;
}

/* Takes the driver off its devices one at a time, the board's first, and then frees its slot. The
   devices stay listed, unbound. */
void platform_driver_unregister(struct platform_driver *drv)
{
    kstandin_might_sleep("platform_driver_unregister");
    for (;;) {
        struct board_device *bound = NULL;
        pthread_mutex_lock(&kstandin_table_lock);
        for (struct board_device *d = board; d && !bound; d = d->next)
            if (d->bound == drv)
                bound = d;
        /* Cleared before remove is called, so the next pass finds the next device; the loop ends
           when none is bound to drv. */
        if (bound)
            bound->bound = NULL;
        pthread_mutex_unlock(&kstandin_table_lock);
        if (!bound)
            break;
        if (drv->remove)
            drv->remove(&bound->pdev);
    }
    for (;;) {
        struct module_device *bound = NULL;
        pthread_mutex_lock(&kstandin_table_lock);
        for (struct module_device *m = module_devices; m && !bound; m = m->next)
            if (m->bound == drv)
                bound = m;
        if (bound)
            bound->bound = NULL;
        pthread_mutex_unlock(&kstandin_table_lock);
        if (!bound)
            break;
        if (drv->remove)
            drv->remove(bound->pdev);
    }
    pthread_mutex_lock(&kstandin_table_lock);
    for (size_t i = 0; i < ARRAY_SIZE(drivers); i++)
        if (drivers[i] == drv)
            drivers[i] = NULL;
    pthread_mutex_unlock(&kstandin_table_lock);
}

/* ------------------------------------------------------------------ DMA-coherent memory */

struct dma_block {
    unsigned long start; /* bus address */
    size_t size;
    void *cpu;
    struct dma_block *next;
};

static unsigned long dma_start, dma_size;
/* The order lets dma_alloc_coherent find gaps in one walk; it inserts each block at the place
   where the walk stopped. */
static struct dma_block *dma_blocks; /* sorted by address */

/* Sets the bus address range that blocks are cut from. With size 0 every allocation fails. */
int kstandin_dma_region(unsigned long start, unsigned long size)
{
    pthread_mutex_lock(&kstandin_table_lock);
    dma_start = start;
    dma_size = size;
    pthread_mutex_unlock(&kstandin_table_lock);
    return 0;
}

/* First fit, page-aligned blocks of the region, mapped like a register window. */
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    (void)dev;
    if (!(gfp & GFP_ATOMIC))
        kstandin_might_sleep("dma_alloc_coherent(GFP_KERNEL)");
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t length = (size + page - 1) & ~(page - 1);
    if (size == 0)
        return NULL;
    pthread_mutex_lock(&kstandin_table_lock);
    unsigned long at = dma_start;
    struct dma_block **link = &dma_blocks;
    /* Moves past each block that starts before the candidate would end. With the region at
       0x10000, blocks of 0x1000 at 0x10000 and 0x13000, and 0x2000 wanted, at goes to 0x11000; the
       next block starts at 0x13000, which is not below 0x13000, so the gap fits exactly. */
    while (*link && (*link)->start < at + length) {
        at = (*link)->start + (*link)->size;
        link = &(*link)->next;
    }
    const int fits = dma_size && at + length <= dma_start + dma_size;
    /* Released here because kstandin_map_window takes the same lock. */
    pthread_mutex_unlock(&kstandin_table_lock);
    if (!fits)
        return NULL;
    /* A bus address is used directly as an offset into the memory image, so the region must lie
       within the image. */
    void *cpu = kstandin_map_window(at, length);
    struct dma_block *b = cpu ? calloc(1, sizeof *b) : NULL;
    if (!b) {
        if (cpu)
            kstandin_unmap_window(cpu);
        return NULL;
    }
    /* The block is part of the image file and may still hold what an earlier user wrote there. */
    memset(cpu, 0, length);
    b->start = at;
    b->size = length;
    b->cpu = cpu;
    pthread_mutex_lock(&kstandin_table_lock);
    b->next = *link;
    *link = b;
    pthread_mutex_unlock(&kstandin_table_lock);
    *handle = at;
    return cpu;
}

void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t handle)
{
    (void)dev;
    (void)size;
    struct dma_block *gone = NULL;
    /* The kernel warns: the unmapping needs interrupts on. */
    kstandin_irqs_on_only("dma_free_coherent");
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct dma_block **link = &dma_blocks; *link; link = &(*link)->next) {
        /* Both addresses must belong to the same block; the caller's size is ignored in favour of
           the recorded one. */
        if ((*link)->cpu == cpu_addr && (*link)->start == handle) {
            gone = *link;
            *link = gone->next;
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    if (!gone) {
        printk(KERN_WARNING "dma_free_coherent: unknown block %p\n", cpu_addr);
        return;
    }
    kstandin_unmap_window(gone->cpu);
    free(gone);
}

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
                                       unsigned int num)
{
    /* num counts only resources of the wanted type. For memory, interrupt, memory and num 1, the
       first match lowers num to 0, the interrupt is skipped, and the third entry is returned. */
    for (unsigned int i = 0; i < dev->num_resources; i++)
        if ((dev->resource[i].flags & type) && num-- == 0)
            return &dev->resource[i];
    return NULL;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    (void)dev;
    (void)num;
    /* Devices added by kstandin_platform_device_add carry no interrupt resource, so every query
       reports that there is none. */
    return -ENXIO;
}

/* Lists what is still held, so a module that cleaned up after itself leaves no lines here.
   Mappings show their page-rounded length, and a DMA block appears twice, as a block and as the
   mapping behind it. */
void kstandin_io_report(struct kstandin_text *t)
{
    pthread_mutex_lock(&kstandin_table_lock);
    for (size_t i = 0; i < ARRAY_SIZE(drivers); i++)
        if (drivers[i])
            kstandin_text_add(t, "platform driver: %s\n", drivers[i]->driver.name);
    for (struct mapping *m = mappings; m; m = m->next)
        kstandin_text_add(t, "mapping: %zu bytes\n", m->length);
    for (struct module_device *m = module_devices; m; m = m->next)
        kstandin_text_add(t, "platform device: %s.%d\n", m->pdev->name, m->pdev->id);
    for (struct dma_block *b = dma_blocks; b; b = b->next)
        kstandin_text_add(t, "dma block: %zu bytes at %lx\n", b->size, b->start);
    for (unsigned int i = 0; i < GPIO_LINES; i++)
        if (lines[i].requested)
            kstandin_text_add(t, "gpio %u: %s\n", i, lines[i].label);
    pthread_mutex_unlock(&kstandin_table_lock);
}
