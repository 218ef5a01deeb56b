/* The plug-in's layer over libusb: the context and its event thread, the
 * start-up offer of the devices already plugged in, and the synchronous device
 * operations behind the channels. Bus facts that libusb does not give (speed,
 * port, parent hub) come from the kernel's USB device list. */
#include "urbchan.h"

#include "kfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

// Set by urbchan_data_init and cleared to NULL by urbchan_data_deinit after libusb_exit. Several
// functions below test it first and fail or skip their work when it is NULL, so they can be called
// before start-up or after the end.
libusb_context *my_libusb_context;
// Descriptor of the kernel file that gives the USB frame number. It stays open from
// urbchan_data_init to urbchan_data_deinit, and -1 means closed, which
// urbchan_get_current_frame_number turns into a failure.
int sysfsEntry = -1;
// Tells the waiting loops of the auto-insert thread to give up. The event thread does not look at
// it; that thread has a flag of its own.
std::atomic<int> urbchan_exit_flag;

static pthread_t event_thread;
// Nonzero while event_thread may be joined. urbchan_release_device also reads it: without a
// running event loop there is no point in waiting for a cancelled hub transfer to come back.
static int event_thread_started;
/* The event thread outlives the exit flag: devices taken out of use at
 * termination still need their cancelled transfers to come back. */
static std::atomic<int> event_thread_exit;
static pthread_t insert_thread;
// Guards insert_thread against a second start and a second join. It is a plain int without a lock,
// so the start and join functions must not run at the same time on two threads.
static int insert_thread_started;

#define HUB_CLASS 9
// Limit for the small control requests made through locked_control. The libusb lock is held during
// such a request, so this also bounds how long one device that does not reply can hold up
// submissions on the others.
#define SHORT_TIMEOUT_MS 100
#define NAME_TIMEOUT_MS 5000
// 0xFFFFF is 1048575 microseconds, a little over one second. The auto-insert thread waits four of
// these, 4194300 microseconds or about 4.2 seconds, before it offers devices.
#define AUTO_INSERT_DELAY_US 0xFFFFF

// Tried in this order by open_kernel_device_list; the procfs name is the fallback for when the
// debugfs one cannot be opened.
static const char *const kernel_device_lists[2] = {"/sys/kernel/debug/usb/devices", "/proc/bus/usb/devices"};

// Runs libusb's event loop until event_thread_exit is set. Asynchronous completions are delivered
// from the libusb call in this loop, so the transfer callbacks below normally run here and should
// not block for long. A synchronous libusb call in another thread can also handle events, so a
// callback must not count on being on this thread.
static void *libusb_event_thread(void *argument)
{
    struct sched_param param;

    (void)argument;
    memset(&param, 0, sizeof param);
    // One step above the lowest round-robin priority. On Linux the lowest is 1, which makes this
    // 2: ahead of normal threads, but behind most other real-time work.
    param.sched_priority = sched_get_priority_min(SCHED_RR) + 1;
    /* Without the right to real-time scheduling the loop runs at normal
     * priority; completions still arrive. */
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    while (!event_thread_exit) {
        // Waits at most 100 ms for an event. That is how late the loop may notice
        // event_thread_exit, and how long the two passes after the call may be put off on a quiet
        // bus. The value is set afresh on each round.
        struct timeval tv = {0, 100000};
        if (!my_libusb_context) {
            urbchan_syslog(LOG_ERR, "%s:%s:%d  ERROR URBCHAN: check: my_libusb_context  FAILS\n", __FILE__,
                           __func__, __LINE__);
            usleep(100000);
            continue;
        }
        libusb_handle_events_timeout(my_libusb_context, &tv);
        urbchan_judge_writes();
        /* Devices taken out of use whose last transfer has just come back. */
        urbchan_closing_pass();
    }
    return NULL;
}

// Brings the layer up in the order it depends on: frame number file, flags, queues and logs,
// libusb, and last the event thread, which uses all of them. A failure to open the file or to
// start libusb ends the process with its own exit code, so a return means that both are ready.
void urbchan_data_init(void)
{
    int rc;

    sysfsEntry = open(platform_kernel_file(URBCHAN_FRAME_FILE), O_RDONLY | O_CLOEXEC);
    if (sysfsEntry < 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN:FATAL: Cannot open /sys/kernel/debug/urbchan - EXITING\n");
        exit(URBCHAN_EXIT_OPEN);
    }
    // Both flags are cleared before any thread exists. A value of 1 left from an earlier run would
    // make the event thread leave its loop at once, and no completion would then be delivered.
    urbchan_exit_flag = 0;
    event_thread_exit = 0;
    urbchan_data_queues_init();
    urbchan_log_init();

    rc = libusb_init(&my_libusb_context);
    if (rc < 0) {
        urbchan_syslog(LOG_ERR, "libusb_init failed:%d", rc);
        exit(URBCHAN_EXIT_LIBUSB);
    }
    libusb_set_option(my_libusb_context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);

    /* Joinable, unlike a detached thread: libusb is ended only after the
     * thread that runs its event loop has left it. */
    URBCHAN_FATAL_PTHREAD(pthread_create(&event_thread, NULL, libusb_event_thread, NULL),
                          "URBCHAN:FATAL:pthread_create");
    event_thread_started = 1;
}

// Only raises the flag and returns. It joins nothing and leaves the event loop running, so
// transfers being cancelled can still complete; urbchan_stop_event_thread ends that loop
// separately.
void urbchan_exit_threads(void)
{
    urbchan_exit_flag = 1;
}

// Sets the flag, then waits for the thread to leave its loop. A second call finds
// event_thread_started at 0 and does nothing. It must not be called from a transfer callback,
// because the event thread would then be joining itself.
void urbchan_stop_event_thread(void)
{
    event_thread_exit = 1;
    if (event_thread_started) {
        pthread_join(event_thread, NULL);
        event_thread_started = 0;
    }
}

// Takes things down in the reverse order of use. The insert thread goes first because it lists
// devices through the context, then the event thread, and libusb_exit runs once neither can touch
// the context. Logs and queues are dropped last, as both threads write to the log. Descriptor and
// context are reset, so a second call skips them.
void urbchan_data_deinit(void)
{
    urbchan_exit_flag = 1;
    urbchan_join_auto_insert();
    urbchan_stop_event_thread();
    if (sysfsEntry >= 0) {
        close(sysfsEntry);
        sysfsEntry = -1;
    }
    if (my_libusb_context) {
        libusb_exit(my_libusb_context);
        my_libusb_context = NULL;
    }
    urbchan_log_deinit();
    urbchan_data_queues_deinit();
}

void urbchan_start_auto_insert(void)
{
    if (insert_thread_started)
        return;
    URBCHAN_FATAL_PTHREAD(pthread_create(&insert_thread, NULL, auto_insert_thread, NULL),
                          "URBCHAN:FATAL:pthread_create");
    insert_thread_started = 1;
}

void urbchan_join_auto_insert(void)
{
    if (insert_thread_started) {
        pthread_join(insert_thread, NULL);
        insert_thread_started = 0;
    }
}

/* Sleeps `us` microseconds in short steps; returns 0 as soon as the plug-in
 * is told to end. */
static int sleep_unless_exit(long us)
{
    while (us > 0 && !urbchan_exit_flag) {
        long step = us < 20000 ? us : 20000;
        usleep((useconds_t)step);
        us -= step;
    }
    return !urbchan_exit_flag;
}

// Counts the names in /dev that begin with "usbdev". A directory that cannot be opened counts as
// 0, which the caller takes as nothing to offer.
static int count_usbdev_nodes(void)
{
    DIR *dir = opendir("/dev/");
    struct dirent *entry;
    int count = 0;

    if (!dir)
        return 0;
    while ((entry = readdir(dir)) != NULL)
        if (strncmp(entry->d_name, "usbdev", 6) == 0)
            count++;
    closedir(dir);
    return count;
}

/* Opens the command pipe for writing once its reader holds it; -1 when the
 * plug-in ends first. */
static int open_pipe_for_writing(void)
{
    while (!urbchan_exit_flag) {
        int fd = open(URBCHAN_PIPE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        // A non-blocking open for writing fails with ENXIO while nobody has the pipe open for
        // reading, and with ENOENT while the pipe does not exist yet. Both may pass, so they are
        // tried again every 10 ms; other errors end the attempt.
        if (errno != ENXIO && errno != ENOENT)
            return -1;
        usleep(10000);
    }
    return -1;
}

// Writes one INSERT line for each listed device that is not a hub and whose descriptors can be
// read. The devices are not opened here; the reader of the pipe gets just bus number and address.
// The exit flag is tested before each device, so a long list does not delay the end.
static void offer_present_devices(int fd)
{
    libusb_device **list;
    ssize_t count = libusb_get_device_list(my_libusb_context, &list);

    if (count < 0) {
        urbchan_syslog(LOG_ERR, "%s:%s:%d  ERROR URBCHAN: libusb_get_device_list() returns: %d\n", __FILE__,
                       __func__, __LINE__, (int)count);
        return;
    }
    for (ssize_t i = 0; i < count && !urbchan_exit_flag; i++) {
        struct libusb_device_descriptor desc;
        urbchan_syslog(LOG_NOTICE, "URBCHAN auto_insert_thread: checking for devices to INSERT\n");
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            URBCHAN_CHECK_FAILED("libusb_get_device_descriptor");
            continue;
        }
        // Class 0 means that the class is given per interface. Such a device is offered only if
        // its first configuration can be read; the descriptor itself is not needed and is freed
        // straight away.
        if (desc.bDeviceClass == 0) {
            struct libusb_config_descriptor *config;
            if (libusb_get_config_descriptor(list[i], 0, &config) != 0)
                continue;
            libusb_free_config_descriptor(config);
        }
        // Hubs, the root hubs among them, stay with the local machine. Redirected devices are
        // later reached through their parent hub, so it must remain available here.
        if (desc.bDeviceClass == HUB_CLASS) {
            printf("URBCHAN: not redirecting hub\n");
            fflush(stdout);
            continue;
        }
        // Bus number and address are one byte each, so the longest line is "INSERT:255:255" and a
        // newline, 15 characters, and always fits. For bus 1, address 4 the line is "INSERT:1:4".
        char line[32];
        int n = snprintf(line, sizeof line, "INSERT:%d:%d\n", libusb_get_bus_number(list[i]),
                         libusb_get_device_address(list[i]));
        // A line this short is written to a pipe whole or not at all, so the reader does not see
        // half a command. The descriptor is non-blocking: a full pipe makes the write fail, which
        // is logged, and the loop goes on to the next device.
        if (write(fd, line, (size_t)n) != n)
            URBCHAN_CHECK_FAILED("write");
    }
    // The 1 also drops the reference that the list holds on each device, so no pointer from the
    // list may be used after this call.
    libusb_free_device_list(list, 1);
}

