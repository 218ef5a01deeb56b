/* kernelhost: runs kernel modules built against the kernel stand-in and
 * serves the files they publish to the programs around it, through FUSE:
 * the character devices, sysfs attributes, procfs and debugfs files, each
 * reached through the module's own file operations. Programs find them at
 * their usual paths through symbolic links (--link, --mirror).
 *
 *   kernelhost --root DIR [--mem FILE] [--device COMPATIBLE@START-END]...
 *              [--link TREEPATH=PATH]... [--mirror TREEDIR=DIR]...
 *              --module FILE [--param NAME=VALUE]... ...
 *
 * --root       where the tree is mounted (a directory, created if missing)
 * --mem        the memory image that register windows map (the unit's /dev/mem)
 * --device     a platform device of the board with one memory window
 * --link       a symbolic link PATH to ROOT/TREEPATH, made once the modules
 *              are loaded (for a device node: dev/char/99:0=/dev/evring)
 * --mirror     every entry of TREEDIR (sys/class, proc, sys/kernel/debug)
 *              gets a link in DIR while it exists
 * --module     a module to load, with the parameters that follow it
 *
 * The tree's file "control" takes lines "irq N" (raise interrupt N) and
 * "gpio N LEVEL" (set a GPIO input, raising its interrupt on a change).
 * Runs until SIGTERM or SIGINT, then unloads the modules in reverse order,
 * removes its links and unmounts. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "kstandin/control.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_ITEMS 32
#define CONTROL_NAME "control"
#define CONTROL_FH ((uint64_t)1)

struct module_spec {
    const char *path;
    char params[1024];
    struct kstandin_module *loaded;
};

static struct module_spec modules[MAX_ITEMS];
static int module_count;
static const char *links[MAX_ITEMS];
static int link_count;
static const char *mirrors[MAX_ITEMS];
static int mirror_count;
static char root_dir[PATH_MAX];

/* ------------------------------------------------------------------ inode table */

static pthread_mutex_t inodes_lock = PTHREAD_MUTEX_INITIALIZER;
static char **inode_paths;
static size_t inode_count;

/* The kernel keeps what it looked up and the attributes it got for this
 * long, as it keeps sysfs's dentries: a read of a sysfs attribute then costs
 * its open, read and release, not a lookup of every component and a stat
 * besides. A node that goes is dropped from the kernel's cache at once
 * (node_changed), so nothing stale is found. */
#define CACHE_SECONDS 86400.0

/* Inode numbers are indexes into the table of every path ever looked up. */
static fuse_ino_t intern(const char *path)
{
    pthread_mutex_lock(&inodes_lock);
    for (size_t i = 0; i < inode_count; i++) {
        if (strcmp(inode_paths[i], path) == 0) {
            pthread_mutex_unlock(&inodes_lock);
            return i + 1;
        }
    }
    char **grown = realloc(inode_paths, (inode_count + 1) * sizeof *grown);
    if (!grown) {
        pthread_mutex_unlock(&inodes_lock);
        return 0;
    }
    inode_paths = grown;
    inode_paths[inode_count++] = strdup(path);
    fuse_ino_t ino = inode_count;
    pthread_mutex_unlock(&inodes_lock);
    return ino;
}

/* The inode number of a path looked up before; 0 for one never looked up,
 * which the kernel cannot have cached. */
static fuse_ino_t known(const char *path)
{
    fuse_ino_t ino = 0;
    pthread_mutex_lock(&inodes_lock);
    for (size_t i = 0; i < inode_count && !ino; i++)
        if (strcmp(inode_paths[i], path) == 0)
            ino = i + 1;
    pthread_mutex_unlock(&inodes_lock);
    return ino;
}

static int path_of(fuse_ino_t ino, char *out, size_t size)
{
    pthread_mutex_lock(&inodes_lock);
    int ok = ino >= 1 && ino <= inode_count;
    if (ok)
        snprintf(out, size, "%s", inode_paths[ino - 1]);
    pthread_mutex_unlock(&inodes_lock);
    return ok;
}

