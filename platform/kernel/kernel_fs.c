/* Kernel stand-in: character devices, classes, devices and their sysfs
 * attributes, procfs and debugfs entries, seq_file, and the file tree that
 * tests and the module host open through the modules' file operations. */
#include "kernel_internal.h"

#include <fcntl.h>
#include <stdlib.h>

#define NAME_MAX_K 64

/* ------------------------------------------------------------------ tables */

struct chrdev_region {
    /* Reserves minors MINOR(first) to MINOR(first) + count - 1 under one major. A region only
       keeps others from claiming the numbers; nodes under dev/char come from cdev_entry instead. */
    dev_t first;
    unsigned int count;
    char name[NAME_MAX_K];
    struct chrdev_region *next;
};

/* Points to the module's own cdev rather than to a copy. walk and kstandin_fs_report read the
   device number and count through it, so the cdev must stay valid until cdev_del has returned. */
struct cdev_entry {
    struct cdev *cdev;
    struct cdev_entry *next;
};

struct class {
    char name[NAME_MAX_K];
    struct class *next;
};

struct attr_entry {
    const struct device_attribute *attr;
    struct attr_entry *next;
};

struct device_node {
    /* device_create hands out &d->dev, and device_create_file, device_remove_file cast that
       address back to the node. The cast works only while dev stays the first member. */
    struct device dev; /* first: the address modules hold */
    struct class *cls;
    dev_t devt;
    char name[NAME_MAX_K];
    /* The node owns the list entries, not the device_attribute each one points to. device_destroy
       frees the entries and leaves the attributes alone. */
    struct attr_entry *attrs;
    struct device_node *next;
};

struct proc_dir_entry {
    char name[NAME_MAX_K];
    unsigned int mode;
    const struct file_operations *fops;
    void *data;
    struct proc_dir_entry *next;
};

struct dentry {
    char name[NAME_MAX_K];
    unsigned int mode;
    const struct file_operations *fops;
    void *data;
    /* NULL for an entry at the top of debugfs. debug_path climbs these links to build the full
       path, so a parent has to outlive its children. */
    struct dentry *parent;
    int is_dir;
    struct dentry *next;
};

/* All these tables are singly linked lists guarded by kstandin_table_lock. New entries go in at
   the head, so walks and reports show the newest first. */
static struct chrdev_region *regions;
static struct cdev_entry *cdevs;
static struct class *classes;
static struct device_node *devices;
static struct proc_dir_entry *proc_entries;
static struct dentry *debug_entries;

/* One watcher at a time: a new kstandin_node_watch call replaces the old pair, and a NULL function
   turns notifications off. Function and argument change together under the table lock, so notify
   can't read a mixed pair. */
static void (*watcher)(const char *, int, void *);
static void *watcher_arg;

void kstandin_node_watch(void (*changed)(const char *, int, void *), void *arg)
{
    pthread_mutex_lock(&kstandin_table_lock);
    watcher = changed;
    watcher_arg = arg;
    pthread_mutex_unlock(&kstandin_table_lock);
}

/* Formats a tree path without a leading slash and passes it to the watcher. It takes
   kstandin_table_lock itself, so callers must release the lock first. */
