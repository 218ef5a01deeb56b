/* hidg-sim: the USB HID gadget nodes of a simulated unit, "/dev/hidg0" (the
 * mouse, 6-byte reports) and "/dev/hidg1" (the boot keyboard, 8-byte
 * reports and 1-byte LED output reports), served over FUSE so that every
 * write() stays one report, as on the gadget driver.
 *
 *   hidg-sim --root DIR [--log FILE] [--link NODE=PATH]...
 *
 * DIR/dev/hidg0 and DIR/dev/hidg1 are the nodes; --link hidg0=/dev/hidg0
 * makes a symbolic link to one at the path programs open. Each report
 * written is appended, decoded, to FILE (standard output by default) as
 * "hidg1 keyboard 02 00 04 00 00 00 00 00 | LeftShift a", and sent as one
 * packet to every client of the gadget's tap, the SOCK_SEQPACKET socket
 * DIR/hidgN.tap. A packet a tap client sends is queued as an output report
 * ("hidg1 led 02 | CapsLock"): a read() of the node returns it, one report
 * per read, blocking until one is queued (EAGAIN with O_NONBLOCK); poll and
 * select see it. SIGUSR1 is the USB host suspending (it stops polling the
 * gadgets: no report is taken, a non-blocking write fails with EAGAIN, a
 * blocking one waits, poll shows no room), SIGCONT the host resuming (the
 * waiting writes are taken in the order they came, and poll shows room
 * again), SIGUSR2 the host disconnecting (every write fails with ESHUTDOWN,
 * waiting ones too, and poll shows room so that writers learn it); each is
 * recorded as "host suspended", "host resumed" or "host disconnected", and
 * a disconnection is final. Runs until SIGTERM or SIGINT, then removes its
 * links, taps and mount. */
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "hidg_report.h"

#include <algorithm>
#include <deque>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const size_t OUTPUT_QUEUE_LIMIT = 64;

/* A read waiting for an output report, or a write (its report in `data`)
 * for the host. */
struct pending_request {
    fuse_req_t req;
    size_t size;
    std::string data;
};

struct gadget {
    gadget(const char *name_, const char *kind_, size_t output_size_)
        : name(name_), kind(kind_), output_size(output_size_)
    {
    }
    const char *name;
    const char *kind;
    size_t output_size; /* 0: the gadget has no output report */
    std::deque<std::string> output;
    std::deque<pending_request> readers;
    std::deque<pending_request> writers;
    struct fuse_pollhandle *poll_handle = nullptr;
    int listen_fd = -1;
    std::vector<int> taps;
    std::string tap_path;
};

gadget gadgets[] = {
    {"hidg0", "mouse", 0},
    {"hidg1", "keyboard", HIDG_LED_REPORT_SIZE},
};
const int GADGET_COUNT = (int)(sizeof gadgets / sizeof gadgets[0]);

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
FILE *record = stdout;
std::string root_dir;
std::vector<std::pair<std::string, std::string>> links; /* node, path */
int wake_pipe[2] = {-1, -1};

/* What the USB host does with the gadgets: it suspends and resumes until it
 * disconnects. */
enum host_state { HOST_READING, HOST_SUSPENDED, HOST_DISCONNECTED };
host_state host = HOST_READING;

/* Inode 1 is the root; gadget i is inode i + 2. */
gadget *gadget_of(fuse_ino_t ino)
{
    return ino >= 2 && ino < (fuse_ino_t)(2 + GADGET_COUNT) ? &gadgets[ino - 2] : nullptr;
}

void fill_stat(fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
    }
}