static int stat_path(const char *path, fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_nlink = 1;
    if (path[0] == '\0') {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, CONTROL_NAME) == 0) {
        st->st_mode = S_IFREG | 0200;
        return 0;
    }
    struct kstandin_node_info info;
    if (kstandin_node_lookup(path, &info) != 0)
        return -ENOENT;
    if (info.kind == KSTANDIN_DIR) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (info.mode & 0777);
        st->st_size = info.kind == KSTANDIN_ATTR ? 4096 : 0;
    }
    return 0;
}

/* ------------------------------------------------------------------ tasks in flight */

static pthread_mutex_t tasks_lock = PTHREAD_MUTEX_INITIALIZER;
static struct task_struct *busy_tasks[256];
static atomic_int exiting;

static struct task_struct *task_begin(fuse_req_t req);

static void on_interrupt(fuse_req_t req, void *data)
{
    (void)req;
    kstandin_task_interrupt(data);
}

static struct task_struct *task_begin(fuse_req_t req)
{
    struct task_struct *task = kstandin_task_self();
    kstandin_task_clear(task);
    pthread_mutex_lock(&tasks_lock);
    for (size_t i = 0; i < sizeof busy_tasks / sizeof busy_tasks[0]; i++) {
        if (!busy_tasks[i]) {
            busy_tasks[i] = task;
            break;
        }
    }
    pthread_mutex_unlock(&tasks_lock);
    if (atomic_load(&exiting))
        kstandin_task_interrupt(task);
    fuse_req_interrupt_func(req, on_interrupt, task);
    return task;
}

static void task_end(fuse_req_t req, struct task_struct *task)
{
    fuse_req_interrupt_func(req, NULL, NULL);
    pthread_mutex_lock(&tasks_lock);
    for (size_t i = 0; i < sizeof busy_tasks / sizeof busy_tasks[0]; i++)
        if (busy_tasks[i] == task)
            busy_tasks[i] = NULL;
    pthread_mutex_unlock(&tasks_lock);
}

static void interrupt_all(void)
{
    pthread_mutex_lock(&tasks_lock);
    for (size_t i = 0; i < sizeof busy_tasks / sizeof busy_tasks[0]; i++)
        if (busy_tasks[i])
            kstandin_task_interrupt(busy_tasks[i]);
    pthread_mutex_unlock(&tasks_lock);
}

static int reply_errno(ssize_t result)
{
    return result == -512 /* ERESTARTSYS */ ? EINTR : (int)-result;
}

/* ------------------------------------------------------------------ open files */

struct host_file {
    struct kstandin_file *kf;
    pthread_mutex_t lock;
    struct fuse_pollhandle *ph;
};

static void poll_fired(void *arg)
{
    struct host_file *hf = arg;
    pthread_mutex_lock(&hf->lock);
    struct fuse_pollhandle *ph = hf->ph;
    hf->ph = NULL;
    pthread_mutex_unlock(&hf->lock);
    if (ph) {
        fuse_lowlevel_notify_poll(ph);
        fuse_pollhandle_destroy(ph);
    }
}

/* ------------------------------------------------------------------ operations */

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    char dir[512], path[1024];
    struct fuse_entry_param e;
    if (!path_of(parent, dir, sizeof dir)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (snprintf(path, sizeof path, "%s%s%s", dir, dir[0] ? "/" : "", name) >= (int)sizeof path) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    memset(&e, 0, sizeof e);
    if (stat_path(path, 0, &e.attr) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    e.ino = intern(path);
    e.attr.st_ino = e.ino;
    e.entry_timeout = e.attr_timeout = CACHE_SECONDS;
    fuse_reply_entry(req, &e);
}

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    (void)fi;
    char path[512];
    struct stat st;
    if (!path_of(ino, path, sizeof path) || stat_path(path, ino, &st) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, CACHE_SECONDS);
}

/* Truncation (a shell's "echo > attribute") changes nothing. */
static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                       struct fuse_file_info *fi)
{
    (void)attr;
    (void)to_set;
    op_getattr(req, ino, fi);
}

