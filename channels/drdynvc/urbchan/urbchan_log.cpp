/* Log lines with the display session prefix, and the debug counters that the
 * DEBUG command prints. */
#include "urbchan.h"

#include "kfile.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

// Serves log lines and counters that share no lock: a log call reads the session id, formats its
// message and hands both to syslog, while the dump functions walk the global counter tables and
// print to stdout. Each dump holds a busy flag guarded by a mutex and a condition variable, so two
// dumps cannot mix their output. urbchan_log_init must run before the first lockLog, since it
// zeroes the tables and sets up that lock; urbchan_syslog needs no such setup.
#define URBCHAN_SESSION_ID_FILE "/sys/class/evring/Information/session_id"

uint32_t libusbLog[LIBUSB_LOG_COUNT];
// Holds both directions in one table: the IN_ counters come first and the OUT_ counters follow, so
// dumpURBInLog and dumpURBOutLog print different ranges of it.
uint32_t URBLog[URB_LOG_COUNT];
uint32_t IOCTLLog[IOCTL_LOG_COUNT];
uint32_t miscLog[MISC_LOG_COUNT];
// 1 while a thread is between lockLog and unlockLog, otherwise 0. Those two change it under
// log_lock.mutex; it is global because the DEBUG command prints it without taking the lock.
volatile int urbchan_log_busy;

static struct urbchan_flag_lock log_lock;

// Milliseconds on the monotonic clock, which setting the wall clock does not move, so deadlines
// built from it hold. The value is good for differences only, not as a date. 12 s and 345678901 ns
// give 12000 + 345 = 12345; the part below a millisecond is cut off.
int64_t urbchan_now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so that the product is computed in 64 bits even
    // where time_t is narrower.
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The identifier exactly as the session file gives it, line end included (at
 * most 9 characters); empty when the file cannot be read. Read directly: a
 * shell per log line would cost more than the line itself. */
static void read_session_id(char id[10])
{
    FILE *f = fopen(platform_kernel_file(URBCHAN_SESSION_ID_FILE), "r");

    id[0] = '\0';
    if (!f)
        return;
    // fgets returns NULL for an empty file or a read error; the buffer is reset so that the caller
    // can print it as a string in either case.
    if (!fgets(id, 10, f))
        id[0] = '\0';
    fclose(f);
}

// Formats like printf into a fixed buffer: text beyond 1023 characters is cut, not overrun. The
// session file is opened anew on every call, so a changed identifier shows up in the next line.
void urbchan_syslog(int priority, const char *format, ...)
{
    char id[10];
    char message[1024];
    va_list args;

    read_session_id(id);
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // The finished message goes in as an argument, not as the format, so a percent sign in it is
    // not interpreted a second time.
    syslog(priority, "%s:%s %s", "SESSION", id, message);
    // Only LOG_ERR itself is echoed to stdout; other priorities, more severe ones included, go to
    // syslog alone. The flush makes the line appear at once when stdout is a pipe or a file.
    if (priority == LOG_ERR) {
        printf("%s:%s %s\n", "SESSION", id, message);
        fflush(stdout);
    }
}

// Reports the place of a failure on stderr and in the log, then ends the whole process with the
// given status; it does not return. Pass NULL as perror_text when errno says nothing about the
// failure.
void urbchan_fatal(const char *perror_text, const char *file, const char *function, int line, int status)
{
    // Comes first because the output and file calls below may change errno.
    if (perror_text)
        perror(perror_text);
    fprintf(stderr, "%s:%s:%d\n", file, function, line);
    urbchan_syslog(LOG_ERR, "%s:%s:%d\n", file, function, line);
    exit(status);
}

