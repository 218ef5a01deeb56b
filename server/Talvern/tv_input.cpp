#include "tv_input.h"

#include "talvern_log.h"
#include "talvern_peer.h"
#include "tv_peer.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

int tv_hid_mouse_fd = -1;
int tv_hid_keyboard_fd = -1;
unsigned int (*tv_input_clock)(void) = tv_log_get_mstime;

/* One lock for the devices, the report buffers and the control record:
 * connections' input threads write in turn, and a take-over never mixes
 * with a report in progress. */
static pthread_mutex_t input_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned char mouse_buttons;
static unsigned char keyboard_report[TV_KEYBOARD_REPORT_SIZE];
static int registrations;

/* The relative fields of a mouse report. */
enum { MOUSE_WHEEL, MOUSE_X, MOUSE_Y, MOUSE_FIELDS };

/* Movement and wheel steps of the mouse with one set of buttons, still to be
 * written; a run is written at least once, so that a change of buttons
 * reaches the host even with no movement. A run that starts with a change
 * of buttons takes no movement after it: the host gets the change where it
 * happened, then the movement. */
struct mouse_run {
    unsigned char buttons;
    int change;
    int moved[MOUSE_FIELDS];
};

/* Per device: whether the gadget took the last report (while it does not,
 * a report is dropped without waiting, so a host that stops reading costs
 * one wait, not one per report), when a drop was last logged, and what the
 * host has not taken yet: reports in between may be lost, the state the
 * client holds never (a dropped release would leave a key down). The
 * keyboard keeps its latest report. The mouse's reports are relative: it
 * keeps runs of movement in order, each with its buttons, and writes each
 * run as reports within the range that the gadget's report descriptor
 * declares. */
struct device_state {
    int *fd;
    const char *failure;
    int relative;
    int taking;
    int logged;
    unsigned int logged_at;
    int pending; /* keyboard: pending_report is kept */
    unsigned char pending_report[TV_KEYBOARD_REPORT_SIZE];
    mouse_run runs[TV_MOUSE_KEPT_RUNS]; /* mouse: a ring, oldest at `first` */
    int first, count;
    unsigned char last_buttons; /* of the newest report kept or written */
};
static device_state mouse_state = {&tv_hid_mouse_fd, "FAILURE: tv_input_mouse_event : write Failed",
                                   1, 1, 0, 0, 0, {0}, {}, 0, 0, 0};
static device_state keyboard_state = {&tv_hid_keyboard_fd, "FAILURE: tv_input_keyboard_event : write Failed",
                                      0, 1, 0, 0, 0, {0}, {}, 0, 0, 0};
static device_state *const devices[] = {&mouse_state, &keyboard_state};

/* The thread that writes the reports not taken once the gadget takes them
 * again: it runs while one waits, also after the last connection has left,
 * and is woken through `wake_fd` when the devices it polls change. */
static int retrying;
static int wake_fd = -1;

static struct {
    rdpContext *controller;
    int takeover; /* the next event of any connection takes the control */
    unsigned int changed;
} control;

static void release_held(rdpContext *connection);
static void wake_retrying(void);

static long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* ---------------------------------------------------------------- devices */

/* Non-blocking: a report waits for the gadget only as long as write_kept
 * lets it. */