static void notify(int added, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void notify(int added, const char *fmt, ...)
{
    char path[256];
    va_list args;
    pthread_mutex_lock(&kstandin_table_lock);
    /* The pair is copied and the lock dropped before the call, so the watcher may use functions
       that take the table lock, such as kstandin_node_lookup. */
    void (*changed)(const char *, int, void *) = watcher;
    void *arg = watcher_arg;
    pthread_mutex_unlock(&kstandin_table_lock);
    if (!changed)
        return;
    va_start(args, fmt);
    vsnprintf(path, sizeof path, fmt, args);
    va_end(args);
    changed(path, added, arg);
}

/* ------------------------------------------------------------------ character devices */

static int region_overlaps(dev_t first, unsigned int count)
{
    /* Two ranges of one major overlap when each starts before the other ends. With minors 0 to 3
       taken, a request for minor 4 passes since 4 < 0 + 4 is false, while 3 with count 2 collides.
       The caller holds the table lock. */
    for (struct chrdev_region *r = regions; r; r = r->next)
        if (MAJOR(r->first) == MAJOR(first) && MINOR(first) < MINOR(r->first) + r->count &&
            MINOR(r->first) < MINOR(first) + count)
            return 1;
    return 0;
}

/* The caller must hold kstandin_table_lock from its check for free numbers through this insertion;
   otherwise two callers could both find the same range free. */
static int add_region(dev_t first, unsigned int count, const char *name)
{
    struct chrdev_region *r = calloc(1, sizeof *r);
    if (!r)
        return -ENOMEM;
    r->first = first;
    r->count = count;
    snprintf(r->name, sizeof r->name, "%s", name ? name : "");
    r->next = regions;
    regions = r;
    return 0;
}

int register_chrdev_region(dev_t first, unsigned int count, const char *name)
{
    kstandin_might_sleep("register_chrdev_region");
    /* Major 0 is refused here; callers that want a major chosen for them use alloc_chrdev_region. */
    if (count == 0 || MAJOR(first) == 0 || MAJOR(first) > 511)
        return -EINVAL;
    pthread_mutex_lock(&kstandin_table_lock);
    int result = region_overlaps(first, count) ? -EBUSY : add_region(first, count, name);
    pthread_mutex_unlock(&kstandin_table_lock);
    return result;
}

/* Free majors are handed out from 254 down, as the kernel does. */
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    kstandin_might_sleep("alloc_chrdev_region");
    pthread_mutex_lock(&kstandin_table_lock);
    int result = -EBUSY;
    /* A major counts as used as soon as one region has it, whatever its minors, so the new range
       can't collide and region_overlaps isn't needed. If majors 254 to 1 are all taken, result
       stays -EBUSY. */
    for (unsigned int major = 254; major > 0; major--) {
        int used = 0;
        for (struct chrdev_region *r = regions; r; r = r->next)
            used |= MAJOR(r->first) == major;
        if (!used) {
            *dev = MKDEV(major, baseminor);
            result = add_region(*dev, count, name);
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    return result;
}

void unregister_chrdev_region(dev_t first, unsigned int count)
{
    kstandin_might_sleep("unregister_chrdev_region");
    pthread_mutex_lock(&kstandin_table_lock);
    /* link points at the pointer that leads to the current entry, so removing the head needs no
       special case. The other removals in these tables use the same pattern. */
    for (struct chrdev_region **link = &regions; *link; link = &(*link)->next) {
        /* Start and count must both equal the registered values. A range that covers only part of
           a region matches nothing and leaves the table as it was. */
        if ((*link)->first == first && (*link)->count == count) {
            struct chrdev_region *gone = *link;
            *link = gone->next;
            free(gone);
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
}

/* Must run before cdev_add, as clearing the structure also wipes dev, count and added. */
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof *cdev);
    cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
    kstandin_might_sleep("cdev_add");
    struct cdev_entry *e = calloc(1, sizeof *e);
    if (!e)
        return -ENOMEM;
    /* The numbers are filled in before the entry joins the list, because walk reads them through
       the cdev as soon as it is linked. */
    cdev->dev = dev;
    cdev->count = count;
    cdev->added = 1;
    e->cdev = cdev;
    pthread_mutex_lock(&kstandin_table_lock);
    e->next = cdevs;
    cdevs = e;
    pthread_mutex_unlock(&kstandin_table_lock);
    /* One notification per minor, matching the nodes walk produces: a cdev at 240:0 with count 2
       announces dev/char/240:0 and dev/char/240:1. The lock is already released, as notify takes
       it. */
    for (unsigned int i = 0; i < count; i++)
        notify(1, "dev/char/%u:%u", MAJOR(dev), MINOR(dev) + i);
    return 0;
}

void cdev_del(struct cdev *cdev)
{
    int found = 0;
    kstandin_might_sleep("cdev_del");
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct cdev_entry **link = &cdevs; *link; link = &(*link)->next) {
        if ((*link)->cdev == cdev) {
            struct cdev_entry *gone = *link;
            *link = gone->next;
            free(gone);
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    /* A cdev that isn't in the table, for example one already deleted, is left untouched and
       nothing is announced. */
    if (!found)
        return;
    cdev->added = 0;
    /* dev and count are read after the entry is gone from the table, so the caller may free the
       cdev only once this function has returned. */
    for (unsigned int i = 0; i < cdev->count; i++)
        notify(0, "dev/char/%u:%u", MAJOR(cdev->dev), MINOR(cdev->dev) + i);
}

/* ------------------------------------------------------------------ classes and devices */

struct class *class_create(struct module *owner, const char *name)
{
    (void)owner;
    kstandin_might_sleep("class_create");
    pthread_mutex_lock(&kstandin_table_lock);
    /* The name check and the insertion happen under one hold of the lock, which keeps class names
       unique. Failures come back as ERR_PTR values, so callers must test with IS_ERR and not for
       NULL. */
    for (struct class *c = classes; c; c = c->next) {
        if (strcmp(c->name, name) == 0) {
            pthread_mutex_unlock(&kstandin_table_lock);
            return ERR_PTR(-EEXIST);
        }
    }
    struct class *c = calloc(1, sizeof *c);
    if (!c) {
        pthread_mutex_unlock(&kstandin_table_lock);
        return ERR_PTR(-ENOMEM);
    }
    snprintf(c->name, sizeof c->name, "%s", name);
    c->next = classes;
    classes = c;
    pthread_mutex_unlock(&kstandin_table_lock);
    notify(1, "sys/class/%s", name);
    return c;
}

/* The class's devices must be destroyed first: their nodes keep the cls pointer, and walk reads
   the class name through it. */
void class_destroy(struct class *cls)
{
    char name[NAME_MAX_K];
    /* As the kernel's: nothing that may sleep is reached without a class. */
    if (IS_ERR_OR_NULL(cls))
        return;
    kstandin_might_sleep("class_destroy");
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct class **link = &classes; *link; link = &(*link)->next) {
        if (*link == cls) {
            *link = cls->next;
            break;
        }
    }
    /* The name is copied before the free because the notification goes out afterwards, without the
       lock. */
    snprintf(name, sizeof name, "%s", cls->name);
    free(cls);
    pthread_mutex_unlock(&kstandin_table_lock);
    notify(0, "sys/class/%s", name);
}

struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...)
{
    (void)parent;
    kstandin_might_sleep("device_create");
    if (IS_ERR_OR_NULL(cls))
        return ERR_PTR(-EINVAL);
    /* The node is allocated and filled in before the lock is taken, so the lock covers just the
       duplicate check and the linking, and a node in the list is always complete. */
    struct device_node *d = calloc(1, sizeof *d);
    if (!d)
        return ERR_PTR(-ENOMEM);
    va_list args;
    va_start(args, fmt);
    vsnprintf(d->name, sizeof d->name, fmt, args);
    va_end(args);
    d->cls = cls;
    d->devt = devt;
    d->dev.driver_data = drvdata;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct device_node *o = devices; o; o = o->next) {
        /* Names must be unique within a class only; two classes can each have a device of the same
           name. devt isn't compared. */
        if (o->cls == cls && strcmp(o->name, d->name) == 0) {
            pthread_mutex_unlock(&kstandin_table_lock);
            free(d);
            return ERR_PTR(-EEXIST);
        }
    }
    d->next = devices;
    devices = d;
    pthread_mutex_unlock(&kstandin_table_lock);
    return &d->dev;
}