// Start-up thread: waits about four seconds, opens the command pipe, offers the devices already
// plugged in and ends. Each wait looks at the exit flag, so urbchan_join_auto_insert returns soon
// once that flag is set; a join without the flag lasts until the offer is complete.
void *auto_insert_thread(void *argument)
{
    sigset_t pipe_signal;
    int fd;

    (void)argument;
    /* A pipe whose reader has gone answers EPIPE instead of ending the client. */
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, NULL);

    if (!sleep_unless_exit(4L * AUTO_INSERT_DELAY_US))
        return NULL;
    if (!my_libusb_context) {
        URBCHAN_CHECK_FAILED("my_libusb_context ");
        return NULL;
    }
    fd = open_pipe_for_writing();
    // -1 means that the plug-in is ending or that the pipe could not be opened. Descriptor 0 is
    // not accepted as a pipe either, and since it is a real descriptor it is closed here.
    if (fd < 1) {
        if (fd >= 0)
            close(fd);
        URBCHAN_CHECK_FAILED("fp>0");
    } else {
        // A single matching node is not enough: at least two names must be found in /dev before
        // the libusb list is walked.
        if (count_usbdev_nodes() > 1)
            offer_present_devices(fd);
        close(fd);
    }
    urbchan_syslog(LOG_NOTICE, "\nURBCHAN AUTO INSERT THREAD Complete\n");
    return NULL;
}

/* ---- the kernel's USB device list ---- */

struct t_line {
    uint32_t bus, port, parent, device;
    char speed[16];
};

// Finds the first occurrence of name, steps over it and the '=' behind it, and reads a decimal
// number. The kernel pads with blanks, which strtoul skips: for "Dev#=  7" the pointer moves 5
// characters on and the value is 7. A missing name gives -1 and leaves the value unset.
static int t_field(const char *line, const char *name, uint32_t *value)
{
    const char *p = strstr(line, name);
    if (!p) {
        URBCHAN_CHECK_FAILED("str_ptr ");
        return -1;
    }
    *value = (uint32_t)strtoul(p + strlen(name) + 1, NULL, 10);
    return 0;
}

static int parse_t_line(const char *line, struct t_line *t)
{
    const char *speed;
    size_t n = 0;

    // The first missing field ends the chain, and the later ones are then not filled in. Callers
    // therefore use the structure only when 0 comes back.
    if (t_field(line, "Bus", &t->bus) || t_field(line, "Port", &t->port) || t_field(line, "Prnt", &t->parent) ||
        t_field(line, "Dev#", &t->device))
        return -1;
    t->speed[0] = '\0';
    speed = strstr(line, "Spd=");
    // A line without a speed is still accepted with an empty text, because the port and parent
    // queries do not need one. In a speed query the empty text matches none of the known speeds.
    if (speed) {
        while (speed[n] && speed[n] != ' ' && speed[n] != '\n' && n < sizeof t->speed - 1) {
            t->speed[n] = speed[n];
            n++;
        }
        t->speed[n] = '\0';
    }
    return 0;
}

/* The debugfs list, else the procfs one; only when neither opens are both
 * names reported. */
static FILE *open_kernel_device_list(void)
{
    FILE *f = fopen(platform_kernel_file(kernel_device_lists[0]), "r");
    int first_errno;

    if (f)
        return f;
    // The second fopen overwrites errno, so the first reason is kept here. perror prints whatever
    // errno holds at the time, which is why it is put back before each message.
    first_errno = errno;
    f = fopen(platform_kernel_file(kernel_device_lists[1]), "r");
    if (!f) {
        int second_errno = errno;
        errno = first_errno;
        perror(kernel_device_lists[0]);
        errno = second_errno;
        perror(kernel_device_lists[1]);
    }
    return f;
}

// Chooses which fact query_kernel_device_list takes from the matching line.
enum t_query { T_PORT, T_PARENT, T_SPEED };

// Reads the list line by line until a "T:" line has the wanted bus and device number, then stores
// one fact from it in *out. The list is opened anew on each call, so the answer fits the devices
// present now. If nothing matches, the status is unsuccessful and *out is left as it was.
static uint32_t query_kernel_device_list(uint32_t bus_id, uint32_t device_address, enum t_query query,
                                         uint32_t *out)
{
    FILE *f = open_kernel_device_list();
    char line[128];
    uint32_t status = URBCHAN_STATUS_UNSUCCESSFUL;

    if (!f)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    // A line longer than 127 characters arrives in pieces. The pieces after the first do not
    // normally begin with "T:" and are skipped like the other kinds of line in the list.
    while (fgets(line, sizeof line, f)) {
        struct t_line t;
        if (strncmp(line, "T:", 2) != 0 || parse_t_line(line, &t) != 0)
            continue;
        // Device numbers are unique only within one bus, so both numbers have to match.
        if (t.bus != bus_id || t.device != device_address)
            continue;
        if (query == T_PORT || query == T_PARENT) {
            *out = query == T_PORT ? t.port : t.parent;
            status = URBCHAN_STATUS_SUCCESS;
            break;
        }
        // Turns the kernel's Mbit/s text into the code handed to the caller: 1.5 gives 1, 12 gives
        // 2 and 480 gives 3. Any other text, such as "Spd=5000", stores 0 and reports failure.
        // Unlike the port and parent queries, this branch does not leave the loop.
        if (strcmp(t.speed, "Spd=1.5") == 0)
            *out = 1, status = URBCHAN_STATUS_SUCCESS;
        else if (strcmp(t.speed, "Spd=12") == 0)
            *out = 2, status = URBCHAN_STATUS_SUCCESS;
        else if (strcmp(t.speed, "Spd=480") == 0)
            *out = 3, status = URBCHAN_STATUS_SUCCESS;
        else
            *out = 0, status = URBCHAN_STATUS_UNSUCCESSFUL;
    }
    fclose(f);
    return status;
}

// Takes the bus first and the device second, while the port and parent lookups below take them the
// other way round. All are uint32_t, so the compiler does not notice swapped arguments.
uint32_t urbchan_get_deviceSpeed(uint32_t bus_id, uint32_t device_address, uint32_t *speed)
{
    return query_kernel_device_list(bus_id, device_address, T_SPEED, speed);
}

// The device address comes first here. The port is passed on as the kernel prints it, without any
// adjustment.
uint32_t urbchan_get_portNumber(uint32_t device_address, uint32_t bus_id, uint32_t *port)
{
    return query_kernel_device_list(bus_id, device_address, T_PORT, port);
}

// Gives the device number of the hub that the device hangs on, on the same bus.
// urbchan_data_select_device_by_busId_devId uses it to find that hub in the libusb list.
uint32_t urbchan_get_prntNumber(uint32_t device_address, uint32_t bus_id, uint32_t *parent)
{
    return query_kernel_device_list(bus_id, device_address, T_PARENT, parent);
}