static int open_device(const char *path)
{
    return open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

/* What the host of a device gone, or of a device opened anew, will never
 * take; the host of a new device holds no button. Called with the lock
 * held. */
static void forget_pending(device_state *device)
{
    device->pending = 0;
    device->first = device->count = 0;
    device->last_buttons = 0;
}

/* Whether the device has something the host has not taken. */
static int kept(const device_state *device)
{
    return device->relative ? device->count > 0 : device->pending;
}

static void close_devices(void)
{
    /* The retrying thread polls no descriptor closed, or reused, under it. */
    wake_retrying();
    if (tv_hid_mouse_fd >= 0)
        close(tv_hid_mouse_fd);
    if (tv_hid_keyboard_fd >= 0)
        close(tv_hid_keyboard_fd);
    tv_hid_mouse_fd = tv_hid_keyboard_fd = -1;
}

void tv_input_deinit(void)
{
    pthread_mutex_lock(&input_lock);
    close_devices();
    /* Devices opened anew (after a re-enumeration) start with nothing held. */
    forget_pending(&mouse_state);
    forget_pending(&keyboard_state);
    pthread_mutex_unlock(&input_lock);
}

static void open_devices(void)
{
    close_devices();
    mouse_state.taking = keyboard_state.taking = 1;
    tv_hid_mouse_fd = open_device(TV_HID_MOUSE);
    if (tv_hid_mouse_fd < 0) {
        perror(TV_HID_MOUSE);
        tv_syslog(LOG_ERR, "Failed to open HIDfd_mouse in tv_input_init");
        exit(-666);
    }
    tv_hid_keyboard_fd = open_device(TV_HID_KEYBOARD);
    if (tv_hid_keyboard_fd < 0) {
        perror(TV_HID_KEYBOARD);
        tv_syslog(LOG_ERR, "Failed to open HIDfd_keyb in tv_input_init");
        exit(-666);
    }
}

void tv_input_init(void)
{
    pthread_mutex_lock(&input_lock);
    open_devices();
    pthread_mutex_unlock(&input_lock);
}

int tv_input_reopen(void)
{
    tv_input_deinit();
    long start = monotonic_ms();
    for (;;) {
        pthread_mutex_lock(&input_lock);
        if (tv_hid_mouse_fd < 0)
            tv_hid_mouse_fd = open_device(TV_HID_MOUSE);
        if (tv_hid_keyboard_fd < 0)
            tv_hid_keyboard_fd = open_device(TV_HID_KEYBOARD);
        mouse_state.taking = keyboard_state.taking = 1;
        int open_both = tv_hid_mouse_fd >= 0 && tv_hid_keyboard_fd >= 0;
        pthread_mutex_unlock(&input_lock);
        if (open_both)
            return 0;
        if (monotonic_ms() - start >= TV_INPUT_REOPEN_TIMEOUT_MS)
            break;
        usleep(TV_INPUT_REOPEN_POLL_MS * 1000);
    }
    tv_syslog(LOG_ERR, "HID devices %s and %s did not come back after re-enumeration (%s): going on without mouse and keyboard\n",
              TV_HID_MOUSE, TV_HID_KEYBOARD, strerror(errno));
    tv_input_deinit();
    return -1;
}

void tv_input_register_callbacks(rdpInput *input)
{
    input->SynchronizeEvent = tv_input_synchronize_event;
    input->KeyboardEvent = tv_input_keyboard_event;
    input->UnicodeKeyboardEvent = tv_input_unicode_keyboard_event;
    input->MouseEvent = tv_input_mouse_event;
    input->ExtendedMouseEvent = tv_input_extended_mouse_event;
    pthread_mutex_lock(&input_lock);
    if (registrations++ == 0)
        open_devices();
    pthread_mutex_unlock(&input_lock);
}

void tv_input_unregister_callbacks(rdpInput *input)
{
    input->SynchronizeEvent = NULL;
    input->KeyboardEvent = NULL;
    input->UnicodeKeyboardEvent = NULL;
    input->MouseEvent = NULL;
    input->ExtendedMouseEvent = NULL;
    pthread_mutex_lock(&input_lock);
    /* A connection that leaves gives the control up, and what it held is
     * let go. */
    if (control.controller == input->context) {
        release_held(input->context);
        control.controller = NULL;
    }
    /* The last connection closes the devices, but not under a report the
     * host has not taken yet: closed, they would leave a release untaken and
     * the key held on the host until the next connection types. They stay
     * open for the retrying thread, which closes them once the report is
     * taken, replaced by a newer one or its device is gone. */
    if (registrations > 0 && --registrations == 0 && !kept(&mouse_state) && !kept(&keyboard_state))
        close_devices();
    pthread_mutex_unlock(&input_lock);
}

int tv_input_keyboard_fd(void)
{
    pthread_mutex_lock(&input_lock);
    int fd = tv_hid_keyboard_fd;
    pthread_mutex_unlock(&input_lock);
    return fd;
}

void tv_input_reset(void)
{
    pthread_mutex_lock(&input_lock);
    mouse_state.logged = keyboard_state.logged = 0;
    forget_pending(&mouse_state);
    forget_pending(&keyboard_state);
    mouse_buttons = 0;
    memset(keyboard_report, 0, sizeof keyboard_report);
    control.controller = NULL;
    control.takeover = 0;
    control.changed = 0;
    pthread_mutex_unlock(&input_lock);
}

/* Whether `fd` takes a write within `ms` milliseconds. */
static int writable_within(int fd, int ms)
{
    long start = monotonic_ms();
    for (;;) {
        long left = ms - (monotonic_ms() - start);
        if (left < 0)
            return 0;
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready > 0)
            return (p.revents & POLLOUT) != 0;
        if (ready == 0 || errno != EINTR)
            return 0;
    }
}