/* Each removal tells the module host, whose cache would otherwise show the
 * node for as long as it keeps lookups, while its class stays. */
void device_destroy(struct class *cls, dev_t devt)
{
    char path[3 * NAME_MAX_K];
    int found = 0;
    kstandin_might_sleep("device_destroy");
    pthread_mutex_lock(&kstandin_table_lock);
    /* Class and device number together pick the device, and the search ends at the first match.
       The device pointer that device_create returned is invalid afterwards. */
    for (struct device_node **link = &devices; *link; link = &(*link)->next) {
        struct device_node *d = *link;
        if (d->cls == cls && d->devt == devt) {
            *link = d->next;
            /* The path is built while the node still exists, since notify runs after the free and
               outside the lock. Two names of at most 63 characters plus the fixed text fit in the
               192 bytes. */
            snprintf(path, sizeof path, "sys/class/%s/%s", d->cls->name, d->name);
            found = 1;
            while (d->attrs) {
                struct attr_entry *next = d->attrs->next;
                free(d->attrs);
                d->attrs = next;
            }
            free(d);
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    if (found)
        notify(0, "%s", path);
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    kstandin_might_sleep("device_create_file");
    if (IS_ERR_OR_NULL(dev) || !attr)
        return -EINVAL;
    /* Valid only for a device that came from device_create, where dev is the first member of a
       device_node. */
    struct device_node *d = (struct device_node *)dev;
    struct attr_entry *e = calloc(1, sizeof *e);
    if (!e)
        return -ENOMEM;
    /* Only the pointer is stored, so the attribute, its name and its callbacks must stay valid
       until device_remove_file or device_destroy drops the entry. */
    e->attr = attr;
    pthread_mutex_lock(&kstandin_table_lock);
    e->next = d->attrs;
    d->attrs = e;
    pthread_mutex_unlock(&kstandin_table_lock);
    return 0;
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    kstandin_might_sleep("device_remove_file");
    if (IS_ERR_OR_NULL(dev))
        return;
    struct device_node *d = (struct device_node *)dev;
    char path[4 * NAME_MAX_K];
    int found = 0;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct attr_entry **link = &d->attrs; *link; link = &(*link)->next) {
        /* Matched by address, not by name: the caller must pass the same device_attribute it gave
           to device_create_file. */
        if ((*link)->attr == attr) {
            struct attr_entry *gone = *link;
            *link = gone->next;
            /* The path is put together under the lock, while the class, device and attribute names
               can still be reached through the node. */
            snprintf(path, sizeof path, "sys/class/%s/%s/%s", d->cls->name, d->name, gone->attr->attr.name);
            found = 1;
            free(gone);
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    if (found)
        notify(0, "%s", path);
}

void *dev_get_drvdata(const struct device *dev)
{
    return dev->driver_data;
}

/* ------------------------------------------------------------------ procfs */

static struct proc_dir_entry *proc_add(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       const struct file_operations *fops, void *data)
{
    if (parent)
        return NULL; /* only entries at the top of procfs are served */
    pthread_mutex_lock(&kstandin_table_lock);
    /* A name already in use yields NULL, as do a failed allocation and a parent, so callers of
       proc_create see one failure value and no error code. */
    for (struct proc_dir_entry *e = proc_entries; e; e = e->next) {
        if (strcmp(e->name, name) == 0) {
            pthread_mutex_unlock(&kstandin_table_lock);
            return NULL;
        }
    }
    struct proc_dir_entry *e = calloc(1, sizeof *e);
    if (!e) {
        pthread_mutex_unlock(&kstandin_table_lock);
        return NULL;
    }
    snprintf(e->name, sizeof e->name, "%s", name);
    /* A mode of 0 means readable by all. Without this default, kstandin_open would refuse such an
       entry for reading and for writing. */
    e->mode = mode ? mode : 0444;
    e->fops = fops;
    e->data = data;
    e->next = proc_entries;
    proc_entries = e;
    pthread_mutex_unlock(&kstandin_table_lock);
    notify(1, "proc/%s", name);
    return e;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
                                        struct proc_dir_entry *parent,
                                        const struct file_operations *fops, void *data)
{
    kstandin_might_sleep("proc_create_data");
    return proc_add(name, mode, parent, fops, data);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *fops)
{
    kstandin_might_sleep("proc_create");
    return proc_add(name, mode, parent, fops, NULL);
}

/* Looks the entry up by name, which identifies it because proc_add refuses duplicates. An unknown
   name changes nothing and sends no notification. */
static void proc_unlink(const char *name)
{
    int found = 0;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct proc_dir_entry **link = &proc_entries; *link; link = &(*link)->next) {
        if (strcmp((*link)->name, name) == 0) {
            struct proc_dir_entry *gone = *link;
            *link = gone->next;
            free(gone);
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&kstandin_table_lock);
    if (found)
        notify(0, "proc/%s", name);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    (void)parent;
    kstandin_might_sleep("remove_proc_entry");
    proc_unlink(name);
}

void proc_remove(struct proc_dir_entry *entry)
{
    char name[NAME_MAX_K];
    kstandin_might_sleep("proc_remove");
    if (!entry)
        return;
    /* proc_unlink frees the entry and then still uses the name for its notification, so it gets a
       copy and not entry->name itself. */
    snprintf(name, sizeof name, "%s", entry->name);
    proc_unlink(name);
}

/* Returns the data pointer given to proc_create_data: proc_add stores it in the entry, walk copies
   it to the node_ref, and kstandin_open puts it in i_private before it calls the module's open. */
void *PDE_DATA(const struct inode *inode)
{
    return inode->i_private;
}

/* ------------------------------------------------------------------ debugfs */

static struct dentry *debugfs_add(const char *name, umode_t mode, struct dentry *parent, void *data,
                                  const struct file_operations *fops, int is_dir)
{
    struct dentry *d = calloc(1, sizeof *d);
    if (!d)
        return ERR_PTR(-ENOMEM);
    snprintf(d->name, sizeof d->name, "%s", name);
    d->mode = mode;
    d->fops = fops;
    d->data = data;
    d->parent = parent;
    d->is_dir = is_dir;
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct dentry *o = debug_entries; o; o = o->next) {
        /* Names need to differ only among siblings, so the same file name may appear under two
           directories. The entry is already allocated at this point and is freed again on a clash. */
        if (o->parent == parent && strcmp(o->name, name) == 0) {
            pthread_mutex_unlock(&kstandin_table_lock);
            free(d);
            return ERR_PTR(-EEXIST);
        }
    }
    d->next = debug_entries;
    debug_entries = d;
    pthread_mutex_unlock(&kstandin_table_lock);
    /* Only entries at the top are announced when they are added; those inside a directory appear
       at the next walk without a notification. */
    if (!parent)
        notify(1, "sys/kernel/debug/%s", name);
    return d;
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                   void *data, const struct file_operations *fops)
{
    kstandin_might_sleep("debugfs_create_file");
    return debugfs_add(name, mode, parent, data, fops, 0);
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    kstandin_might_sleep("debugfs_create_dir");
    return debugfs_add(name, 0755, parent, NULL, NULL, 1);
}

static void debug_path(const struct dentry *d, char *out, size_t size);

static void debugfs_unlink(struct dentry *dentry)
{
    char path[256];
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct dentry **link = &debug_entries; *link; link = &(*link)->next) {
        if (*link == dentry) {
            *link = dentry->next;
            break;
        }
    }
    /* Must come before the free, and while the parents still exist, as it reads this entry's name
       and climbs its parent links. */
    debug_path(dentry, path, sizeof path);
    free(dentry);
    pthread_mutex_unlock(&kstandin_table_lock);
    /* An entry inside a folder that stays goes from the host's cache too. */
    if (path[0])
        notify(0, "%s", path);
}

/* As the kernel's debugfs removals: without an entry they return before
 * anything that may sleep. */
void debugfs_remove(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    kstandin_might_sleep("debugfs_remove");
    debugfs_unlink(dentry);
}

/* Removes a subtree from the leaves up, so that debug_path can still climb through the parents
   when each entry goes. For a directory with files a and b, created in that order, b goes first,
   then a, then the directory. */
static void debugfs_unlink_recursive(struct dentry *dentry)
{
    /* The search starts again from the head after each removal, because the lock is dropped in
       between and the list has changed. The lock can't be kept, since the recursive call takes it.
       Each round removes one child, so the loop ends when none is left. */
    for (;;) {
        struct dentry *child = NULL;
        pthread_mutex_lock(&kstandin_table_lock);
        for (struct dentry *d = debug_entries; d && !child; d = d->next)
            if (d->parent == dentry)
                child = d;
        pthread_mutex_unlock(&kstandin_table_lock);
        if (!child)
            break;
        debugfs_unlink_recursive(child);
    }
    debugfs_unlink(dentry);
}

void debugfs_remove_recursive(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    kstandin_might_sleep("debugfs_remove_recursive");
    debugfs_unlink_recursive(dentry);
}

/* Builds the path by recursion from the top entry down: a file stats in directory drv gives
   sys/kernel/debug/drv/stats. The caller holds the table lock so that no parent disappears on the
   way. */
static void debug_path(const struct dentry *d, char *out, size_t size)
{
    if (!d->parent) {
        snprintf(out, size, "sys/kernel/debug/%s", d->name);
        return;
    }
    char parent[256];
    debug_path(d->parent, parent, sizeof parent);
    if (snprintf(out, size, "%s/%s", parent, d->name) >= (int)size)
        out[0] = '\0';
}

/* ------------------------------------------------------------------ seq_file */

struct seq_holder {
    /* single_open stores &h->m in private_data, and seq_read and single_release cast it back to
       the holder, which is valid only while m is the first member. */
    struct seq_file m; /* first: what private_data points to */
    int (*show)(struct seq_file *, void *);
    void *data;
    /* Set once a show call has filled the buffer completely. Later reads at a non-zero position
       then slice that text and don't call show again. */
    int produced;
};

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    /* Once the text has overflowed, further calls add nothing, so a show callback may ignore the
       results: seq_read checks the flag and runs it again with a larger buffer. */
    va_list args;
    if (m->overflow)
        return -1;
    size_t room = m->size - m->count;
    va_start(args, fmt);
    int n = vsnprintf(m->buf + m->count, room, fmt, args);
    va_end(args);
    /* vsnprintf needs one byte for the terminator, so n equal to room is already too long. With
       size 4096 and count 4090, five characters fit and six set overflow. count stays unchanged
       then, which leaves the cut text out of the record. */
    if (n < 0 || (size_t)n >= room) {
        m->overflow = 1;
        return -1;
    }
    m->count += (size_t)n;
    return 0;
}