void urbchan_log_init(void)
{
    static const char *const texts[4] = {"URBCHAN:FATAL:condattr_init", "URBCHAN:FATAL:condattr_setpshared",
                                         "URBCHAN:FATAL:mutexattr_init", "URBCHAN:FATAL:mutexattr_setpshared"};
    memset(libusbLog, 0, sizeof libusbLog);
    memset(URBLog, 0, sizeof URBLog);
    memset(IOCTLLog, 0, sizeof IOCTLLog);
    memset(miscLog, 0, sizeof miscLog);
    urbchan_flag_lock_init(&log_lock, texts);
    urbchan_log_busy = 0;
}

// Call it only when no thread holds or waits for the log lock; lockLog may not be used afterwards
// until urbchan_log_init has run again.
void urbchan_log_deinit(void)
{
    urbchan_flag_lock_destroy(&log_lock);
}

// Waits until the flag is 0, then claims it. The mutex is released before returning, so what keeps
// others out during a dump is the flag. It is not recursive: a thread that calls it twice without
// unlockLog waits for itself forever.
void lockLog(void)
{
    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&log_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    // A loop, because a wait can wake spuriously, and after a broadcast another thread may have
    // claimed the flag first.
    while (urbchan_log_busy == 1)
        URBCHAN_FATAL_PTHREAD(pthread_cond_wait(&log_lock.cond, &log_lock.mutex), "URBCHAN:FATAL:pthread_cond_wait");
    if (urbchan_log_busy != 0)
        URBCHAN_CHECK_FAILED("urbchan_log_busy ");
    urbchan_log_busy = 1;
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&log_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

void unlockLog(void)
{
    URBCHAN_FATAL_PTHREAD(pthread_mutex_lock(&log_lock.mutex), "URBCHAN:FATAL:pthread_mutex_lock");
    // An unlock without a matching lock ends the process. The flag records no owner, so an unlock
    // by a thread other than the holder is not noticed.
    if (urbchan_log_busy != 1) {
        URBCHAN_CHECK_FAILED("urbchan_log_busy ");
        exit(URBCHAN_EXIT_PTHREAD);
    }
    urbchan_log_busy = 0;
    // Wakes every waiter; one finds the flag at 0 and claims it, the others go back to waiting.
    URBCHAN_FATAL_PTHREAD(pthread_cond_broadcast(&log_lock.cond), "URBCHAN:FATAL:pthread_cond_broadcast");
    URBCHAN_FATAL_PTHREAD(pthread_mutex_unlock(&log_lock.mutex), "URBCHAN:FATAL:pthread_mutex_unlock");
}

/* A table is printed as groups of "<label>:%d" pairs; a group ends its line,
 * and a blank line separates groups. */
struct counter_group {
    int first;
    int count;
};

// Takes the log lock itself, so callers must not hold it. The table and labels share one index,
// and each group must lie within both.
static void print_groups(const uint32_t *table, const char *const *labels, const struct counter_group *groups,
                         size_t group_count)
{
    lockLog();
    for (size_t g = 0; g < group_count; g++) {
        for (int i = groups[g].first; i < groups[g].first + groups[g].count; i++)
            printf("%s:%d ", labels[i], (int)table[i]);
        printf("\n\n");
    }
    fflush(stdout);
    unlockLog();
}

// Adjacent string literals merge, so KIND_LABELS(BULK_TRANSFERS_) starts with
// "BULK_TRANSFERS_SUBMITTED".
#define KIND_LABELS(k) #k "SUBMITTED", #k "SUBMITTED_FAILED", #k "COMPLETE_OK", #k "COMPLETE_FAILED"
// The position of a label is its counter's index, so the order here must follow the header's
// constants. A label left out shifts those after it and leaves a null pointer at the end.
static const char *const libusb_labels[LIBUSB_LOG_COUNT] = {
    KIND_LABELS(ISO_TRANSFERS_), "ISO_TRANSFERS_COMPLETE_CANCELLED",
    KIND_LABELS(INTERRUPT_TRANSFERS_), "INTERRUPT_TRANSFERS_COMPLETE_CANCELLED",
    KIND_LABELS(BULK_TRANSFERS_), "BULK_TRANSFERS_COMPLETE_CANCELLED", "BULK_TRANSFERS_COMPLETE_STALLED",
    KIND_LABELS(CONTROL_TRANSFERS_), "CONTROL_TRANSFERS_COMPLETE_CANCELLED", "CONTROL_TRANSFERS_COMPLETE_STALLED",
    KIND_LABELS(IOCTL_TRANSFERS_),
};
#undef KIND_LABELS

void dumpLibusbLog(void)
{
    // Each count covers the four common outcomes plus the extras of that kind: bulk has 4 +
    // CANCELLED + STALLED = 6, and IOCTL has just the 4.
    static const struct counter_group groups[] = {
        {ISO_TRANSFERS_SUBMITTED, 5}, {INTERRUPT_TRANSFERS_SUBMITTED, 5}, {BULK_TRANSFERS_SUBMITTED, 6},
        {CONTROL_TRANSFERS_SUBMITTED, 6}, {IOCTL_TRANSFERS_SUBMITTED, 4}};
    print_groups(libusbLog, libusb_labels, groups, sizeof groups / sizeof groups[0]);
}

// Turns the constant's own name into its label, without expanding it should it be a macro.
#define U(name) #name
static const char *const urb_labels[URB_LOG_COUNT] = {
    U(IN_URB_FUNCTION_SELECT_CONFIGURATION), U(IN_URB_FUNCTION_SELECT_INTERFACE),
    U(IN_URB_FUNCTION_GET_CONFIGURATION), U(IN_URB_FUNCTION_GET_INTERFACE), U(IN_URB_FUNCTION_SYNC_CLEAR_STALL),
    U(IN_URB_FUNCTION_ABORT_PIPE), U(IN_URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL),
    U(IN_URB_FUNCTION_SYNC_RESET_PIPE), U(IN_URB_FUNCTION_GET_CURRENT_FRAME_NUMBER),
    U(IN_URB_FUNCTION_CONTROL_TRANSFER), U(IN_URB_FUNCTION_CONTROL_TRANSFER_EX), U(IN_URB_FUNCTION_ISOCH_TRANSFER),
    U(IN_URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), U(IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE),
    U(IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE), U(IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT),
    U(IN_URB_FUNCTION_SET_FEATURE_TO_DEVICE), U(IN_URB_FUNCTION_SET_FEATURE_TO_INTERFACE),
    U(IN_URB_FUNCTION_SET_FEATURE_TO_ENDPOINT), U(IN_URB_FUNCTION_SET_FEATURE_TO_OTHER),
    U(IN_URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE), U(IN_URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE),
    U(IN_URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT), U(IN_URB_FUNCTION_CLEAR_FEATURE_TO_OTHER),
    U(IN_URB_FUNCTION_GET_STATUS_FROM_DEVICE), U(IN_URB_FUNCTION_GET_STATUS_FROM_INTERFACE),
    U(IN_URB_FUNCTION_GET_STATUS_FROM_ENDPOINT), U(IN_URB_FUNCTION_GET_STATUS_FROM_OTHER),
    U(IN_URB_FUNCTION_CLASS_OTHER), U(IN_URB_FUNCTION_CLASS_DEVICE), U(IN_URB_FUNCTION_CLASS_INTERFACE),
    U(IN_URB_FUNCTION_CLASS_ENDPOINT), U(IN_URB_FUNCTION_VENDOR_OTHER), U(IN_URB_FUNCTION_VENDOR_DEVICE),
    U(IN_URB_FUNCTION_VENDOR_INTERFACE), U(IN_URB_FUNCTION_VENDOR_ENDPOINT),
    U(IN_URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR), U(IN_URB_FUNCTION_NO_HANDLER),
    U(OUT_URB_FUNCTION_CONTROL_TRANSFER), U(OUT_URB_FUNCTION_CONTROL_TRANSFER_EX),
    U(OUT_URB_FUNCTION_ISOCH_TRANSFER), U(OUT_URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER),
    U(OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), U(OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT),
    U(OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE), U(OUT_URB_FUNCTION_CLASS_OTHER),
    U(OUT_URB_FUNCTION_CLASS_DEVICE), U(OUT_URB_FUNCTION_CLASS_INTERFACE), U(OUT_URB_FUNCTION_CLASS_ENDPOINT),
    U(OUT_URB_FUNCTION_VENDOR_OTHER), U(OUT_URB_FUNCTION_VENDOR_DEVICE), U(OUT_URB_FUNCTION_VENDOR_INTERFACE),
    U(OUT_URB_FUNCTION_VENDOR_ENDPOINT), U(OUT_URB_FUNCTION_NO_HANDLER),
};
static const char *const ioctl_labels[IOCTL_LOG_COUNT] = {
    U(IOCTL_INTERNAL_USB_RESET_PORT), U(IOCTL_INTERNAL_USB_GET_PORT_STATUS), U(IOCTL_INTERNAL_USB_GET_HUB_COUNT),
    U(IOCTL_INTERNAL_USB_CYCLE_PORT), U(IOCTL_INTERNAL_USB_GET_HUB_NAME), U(IOCTL_INTERNAL_USB_GET_BUS_INFO),
    U(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME), U(IOCTL_NO_HANDLER),
};
static const char *const misc_labels[MISC_LOG_COUNT] = {U(LOG_FRINDEX_VIA_KLM), U(LOG_FRINDEX_VIA_DEVFS),
                                                       U(LOG_FRINDEX_FAKE)};
#undef U

void dumpURBInLog(void)
{
    // The ten groups add up to 38, the number of IN_ labels. A new constant needs its label and a
    // larger count here, or it is not printed.
    static const struct counter_group groups[] = {
        {IN_URB_FUNCTION_SELECT_CONFIGURATION, 4},        {IN_URB_FUNCTION_SYNC_CLEAR_STALL, 5},
        {IN_URB_FUNCTION_CONTROL_TRANSFER, 4},            {IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3},
        {IN_URB_FUNCTION_SET_FEATURE_TO_DEVICE, 4},       {IN_URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, 4},
        {IN_URB_FUNCTION_GET_STATUS_FROM_DEVICE, 4},      {IN_URB_FUNCTION_CLASS_OTHER, 4},
        {IN_URB_FUNCTION_VENDOR_OTHER, 4},                {IN_URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, 2}};
    print_groups(URBLog, urb_labels, groups, sizeof groups / sizeof groups[0]);
}

void dumpURBOutLog(void)
{
    // The counts add up to 16, the OUT_ labels that follow the 38 IN_ ones.
    static const struct counter_group groups[] = {{OUT_URB_FUNCTION_CONTROL_TRANSFER, 4},
                                                  {OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3},
                                                  {OUT_URB_FUNCTION_CLASS_OTHER, 4},
                                                  {OUT_URB_FUNCTION_VENDOR_OTHER, 4},
                                                  {OUT_URB_FUNCTION_NO_HANDLER, 1}};
    print_groups(URBLog, urb_labels, groups, sizeof groups / sizeof groups[0]);
}

void dumpIOCTLLog(void)
{
    static const struct counter_group groups[] = {{IOCTL_INTERNAL_USB_RESET_PORT, 4},
                                                  {IOCTL_INTERNAL_USB_GET_HUB_NAME, 4}};
    print_groups(IOCTLLog, ioctl_labels, groups, sizeof groups / sizeof groups[0]);
}

// Prints its three counters on one line with no blank line after it, so it takes the lock itself
// instead of using print_groups.
void dumpMiscLog(void)
{
    lockLog();
    printf("%s:%d %s:%d %s:%d\n", misc_labels[0], (int)miscLog[0], misc_labels[1], (int)miscLog[1], misc_labels[2],
           (int)miscLog[2]);
    fflush(stdout);
    unlockLog();
}