static mouse_run *run_at(device_state *device, int index)
{
    return &device->runs[(device->first + index) % TV_MOUSE_KEPT_RUNS];
}

/* Keeps a mouse report of `buttons` moving by `moved` behind those the host
 * has not taken. It is added to the newest run kept when that has the same
 * buttons and does not start with their change; so is every report once
 * TV_MOUSE_KEPT_RUNS runs are kept, then with its buttons, so that the host
 * still ends on the client's buttons and the whole movement. A run holds
 * at most what a 16-bit field holds (more than any screen is wide). Called
 * with the lock held. */
static void keep_mouse(device_state *device, unsigned char buttons, const int moved[MOUSE_FIELDS])
{
    int change = buttons != device->last_buttons;
    device->last_buttons = buttons;
    mouse_run *run;
    if (device->count > 0 && ((!change && !run_at(device, device->count - 1)->change) ||
                              device->count == TV_MOUSE_KEPT_RUNS)) {
        run = run_at(device, device->count - 1);
        run->change |= change;
    } else {
        run = run_at(device, device->count++);
        *run = mouse_run{buttons, change, {0}};
    }
    run->buttons = buttons;
    for (int field = 0; field < MOUSE_FIELDS; field++)
        run->moved[field] = std::clamp(run->moved[field] + moved[field], -INT16_MAX, INT16_MAX);
}

/* Called with the lock held. */
static void keep_keyboard(device_state *device, const unsigned char *report)
{
    memcpy(device->pending_report, report, TV_KEYBOARD_REPORT_SIZE);
    device->pending = 1;
}

/* The oldest run's next report: the fewest reports within the declared
 * range that carry its movement, each an equal share of what is left, so
 * that a long move stays on its line. */
static void next_mouse_report(device_state *device, unsigned char *report, int part[MOUSE_FIELDS])
{
    const mouse_run *run = run_at(device, 0);
    int reports = 1;
    for (int field = 0; field < MOUSE_FIELDS; field++) {
        int size = abs(run->moved[field]);
        reports = std::max(reports, (size + TV_MOUSE_MOVE_LIMIT - 1) / TV_MOUSE_MOVE_LIMIT);
    }
    report[0] = run->buttons;
    for (int field = 0; field < MOUSE_FIELDS; field++) {
        part[field] = run->moved[field] - run->moved[field] * (reports - 1) / reports;
        if (field == MOUSE_WHEEL) {
            report[1] = (unsigned char)part[field];
        } else {
            report[2 * field] = (unsigned char)(part[field] & 0xFF);
            report[2 * field + 1] = (unsigned char)((uint16_t)part[field] >> 8);
        }
    }
}

/* Writes the device's next report kept; 1 when the gadget took it all, 0
 * when it did not, with errno. Called with the lock held. */
static int write_next(device_state *device)
{
    unsigned char report[TV_KEYBOARD_REPORT_SIZE];
    int part[MOUSE_FIELDS];
    size_t size = TV_KEYBOARD_REPORT_SIZE;
    if (device->relative) {
        next_mouse_report(device, report, part);
        size = TV_MOUSE_REPORT_SIZE;
    } else {
        memcpy(report, device->pending_report, size);
    }
    ssize_t n = write(*device->fd, report, size);
    if (n != (ssize_t)size) {
        if (n >= 0)
            errno = EIO;
        return 0;
    }
    device->taking = 1;
    if (!device->relative) {
        device->pending = 0;
        return 1;
    }
    mouse_run *run = run_at(device, 0);
    int left = 0;
    for (int field = 0; field < MOUSE_FIELDS; field++) {
        run->moved[field] -= part[field];
        left |= run->moved[field];
    }
    if (!left) {
        device->first = (device->first + 1) % TV_MOUSE_KEPT_RUNS;
        device->count--;
    }
    return 1;
}

/* A write failing so: the device went away (the host disconnected or the
 * gadget was unbound), and nothing kept for it will be taken. */
static int device_gone(int error)
{
    return error == ENODEV || error == ESHUTDOWN;
}

/* Writes the kept reports that the gadget takes now, without waiting, and
 * forgets those of a device gone; the number of devices ready that failed
 * otherwise (in error, not full). Called with the lock held. */