int seq_puts(struct seq_file *m, const char *s)
{
    return seq_printf(m, "%s", s);
}

/* Only the holder is allocated here; the text buffer waits for the first seq_read. A file opened
   this way needs single_release as its release operation, which frees both. */
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    struct seq_holder *h = calloc(1, sizeof *h);
    if (!h)
        return -ENOMEM;
    h->show = show;
    h->data = data;
    file->private_data = &h->m;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    (void)inode;
    struct seq_holder *h = (struct seq_holder *)file->private_data;
    if (h) {
        free(h->m.buf);
        free(h);
    }
    file->private_data = NULL;
    return 0;
}

/* The whole record is made at the first read and served in slices. */
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
    struct seq_holder *h = (struct seq_holder *)file->private_data;
    if (!h)
        return -EINVAL;
    /* A read at position 0 calls show again, so a reader that rewinds gets current data. Reads
       further on use the kept text, which keeps the slices of one pass consistent with each other. */
    if (!h->produced || *ppos == 0) {
        /* The buffer starts at 4096 bytes and doubles while show overflows it. show therefore may
           run several times for one read and must produce its whole output each time. */
        for (size_t capacity = 4096;; capacity *= 2) {
            free(h->m.buf);
            h->m.buf = malloc(capacity);
            if (!h->m.buf)
                return -ENOMEM;
            h->m.size = capacity;
            h->m.count = 0;
            h->m.overflow = 0;
            int result = h->show(&h->m, h->data);
            if (result < 0)
                return result;
            if (!h->m.overflow)
                break;
            /* Checked after a failed attempt, so a 1 MiB buffer is still followed by one of 2 MiB;
               a record that doesn't fit there ends in -ENOMEM. */
            if (capacity > (1u << 20))
                return -ENOMEM;
        }
        h->produced = 1;
    }
    return simple_read_from_buffer(buf, size, ppos, h->m.buf, h->m.count);
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    return default_llseek(file, offset, whence);
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    /* At or past the end the result is 0, which readers take as end of file. */
    if ((size_t)pos >= available || !count)
        return 0;
    /* Limits the copy to what is left: with 10 bytes available, position 8 and count 5, it copies
       2 and moves the position to 10. The next read then returns 0. */
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    /* The position moves only after a complete copy, so a failed one can be retried from the same
       place. */
    if (copy_to_user(to, (const char *)from + pos, count))
        return -EFAULT;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
    (void)file;
    (void)offset;
    (void)whence;
    return -ESPIPE;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    /* Only SEEK_SET and SEEK_CUR are supported. Other values, SEEK_END among them, become -1 and
       end in -EINVAL like a negative target, with f_pos unchanged. */
    loff_t pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? file->f_pos + offset : -1;
    if (pos < 0)
        return -EINVAL;
    file->f_pos = pos;
    return pos;
}