/* Called with the lock held. */
void log_report(const gadget &g, const char *kind, const std::string &description, const unsigned char *bytes,
                size_t len)
{
    fprintf(record, "%s %s %s | %s\n", g.name, kind, hidg_hex(bytes, len).c_str(), description.c_str());
    fflush(record);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    for (int i = 0; parent == FUSE_ROOT_ID && i < GADGET_COUNT; i++) {
        if (strcmp(name, gadgets[i].name) == 0) {
            struct fuse_entry_param e;
            memset(&e, 0, sizeof e);
            e.ino = (fuse_ino_t)(i + 2);
            e.attr_timeout = e.entry_timeout = 1.0;
            fill_stat(e.ino, &e.attr);
            fuse_reply_entry(req, &e);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID && !gadget_of(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(ino, &st);
    fuse_reply_attr(req, &st, 1.0);
}

/* Opening with O_TRUNC (a shell's "> /dev/hidg1") truncates nothing. */
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, struct fuse_file_info *fi)
{
    op_getattr(req, ino, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (off_t i = off; i < GADGET_COUNT; i++) {
        struct stat st;
        fill_stat((fuse_ino_t)(i + 2), &st);
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, gadgets[i].name, &st, i + 1);
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (!gadget_of(ino)) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

/* Called with the lock held. */
bool take_request(std::deque<pending_request> &waiting, fuse_req_t req)
{
    auto it = std::find_if(waiting.begin(), waiting.end(), [req](const pending_request &r) { return r.req == req; });
    if (it == waiting.end())
        return false;
    waiting.erase(it);
    return true;
}

void on_interrupt(fuse_req_t req, void *data)
{
    gadget *g = static_cast<gadget *>(data);
    pthread_mutex_lock(&lock);
    bool found = take_request(g->readers, req) || take_request(g->writers, req);
    pthread_mutex_unlock(&lock);
    if (found)
        fuse_reply_err(req, EINTR);
}

/* Takes the oldest queued output report; called with the lock held. */
std::string take_output(gadget *g)
{
    std::string report = g->output.front();
    g->output.pop_front();
    return report;
}

/* A reply to send once the lock is released; empty for none. */
using reply = std::function<void()>;

/* Leaves a blocking read or write waiting in `queue`, answered from there
 * later, unless it was interrupted already or `now` (called with the lock
 * held) has its reply at once. The interrupt hook runs under libfuse's
 * request lock, so it is set without ours held; an interrupt that comes
 * before the request is queued shows in fuse_req_interrupted. */
void hold(gadget *g, std::deque<pending_request> &queue, pending_request waiting, const std::function<reply()> &now)
{
    fuse_req_interrupt_func(waiting.req, on_interrupt, g);
    pthread_mutex_lock(&lock);
    fuse_req_t req = waiting.req;
    reply answer = fuse_req_interrupted(req) ? [req] { fuse_reply_err(req, EINTR); } : now();
    if (!answer)
        queue.push_back(waiting);
    pthread_mutex_unlock(&lock);
    if (answer)
        answer();
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t, struct fuse_file_info *fi)
{
    gadget *g = gadget_of(ino);
    if (!g) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    pthread_mutex_lock(&lock);
    if (!g->output.empty()) {
        std::string report = take_output(g);
        pthread_mutex_unlock(&lock);
        fuse_reply_buf(req, report.data(), std::min(size, report.size()));
        return;
    }
    pthread_mutex_unlock(&lock);
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    hold(g, g->readers, {req, size, std::string()}, [&]() -> reply {
        if (g->output.empty())
            return nullptr;
        return [req, size, report = take_output(g)] { fuse_reply_buf(req, report.data(), std::min(size, report.size())); };
    });
}

/* Takes in every client waiting on the gadget's tap, so that a client
 * whose connect() returned before a write gets that report; called with the
 * lock held. */
void accept_taps(gadget *g)
{
    int client;
    bool added = false;
    while ((client = accept4(g->listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        g->taps.push_back(client);
        added = true;
    }
    /* The tap thread then watches the new clients too (a full pipe wakes
     * it all the same). */
    if (added) {
        ssize_t ignored = write(wake_pipe[1], "r", 1);
        (void)ignored;
    }
}

/* The host takes a report: recorded and sent to the tap's clients. Called
 * with the lock held. */
void take_report(gadget *g, const std::string &report)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(report.data());
    log_report(*g, g->kind,
               g->output_size ? hidg_describe_keyboard(bytes, report.size())
                              : hidg_describe_mouse(bytes, report.size()),
               bytes, report.size());
    accept_taps(g);
    for (int fd : g->taps)
        send(fd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

/* A write while the host does not take reports: refused, or left waiting
 * until the host resumes or disconnects. */
void hold_write(gadget *g, fuse_req_t req, const char *buf, size_t size, struct fuse_file_info *fi)
{
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    std::string report(buf, size);
    hold(g, g->writers, {req, size, report}, [&]() -> reply {
        if (host == HOST_DISCONNECTED)
            return [req] { fuse_reply_err(req, ESHUTDOWN); };
        /* Resumed since the write looked. */
        if (host == HOST_READING) {
            take_report(g, report);
            return [req, size] { fuse_reply_write(req, size); };
        }
        return nullptr;
    });
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t, struct fuse_file_info *fi)
{
    gadget *g = gadget_of(ino);
    if (!g) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (size == 0) {
        fuse_reply_write(req, 0);
        return;
    }
    pthread_mutex_lock(&lock);
    host_state now = host;
    if (now != HOST_READING) {
        pthread_mutex_unlock(&lock);
        if (now == HOST_DISCONNECTED)
            fuse_reply_err(req, ESHUTDOWN);
        else
            hold_write(g, req, buf, size, fi);
        return;
    }
    take_report(g, std::string(buf, size));
    pthread_mutex_unlock(&lock);
    fuse_reply_write(req, size);
}

void op_poll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *, struct fuse_pollhandle *ph)
{
    gadget *g = gadget_of(ino);
    if (!g) {
        fuse_reply_err(req, ENOENT);
        if (ph)
            fuse_pollhandle_destroy(ph);
        return;
    }
    pthread_mutex_lock(&lock);
    unsigned events = host == HOST_SUSPENDED ? 0 : POLLOUT | POLLWRNORM;
    if (!g->output.empty())
        events |= POLLIN | POLLRDNORM;
    if (ph) {
        if (g->poll_handle)
            fuse_pollhandle_destroy(g->poll_handle);
        g->poll_handle = ph;
    }
    pthread_mutex_unlock(&lock);
    fuse_reply_poll(req, events);
}

/* An output report from a tap client: to the oldest blocked reader, else
 * queued (the oldest dropped beyond OUTPUT_QUEUE_LIMIT). */
void deliver_output(gadget *g, const unsigned char *report, size_t len)
{
    pthread_mutex_lock(&lock);
    if (!g->output_size) {
        fprintf(record, "%s output %s | ignored: the %s has no output report\n", g->name,
                hidg_hex(report, len).c_str(), g->kind);
        fflush(record);
        pthread_mutex_unlock(&lock);
        return;
    }
    log_report(*g, "led", hidg_describe_led(report, len), report, len);
    std::string data(reinterpret_cast<const char *>(report), len);
    if (!g->readers.empty()) {
        pending_request reader = g->readers.front();
        g->readers.pop_front();
        pthread_mutex_unlock(&lock);
        fuse_reply_buf(reader.req, data.data(), std::min(reader.size, data.size()));
        return;
    }
    if (g->output.size() >= OUTPUT_QUEUE_LIMIT)
        g->output.pop_front();
    g->output.push_back(data);
    struct fuse_pollhandle *ph = g->poll_handle;
    g->poll_handle = nullptr;
    pthread_mutex_unlock(&lock);
    if (ph) {
        fuse_lowlevel_notify_poll(ph);
        fuse_pollhandle_destroy(ph);
    }
}

/* The host suspends, resumes or disconnects: recorded; on a resumption the
 * waiting writes are taken in order, on a disconnection they fail; either
 * wakes the pollers to see the room. */
void change_host(host_state state)
{
    std::vector<std::pair<fuse_req_t, size_t>> answered;
    std::vector<struct fuse_pollhandle *> woken;
    pthread_mutex_lock(&lock);
    if (state == host || host == HOST_DISCONNECTED) {
        pthread_mutex_unlock(&lock);
        return;
    }
    host = state;
    fprintf(record, "host %s\n",
            state == HOST_SUSPENDED ? "suspended" : state == HOST_READING ? "resumed" : "disconnected");
    fflush(record);
    for (gadget &g : gadgets) {
        if (state == HOST_SUSPENDED)
            continue;
        for (const pending_request &w : g.writers) {
            if (state == HOST_READING)
                take_report(&g, w.data);
            answered.emplace_back(w.req, state == HOST_READING ? w.size : 0);
        }
        g.writers.clear();
        if (g.poll_handle)
            woken.push_back(g.poll_handle);
        g.poll_handle = nullptr;
    }
    pthread_mutex_unlock(&lock);
    for (const auto &request : answered) {
        if (state == HOST_READING)
            fuse_reply_write(request.first, request.second);
        else
            fuse_reply_err(request.first, ESHUTDOWN);
    }
    for (struct fuse_pollhandle *ph : woken) {
        fuse_lowlevel_notify_poll(ph);
        fuse_pollhandle_destroy(ph);
    }
}

/* ------------------------------------------------------------------ taps */

int open_tap(gadget *g)
{
    g->tap_path = root_dir + "/" + g->name + ".tap";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (g->tap_path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "hidg-sim: %s: path too long for a socket\n", g->tap_path.c_str());
        return -1;
    }
    strcpy(addr.sun_path, g->tap_path.c_str());
    unlink(addr.sun_path);
    g->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (g->listen_fd < 0 || bind(g->listen_fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        chmod(addr.sun_path, 0666) != 0 || listen(g->listen_fd, 8) != 0) {
        fprintf(stderr, "hidg-sim: %s: %s\n", g->tap_path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

void *serve_taps(void *)
{
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<gadget *> owners;
        fds.push_back({wake_pipe[0], POLLIN, 0});
        owners.push_back(nullptr);
        pthread_mutex_lock(&lock);
        for (gadget &g : gadgets) {
            fds.push_back({g.listen_fd, POLLIN, 0});
            owners.push_back(&g);
            for (int fd : g.taps) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(&g);
            }
        }
        pthread_mutex_unlock(&lock);
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("hidg-sim: poll");
            return nullptr;
        }
        if (fds[0].revents) {
            char wake[64];
            ssize_t n = read(wake_pipe[0], wake, sizeof wake);
            if (n == 0 || (n > 0 && memchr(wake, 's', (size_t)n)))
                return nullptr;
            continue;
        }
        for (size_t i = 1; i < fds.size(); i++) {
            gadget *g = owners[i];
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == g->listen_fd) {
                pthread_mutex_lock(&lock);
                accept_taps(g);
                pthread_mutex_unlock(&lock);
                continue;
            }
            unsigned char packet[64];
            ssize_t n = recv(fds[i].fd, packet, sizeof packet, MSG_DONTWAIT);
            if (n > 0) {
                deliver_output(g, packet, (size_t)n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                pthread_mutex_lock(&lock);
                g->taps.erase(std::remove(g->taps.begin(), g->taps.end(), fds[i].fd), g->taps.end());
                close(fds[i].fd);
                pthread_mutex_unlock(&lock);
            }
        }
    }
}

/* ------------------------------------------------------------------ main */

struct fuse_session *session;

void *serve(void *)
{
    struct fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    return nullptr;
}

void remove_links()
{
    for (const auto &link : links) {
        char target[PATH_MAX];
        ssize_t n = readlink(link.second.c_str(), target, sizeof target - 1);
        if (n < 0)
            continue;
        target[n] = 0;
        if (root_dir + "/dev/" + link.first == target)
            unlink(link.second.c_str());
    }
}

const char usage_text[] = "usage: hidg-sim --root DIR [--log FILE] [--link NODE=PATH]...\n"
                          "  serves DIR/dev/hidg0 (mouse) and DIR/dev/hidg1 (keyboard); taps DIR/hidgN.tap\n"
                          "  SIGUSR1: the USB host suspends; SIGCONT: it resumes; SIGUSR2: it disconnects\n";

int usage()
{
    fputs(usage_text, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage_text, stdout);
        return 0;
    }
    const char *root = nullptr;
    const char *log_path = nullptr;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[i + 1];
        if (strcmp(argv[i], "--root") == 0) {
            root = value;
        } else if (strcmp(argv[i], "--log") == 0) {
            log_path = value;
        } else if (strcmp(argv[i], "--link") == 0) {
            const char *eq = strchr(value, '=');
            std::string node = eq ? std::string(value, (size_t)(eq - value)) : "";
            if (node != "hidg0" && node != "hidg1")
                return usage();
            links.emplace_back(node, eq + 1);
        } else {
            return usage();
        }
    }
    if (!root)
        return usage();

    mkdir(root, 0755);
    char resolved[PATH_MAX];
    if (!realpath(root, resolved)) {
        fprintf(stderr, "hidg-sim: %s: %s\n", root, strerror(errno));
        return 1;
    }
    root_dir = resolved;
    if (log_path && !(record = fopen(log_path, "a"))) {
        fprintf(stderr, "hidg-sim: %s: %s\n", log_path, strerror(errno));
        return 1;
    }
    std::string mount_point = root_dir + "/dev";
    mkdir(mount_point.c_str(), 0755);

    /* Stop and host signals are taken by sigwait below, never by a serving
     * thread. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    sigaddset(&stop, SIGCONT);
    sigaddset(&stop, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (gadget &g : gadgets) {
        if (open_tap(&g) != 0)
            return 1;
    }
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("hidg-sim: pipe");
        return 1;
    }

    static struct fuse_lowlevel_ops operations;
    operations.lookup = op_lookup;
    operations.getattr = op_getattr;
    operations.setattr = op_setattr;
    operations.readdir = op_readdir;
    operations.open = op_open;
    operations.read = op_read;
    operations.write = op_write;
    operations.poll = op_poll;
    char *fuse_argv[] = {argv[0], (char *)"-o", (char *)"fsname=hidg-sim,allow_other", nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    fuse_opt_free_args(&args);
    if (!session || fuse_session_mount(session, mount_point.c_str()) != 0) {
        fprintf(stderr, "hidg-sim: cannot mount the gadget nodes at %s\n", mount_point.c_str());
        if (session)
            fuse_session_destroy(session);
        return 1;
    }
    pthread_t server, tap_server;
    pthread_create(&server, nullptr, serve, nullptr);
    pthread_create(&tap_server, nullptr, serve_taps, nullptr);

    for (const auto &link : links) {
        unlink(link.second.c_str());
        std::string target = mount_point + "/" + link.first;
        if (symlink(target.c_str(), link.second.c_str()) != 0)
            fprintf(stderr, "hidg-sim: link %s: %s\n", link.second.c_str(), strerror(errno));
    }
    fprintf(stderr, "hidg-sim: ready\n");
    int signal_number;
    while (sigwait(&stop, &signal_number) == 0 && signal_number != SIGTERM && signal_number != SIGINT)
        change_host(signal_number == SIGUSR1 ? HOST_SUSPENDED : signal_number == SIGCONT ? HOST_READING
                                                                                        : HOST_DISCONNECTED);

    remove_links();
    if (write(wake_pipe[1], "s", 1) == 1)
        pthread_join(tap_server, nullptr);
    for (gadget &g : gadgets) {
        close(g.listen_fd);
        unlink(g.tap_path.c_str());
        for (int fd : g.taps)
            close(fd);
    }
    /* Readers and writers still blocked get an error, as when the gadget
     * goes away. */
    pthread_mutex_lock(&lock);
    std::vector<fuse_req_t> blocked;
    for (gadget &g : gadgets) {
        for (const pending_request &r : g.readers)
            blocked.push_back(r.req);
        for (const pending_request &w : g.writers)
            blocked.push_back(w.req);
        g.readers.clear();
        g.writers.clear();
    }
    pthread_mutex_unlock(&lock);
    for (fuse_req_t req : blocked)
        fuse_reply_err(req, ENODEV);
    fuse_session_exit(session);
    fuse_session_unmount(session);
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 1;
    /* Serving threads still blocked on open nodes end with the process; the
     * connection is aborted when its descriptor closes. */
    if (pthread_timedjoin_np(server, nullptr, &limit) == 0)
        fuse_session_destroy(session);
    if (record != stdout)
        fclose(record);
    return 0;
}