static int write_pending(void)
{
    int failed = 0;
    for (device_state *device : devices) {
        if (*device->fd < 0)
            continue;
        while (kept(device) && write_next(device)) {
        }
        if (!kept(device))
            continue;
        if (device_gone(errno))
            forget_pending(device);
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            failed++;
    }
    return failed;
}

/* Called with the lock held. */
static void wake_retrying(void)
{
    const uint64_t one = 1;
    if (wake_fd >= 0) {
        /* Fails only when the counter is full: a wake-up is waiting already. */
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

/* Waits for the gadget to take reports again while one was not taken, and
 * writes it then, with no input needed. It waits with no time limit: a host
 * may stop reading for as long as it sleeps, and a release given up on
 * leaves the key held. Woken when the devices are closed or opened anew,
 * and when a report is kept for a device it did not poll. A device ready
 * yet failing is tried again after TV_INPUT_RETRY_BACKOFF_MS. Once nothing
 * is kept, it closes the devices if the last connection has left. */
static void *retry_pending(void *)
{
    pthread_mutex_lock(&input_lock);
    int failed = 0;
    for (;;) {
        struct pollfd waits[3] = {{wake_fd, POLLIN, 0}};
        nfds_t count = 1;
        int waiting = 0;
        for (device_state *device : devices) {
            if (!kept(device) || *device->fd < 0)
                continue;
            waiting = 1;
            if (!failed)
                waits[count++] = {*device->fd, POLLOUT, 0};
        }
        if (!waiting)
            break;
        pthread_mutex_unlock(&input_lock);
        poll(waits, count, failed ? TV_INPUT_RETRY_BACKOFF_MS : -1);
        pthread_mutex_lock(&input_lock);
        /* Empty when a device, not a wake-up, ended the wait. */
        uint64_t wakes;
        ssize_t ignored = read(wake_fd, &wakes, sizeof wakes);
        (void)ignored;
        failed = write_pending();
    }
    forget_pending(&mouse_state);
    forget_pending(&keyboard_state);
    if (registrations == 0)
        close_devices();
    close(wake_fd);
    wake_fd = -1;
    retrying = 0;
    pthread_mutex_unlock(&input_lock);
    return NULL;
}

/* Has a report kept for a device written once the gadget takes it: starts
 * the retrying thread, or wakes it when `added` a device to poll. Called
 * with the lock held. */
static void start_retrying(int added)
{
    if (retrying) {
        if (added)
            wake_retrying();
        return;
    }
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    retrying = pthread_create(&thread, &attr, retry_pending, NULL) == 0;
    pthread_attr_destroy(&attr);
    if (retrying) {
        pthread_setname_np(thread, "tv-hid-retry");
    } else {
        close(wake_fd);
        wake_fd = -1;
    }
}

/* Writes what the device keeps, waiting at most TV_INPUT_WRITE_TIMEOUT_MS
 * in all for the gadget (none while it is not taking reports): a host that
 * stops reading stalls no connection's input. What the host does not take
 * in that time stays kept and is written as soon as the gadget takes
 * reports again. A failure is logged at most once every
 * TV_INPUT_FAILURE_LOG_MS. Called with the lock held, after the device's
 * newest report was kept. */
static void write_kept(device_state *device, int was_kept)
{
    long deadline = monotonic_ms() + TV_INPUT_WRITE_TIMEOUT_MS;
    int fd = *device->fd;
    int error = EBADF;
    while (fd >= 0 && kept(device)) {
        if (write_next(device))
            continue;
        error = errno;
        if ((error != EAGAIN && error != EWOULDBLOCK) || !device->taking ||
            !writable_within(fd, (int)std::max(0L, deadline - monotonic_ms())))
            break;
    }
    if (!kept(device))
        return;
    if (fd < 0 || device_gone(error))
        forget_pending(device);
    device->taking = 0;
    if (kept(device))
        start_retrying(!was_kept);
    unsigned int now = tv_input_clock();
    if (device->logged && now - device->logged_at < TV_INPUT_FAILURE_LOG_MS)
        return;
    device->logged = 1;
    device->logged_at = now;
    tv_syslog(LOG_ERR, "%s", device->failure);
}

static void write_mouse_report(unsigned char buttons, const int moved[MOUSE_FIELDS])
{
    int was_kept = kept(&mouse_state);
    keep_mouse(&mouse_state, buttons, moved);
    write_kept(&mouse_state, was_kept);
}

static void write_keyboard_report(const unsigned char *report)
{
    int was_kept = kept(&keyboard_state);
    keep_keyboard(&keyboard_state, report);
    write_kept(&keyboard_state, was_kept);
}

static int disabled(rdpContext *connection)
{
    tv_settings *settings = ((tv_peer_context *)connection)->settings;
    return settings && settings->disable_mouse_keyboard;
}

/* ---------------------------------------------------------------- control */

/* Writes an all-released keyboard report and a zero-button report when a
 * key or button is held, and forgets them; called with the lock held. */
static void release_held(rdpContext *connection)
{
    static const unsigned char released[TV_KEYBOARD_REPORT_SIZE] = {0};
    if (!disabled(connection)) {
        if (memcmp(keyboard_report, released, sizeof keyboard_report) != 0)
            write_keyboard_report(released);
        if (mouse_buttons != 0) {
            const int still[MOUSE_FIELDS] = {0};
            write_mouse_report(0, still);
        }
    }
    memset(keyboard_report, 0, sizeof keyboard_report);
    mouse_buttons = 0;
}

/* Called with the lock held. */
static int arbitrate(rdpContext *connection)
{
    unsigned int now = tv_input_clock();
    if (control.controller && now - control.changed < TV_INPUT_CONTROL_MS + 1 && !control.takeover)
        return control.controller == connection;
    control.takeover = 0;
    /* What the old controller held is let go before the new one types. */
    if (control.controller != connection)
        release_held(connection);
    control.controller = connection;
    control.changed = now;
    return 1;
}

void tv_input_request_takeover(void)
{
    pthread_mutex_lock(&input_lock);
    control.takeover = 1;
    pthread_mutex_unlock(&input_lock);
}

int tv_input_arbitrate_control(rdpContext *connection, UINT16 flags)
{
    (void)flags;
    pthread_mutex_lock(&input_lock);
    int controller = arbitrate(connection);
    pthread_mutex_unlock(&input_lock);
    return controller;
}

/* ---------------------------------------------------------------- keyboard */

static const unsigned char usages[0x72] = {
    /* 0x00 */ 0, 0x29, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2D, 0x2E, 0x2A, 0x2B,
    /* 0x10 */ 0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13, 0x2F, 0x30, 0x28, 0, 0x04, 0x16,
    /* 0x20 */ 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F, 0x33, 0x34, 0x35, 0, 0x32, 0x1D, 0x1B, 0x06, 0x19,
    /* 0x30 */ 0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0, 0x55, 0, 0x2C, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E,
    /* 0x40 */ 0x3F, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5F, 0x60, 0x61, 0x56, 0x5C, 0x5D, 0x5E, 0x57, 0x59,
    /* 0x50 */ 0x5A, 0x5B, 0x62, 0x63, 0x9A, 0, 0x64, 0x44, 0x45, 0, 0, 0, 0, 0, 0, 0,
    /* 0x60 */ 0, 0, 0, 0x75, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73,
    /* 0x70 */ 0x8B, 0x8A,
};

static const struct {
    int code;
    int usage;
} extended_usages[] = {
    {0x11C, 0x58}, {0x135, 0x54}, {0x137, 0x46}, {0x146, 0x48}, {0x147, 0x4A}, {0x148, 0x52},
    {0x149, 0x4B}, {0x14B, 0x50}, {0x14D, 0x4F}, {0x14F, 0x4D}, {0x150, 0x51}, {0x151, 0x4E},
    {0x152, 0x49}, {0x153, 0x4C}, {0x15D, 0x65},
};

/* Modifier keys in the order of their bits. */
static const int modifier_codes[8] = {0x1D, 0x2A, 0x38, 0x15B, 0x11D, 0x36, 0x138, 0x15C};

int tv_input_usage(int code, int *modifier)
{
    *modifier = 0;
    for (int bit = 0; bit < 8; bit++) {
        if (modifier_codes[bit] == code) {
            *modifier = 1 << bit;
            return 0;
        }
    }
    if (code >= 0 && code < (int)sizeof usages)
        return usages[code];
    for (const auto &entry : extended_usages) {
        if (entry.code == code)
            return entry.usage;
    }
    return 0;
}

BOOL tv_input_keyboard_event(rdpInput *input, UINT16 flags, UINT16 code)
{
    rdpContext *connection = input->context;
    pthread_mutex_lock(&input_lock);
    if (!arbitrate(connection)) {
        pthread_mutex_unlock(&input_lock);
        return TRUE;
    }
    int key = code;
    if (flags & KBD_FLAGS_EXTENDED)
        key += 0x100;
    int modifier = 0;
    int usage = tv_input_usage(key, &modifier);
    if (flags & KBD_FLAGS_DOWN) {
        keyboard_report[1] = 0;
        if (modifier)
            keyboard_report[0] |= (unsigned char)modifier;
        else if (usage)
            keyboard_report[2] = (unsigned char)usage;
        else
            printf("%s:unmapped RDP scan code:%#x\n", __func__, key);
    } else if (flags & KBD_FLAGS_RELEASE) {
        keyboard_report[0] &= (unsigned char)~modifier;
        keyboard_report[1] = 0;
        keyboard_report[2] = 0;
    } else {
        printf("%s:UNKNOWN flags:%#x code:%#x\n", "tv_input", flags, code);
        pthread_mutex_unlock(&input_lock);
        return TRUE;
    }
    if (!disabled(connection))
        write_keyboard_report(keyboard_report);
    pthread_mutex_unlock(&input_lock);
    return TRUE;
}

BOOL tv_input_unicode_keyboard_event(rdpInput *input, UINT16 flags, UINT16 code)
{
    (void)input;
    printf("Client sent a unicode keyboard event (flags:0x%X code:0x%X)\n", flags, code);
    return TRUE;
}

BOOL tv_input_synchronize_event(rdpInput *input, UINT32 flags)
{
    (void)flags;
    tv_peer_context *context = (tv_peer_context *)input->context;
    if (context && context->rfx_context) {
        usleep(1000);
        context->rfx_context->capture.synchronize = 0x81;
    }
    return TRUE;
}

/* ---------------------------------------------------------------- mouse */

BOOL tv_input_mouse_event(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y)
{
    rdpContext *connection = input->context;
    tv_peer_context *context = (tv_peer_context *)connection;
    static int non_moves;

    pthread_mutex_lock(&input_lock);
    if (!arbitrate(connection)) {
        pthread_mutex_unlock(&input_lock);
        return TRUE;
    }
    if (__atomic_load_n(&context->mouse_throttle, __ATOMIC_SEQ_CST) && flags == PTR_FLAGS_MOVE && (non_moves % 2) != 0) {
        non_moves = 0;
        pthread_mutex_unlock(&input_lock);
        return TRUE;
    }
    if (flags != PTR_FLAGS_MOVE) {
        non_moves++;
        int down = (flags & PTR_FLAGS_DOWN) != 0;
        int bit = (flags & PTR_FLAGS_BUTTON1) ? 0x01 : (flags & PTR_FLAGS_BUTTON2) ? 0x02
                                                   : (flags & PTR_FLAGS_BUTTON3) ? 0x04 : 0;
        if (bit && down)
            mouse_buttons |= (unsigned char)bit;
        else if (bit)
            mouse_buttons &= (unsigned char)~bit;
    }
    int moved[MOUSE_FIELDS] = {0};
    moved[MOUSE_WHEEL] = (flags & PTR_FLAGS_WHEEL_NEGATIVE) ? -1 : (flags & PTR_FLAGS_WHEEL) ? 1 : 0;
    /* A wheel step, vertical or horizontal, carries no position (clients
     * send 0,0): it moves nothing, or the host's pointer would jump to the
     * corner. */
    if (!(flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL | PTR_FLAGS_WHEEL_NEGATIVE))) {
        moved[MOUSE_X] = (int)x - context->last_x;
        moved[MOUSE_Y] = (int)y - context->last_y;
        context->last_x = x;
        context->last_y = y;
    }
    if (!disabled(connection))
        write_mouse_report(mouse_buttons, moved);
    pthread_mutex_unlock(&input_lock);
    return TRUE;
}

BOOL tv_input_extended_mouse_event(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y)
{
    (void)input;
    (void)flags;
    (void)x;
    (void)y;
    return TRUE;
}

/* ---------------------------------------------------------------- LEDs */

static void report_leds(tv_peer_words *words, void *arg)
{
    words->led_report = *(const unsigned char *)arg;
    words->led_pending = 1;
}

void tv_read_and_process_outputReport(freerdp_peer *peer)
{
    pthread_mutex_lock(&input_lock);
    int fd = tv_hid_keyboard_fd;
    unsigned char leds = 0;
    ssize_t n = 0;
    struct pollfd ready = {fd, POLLIN, 0};
    if (fd >= 0 && poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN))
        n = read(fd, &leds, 1);
    pthread_mutex_unlock(&input_lock);
    if (n <= 0)
        return;
    peer_change_words(peer, report_leds, &leds);
}