// Reads the frame number as decimal text from the descriptor opened at start-up. There is no seek
// between calls, so the kernel file has to give a number on each read. On failure *frame_number is
// untouched; the isochronous callback relies on that by setting its own to 0 beforehand.
uint32_t urbchan_get_current_frame_number(struct urbchan_channel *channel, uint32_t *frame_number)
{
    char text[12];
    char *end;
    ssize_t n;
    unsigned long value;

    (void)channel;
    // The largest 32-bit number has ten digits, so 11 bytes hold it with its newline and the
    // twelfth element is left for the terminator. A closed descriptor is handled like a failed
    // read.
    n = sysfsEntry >= 0 ? read(sysfsEntry, text, 11) : -1;
    if (n <= 0) {
        URBCHAN_CHECK_FAILED("");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    text[n] = '\0';
    // strtoul reports overflow only through errno and does not clear it on success, so it must be
    // 0 beforehand. Text without any digit is caught by end still pointing at the start.
    errno = 0;
    value = strtoul(text, &end, 10);
    if (end == text || errno != 0) {
        URBCHAN_CHECK_FAILED("");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    *frame_number = (uint32_t)value;
    lockLog();
    miscLog[LOG_FRINDEX_VIA_KLM]++;
    unlockLog();
    return URBCHAN_STATUS_SUCCESS;
}

/* ---- devices ---- */

int urbchan_validate_device(uint32_t bus_id, uint32_t device_address)
{
    libusb_device **list;
    libusb_device *found = NULL;
    struct libusb_device_descriptor desc;
    ssize_t count;
    int result = -1;

    if (bus_id == 0 || device_address == 0 || !my_libusb_context) {
        URBCHAN_CHECK_FAILED("busId && devId && my_libusb_context");
        return -1;
    }
    count = libusb_get_device_list(my_libusb_context, &list);
    if (count < 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: urbchan_validate_device:no devices attached\n");
        return -1;
    }
    for (ssize_t i = 0; i < count && !found; i++)
        if (libusb_get_bus_number(list[i]) == bus_id && libusb_get_device_address(list[i]) == device_address)
            found = list[i];
    if (!found)
        urbchan_syslog(LOG_ERR, "URBCHAN: urbchan_validate_device:cannot find device: bus:%d dev:%d\n",
                       (int)bus_id, (int)device_address);
    else if (libusb_get_device_descriptor(found, &desc) != 0)
        urbchan_syslog(LOG_ERR, "URBCHAN: urbchan_validate_device:failed to get device descriptor\n");
    else if (desc.bDeviceClass != HUB_CLASS)
        result = 0;
    // found points into the list without a reference of its own, so the list may be freed only
    // after the descriptor has been read.
    libusb_free_device_list(list, 1);
    return result;
}

// Tells whether the channel has no hub transfer on its list. The list is changed from the
// completion callback too, hence the lock even for one pointer test.
static int channel_hub_idle(struct urbchan_channel *channel)
{
    int idle;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    idle = channel->hub_transfers == NULL;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    return idle;
}

// Looks every 2 ms until the hub list is empty or the time is up; 1 means idle, 0 means that a
// transfer is still out. Something else must be handling libusb events meanwhile, since only the
// callback takes a returning transfer off the list.
static int wait_hub_idle(struct urbchan_channel *channel, int timeout_ms)
{
    int64_t deadline = urbchan_now_ms() + timeout_ms;

    while (!channel_hub_idle(channel)) {
        if (urbchan_now_ms() >= deadline)
            return 0;
        usleep(2000);
    }
    return 1;
}

/* Closes whatever the channel holds of its device and hub; interfaces are
 * released and their kernel drivers given back first. */
void urbchan_release_device(struct urbchan_channel *channel)
{
    // Has to come before libusb_close, since interfaces can be released and drivers attached again
    // only through the open handle.
    urbchan_data_deselect_config(channel);
    if (channel->hub_handle && !channel_hub_idle(channel) && event_thread_started) {
        /* A hub transfer in flight answers on this record and uses the
         * handle: it is cancelled and waited for first. One that does not
         * come back keeps the handle open. */
        urbchan_cancel_hub_transfers(channel);
        if (!wait_hub_idle(channel, URBCHAN_DRAIN_LIMIT_MS)) {
            urbchan_syslog(LOG_ERR, "URBCHAN: hub transfer still out on channel %p at release\n", (void *)channel);
            // Skips the hub handle and the parent hub reference, because the transfer still uses
            // them. The device's own handle and reference are given up all the same.
            goto close_device;
        }
    }
    if (channel->hub_handle) {
        libusb_close(channel->hub_handle);
        channel->hub_handle = NULL;
    }
    if (channel->parent_hub) {
        libusb_unref_device(channel->parent_hub);
        channel->parent_hub = NULL;
    }
close_device:
    if (channel->device_handle) {
        // The handle is closed even if the lock could not be had, but the lock is released only if
        // it was taken. Submission tests device_handle under this same lock, so with the lock held
        // it sees either an open handle or NULL.
        int locked = LOCK_LIBUSB_WRITE();
        libusb_close(channel->device_handle);
        channel->device_handle = NULL;
        if (locked)
            UNLOCK_LIBUSB_WRITE();
    }
    if (channel->device) {
        libusb_unref_device(channel->device);
        channel->device = NULL;
    }
    // Makes a later urbchan_data_deselect_config do nothing until interfaces have been claimed
    // again.
    channel->interface_count = 0;
    /* A fresh listing lets libusb drop devices that have gone. */
    if (my_libusb_context) {
        libusb_device **list;
        ssize_t count = libusb_get_device_list(my_libusb_context, &list);
        if (count < 0)
            urbchan_syslog(LOG_ERR, "%s:%s:%d  ERROR URBCHAN: libusb_get_device_list() returns ERROR \n", __FILE__,
                           __func__, __LINE__);
        else
            libusb_free_device_list(list, 1);
    }
}

// Fills in the channel for the device named by bus_id and device_address: reference, open handle,
// claimed interfaces, then parent hub and hub handle. It returns 0 with all of these set. On
// failure it returns -1, and whatever had been acquired after the device was found is released
// again.
int urbchan_data_select_device_by_busId_devId(struct urbchan_channel *channel)
{
    libusb_device **list;
    ssize_t count;
    uint32_t parent_address;

    if (!channel || channel->bus_id == 0 || channel->device_address == 0 || !my_libusb_context) {
        URBCHAN_CHECK_FAILED("busId && devId && my_libusb_context");
        return -1;
    }
    count = libusb_get_device_list(my_libusb_context, &list);
    if (count < 0)
        return -1;

    channel->device = NULL;
    for (ssize_t i = 0; i < count && !channel->device; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_bus_number(list[i]) != channel->bus_id ||
            libusb_get_device_address(list[i]) != channel->device_address)
            continue;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            goto fail_list;
        // Takes a reference of the channel's own, since freeing the list drops the one that the
        // list holds. urbchan_release_device gives it back.
        channel->device = libusb_ref_device(list[i]);
    }
    if (!channel->device) {
        urbchan_syslog(LOG_ERR, "URBCHAN: Cannot find device. busId:%d devId:%d\n", (int)channel->bus_id,
                       (int)channel->device_address);
        goto fail_list;
    }
    if (libusb_open(channel->device, &channel->device_handle) != 0) {
        channel->device_handle = NULL;
        goto fail_release;
    }
    if (urbchan_data_claim_interfaces(channel) != 0)
        goto fail_release;

    // libusb names the device by bus and address, and the kernel list adds the parent. A line with
    // "Bus=01", "Prnt=01" and "Dev#=  4" means that device 4 hangs on device 1 of bus 1, the root
    // hub. A root hub itself shows parent 0, finds no match below and cannot be selected.
    if (urbchan_get_prntNumber(channel->device_address, channel->bus_id, &parent_address) != 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: Failed to get device Parent....\n");
        goto fail_release;
    }
    for (ssize_t i = 0; i < count; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_bus_number(list[i]) != channel->bus_id ||
            libusb_get_device_address(list[i]) != parent_address ||
            libusb_get_device_descriptor(list[i], &desc) != 0 || desc.bDeviceClass != HUB_CLASS)
            continue;
        // Lets go of a hub already stored before taking the new one, so that the channel holds
        // exactly one reference.
        if (channel->parent_hub)
            libusb_unref_device(channel->parent_hub);
        channel->parent_hub = libusb_ref_device(list[i]);
    }
    if (!channel->parent_hub) {
        URBCHAN_CHECK_FAILED("found_parent_hub");
        goto fail_release;
    }
    if (libusb_open(channel->parent_hub, &channel->hub_handle) != 0) {
        channel->hub_handle = NULL;
        goto fail_release;
    }
    libusb_free_device_list(list, 1);
    return 0;

// Used once the channel holds a device reference. It gives back handles, interfaces and
// references, then falls through to free the list; failures before that point jump straight to
// fail_list.
fail_release:
    urbchan_release_device(channel);
fail_list:
    libusb_free_device_list(list, 1);
    return -1;
}