static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info *fi)
{
    (void)fi;
    char path[512];
    if (!path_of(ino, path, sizeof path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    char *names = kstandin_node_list(path);
    if (!names) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char *buf = calloc(1, size);
    size_t used = 0;
    off_t index = 0;
    const char *fixed[3] = {".", "..", path[0] ? NULL : CONTROL_NAME};
    const char *name = names;
    for (int i = 0;; i++) {
        const char *entry;
        if (i < 3) {
            entry = fixed[i];
            if (!entry)
                continue;
        } else {
            if (!*name)
                break;
            entry = name;
            name += strlen(name) + 1;
        }
        index++;
        if (index <= off)
            continue;
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_mode = S_IFREG;
        size_t need = fuse_add_direntry(req, buf + used, size - used, entry, &st, index);
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf, used);
    free(buf);
    free(names);
}

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    char path[512];
    if (!path_of(ino, path, sizeof path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fi->direct_io = 1;
    if (strcmp(path, CONTROL_NAME) == 0) {
        fi->fh = CONTROL_FH;
        fuse_reply_open(req, fi);
        return;
    }
    struct host_file *hf = calloc(1, sizeof *hf);
    if (!hf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    pthread_mutex_init(&hf->lock, NULL);
    struct task_struct *task = task_begin(req);
    int result = kstandin_open(path, fi->flags, &hf->kf);
    task_end(req, task);
    if (result != 0) {
        free(hf);
        fuse_reply_err(req, reply_errno(result));
        return;
    }
    if (strncmp(path, "dev/", 4) == 0)
        fi->nonseekable = 1;
    fi->fh = (uint64_t)(uintptr_t)hf;
    if (fuse_reply_open(req, fi) != 0)
        kstandin_close(hf->kf);
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)ino;
    if (fi->fh == CONTROL_FH) {
        fuse_reply_err(req, EBADF);
        return;
    }
    struct host_file *hf = (struct host_file *)(uintptr_t)fi->fh;
    char *buf = malloc(size ? size : 1);
    if (!buf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    struct task_struct *task = task_begin(req);
    ssize_t n = kstandin_pread(hf->kf, buf, size, off);
    task_end(req, task);
    if (n < 0)
        fuse_reply_err(req, reply_errno(n));
    else
        fuse_reply_buf(req, buf, (size_t)n);
    free(buf);
}

static int control_command(const char *line)
{
    unsigned int number;
    int level;
    if (sscanf(line, "irq %u", &number) == 1)
        return kstandin_irq_raise(number) >= 0 ? 0 : -ENXIO;
    if (sscanf(line, "gpio %u %d", &number, &level) == 2) {
        kstandin_gpio_set(number, level);
        return 0;
    }
    return -EINVAL;
}

static void op_write(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t off,
                     struct fuse_file_info *fi)
{
    (void)ino;
    if (fi->fh == CONTROL_FH) {
        char line[128];
        size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
        memcpy(line, data, n);
        line[n] = '\0';
        int result = 0;
        for (char *save = NULL, *one = strtok_r(line, "\n", &save); one && !result;
             one = strtok_r(NULL, "\n", &save))
            result = control_command(one);
        if (result)
            fuse_reply_err(req, -result);
        else
            fuse_reply_write(req, size);
        return;
    }
    struct host_file *hf = (struct host_file *)(uintptr_t)fi->fh;
    struct task_struct *task = task_begin(req);
    ssize_t n = kstandin_pwrite(hf->kf, data, size, off);
    task_end(req, task);
    if (n < 0)
        fuse_reply_err(req, reply_errno(n));
    else
        fuse_reply_write(req, (size_t)n);
}

static void op_poll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi,
                    struct fuse_pollhandle *ph)
{
    (void)ino;
    if (fi->fh == CONTROL_FH) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, ENOSYS);
        return;
    }
    struct host_file *hf = (struct host_file *)(uintptr_t)fi->fh;
    pthread_mutex_lock(&hf->lock);
    struct fuse_pollhandle *old = hf->ph;
    hf->ph = ph;
    pthread_mutex_unlock(&hf->lock);
    if (old)
        fuse_pollhandle_destroy(old);
    int mask = kstandin_poll(hf->kf, ph ? poll_fired : NULL, hf);
    if (mask < 0) {
        /* No poll at all: nothing will fire for this handle. */
        pthread_mutex_lock(&hf->lock);
        struct fuse_pollhandle *unused = hf->ph;
        hf->ph = NULL;
        pthread_mutex_unlock(&hf->lock);
        if (unused)
            fuse_pollhandle_destroy(unused);
    }
    if (mask < 0)
        fuse_reply_err(req, -mask);
    else
        fuse_reply_poll(req, (unsigned)mask);
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    (void)ino;
    if (fi->fh != CONTROL_FH) {
        struct host_file *hf = (struct host_file *)(uintptr_t)fi->fh;
        kstandin_close(hf->kf);
        pthread_mutex_lock(&hf->lock);
        if (hf->ph)
            fuse_pollhandle_destroy(hf->ph);
        hf->ph = NULL;
        pthread_mutex_unlock(&hf->lock);
        pthread_mutex_destroy(&hf->lock);
        free(hf);
    }
    fuse_reply_err(req, 0);
}

static const struct fuse_lowlevel_ops operations = {
    .lookup = op_lookup,
    .getattr = op_getattr,
    .setattr = op_setattr,
    .readdir = op_readdir,
    .open = op_open,
    .read = op_read,
    .write = op_write,
    .poll = op_poll,
    .release = op_release,
};

/* ------------------------------------------------------------------ links */

static void make_parent_dirs(const char *path)
{
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    for (char *slash = strchr(dir + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        mkdir(dir, 0755);
        *slash = '/';
    }
}

static void place_link(const char *tree_path, const char *where)
{
    char target[PATH_MAX];
    if (snprintf(target, sizeof target, "%s/%s", root_dir, tree_path) >= (int)sizeof target)
        return;
    make_parent_dirs(where);
    unlink(where);
    if (symlink(target, where) != 0)
        fprintf(stderr, "kernelhost: cannot link %s to %s: %s\n", where, target, strerror(errno));
}

static struct fuse_session *session;
/* Held while the kernel is told of a node gone, and while the session ends. */
static pthread_mutex_t session_lock = PTHREAD_MUTEX_INITIALIZER;
static int serving;

/* Drops a node that went from the kernel's cache. Called by the module's
 * code, which holds no lock that a lookup needs: the kernel may wait for a
 * lookup of the same folder to be answered before it takes this in. */
static void forget_node(const char *path)
{
    const char *slash = strrchr(path, '/');
    char parent[512];
    const char *name = slash ? slash + 1 : path;
    if (snprintf(parent, sizeof parent, "%.*s", slash ? (int)(slash - path) : 0, path) >= (int)sizeof parent)
        return;
    fuse_ino_t ino = known(parent);
    if (!ino || !known(path))
        return;
    pthread_mutex_lock(&session_lock);
    if (serving)
        fuse_lowlevel_notify_inval_entry(session, ino, name, strlen(name));
    pthread_mutex_unlock(&session_lock);
}

static void node_changed(const char *path, int added, void *arg)
{
    (void)arg;
    if (!added)
        forget_node(path);
    for (int i = 0; i < mirror_count; i++) {
        const char *eq = strchr(mirrors[i], '=');
        size_t n = (size_t)(eq - mirrors[i]);
        if (strncmp(path, mirrors[i], n) != 0 || path[n] != '/' || strchr(path + n + 1, '/'))
            continue;
        char where[PATH_MAX];
        if (snprintf(where, sizeof where, "%s/%s", eq + 1, path + n + 1) >= (int)sizeof where)
            continue;
        if (added)
            place_link(path, where);
        else
            unlink(where);
    }
}

/* ------------------------------------------------------------------ main */

static void *serve(void *unused)
{
    (void)unused;
    struct fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 64);
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    return NULL;
}

static const char usage_text[] =
    "usage: kernelhost --root DIR [--mem FILE] [--device COMPATIBLE@START-END]...\n"
    "       [--link TREEPATH=PATH]... [--mirror TREEDIR=DIR]...\n"
    "       --module FILE [--param NAME=VALUE]... ...\n";

static int usage(void)
{
    fputs(usage_text, stderr);
    return 2;
}

int main(int argc, char **argv)
{
    const char *root = NULL;
    const char *mem = NULL;
    const char *devices[MAX_ITEMS];
    int device_count = 0;

    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage_text, stdout);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        const char *val = i + 1 < argc ? argv[i + 1] : NULL;
        if (!val)
            return usage();
        i++;
        if (strcmp(opt, "--root") == 0) {
            root = val;
        } else if (strcmp(opt, "--mem") == 0) {
            mem = val;
        } else if (strcmp(opt, "--device") == 0 && device_count < MAX_ITEMS) {
            devices[device_count++] = val;
        } else if (strcmp(opt, "--link") == 0 && link_count < MAX_ITEMS && strchr(val, '=')) {
            links[link_count++] = val;
        } else if (strcmp(opt, "--mirror") == 0 && mirror_count < MAX_ITEMS && strchr(val, '=')) {
            mirrors[mirror_count++] = val;
        } else if (strcmp(opt, "--module") == 0 && module_count < MAX_ITEMS) {
            modules[module_count++].path = val;
        } else if (strcmp(opt, "--param") == 0 && module_count > 0) {
            struct module_spec *m = &modules[module_count - 1];
            size_t used = strlen(m->params);
            snprintf(m->params + used, sizeof m->params - used, "%s%s", used ? " " : "", val);
        } else {
            return usage();
        }
    }
    if (!root || module_count == 0)
        return usage();
    mkdir(root, 0755);
    if (!realpath(root, root_dir)) {
        fprintf(stderr, "kernelhost: %s: %s\n", root, strerror(errno));
        return 1;
    }

    /* Stop signals are taken by sigwait below, never by a serving thread. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    kstandin_log_echo(1);
    kstandin_memory_image(mem);
    for (int i = 0; i < device_count; i++) {
        char compatible[128];
        unsigned long start, end;
        if (sscanf(devices[i], "%127[^@]@%lx-%lx", compatible, &start, &end) != 3) {
            fprintf(stderr, "kernelhost: bad device %s\n", devices[i]);
            return 2;
        }
        kstandin_platform_device_add(compatible, start, end);
    }

    char *fuse_argv[] = {argv[0], "-o", "fsname=kstandin,allow_other", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    session = fuse_session_new(&args, &operations, sizeof operations, NULL);
    if (!session || fuse_session_mount(session, root_dir) != 0) {
        fprintf(stderr, "kernelhost: cannot mount the tree at %s\n", root_dir);
        if (session)
            fuse_session_destroy(session);
        return 1;
    }
    intern(""); /* inode 1: the root */
    serving = 1;
    pthread_t server;
    pthread_create(&server, NULL, serve, NULL);

    kstandin_node_watch(node_changed, NULL);
    int status = 0;
    for (int i = 0; i < module_count; i++) {
        int result = kstandin_module_load(modules[i].path, modules[i].params, &modules[i].loaded);
        if (result != 0) {
            fprintf(stderr, "kernelhost: loading %s failed: %d\n", modules[i].path, result);
            status = 1;
            break;
        }
    }
    if (status == 0) {
        for (int i = 0; i < link_count; i++) {
            char tree_path[PATH_MAX];
            const char *eq = strchr(links[i], '=');
            if (snprintf(tree_path, sizeof tree_path, "%.*s", (int)(eq - links[i]), links[i]) >=
                (int)sizeof tree_path)
                continue;
            place_link(tree_path, eq + 1);
        }
        fprintf(stderr, "kernelhost: ready\n");
        int signal_number;
        sigwait(&stop, &signal_number);
    }

    for (int i = 0; i < link_count; i++)
        unlink(strchr(links[i], '=') + 1);
    /* Readers blocked in a module are interrupted as by a signal, the tree is
     * unmounted, and only then are the modules unloaded. */
    atomic_store(&exiting, 1);
    pthread_mutex_lock(&session_lock);
    serving = 0;
    pthread_mutex_unlock(&session_lock);
    fuse_session_exit(session);
    fuse_session_unmount(session);
    for (;;) {
        interrupt_all();
        struct timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_nsec += 100000000L;
        if (limit.tv_nsec >= 1000000000L) {
            limit.tv_sec++;
            limit.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(server, NULL, &limit) == 0)
            break;
    }
    fuse_session_destroy(session);
    for (int i = module_count - 1; i >= 0; i--)
        kstandin_module_unload(modules[i].loaded);
    kstandin_node_watch(NULL, NULL);
    /* A module that slept in atomic context fails the run that found it. */
    char *sleeps = kstandin_atomic_sleeps_take();
    if (sleeps[0]) {
        fprintf(stderr, "kernelhost: calls that may sleep, made in atomic context:\n%s", sleeps);
        status = 1;
    }
    free(sleeps);
    fprintf(stderr, "kernelhost: stopped\n");
    return status;
}