int nonseekable_open(struct inode *inode, struct file *file)
{
    (void)inode;
    /* Clears bits that kstandin_open set just before it called the module's open; the read and
       write bits stay. */
    file->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

int simple_open(struct inode *inode, struct file *file)
{
    /* Hands the data pointer of a procfs or debugfs entry to the file operations through
       private_data. With no data, private_data keeps its value, which is NULL in a file fresh from
       kstandin_open. */
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

/* ------------------------------------------------------------------ the file tree */

struct node_ref {
    /* Describes one node of the tree in a form common to all tables. Which fields are set depends
       on kind: cdev and devt for character devices, dev and attr for attributes, fops and data for
       procfs and debugfs entries. The rest are zero. */
    enum kstandin_node_kind kind;
    unsigned int mode;
    const struct file_operations *fops;
    void *data;
    struct cdev *cdev;
    dev_t devt;
    struct device_node *dev;
    const struct device_attribute *attr;
};

/* Calls `each` for every file of the tree; stops when it returns non-zero. */
static int walk(int (*each)(const char *path, const struct node_ref *ref, void *arg), void *arg)
{
    /* The caller must hold kstandin_table_lock throughout, as the lists are followed without
       taking it here. path and ref are reused for the next node, so a callback has to copy what it
       wants to keep. */
    char path[256];
    struct node_ref ref;
    for (struct cdev_entry *e = cdevs; e; e = e->next) {
        for (unsigned int i = 0; i < e->cdev->count; i++) {
            memset(&ref, 0, sizeof ref);
            ref.kind = KSTANDIN_CHRDEV;
            ref.mode = 0666;
            ref.fops = e->cdev->ops;
            ref.cdev = e->cdev;
            /* The minor is the low part of a dev_t, so adding i gives the number of the i-th
               minor. */
            ref.devt = e->cdev->dev + i;
            snprintf(path, sizeof path, "dev/char/%u:%u", MAJOR(e->cdev->dev), MINOR(e->cdev->dev) + i);
            if (each(path, &ref, arg))
                return 1;
        }
    }
    /* Classes, devices and debugfs directories are reported as nodes of their own, so they exist
       even when empty. Upper levels such as proc or sys/class are never reported; lookups infer
       them from the paths below. */
    for (struct class *c = classes; c; c = c->next) {
        memset(&ref, 0, sizeof ref);
        ref.kind = KSTANDIN_DIR;
        ref.mode = 0755;
        snprintf(path, sizeof path, "sys/class/%s", c->name);
        if (each(path, &ref, arg))
            return 1;
    }
    for (struct device_node *d = devices; d; d = d->next) {
        memset(&ref, 0, sizeof ref);
        ref.kind = KSTANDIN_DIR;
        ref.mode = 0755;
        snprintf(path, sizeof path, "sys/class/%s/%s", d->cls->name, d->name);
        if (each(path, &ref, arg))
            return 1;
        for (struct attr_entry *a = d->attrs; a; a = a->next) {
            memset(&ref, 0, sizeof ref);
            ref.kind = KSTANDIN_ATTR;
            ref.mode = a->attr->attr.mode;
            ref.dev = d;
            ref.attr = a->attr;
            snprintf(path, sizeof path, "sys/class/%s/%s/%s", d->cls->name, d->name, a->attr->attr.name);
            if (each(path, &ref, arg))
                return 1;
        }
    }
    for (struct proc_dir_entry *e = proc_entries; e; e = e->next) {
        memset(&ref, 0, sizeof ref);
        ref.kind = KSTANDIN_PROC;
        ref.mode = e->mode;
        ref.fops = e->fops;
        ref.data = e->data;
        snprintf(path, sizeof path, "proc/%s", e->name);
        if (each(path, &ref, arg))
            return 1;
    }
    for (struct dentry *d = debug_entries; d; d = d->next) {
        memset(&ref, 0, sizeof ref);
        ref.kind = d->is_dir ? KSTANDIN_DIR : KSTANDIN_DEBUGFS;
        ref.mode = d->is_dir ? 0755 : d->mode;
        ref.fops = d->fops;
        ref.data = d->data;
        debug_path(d, path, sizeof path);
        if (each(path, &ref, arg))
            return 1;
    }
    return 0;
}

/* Search state shared by find_node and find_each. length leaves out trailing slashes. exact means
   ref holds the node itself; below means some path lies under the one asked for, which makes it a
   directory. */
struct find {
    const char *path;
    size_t length;
    struct node_ref ref;
    int exact;
    int below;
};

static int find_each(const char *path, const struct node_ref *ref, void *arg)
{
    struct find *f = arg;
    if (strcmp(path, f->path) == 0) {
        /* Copied as a whole because the original is a local variable of walk. */
        f->ref = *ref;
        f->exact = 1;
        return 1;
    }
    /* The slash test keeps a mere common prefix from matching: for proc/ab, the path proc/abc has
       c at that position and doesn't count, while sys/class/x does count for sys/class. A length
       of 0 is the root, which has everything below it. */
    if (f->length == 0 || (strncmp(path, f->path, f->length) == 0 && path[f->length] == '/'))
        f->below = 1;
    return 0;
}

/* The caller holds the table lock. Leading slashes are skipped because the tree's paths have none.
   f keeps a pointer into path, so the string must outlive the search. */
static void find_node(const char *path, struct find *f)
{
    while (*path == '/')
        path++;
    memset(f, 0, sizeof *f);
    f->path = path;
    f->length = strlen(path);
    while (f->length && path[f->length - 1] == '/')
        f->length--;
    walk(find_each, f);
}

int kstandin_node_lookup(const char *path, struct kstandin_node_info *info)
{
    struct find f;
    pthread_mutex_lock(&kstandin_table_lock);
    find_node(path, &f);
    pthread_mutex_unlock(&kstandin_table_lock);
    if (f.exact) {
        info->kind = f.ref.kind;
        info->mode = f.ref.mode;
        return 0;
    }
    /* Nothing has exactly this path, but something lies under it, so it is reported as a
       directory. proc exists this way as soon as one procfs entry does. */
    if (f.below) {
        info->kind = KSTANDIN_DIR;
        info->mode = 0755;
        return 0;
    }
    return -ENOENT;
}

/* State for listing one directory. names collects the direct children as a run of '\0'-terminated
   strings. */
struct listing {
    const char *dir;
    size_t length;
    struct kstandin_text names;
    int found;
};

static int list_each(const char *path, const struct node_ref *ref, void *arg)
{
    (void)ref;
    struct listing *l = arg;
    const char *rest;
    if (l->length == 0)
        rest = path;
    else if (strncmp(path, l->dir, l->length) == 0 && path[l->length] == '/')
        rest = path + l->length + 1;
    else
        return 0;
    l->found = 1;
    /* Keeps just the first component below the directory. Listing sys/class with the path
       sys/class/led/led0 gives the rest led/led0, n = 3 and the name led. */
    size_t n = strcspn(rest, "/");
    /* Skip names already listed. */
    for (size_t at = 0; l->names.text && at < l->names.length;) {
        size_t here = strlen(l->names.text + at);
        if (here == n && strncmp(l->names.text + at, rest, n) == 0)
            return 0;
        at += here + 1;
    }
    kstandin_text_add(&l->names, "%.*s", (int)n, rest);
    kstandin_text_add(&l->names, "%c", 0); /* counted: the names are '\0'-separated */
    return 0;
}

/* Returns a buffer that the caller frees, with each name followed by '\0' and one more '\0' at the
   end: names a and b give a, 0, b, 0, 0. The result is NULL if the allocation fails. */
char *kstandin_node_list(const char *path)
{
    struct listing l;
    memset(&l, 0, sizeof l);
    while (*path == '/')
        path++;
    l.dir = path;
    l.length = strlen(path);
    while (l.length && path[l.length - 1] == '/')
        l.length--;
    pthread_mutex_lock(&kstandin_table_lock);
    walk(list_each, &l);
    pthread_mutex_unlock(&kstandin_table_lock);
    /* The root is exempt, so with empty tables it yields an empty list instead of NULL. */
    if (!l.found && l.length) {
        free(l.names.text);
        return NULL;
    }
    char *out = malloc(l.names.length + 1);
    if (out) {
        /* names.text may still be NULL when nothing was collected, and memcpy must not be given a
           null pointer even for zero bytes. */
        if (l.names.length)
            memcpy(out, l.names.text, l.names.length);
        out[l.names.length] = '\0';
    }
    free(l.names.text);
    return out;
}

/* ------------------------------------------------------------------ open files */

struct kstandin_file {
    /* One open file as tests and the module host hold it. file.f_inode points at the inode in the
       same structure, so it must not be copied or moved. ref is a copy, but the objects it points
       to have to outlive the handle. */
    struct file file;
    struct inode inode;
    struct node_ref ref;
};

int kstandin_open(const char *path, int flags, struct kstandin_file **out)
{
    struct find f;
    *out = NULL;
    pthread_mutex_lock(&kstandin_table_lock);
    find_node(path, &f);
    /* The lock is released before the module's open runs, since that callback may call functions
       here that take it. f holds its own copy of the node's description. */
    pthread_mutex_unlock(&kstandin_table_lock);
    if (!f.exact)
        return f.below ? -EISDIR : -ENOENT;
    if (f.ref.kind == KSTANDIN_DIR)
        return -EISDIR;
    const int access = flags & O_ACCMODE;
    /* Any read or write bit in the mode is enough, as no user or group is considered. O_RDWR needs
       both: on a 0444 node the first test passes and the second gives -EACCES. */
    if ((access != O_WRONLY && !(f.ref.mode & 0444)) || (access != O_RDONLY && !(f.ref.mode & 0222)))
        return -EACCES;
    struct kstandin_file *kf = calloc(1, sizeof *kf);
    if (!kf)
        return -ENOMEM;
    kf->ref = f.ref;
    kf->file.f_inode = &kf->inode;
    kf->file.f_flags = (unsigned int)flags;
    kf->file.f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (access != O_WRONLY)
        kf->file.f_mode |= FMODE_READ;
    if (access != O_RDONLY)
        kf->file.f_mode |= FMODE_WRITE;
    kf->file.f_op = f.ref.fops;
    kf->inode.i_rdev = f.ref.devt;
    kf->inode.i_cdev = f.ref.cdev;
    kf->inode.i_private = f.ref.data;
    int result = 0;
    /* File, inode and mode bits are complete before this call because the module's open may read
       or change them. Attributes have no fops and skip it. */
    if (kf->file.f_op && kf->file.f_op->open)
        result = kf->file.f_op->open(&kf->inode, &kf->file);
    /* When open fails, release isn't called, so the module's open has to undo its own work. *out
       stays NULL. */
    if (result) {
        free(kf);
        return result;
    }
    *out = kf;
    return 0;
}

static ssize_t attr_read(struct kstandin_file *kf, void *buf, size_t count, loff_t *pos)
{
    if (!kf->ref.attr->show)
        return -EIO;
    char *page = calloc(1, PAGE_SIZE);
    if (!page)
        return -ENOMEM;
    /* show runs anew for every read and its text is then sliced by position. If it returns 6, a
       read of 10 bytes at position 4 gets the last 2, and one at 6 gets 0. */
    ssize_t n = kf->ref.attr->show(&kf->ref.dev->dev, (struct device_attribute *)kf->ref.attr, page);
    /* A negative n is the callback's error and passes through. Larger results are cut to PAGE_SIZE
       so the copy stays within the page. */
    if (n >= 0)
        n = simple_read_from_buffer(buf, count, pos, page, (size_t)n < PAGE_SIZE ? (size_t)n : PAGE_SIZE);
    free(page);
    return n;
}

static ssize_t attr_write(struct kstandin_file *kf, const void *buf, size_t count)
{
    if (!kf->ref.attr->store)
        return -EIO;
    /* Leaves the last byte of the zeroed page untouched, so store always receives a
       '\0'-terminated string. A longer write is cut, and the caller gets whatever store returns
       for the shorter count. */
    if (count >= PAGE_SIZE)
        count = PAGE_SIZE - 1;
    char *page = calloc(1, PAGE_SIZE);
    if (!page)
        return -ENOMEM;
    memcpy(page, buf, count);
    ssize_t n = kf->ref.attr->store(&kf->ref.dev->dev, (struct device_attribute *)kf->ref.attr, page, count);
    free(page);
    return n;
}

ssize_t kstandin_pread(struct kstandin_file *kf, void *buf, size_t count, off_t offset)
{
    /* The operation works on a local position, so f_pos isn't moved, unlike in kstandin_read.
       kstandin_pwrite does the same. */
    loff_t pos = offset;
    if (!(kf->file.f_mode & FMODE_READ))
        return -EBADF;
    if (kf->ref.kind == KSTANDIN_ATTR)
        return attr_read(kf, buf, count, &pos);
    if (!kf->file.f_op || !kf->file.f_op->read)
        return -EINVAL;
    return kf->file.f_op->read(&kf->file, buf, count, &pos);
}

ssize_t kstandin_pwrite(struct kstandin_file *kf, const void *buf, size_t count, off_t offset)
{
    loff_t pos = offset;
    if (!(kf->file.f_mode & FMODE_WRITE))
        return -EBADF;
    if (kf->ref.kind == KSTANDIN_ATTR)
        return attr_write(kf, buf, count);
    if (!kf->file.f_op || !kf->file.f_op->write)
        return -EINVAL;
    return kf->file.f_op->write(&kf->file, buf, count, &pos);
}

ssize_t kstandin_read(struct kstandin_file *kf, void *buf, size_t count)
{
    loff_t pos = kf->file.f_pos;
    ssize_t n;
    if (!(kf->file.f_mode & FMODE_READ))
        return -EBADF;
    if (kf->ref.kind == KSTANDIN_ATTR)
        n = attr_read(kf, buf, count, &pos);
    else if (!kf->file.f_op || !kf->file.f_op->read)
        return -EINVAL;
    else
        n = kf->file.f_op->read(&kf->file, buf, count, &pos);
    /* The read operation reports progress through pos, and what it left there becomes the file
       position for the next call, whatever n is. */
    kf->file.f_pos = pos;
    return n;
}

ssize_t kstandin_write(struct kstandin_file *kf, const void *buf, size_t count)
{
    loff_t pos = kf->file.f_pos;
    ssize_t n;
    if (!(kf->file.f_mode & FMODE_WRITE))
        return -EBADF;
    /* store takes no offset, so an attribute write leaves f_pos as it is. */
    if (kf->ref.kind == KSTANDIN_ATTR)
        return attr_write(kf, buf, count);
    if (!kf->file.f_op || !kf->file.f_op->write)
        return -EINVAL;
    n = kf->file.f_op->write(&kf->file, buf, count, &pos);
    kf->file.f_pos = pos;
    return n;
}

int kstandin_mmap(struct kstandin_file *kf, size_t length, off_t offset, void **addr, int *write_combining)
{
    *addr = NULL;
    if (kf->ref.kind == KSTANDIN_ATTR || !kf->file.f_op || !kf->file.f_op->mmap)
        return -ENODEV;
    /* A mapping needs at least one byte and must begin on a page boundary, as vm_pgoff counts
       whole pages and would lose the remainder. */
    if (length == 0 || offset < 0 || offset % (off_t)PAGE_SIZE != 0)
        return -EINVAL;
    struct vm_area_struct vma;
    memset(&vma, 0, sizeof vma);
    vma.vm_start = 0;
    /* Rounds the length up to whole pages, which relies on PAGE_SIZE being a power of two. With
       4096-byte pages, a length of 5000 becomes 8192, and an offset of 8192 becomes page 2. */
    vma.vm_end = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    vma.vm_pgoff = (unsigned long)offset >> PAGE_SHIFT;
    const int result = kf->file.f_op->mmap(&kf->file, &vma);
    if (result == 0) {
        *addr = vma.kstandin_mapped;
        if (write_combining)
            *write_combining = (vma.vm_page_prot.pgprot & KSTANDIN_PGPROT_WRITECOMBINE) != 0;
    } else if (vma.kstandin_mapped) {
        /* The module's mmap can fail after a window was already mapped. *addr stays NULL in that
           case, so the caller couldn't release the window and it has to be unmapped here. */
        kstandin_unmap_window(vma.kstandin_mapped);
    }
    return result;
}

long kstandin_ioctl(struct kstandin_file *kf, unsigned int cmd, unsigned long arg)
{
    if (kf->ref.kind == KSTANDIN_ATTR || !kf->file.f_op || !kf->file.f_op->unlocked_ioctl)
        return -ENOTTY;
    return kf->file.f_op->unlocked_ioctl(&kf->file, cmd, arg);
}

/* Carries the caller's callback through the module's poll operation to poll_queue. It lives on the
   stack of kstandin_poll, so poll_queue passes on its members and not its address. */
struct poll_ctx {
    void (*notify)(void *);
    void *arg;
    struct kstandin_file *owner;
};

static void poll_queue(struct file *filp, wait_queue_head_t *wq, poll_table *pt)
{
    (void)filp;
    struct poll_ctx *ctx = pt->priv;
    /* kf is recorded as the owner so that kstandin_wait_detach_owner can later find the
       attachments made for this file. */
    kstandin_wait_attach(wq, ctx->notify, ctx->arg, ctx->owner);
}

int kstandin_poll(struct kstandin_file *kf, void (*notify_fn)(void *), void *arg)
{
    if (kf->ref.kind == KSTANDIN_ATTR || !kf->file.f_op || !kf->file.f_op->poll)
        return -ENOSYS;
    /* Drops the attachments of the previous poll first; otherwise repeated polls of one file would
       pile up callbacks on the same queues. */
    kstandin_wait_detach_owner(kf);
    struct poll_ctx ctx = {notify_fn, arg, kf};
    /* Without a callback the table has no queue function, so the call only asks for the current
       event mask and attaches nothing. */
    poll_table pt = {notify_fn ? poll_queue : NULL, &ctx};
    return (int)kf->file.f_op->poll(&kf->file, &pt);
}

int kstandin_close(struct kstandin_file *kf)
{
    int result = 0;
    if (!kf)
        return 0;
    /* Detaching comes before release and free, as the attachments name kf as their owner and their
       callbacks must not fire for a closed file. */
    kstandin_wait_detach_owner(kf);
    if (kf->file.f_op && kf->file.f_op->release)
        result = kf->file.f_op->release(&kf->inode, &kf->file);
    /* The handle is freed even when release returns an error, so the caller must not use or close
       it again. */
    free(kf);
    return result;
}

/* Appends one line for each entry still registered, which shows what a module has left behind
   after its cleanup. One hold of the lock covers all tables, so the report shows a single moment. */
void kstandin_fs_report(struct kstandin_text *t)
{
    pthread_mutex_lock(&kstandin_table_lock);
    for (struct chrdev_region *r = regions; r; r = r->next)
        kstandin_text_add(t, "chrdev region %u:%u+%u: %s\n", MAJOR(r->first), MINOR(r->first), r->count,
                          r->name);
    for (struct cdev_entry *e = cdevs; e; e = e->next)
        kstandin_text_add(t, "cdev %u:%u\n", MAJOR(e->cdev->dev), MINOR(e->cdev->dev));
    for (struct class *c = classes; c; c = c->next)
        kstandin_text_add(t, "class %s\n", c->name);
    for (struct device_node *d = devices; d; d = d->next) {
        kstandin_text_add(t, "device %s/%s\n", d->cls->name, d->name);
        for (struct attr_entry *a = d->attrs; a; a = a->next)
            kstandin_text_add(t, "attribute %s/%s/%s\n", d->cls->name, d->name, a->attr->attr.name);
    }
    for (struct proc_dir_entry *e = proc_entries; e; e = e->next)
        kstandin_text_add(t, "proc %s\n", e->name);
    for (struct dentry *d = debug_entries; d; d = d->next)
        kstandin_text_add(t, "debugfs %s\n", d->name);
    pthread_mutex_unlock(&kstandin_table_lock);
}