// Takes over interfaces 0 to bNumInterfaces - 1 of the active configuration, moving a kernel
// driver out of the way where one is bound. It stops at the first failure and leaves the earlier
// interfaces claimed; they are given back through urbchan_data_deselect_config.
uint32_t urbchan_data_claim_interfaces(struct urbchan_channel *channel)
{
    struct libusb_config_descriptor *config;
    int rc;

    if (!channel->device) {
        URBCHAN_CHECK_FAILED("found");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (!channel->device_handle) {
        URBCHAN_CHECK_FAILED("handle");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    rc = libusb_get_active_config_descriptor(channel->device, &config);
    if (rc != 0) {
        urbchan_syslog(LOG_ERR, "libusb_get_active_config_descriptor failed:%d\n", rc);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // Stored before the first claim, so that a failure halfway still lets
    // urbchan_data_deselect_config go over all interfaces of the configuration.
    channel->interface_count = config->bNumInterfaces;
    libusb_free_config_descriptor(config);
    if (channel->interface_count == 0) {
        URBCHAN_CHECK_FAILED("bNumInterfaces");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    for (uint32_t i = 0; i < channel->interface_count; i++) {
        // 1 means that a kernel driver is bound, 0 that there is none, and a negative value is an
        // error. The driver has to be detached first, because an interface bound to it cannot be
        // claimed.
        rc = libusb_kernel_driver_active(channel->device_handle, (int)i);
        if (rc == 1) {
            rc = libusb_detach_kernel_driver(channel->device_handle, (int)i);
            if (rc != 0) {
                urbchan_syslog(LOG_ERR, "kernel driver NOT detached on interface:%d ERROR:%d", (int)i, rc);
                return URBCHAN_STATUS_UNSUCCESSFUL;
            }
        } else if (rc != 0) {
            urbchan_syslog(LOG_ERR, "cannot determine if kernel driver is active on interface:%d error:%d", (int)i,
                           rc);
            return URBCHAN_STATUS_UNSUCCESSFUL;
        }
        rc = libusb_claim_interface(channel->device_handle, (int)i);
        if (rc != 0) {
            urbchan_syslog(LOG_ERR, "libusb_claim_interface failed r:[%d]", rc);
            return URBCHAN_STATUS_UNSUCCESSFUL;
        }
    }
    return URBCHAN_STATUS_SUCCESS;
}

// Releases the interfaces and then lets the kernel drivers return. Two passes are needed, as a
// driver cannot be attached to an interface that is still claimed. Results are ignored: an
// interface that was not claimed or has no driver returns an error that changes nothing here.
// interface_count is kept.
void urbchan_data_deselect_config(struct urbchan_channel *channel)
{
    if (!channel->device_handle || channel->interface_count == 0)
        return;
    for (uint32_t i = 0; i < channel->interface_count; i++)
        libusb_release_interface(channel->device_handle, (int)i);
    for (uint32_t i = 0; i < channel->interface_count; i++)
        libusb_attach_kernel_driver(channel->device_handle, (int)i);
}

// Entry point for giving up a device. The channel is looked up first, because it may have been
// taken out of use in the meantime; in that case there is only a log line.
void urbchan_data_deselect_device(struct urbchan_channel *channel)
{
    if (!validChannel(channel)) {
        urbchan_syslog(LOG_ERR, "URBCHAN: device appears to have been deselected already\n");
        return;
    }
    urbchan_release_device(channel);
}

// Switches the device to another configuration: read the current one, give back the interfaces,
// set the new value, claim again. When set_configuration fails, the interfaces stay released, so
// the device is not ready for transfers on them.
uint32_t urbchan_data_select_configuration(struct urbchan_channel *channel, uint8_t bConfigurationValue,
                                           uint8_t iConfiguration)
{
    int current;
    int rc;
    char name[200];
    uint32_t status;

    if (!channel->device_handle) {
        URBCHAN_CHECK_FAILED("handle");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    rc = libusb_get_configuration(channel->device_handle, &current);
    if (rc != 0) {
        urbchan_syslog(LOG_ERR, "libusb_get_configuration failed:%d\n", rc);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // Leaves a device already in the wanted configuration alone. Setting the same value again
    // would act as a light reset and would need the interfaces released first.
    if (current == bConfigurationValue)
        return URBCHAN_STATUS_SUCCESS;
    // libusb refuses to change the configuration while interfaces are claimed, and a bound kernel
    // driver blocks it too.
    urbchan_data_deselect_config(channel);
    rc = libusb_set_configuration(channel->device_handle, bConfigurationValue);
    if (rc != 0) {
        urbchan_syslog(LOG_ERR, "libusb_set_configuration failed:%d bConfigurationValue:%d", rc,
                       bConfigurationValue);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // Reads the active configuration again, so interface_count now follows the new one, which may
    // have a different number of interfaces.
    status = urbchan_data_claim_interfaces(channel);
    if (status != 0)
        return status;
    rc = libusb_get_string_descriptor_ascii(channel->device_handle, iConfiguration, (unsigned char *)name,
                                            sizeof name);
    // The configuration is in use by now, so a name that cannot be read is only logged. Devices
    // without a name pass index 0, which libusb answers with an error.
    if (rc < 0)
        urbchan_syslog(LOG_ERR, "%s:%s:%d  ERROR URBCHAN: libusb_get_string_descriptor_ascii() returns error:%d\n",
                       __FILE__, __func__, __LINE__, rc);
    return URBCHAN_STATUS_SUCCESS;
}

// Sets the alternate setting of an interface that the channel has claimed. Any libusb error is
// reported as device gone, even one caused by a wrong interface or setting number; the log line
// holds the real code.
uint32_t urbchan_data_select_interface(struct urbchan_channel *channel, uint8_t interface_number,
                                       uint8_t alternate_setting)
{
    int rc;

    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    rc = libusb_set_interface_alt_setting(channel->device_handle, interface_number, alternate_setting);
    if (rc != 0) {
        urbchan_syslog(LOG_ERR,
                       "URBCHAN: libusb_set_interface_alt_setting: FAIL:%d interfaceNumber:%d alternateSetting:%d\n",
                       rc, interface_number, alternate_setting);
        return URBCHAN_STATUS_DEVICE_GONE;
    }
    return URBCHAN_STATUS_SUCCESS;
}

// Resets the device through its handle. libusb also returns an error if the device came back
// changed and has to be found anew; that case is reported as unsuccessful, and the handle stays in
// the channel.
uint32_t urbchan_resetDevice(struct urbchan_channel *channel)
{
    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    return libusb_reset_device(channel->device_handle) == 0 ? URBCHAN_STATUS_SUCCESS : URBCHAN_STATUS_UNSUCCESSFUL;
}

// Treats the index as a position in the configuration and then checks that the descriptor found
// there carries the same number. With interfaces numbered 0 and 2, index 1 reaches number 2 and is
// refused rather than answered with the wrong interface. The result points into config and is
// valid only until that is freed.
static const struct libusb_interface_descriptor *find_interface(const struct libusb_config_descriptor *config,
                                                                uint32_t interface_index,
                                                                uint32_t alternate_setting)
{
    const struct libusb_interface *interface;
    const struct libusb_interface_descriptor *desc;

    if (interface_index >= config->bNumInterfaces) {
        URBCHAN_CHECK_FAILED("config->bNumInterfaces");
        return NULL;
    }
    interface = &config->interface[interface_index];
    if (alternate_setting >= (uint32_t)interface->num_altsetting) {
        URBCHAN_CHECK_FAILED("interface->num_altsetting");
        return NULL;
    }
    desc = &interface->altsetting[alternate_setting];
    if (desc->bDescriptorType != LIBUSB_DT_INTERFACE) {
        URBCHAN_CHECK_FAILED("interfaceDesc->bDescriptorType");
        return NULL;
    }
    if (desc->bInterfaceNumber != interface_index) {
        URBCHAN_CHECK_FAILED("interfaceDesc->bInterfaceNumber");
        return NULL;
    }
    if (desc->bAlternateSetting != alternate_setting) {
        URBCHAN_CHECK_FAILED("interfaceDesc->bAlternateSetting");
        return NULL;
    }
    return desc;
}

// Writes the nine-byte interface descriptor of the active configuration. output is left untouched
// on failure.
uint32_t getInterfaceDescriptor(struct urbchan_channel *channel, uint8_t output[9], uint32_t interface_index,
                                uint32_t alternate_setting)
{
    struct libusb_config_descriptor *config;
    const struct libusb_interface_descriptor *desc;

    if (!channel->device) {
        URBCHAN_CHECK_FAILED("found");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (libusb_get_active_config_descriptor(channel->device, &config) != 0) {
        URBCHAN_CHECK_FAILED("libusb_get_active_config_descriptor");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    desc = find_interface(config, interface_index, alternate_setting);
    if (desc) {
        // Built field by field in the order used on the bus. The libusb structure continues with
        // pointers and lengths that are not part of the descriptor, so it is not copied as a
        // block.
        const uint8_t bytes[9] = {desc->bLength,           desc->bDescriptorType,    desc->bInterfaceNumber,
                                  desc->bAlternateSetting, desc->bNumEndpoints,      desc->bInterfaceClass,
                                  desc->bInterfaceSubClass, desc->bInterfaceProtocol, desc->iInterface};
        memcpy(output, bytes, sizeof bytes);
    }
    // desc points into config, so its fields are copied before this. The return line only asks
    // whether it was found and does not follow it.
    libusb_free_config_descriptor(config);
    return desc ? URBCHAN_STATUS_SUCCESS : URBCHAN_STATUS_UNSUCCESSFUL;
}

// Writes the seven standard bytes of one endpoint descriptor. endpoint_index is the position
// within the interface setting, not the endpoint address, and it is checked against bNumEndpoints
// before the array is used.
uint32_t getEndpointDescriptor(struct urbchan_channel *channel, uint8_t output[7], uint32_t interface_index,
                               uint32_t alternate_setting, uint32_t endpoint_index)
{
    struct libusb_config_descriptor *config;
    const struct libusb_interface_descriptor *desc;
    uint32_t status = URBCHAN_STATUS_UNSUCCESSFUL;

    if (!channel->device) {
        URBCHAN_CHECK_FAILED("found");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (libusb_get_active_config_descriptor(channel->device, &config) != 0) {
        URBCHAN_CHECK_FAILED("libusb_get_active_config_descriptor");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    desc = find_interface(config, interface_index, alternate_setting);
    if (desc && endpoint_index >= desc->bNumEndpoints) {
        URBCHAN_CHECK_FAILED("interfaceDesc->bNumEndpoints");
    } else if (desc) {
        const struct libusb_endpoint_descriptor *ep = &desc->endpoint[endpoint_index];
        if (ep->bDescriptorType != LIBUSB_DT_ENDPOINT) {
            URBCHAN_CHECK_FAILED("endpointDesc->bDescriptorType");
        } else {
            output[0] = ep->bLength;
            output[1] = ep->bDescriptorType;
            output[2] = ep->bEndpointAddress;
            output[3] = ep->bmAttributes;
            // libusb keeps the packet size in host order, while the descriptor carries the low
            // byte first. 512 is 0x0200 and goes out as 00 02.
            output[4] = (uint8_t)(ep->wMaxPacketSize & 0xFF);
            output[5] = (uint8_t)(ep->wMaxPacketSize >> 8);
            output[6] = ep->bInterval;
            status = URBCHAN_STATUS_SUCCESS;
        }
    }
    libusb_free_config_descriptor(config);
    return status;
}

// *size holds the room in buffer on entry and the length of the text, without its terminator, on
// return. Every failure sets it to 0, so the caller does not send old buffer contents.
uint32_t urbchan_data_get_stringDescriptorAscii(struct urbchan_channel *channel, uint8_t index, char *buffer,
                                                uint32_t *size)
{
    int rc;

    if (!validChannel(channel) || !channel->device_handle || *size == 0) {
        *size = 0;
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    rc = libusb_get_string_descriptor_ascii(channel->device_handle, index, (unsigned char *)buffer, (int)*size);
    if (rc < 0) {
        *size = 0;
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    *size = (uint32_t)rc;
    return URBCHAN_STATUS_SUCCESS;
}

/* One synchronous control request under the libusb lock. Returns the bytes
 * transferred, or a negative libusb error (LIBUSB_ERROR_BUSY when the lock
 * timed out). */
static int locked_control(libusb_device_handle *handle, uint8_t type, uint8_t request, uint16_t value,
                          uint16_t index, uint8_t *data, uint16_t length, unsigned timeout)
{
    int rc;

    // The lock stays held for the whole exchange, so the handle is not closed under the request by
    // a release that got the lock. A timed-out lock sends nothing.
    if (!LOCK_LIBUSB_WRITE())
        return LIBUSB_ERROR_BUSY;
    rc = libusb_control_transfer(handle, type, request, value, index, data, length, timeout);
    UNLOCK_LIBUSB_WRITE();
    return rc;
}

// Sends GET_STATUS to one endpoint (type 0x82). It wants exactly two bytes; a short reply, an
// error or a busy lock are all reported as device gone.
uint32_t urbchan_get_endpointStatus(struct urbchan_channel *channel, uint8_t endpoint, uint8_t status[2])
{
    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    return locked_control(channel->device_handle, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, endpoint, status, 2,
                          SHORT_TIMEOUT_MS) == 2
               ? URBCHAN_STATUS_SUCCESS
               : URBCHAN_STATUS_DEVICE_GONE;
}

// GET_STATUS for an interface (type 0x81). In contrast to the endpoint query, any reply that is
// not an error counts as success. The log line prints both bytes whatever the result, so callers
// should pass an initialised array.
uint32_t urbchan_get_interfaceStatus(struct urbchan_channel *channel, uint16_t interface_number, uint8_t status[2])
{
    int rc;

    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    rc = locked_control(channel->device_handle, 0x81, LIBUSB_REQUEST_GET_STATUS, 0, interface_number, status, 2,
                        SHORT_TIMEOUT_MS);
    urbchan_syslog(LOG_INFO, "URBCHAN: urbchan_get_interfaceStatus() ret:%d interface:%d %x %x\n", rc,
                   interface_number, status[0], status[1]);
    return rc >= 0 ? URBCHAN_STATUS_SUCCESS : URBCHAN_STATUS_UNSUCCESSFUL;
}

// GET_STATUS for the device itself (type 0x80), with the same rules as the interface query: no
// libusb error means success, and both bytes are logged in either case.
uint32_t urbchan_get_deviceStatus(struct urbchan_channel *channel, uint8_t status[2])
{
    int rc;

    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    rc = locked_control(channel->device_handle, 0x80, LIBUSB_REQUEST_GET_STATUS, 0, 0, status, 2, SHORT_TIMEOUT_MS);
    urbchan_syslog(LOG_INFO, "URBCHAN: urbchan_get_deviceStatus() ret:%d %x %x\n", rc, status[0], status[1]);
    return rc >= 0 ? URBCHAN_STATUS_SUCCESS : URBCHAN_STATUS_UNSUCCESSFUL;
}

// Clears the halt feature, value 0, of one endpoint with a plain control request. No pending
// requests are cancelled and the endpoint's state is not looked at first;
// urbchan_cancel_requests_and_clear_stall does both.
uint32_t urbchan_sync_clear_stall(struct urbchan_channel *channel, uint8_t endpoint)
{
    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    return locked_control(channel->device_handle, 0x02, LIBUSB_REQUEST_CLEAR_FEATURE, 0, endpoint, NULL, 0,
                          SHORT_TIMEOUT_MS) >= 0
               ? URBCHAN_STATUS_SUCCESS
               : URBCHAN_STATUS_UNSUCCESSFUL;
}

// Asks the endpoint whether it is halted and acts only if so: pending requests on the pipe are
// cancelled first, then the halt is cleared. An endpoint that works normally keeps its requests.
uint32_t urbchan_cancel_requests_and_clear_stall(struct urbchan_channel *channel, uint32_t pipe_handle,
                                                 uint8_t endpoint)
{
    uint8_t status[2] = {0, 0};
    uint32_t result;
    int rc;

    if (!validChannel(channel))
        return URBCHAN_STATUS_UNSUCCESSFUL;
    // Also vouches for device_handle, which is not tested here: the status query returns device
    // gone when the handle is NULL, and this function then returns with it.
    result = urbchan_get_endpointStatus(channel, endpoint, status);
    if (result != 0)
        return result;
    // The halt condition is bit 0 of the first status byte. A value of 0 means that there is
    // nothing to clear.
    if (status[0] == 0)
        return URBCHAN_STATUS_SUCCESS;
    // Must come before the halt is cleared. Requests still queued could otherwise start moving
    // data on the endpoint as soon as it works again.
    urbchan_cancelAllRequests(channel, pipe_handle, 1);
    if (!LOCK_LIBUSB_WRITE())
        return URBCHAN_STATUS_UNSUCCESSFUL;
    rc = libusb_clear_halt(channel->device_handle, endpoint);
    UNLOCK_LIBUSB_WRITE();
    if (rc != 0) {
        urbchan_syslog(LOG_ERR, "urbchan_sync_clear_stall:libusb_clear_halt:failed:%d\n", rc);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    return URBCHAN_STATUS_SUCCESS;
}

// Sends the Bulk-Only Mass Storage Reset, class request 0xFF to an interface (type 0x21). The
// index is fixed at 0, so interface 0 is the one addressed. Halted bulk endpoints are not cleared
// here; that takes a separate call.
uint32_t urbchan_BOT_reset(struct urbchan_channel *channel)
{
    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    if (locked_control(channel->device_handle, 0x21, 0xFF, 0, 0, NULL, 0, SHORT_TIMEOUT_MS) < 0) {
        URBCHAN_CHECK_FAILED("libusb_control_transfer");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    return URBCHAN_STATUS_SUCCESS;
}

// Sends two class requests for the port to the parent hub: clear feature 1, then set feature 0x11.
// The second goes out only when the first has succeeded. The lock is taken for each of them
// separately, so other transfers may be submitted in between.
uint32_t urbchan_cycle_port(struct urbchan_channel *channel, uint16_t port)
{
    if (!validChannel(channel) || !channel->hub_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    if (locked_control(channel->hub_handle, 0x23, LIBUSB_REQUEST_CLEAR_FEATURE, 1, port, NULL, 0,
                       SHORT_TIMEOUT_MS) < 0)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    if (locked_control(channel->hub_handle, 0x23, LIBUSB_REQUEST_SET_FEATURE, 0x11, port, NULL, 0,
                       SHORT_TIMEOUT_MS) < 0)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    return URBCHAN_STATUS_SUCCESS;
}

// Reads the four status bytes of a port from the parent hub (type 0xA3): two for the current state
// and two for the changes, low byte first. It goes through hub_handle, so it does not need the
// device's own handle.
uint32_t urbchan_get_port_status(struct urbchan_channel *channel, uint16_t port, uint8_t status[4])
{
    if (!validChannel(channel) || !channel->hub_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    return locked_control(channel->hub_handle, 0xA3, LIBUSB_REQUEST_GET_STATUS, 0, port, status, 4,
                          SHORT_TIMEOUT_MS) >= 0
               ? URBCHAN_STATUS_SUCCESS
               : URBCHAN_STATUS_UNSUCCESSFUL;
}

// Counts the hubs on the channel's bus, root hub included, and stores the number in four bytes. A
// descriptor that cannot be read fails the whole call instead of giving a count that is too low;
// output and *size are then untouched. Only bus_id is used from the channel, so no open device is
// needed.
uint32_t urbchan_get_hub_count(struct urbchan_channel *channel, uint8_t output[4], uint32_t *size)
{
    libusb_device **list;
    ssize_t count;
    uint32_t hubs = 0;
    uint32_t status = URBCHAN_STATUS_SUCCESS;

    if (!my_libusb_context || (count = libusb_get_device_list(my_libusb_context, &list)) < 0)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    for (ssize_t i = 0; i < count && status == 0; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_bus_number(list[i]) != channel->bus_id)
            continue;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            status = URBCHAN_STATUS_UNSUCCESSFUL;
        else if (desc.bDeviceClass == HUB_CLASS)
            hubs++;
    }
    libusb_free_device_list(list, 1);
    if (status != 0)
        return status;
    // Low byte first, whatever the byte order of the machine: 3 hubs become 03 00 00 00.
    for (int i = 0; i < 4; i++)
        output[i] = (uint8_t)(hubs >> (8 * i));
    *size = 4;
    return URBCHAN_STATUS_SUCCESS;
}

// Fetches the product string descriptor of the parent hub in raw form: length byte, type byte,
// then UTF-16 text. *size is the room on entry and the bytes received on return, and failures set
// it to 0.
uint32_t urbchan_get_hub_name(struct urbchan_channel *channel, uint8_t *buffer, uint32_t *size)
{
    struct libusb_device_descriptor desc;
    int rc;

    if (!validChannel(channel) || !channel->hub_handle) {
        *size = 0;
        return URBCHAN_STATUS_DEVICE_GONE;
    }
    if (!channel->parent_hub) {
        URBCHAN_CHECK_FAILED("found_parent_hub");
        *size = 0;
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (libusb_get_device_descriptor(channel->parent_hub, &desc) != 0) {
        *size = 0;
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // The high byte 3 asks for a string descriptor and the low byte is its index, so product
    // string 2 becomes 0x0302; 0x0409 is US English. The length field has 16 bits, hence the cap
    // at 65535. This request does not go through locked_control and may take up to five seconds.
    rc = libusb_control_transfer(channel->hub_handle, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                 (uint16_t)(0x0300 + desc.iProduct), 0x0409, buffer,
                                 (uint16_t)(*size > 0xFFFF ? 0xFFFF : *size), NAME_TIMEOUT_MS);
    if (rc < 0) {
        *size = 0;
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    *size = (uint32_t)rc;
    return URBCHAN_STATUS_SUCCESS;
}

// Reads the product string descriptor of the first hub listed on bus 1. Any other bus number finds
// no match and ends unsuccessful with *size at 0.
uint32_t urbchan_get_controller_name(uint32_t bus_id, uint8_t *buffer, uint32_t *size)
{
    libusb_device **list;
    ssize_t count;
    uint32_t status = URBCHAN_STATUS_UNSUCCESSFUL;
    // The room is saved before *size is cleared, so that every early way out already reports 0
    // bytes.
    uint32_t room = *size;

    *size = 0;
    if (!my_libusb_context || (count = libusb_get_device_list(my_libusb_context, &list)) < 0)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    for (ssize_t i = 0; i < count; i++) {
        struct libusb_device_descriptor desc;
        libusb_device_handle *handle;
        int rc;
        if (libusb_get_bus_number(list[i]) != bus_id || bus_id != 1 ||
            libusb_get_device_descriptor(list[i], &desc) != 0 || desc.bDeviceClass != HUB_CLASS)
            continue;
        // The search ends at the first matching hub, whether or not it can be opened or read;
        // later hubs on the bus are not tried.
        if (libusb_open(list[i], &handle) != 0)
            break;
        rc = libusb_control_transfer(handle, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                     (uint16_t)(0x0300 + desc.iProduct), 0, buffer,
                                     (uint16_t)(room > 0xFFFF ? 0xFFFF : room), NAME_TIMEOUT_MS);
        libusb_close(handle);
        if (rc >= 0) {
            *size = (uint32_t)rc;
            status = URBCHAN_STATUS_SUCCESS;
        }
        break;
    }
    libusb_free_device_list(list, 1);
    return status;
}

// Asks for string descriptor 0xEE, the index reserved for the OS string descriptor, with language
// 0. Many devices do not have it and stall, which comes back as unsuccessful. On failure *size
// keeps the room passed in, so callers must go by the status.
uint32_t getOsStringDescriptor(struct urbchan_channel *channel, uint8_t *buffer, uint32_t *size)
{
    int rc;

    if (!validChannel(channel) || !channel->device_handle)
        return URBCHAN_STATUS_DEVICE_GONE;
    rc = locked_control(channel->device_handle, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x03EE, 0, buffer,
                        (uint16_t)(*size > 0xFFFF ? 0xFFFF : *size), SHORT_TIMEOUT_MS);
    if (rc < 0)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    *size = (uint32_t)rc;
    return URBCHAN_STATUS_SUCCESS;
}

/* ---- transfers ----
 * Every TS_URB transfer is an asynchronous libusb transfer with timeout 0. It
 * carries its own copy of the request record, which owns the data buffer and
 * any buffer of the transfer's own; the callback answers and frees them all.
 * Every request is answered exactly once (unless the server asked for no
 * answer): by the callback, or at once when the submission fails. */

enum transfer_kind { KIND_ISO, KIND_INTERRUPT, KIND_BULK, KIND_CONTROL };

// Indexed by transfer_kind, as is the table after it. Entries must stay in the order of that
// enumeration: isochronous, interrupt, bulk, control.
static const int kSubmitted[4] = {ISO_TRANSFERS_SUBMITTED, INTERRUPT_TRANSFERS_SUBMITTED, BULK_TRANSFERS_SUBMITTED,
                                  CONTROL_TRANSFERS_SUBMITTED};
static const int kSubmitFailed[4] = {ISO_TRANSFERS_SUBMITTED_FAILED, INTERRUPT_TRANSFERS_SUBMITTED_FAILED,
                                     BULK_TRANSFERS_SUBMITTED_FAILED, CONTROL_TRANSFERS_SUBMITTED_FAILED};

// Frees a request copy with both its buffers, and the transfer; either argument may be NULL. The
// transfer's buffer is not freed on its own, because it is one of the two owned by the request.
// The record must be off the outstanding list by now, since its list entry lies inside it.
static void free_request(struct urbchan_request *request, struct libusb_transfer *transfer)
{
    if (request) {
        free(request->transfer_buffer);
        free(request->data);
        free(request);
    }
    if (transfer)
        libusb_free_transfer(transfer);
}

/* The transfer's own copy of `request`, which takes over its data. */
static struct urbchan_request *copy_request(struct urbchan_request *request)
{
    struct urbchan_request *copy = (struct urbchan_request *)calloc(1, sizeof *copy);

    if (!copy)
        return NULL;
    *copy = *request;
    // The structure copy also took over the list entry of the original. Those links belong to
    // another record, so the copy starts with an empty entry of its own.
    memset(&copy->entry, 0, sizeof copy->entry);
    copy->transfer_buffer = NULL;
    copy->answer_on_cancel = 0;
    copy->sequence_number = getNextSequenceNumber();
    // The data now has a single owner, the copy. Clearing both fields keeps the original from
    // freeing the buffer a second time. It also means that callers have to check lengths against
    // data_size before this function. When the allocation fails, the original keeps everything.
    request->data = NULL;
    request->data_size = 0;
    return copy;
}

/* Submits a filled transfer: listed first, so that it can be cancelled from
 * the moment it runs. A failed submission is answered here and freed: every
 * error, and a device handle gone meanwhile, gets its completion (device gone,
 * or unsuccessful), since the server waits for an answer to each request and a
 * silent failure would leave it waiting for the session's lifetime. */
static uint32_t urbchan_submit_transfer(struct urbchan_request *copy, struct libusb_transfer *transfer,
                                        enum transfer_kind kind)
{
    struct urbchan_channel *channel = copy->channel;
    int rc;

    copy->entry.transfer = transfer;
    // Counts the memory the request holds. A control read of 18 bytes with an 18-byte data buffer
    // adds 18 and the transfer's 8 + 18, 44 in all. A bulk transfer has no buffer of its own and
    // counts only its data.
    copy->entry.bytes = copy->data_size + (copy->transfer_buffer ? (uint64_t)transfer->length : 0);
    addOutstandingTransferListEntry(channel, &copy->entry);
    if (!LOCK_LIBUSB_WRITE()) {
        urbchan_count_libusb(kSubmitFailed[kind]);
        // Unlinked before it is freed, and before answered is read: while the record was listed, a
        // cancellation could have marked it answered, and a second completion would break the rule
        // of one answer per request.
        removeOutstandingTransferListEntry(channel, &copy->entry);
        if (!copy->entry.answered)
            urbchan_answer_status(copy, URBCHAN_STATUS_UNSUCCESSFUL);
        free_request(copy, transfer);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    urbchan_count_libusb(kSubmitted[kind]);
    // Tested again under the lock, because the device may have been released since the caller
    // looked. libusb is then not called, and the missing handle is treated like a device that has
    // gone.
    rc = channel->device_handle ? libusb_submit_transfer(transfer) : LIBUSB_ERROR_NO_DEVICE;
    UNLOCK_LIBUSB_WRITE();
    // After a successful submission the callback may already have run and freed both copy and
    // transfer, so neither may be touched from here on.
    if (rc == 0)
        return URBCHAN_STATUS_SUCCESS;
    urbchan_syslog(LOG_ERR, "URBCHAN: libusb_submit_transfer failed:%d requestId:%d ep:%x\n", rc,
                   (int)copy->request_id, copy->endpoint);
    removeOutstandingTransferListEntry(channel, &copy->entry);
    /* Unlinked now: nothing marks it answered any more. */
    if (!copy->entry.answered)
        urbchan_answer_status(copy,
                              rc == LIBUSB_ERROR_NO_DEVICE ? URBCHAN_STATUS_DEVICE_GONE : URBCHAN_STATUS_UNSUCCESSFUL);
    free_request(copy, transfer);
    return URBCHAN_STATUS_UNSUCCESSFUL;
}

// Sends the completion for a request that may carry data, unless the server wanted none. The
// length is cut to the size of the data buffer, and with length 0 no data pointer is passed. The
// pointer goes by address, and free_request later frees whatever r->data then holds.
static void answer_completion(struct urbchan_request *r, uint32_t status, uint32_t length)
{
    if (r->no_ack)
        return;
    if (length > r->data_size)
        length = r->data_size;
    urbchan_send_urb_completion(r->channel, r->request_id, r->completion_interface_id, 0, NULL, length,
                                length ? &r->data : NULL, status, r->entry.completing);
}

// Finishes a control transfer. The claim decides who answers: if it fails, the record is only
// freed, without answer, counter or unlinking. Otherwise the outcome is sent, the entry is
// unlinked and everything is freed, in that order, since the answer still reads the record.
static void LIBUSB_CALL CONTROL_TRANSFER_REQUEST_COMPLETE(struct libusb_transfer *transfer)
{
    struct urbchan_request *r = (struct urbchan_request *)transfer->user_data;
    // The direction comes from the first byte of the setup packet, which is still at the start of
    // the buffer.
    int in = r->transfer_buffer[0] & 0x80;
    uint32_t actual = transfer->actual_length > 0 ? (uint32_t)transfer->actual_length : 0;

    if (claimOutstandingTransferListEntry(r->channel, &r->entry) != 0) {
        free_request(r, transfer);
        return;
    }
    if (in && actual > r->data_size)
        actual = r->data_size; /* never more than the buffer the server asked for */
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        urbchan_count_libusb(CONTROL_TRANSFERS_COMPLETE_OK);
        if (in) {
            // The reply follows the eight setup bytes in the transfer's buffer, and actual_length
            // does not count those eight. It is moved into the request's own buffer, from which
            // the completion is sent.
            if (actual)
                memcpy(r->data, r->transfer_buffer + LIBUSB_CONTROL_SETUP_SIZE, actual);
            answer_completion(r, 0, actual);
        } else {
            urbchan_answer_no_data(r, 0, 0, actual);
        }
        break;
    case LIBUSB_TRANSFER_STALL:
        urbchan_count_libusb(CONTROL_TRANSFERS_COMPLETE_STALLED);
        urbchan_answer_no_data(r, URBCHAN_STATUS_STALL_CONTROL, URBCHAN_HRESULT_STALLED, 0);
        break;
    // Covers every other status, cancelled included: answer_on_cancel is not consulted for control
    // transfers. A read that came up short while short replies were not allowed also ends here,
    // and the bytes that did arrive are sent along with the failure.
    default:
        urbchan_count_libusb(CONTROL_TRANSFERS_COMPLETE_FAILED);
        if (in && actual)
            memcpy(r->data, r->transfer_buffer + LIBUSB_CONTROL_SETUP_SIZE, actual);
        answer_completion(r, URBCHAN_STATUS_UNSUCCESSFUL, in ? actual : 0);
        break;
    }
    removeOutstandingTransferListEntry(r->channel, &r->entry);
    free_request(r, transfer);
}

// Finishes a bulk transfer. Claim, answer, unlink and free follow the control callback, but
// nothing is copied: libusb read or wrote the request's data buffer directly.
static void LIBUSB_CALL BULK_TRANSFER_REQUEST_COMPLETE(struct libusb_transfer *transfer)
{
    struct urbchan_request *r = (struct urbchan_request *)transfer->user_data;
    int in = r->endpoint & 0x80;
    uint32_t actual = transfer->actual_length > 0 ? (uint32_t)transfer->actual_length : 0;

    if (claimOutstandingTransferListEntry(r->channel, &r->entry) != 0) {
        free_request(r, transfer);
        return;
    }
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        urbchan_count_libusb(BULK_TRANSFERS_COMPLETE_OK);
        if (in)
            answer_completion(r, 0, actual);
        else
            urbchan_answer_no_data(r, 0, 0, actual);
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        urbchan_count_libusb(BULK_TRANSFERS_COMPLETE_CANCELLED);
        // Answers only if whoever cancelled asked for it. Otherwise the transfer is dropped
        // without a completion from this callback.
        if (r->answer_on_cancel)
            urbchan_answer_no_data(r, URBCHAN_STATUS_CANCELLED, URBCHAN_HRESULT_CANCELLED, 0);
        break;
    case LIBUSB_TRANSFER_STALL:
        urbchan_count_libusb(BULK_TRANSFERS_COMPLETE_STALLED);
        // A halted IN endpoint has a status of its own and reports no data. On the OUT side a
        // stall is reported like any other failed write, with the number of bytes that got
        // through.
        if (in)
            urbchan_answer_no_data(r, URBCHAN_STATUS_STALL_BULK, URBCHAN_HRESULT_STALLED, 0);
        else
            urbchan_answer_no_data(r, URBCHAN_STATUS_UNSUCCESSFUL, URBCHAN_HRESULT_BULK_OUT_FAILED, actual);
        break;
    default:
        urbchan_count_libusb(BULK_TRANSFERS_COMPLETE_FAILED);
        if (in)
            answer_completion(r, URBCHAN_STATUS_UNSUCCESSFUL, actual);
        else
            urbchan_answer_no_data(r, URBCHAN_STATUS_UNSUCCESSFUL, URBCHAN_HRESULT_BULK_OUT_FAILED, actual);
        break;
    }
    removeOutstandingTransferListEntry(r->channel, &r->entry);
    free_request(r, transfer);
}

// Finishes an interrupt transfer. Only three outcomes are told apart: completed, cancelled and
// failed. A stall counts as failed here, unlike in the bulk callback, and reads still send the
// bytes that arrived.
static void LIBUSB_CALL INTERRUPT_TRANSFER_REQUEST_COMPLETE(struct libusb_transfer *transfer)
{
    struct urbchan_request *r = (struct urbchan_request *)transfer->user_data;
    int in = r->endpoint & 0x80;
    uint32_t actual = transfer->actual_length > 0 ? (uint32_t)transfer->actual_length : 0;

    if (claimOutstandingTransferListEntry(r->channel, &r->entry) != 0) {
        free_request(r, transfer);
        return;
    }
    if (transfer->status == LIBUSB_TRANSFER_CANCELLED) {
        urbchan_count_libusb(INTERRUPT_TRANSFERS_COMPLETE_CANCELLED);
        if (r->answer_on_cancel)
            urbchan_answer_no_data(r, URBCHAN_STATUS_CANCELLED, URBCHAN_HRESULT_CANCELLED, 0);
    } else {
        uint32_t status = transfer->status == LIBUSB_TRANSFER_COMPLETED ? 0 : URBCHAN_STATUS_UNSUCCESSFUL;
        urbchan_count_libusb(status == 0 ? INTERRUPT_TRANSFERS_COMPLETE_OK : INTERRUPT_TRANSFERS_COMPLETE_FAILED);
        if (in)
            answer_completion(r, status, actual);
        else
            urbchan_answer_no_data(r, status, 0, actual);
    }
    removeOutstandingTransferListEntry(r->channel, &r->entry);
    free_request(r, transfer);
}

// Finishes an isochronous transfer. The answer has a result block that describes each packet and,
// for reads, the received bytes packed together without gaps. Success of the transfer says nothing
// about single packets, so each one's status is passed on.
static void LIBUSB_CALL ISOCH_TRANSFER_REQUEST_COMPLETE(struct libusb_transfer *transfer)
{
    struct urbchan_request *r = (struct urbchan_request *)transfer->user_data;
    int in = r->endpoint & 0x80;
    uint32_t packets = (uint32_t)transfer->num_iso_packets;
    // Twelve bytes of header (start frame, packet count, a zero) and twelve per packet (offset,
    // length, status). Eight packets give 12 + 96 = 108 bytes.
    uint32_t result_length = 12 + 12 * packets;
    uint32_t frame = 0, offset = 0;
    uint8_t *result;

    if (claimOutstandingTransferListEntry(r->channel, &r->entry) != 0) {
        free_request(r, transfer);
        return;
    }
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED)
        urbchan_count_libusb(ISO_TRANSFERS_COMPLETE_OK);
    else if (transfer->status == LIBUSB_TRANSFER_CANCELLED)
        urbchan_count_libusb(ISO_TRANSFERS_COMPLETE_CANCELLED);
    else
        urbchan_count_libusb(ISO_TRANSFERS_COMPLETE_FAILED);
    // No answer is wanted, so the block is not built. The entry still has to be unlinked and
    // freed, which is why this jumps to done instead of returning.
    if (r->no_ack || (transfer->status == LIBUSB_TRANSFER_CANCELLED && !r->answer_on_cancel))
        goto done;
    result = (uint8_t *)malloc(result_length);
    if (!result) {
        urbchan_answer_status(r, URBCHAN_STATUS_UNSUCCESSFUL);
        goto done;
    }
    // The result is not checked: if the frame number cannot be read, frame keeps its 0 and the
    // completion still goes out.
    urbchan_get_current_frame_number(r->channel, &frame);
    urbchan_put_u32(result, frame);
    urbchan_put_u32(result + 4, packets);
    urbchan_put_u32(result + 8, 0);
    for (uint32_t i = 0; i < packets; i++) {
        struct libusb_iso_packet_descriptor *packet = &transfer->iso_packet_desc[i];
        uint32_t actual = packet->actual_length;
        // offset is the place of this packet in the packed data. With slots of 192 bytes and 192,
        // 0 and 100 bytes received, the offsets are 0, 192 and 192, and 292 bytes are sent. For
        // writes nothing is packed, so it stays 0 in every entry.
        urbchan_put_u32(result + 12 + 12 * i, offset);
        urbchan_put_u32(result + 16 + 12 * i, actual);
        urbchan_put_u32(result + 20 + 12 * i, (uint32_t)packet->status);
        if (in && packet->status == LIBUSB_TRANSFER_COMPLETED && actual) {
            // libusb leaves packet i at i times packet_length, however short the earlier ones
            // were. In that example the third packet is read from 384 and stored at 192.
            size_t from = (size_t)i * r->packet_length;
            if (actual > r->packet_length)
                actual = r->packet_length;
            // Checks the space left in the data buffer and the end of the receive buffer before
            // copying. A packet that fits neither check adds no data and does not move offset.
            if (offset + actual <= r->data_size && from + actual <= (size_t)transfer->length) {
                memcpy(r->data + offset, r->transfer_buffer + from, actual);
                offset += actual;
            }
        }
    }
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED)
        urbchan_send_urb_completion(r->channel, r->request_id, r->completion_interface_id, result_length, &result,
                                    in ? offset : 0, in && offset ? &r->data : NULL, 0, r->entry.completing);
    else if (transfer->status == LIBUSB_TRANSFER_CANCELLED)
        urbchan_send_urb_completion_no_data(r->channel, r->request_id, r->completion_interface_id, result_length,
                                            &result, URBCHAN_STATUS_CANCELLED, URBCHAN_HRESULT_CANCELLED, 0,
                                            r->entry.completing);
    else
        urbchan_send_urb_completion_no_data(r->channel, r->request_id, r->completion_interface_id, result_length,
                                            &result, URBCHAN_STATUS_UNSUCCESSFUL, 0, 0, r->entry.completing);
    // The block was handed over by address above, so this frees whatever the pointer holds after
    // the send.
    free(result);
done:
    removeOutstandingTransferListEntry(r->channel, &r->entry);
    free_request(r, transfer);
}

// Starts a control request from the server. A failure on the way has already been answered when
// this returns, so the caller must not answer again; the return value only tells that it failed.
// For reads wLength is not compared with data_size here, because the callback cuts the reply to
// that size.
uint32_t urbchan_data_do_control_TRANSFER_REQUEST(struct urbchan_request *request, uint8_t bmRequestType,
                                                  uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                                  uint16_t wLength, uint32_t transfer_flags)
{
    struct urbchan_request *copy;
    struct libusb_transfer *transfer;
    uint8_t *buffer;
    int in = bmRequestType & 0x80;

    // Only a log line for a request that clears an endpoint halt. The request itself is then sent
    // like any other.
    if ((bmRequestType & 0x1F) == 2 && bRequest == 1 && !(bmRequestType & 0x40) && wValue == 0)
        urbchan_syslog(LOG_INFO, "CONTROL: HALT EP:0x%x\n", wIndex);
    if (!request->channel->device_handle) {
        urbchan_answer_status(request, URBCHAN_STATUS_DEVICE_GONE);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (!in && wLength > request->data_size) {
        /* The data stage would be read past the payload the server sent. */
        URBCHAN_CHECK_FAILED("wLength<=payload size");
        urbchan_answer_status(request, URBCHAN_STATUS_INVALID_PARAMETER);
        return URBCHAN_STATUS_INVALID_PARAMETER;
    }
    // libusb expects the eight setup bytes and the data stage in one block. A request without data
    // still needs those eight.
    buffer = (uint8_t *)malloc(LIBUSB_CONTROL_SETUP_SIZE + (size_t)wLength);
    transfer = libusb_alloc_transfer(0);
    // The copy is made last, once both allocations have worked, because it takes the data away
    // from the request. In the failure branch the request is therefore still whole and can be
    // answered.
    copy = buffer && transfer ? copy_request(request) : NULL;
    if (!copy) {
        free(buffer);
        if (transfer)
            libusb_free_transfer(transfer);
        urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    copy->pipe_handle = 0;
    // Control transfers run on endpoint 0, so just the direction bit is kept.
    copy->endpoint = in ? 0x80 : 0;
    copy->transfer_buffer = buffer;
    libusb_fill_control_setup(buffer, bmRequestType, bRequest, wValue, wIndex, wLength);
    if (!in && wLength)
        memcpy(buffer + LIBUSB_CONTROL_SETUP_SIZE, copy->data, wLength);
    libusb_fill_control_transfer(transfer, copy->channel->device_handle, buffer, CONTROL_TRANSFER_REQUEST_COMPLETE,
                                 copy, 0);
    // Without the value 2 in the flags a short reply is an error: 18 bytes received for a request
    // of 64 then reach the callback with an error status instead of as completed.
    if (!(transfer_flags & 2))
        transfer->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
    return urbchan_submit_transfer(copy, transfer, KIND_CONTROL);
}

// Shared path of bulk and interrupt transfers. libusb works directly on the data buffer that the
// copy takes over, so that buffer has to live until the callback frees it. As with control
// requests, failures are answered before the return.
static uint32_t data_transfer(struct urbchan_request *request, uint32_t length, uint8_t endpoint,
                              uint32_t pipe_handle, uint32_t transfer_flags, enum transfer_kind kind)
{
    struct urbchan_request *copy;
    struct libusb_transfer *transfer;

    if (!request->channel->device_handle) {
        urbchan_answer_status(request, URBCHAN_STATUS_DEVICE_GONE);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // Keeps libusb inside the buffer: a length of 512 with a data_size of 64 becomes 64. It has to
    // happen before copy_request, which sets request->data_size to 0.
    if (length > request->data_size)
        length = request->data_size;
    transfer = libusb_alloc_transfer(0);
    copy = transfer ? copy_request(request) : NULL;
    if (!copy) {
        if (transfer)
            libusb_free_transfer(transfer);
        urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    copy->endpoint = endpoint;
    copy->pipe_handle = pipe_handle;
    if (kind == KIND_BULK)
        libusb_fill_bulk_transfer(transfer, copy->channel->device_handle, endpoint, copy->data, (int)length,
                                  BULK_TRANSFER_REQUEST_COMPLETE, copy, 0);
    else
        libusb_fill_interrupt_transfer(transfer, copy->channel->device_handle, endpoint, copy->data, (int)length,
                                       INTERRUPT_TRANSFER_REQUEST_COMPLETE, copy, 0);
    if (!(transfer_flags & 2))
        transfer->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
    return urbchan_submit_transfer(copy, transfer, kind);
}

uint32_t urbchan_data_bulk_transfer(struct urbchan_request *request, uint32_t length, uint8_t endpoint,
                                    uint32_t pipe_handle, uint32_t transfer_flags)
{
    return data_transfer(request, length, endpoint, pipe_handle, transfer_flags, KIND_BULK);
}

uint32_t urbchan_data_interrupt_transfer(struct urbchan_request *request, uint32_t length, uint8_t endpoint,
                                         uint32_t pipe_handle, uint32_t transfer_flags)
{
    return data_transfer(request, length, endpoint, pipe_handle, transfer_flags, KIND_INTERRUPT);
}

// Starts an isochronous transfer of packet_count packets of equal length. The answer sent on an
// allocation failure is the general unsuccessful status, while the return value says no memory;
// the request counts as answered either way.
uint32_t urbchan_data_isoch_transfer(struct urbchan_request *request, uint32_t packet_length,
                                     uint32_t packet_count, uint32_t total_length, uint8_t endpoint,
                                     uint32_t pipe_handle)
{
    struct urbchan_request *copy;
    struct libusb_transfer *transfer;
    uint8_t *buffer = NULL;
    int in = endpoint & 0x80;

    if (!request->channel->device_handle) {
        urbchan_answer_status(request, URBCHAN_STATUS_DEVICE_GONE);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (total_length > request->data_size)
        total_length = request->data_size;
    // Reads get a buffer of their own, because packets arrive in fixed slots that the callback
    // then packs into the data buffer. Writes are sent straight from the data buffer and need
    // none.
    if (in && total_length) {
        buffer = (uint8_t *)malloc(total_length);
        if (!buffer) {
            urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
            return URBCHAN_STATUS_NO_MEMORY;
        }
    }
    // The packet descriptors lie behind the transfer structure, so their number has to be known at
    // allocation.
    transfer = libusb_alloc_transfer((int)packet_count);
    copy = transfer ? copy_request(request) : NULL;
    if (!copy) {
        free(buffer);
        if (transfer)
            libusb_free_transfer(transfer);
        urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
        return URBCHAN_STATUS_NO_MEMORY;
    }
    copy->endpoint = endpoint;
    copy->pipe_handle = pipe_handle;
    copy->packet_count = packet_count;
    // The callback needs the slot size again to find where each packet begins.
    copy->packet_length = packet_length;
    copy->transfer_buffer = buffer;
    libusb_fill_iso_transfer(transfer, copy->channel->device_handle, endpoint, in ? buffer : copy->data,
                             (int)total_length, (int)packet_count, ISOCH_TRANSFER_REQUEST_COMPLETE, copy, 0);
    // Gives all packets the same length. It must follow the fill call, which sets the packet count
    // that this loop runs over.
    libusb_set_iso_packet_lengths(transfer, packet_length);
    return urbchan_submit_transfer(copy, transfer, KIND_ISO);
}

/* ---- the hub transfer behind IOCTL_INTERNAL_USB_GET_PORT_STATUS ---- */

/* The transfer stays off the outstanding list but on the channel's hub
 * transfer list, so that taking the device out of use cancels it and waits
 * for this callback before the hub handle is closed: the record it answers
 * on is alive until then. */
struct io_request {
    // Must stay the first member: urbchan_free_abandoned_transfers casts a list entry straight
    // back to this structure.
    struct urbchan_hub_transfer entry;
    struct urbchan_channel *channel;
    // Number of reply bytes asked for; the callback does not report more than this.
    uint16_t length;
};

// Finishes a hub transfer. The claim only decides whether an answer is sent; counting, unlinking
// and freeing happen in any case, because the list entry and the memory belong to this callback.
static void LIBUSB_CALL IO_REQUEST_COMPLETE(struct libusb_transfer *transfer)
{
    struct io_request *r = (struct io_request *)transfer->user_data;
    int answer = urbchan_claim_hub_transfer(r->channel, &r->entry) == 0;

    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        uint32_t actual = transfer->actual_length > 0 ? (uint32_t)transfer->actual_length : 0;
        if (actual > r->length)
            actual = r->length;
        urbchan_count_libusb(IOCTL_TRANSFERS_COMPLETE_OK);
        if (answer)
            urbchan_io_control_complete(r->channel, r->entry.request_id, r->entry.interface_id,
                                        transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE, actual, 0);
    } else {
        /* Cancelled included: such a transfer is answered once, as failed. */
        urbchan_count_libusb(IOCTL_TRANSFERS_COMPLETE_FAILED);
        if (answer)
            urbchan_io_control_complete(r->channel, r->entry.request_id, r->entry.interface_id, NULL, 0,
                                        URBCHAN_STATUS_UNSUCCESSFUL);
    }
    // Comes after the answer, which still needs the channel. Once the list is empty, a waiting
    // urbchan_release_device may go on and close the hub handle, so nothing after this line uses
    // the channel.
    urbchan_remove_hub_transfer(r->channel, &r->entry);
    free(transfer->buffer);
    free(r);
    libusb_free_transfer(transfer);
}

// Frees whatever is still on the channel's two lists without answering any of it. It may run only
// when no callback can arrive for these transfers any more, for a late one would use the freed
// record. The counters are brought down along with the lists.
void urbchan_free_abandoned_transfers(struct urbchan_channel *channel)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    while (channel->outstanding_head) {
        struct urbchan_transfer *t = channel->outstanding_head;
        struct urbchan_request *r = (struct urbchan_request *)t; /* the entry is its first member */
        // The link is read before free_request, since the entry lies inside the record being
        // freed.
        channel->outstanding_head = t->next;
        channel->outstanding_count--;
        channel->outstanding_bytes -= t->bytes;
        free_request(r, t->transfer);
    }
    channel->outstanding_tail = NULL;
    while (channel->hub_transfers) {
        struct io_request *r = (struct io_request *)channel->hub_transfers; /* likewise */
        struct libusb_transfer *transfer = r->entry.transfer;
        channel->hub_transfers = r->entry.next;
        channel->hub_transfer_count--;
        free(transfer->buffer);
        free(r);
        libusb_free_transfer(transfer);
    }
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

// Sends a control request to the parent hub and answers it through urbchan_io_control_complete,
// from the callback or right here on failure. The caller must not answer it again.
uint32_t urbchan_data_do_control_IO_CONTROL(struct urbchan_channel *channel, uint32_t request_id,
                                            uint32_t interface_id, uint8_t bmRequestType, uint8_t bRequest,
                                            uint16_t wValue, uint16_t wIndex, uint16_t length)
{
    struct io_request *r;
    uint8_t *buffer;
    struct libusb_transfer *transfer;
    int rc;

    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    // rc serves as a yes or no here: 1 while there is room for another hub transfer. The lock is
    // dropped before the new one is listed, so the limit is exact only as long as one thread at a
    // time starts them for a channel.
    rc = channel->hub_transfer_count < URBCHAN_MAX_HUB_TRANSFERS;
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
    if (!rc) {
        URBCHAN_CHECK_FAILED("hub transfers in flight<=MAX_HUB_TRANSFERS");
        urbchan_io_control_complete(channel, request_id, interface_id, NULL, 0, URBCHAN_STATUS_UNSUCCESSFUL);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    r = (struct io_request *)calloc(1, sizeof *r);
    // Setup packet and reply share one block; a reply of 4 bytes takes 12. It is zeroed, so no old
    // memory contents can be passed on in it.
    buffer = (uint8_t *)calloc(1, LIBUSB_CONTROL_SETUP_SIZE + (size_t)length);
    transfer = libusb_alloc_transfer(0);
    // One test for all allocations and for a hub that is not open. Freeing NULL does nothing, so
    // whatever was obtained can be released without asking which part failed.
    if (!r || !buffer || !transfer || !channel->hub_handle) {
        free(r);
        free(buffer);
        if (transfer)
            libusb_free_transfer(transfer);
        urbchan_io_control_complete(channel, request_id, interface_id, NULL, 0, URBCHAN_STATUS_UNSUCCESSFUL);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    r->channel = channel;
    r->entry.request_id = request_id;
    r->entry.interface_id = interface_id;
    r->length = length;
    libusb_fill_control_setup(buffer, bmRequestType, bRequest, wValue, wIndex, length);
    libusb_fill_control_transfer(transfer, channel->hub_handle, buffer, IO_REQUEST_COMPLETE, r, 0);
    r->entry.transfer = transfer;
    // Listed before it is submitted. From the moment it runs, the callback must find its entry,
    // and a release of the device must be able to cancel it.
    urbchan_add_hub_transfer(channel, &r->entry);
    if (!LOCK_LIBUSB_WRITE()) {
        urbchan_count_libusb(IOCTL_TRANSFERS_SUBMITTED_FAILED);
        rc = LIBUSB_ERROR_BUSY;
    } else {
        urbchan_count_libusb(IOCTL_TRANSFERS_SUBMITTED);
        rc = libusb_submit_transfer(transfer);
        UNLOCK_LIBUSB_WRITE();
    }
    // A transfer that was not submitted gets no callback, so unlinking, freeing and answering are
    // done here. Taking the entry off the list comes first, because it is part of r.
    if (rc != 0) {
        urbchan_remove_hub_transfer(channel, &r->entry);
        free(r);
        free(buffer);
        libusb_free_transfer(transfer);
        urbchan_io_control_complete(channel, request_id, interface_id, NULL, 0, URBCHAN_STATUS_UNSUCCESSFUL);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // r, buffer and transfer now belong to IO_REQUEST_COMPLETE, which may already have freed them.
    return URBCHAN_STATUS_SUCCESS;
}
