// Stand-in for the second-generation display session daemon, which is not
// part of this system: it owns the display session area and answers each
// "99" that a client writes to the message ring by resetting the area. Other
// ring messages are read and ignored. Runs in the foreground until SIGTERM
// or SIGINT; the area stays for the next daemon.
#include "sessiond_area.h"

#include "kestal_syslog.h"
#include "rdm.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t stopRequested;
// Set while the daemon may sleep in read(): a stop then jumps out of it, so
// a stop can never slip in between checking the flag and starting to wait.
// The ring device has no poll (a poll on it is always "readable"), so the
// wait is the read itself.
static volatile sig_atomic_t jumpArmed;
static sigjmp_buf stopJump;

static void sessiond_request_stop(int)
{
    stopRequested = 1;
    if (jumpArmed) {
        jumpArmed = 0;
        siglongjmp(stopJump, 1);
    }
}

// The stop signals stay blocked except while reading.
static void sessiond_install_stop_handlers(sigset_t *readMask)
{
    struct sigaction action;
    sigset_t stopSignals;

    memset(&action, 0, sizeof action);
    action.sa_handler = sessiond_request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, readMask);
    sigdelset(readMask, SIGTERM);
    sigdelset(readMask, SIGINT);
}

// One read with the stop signals open; -1 with errno EINTR after a stop.
static ssize_t sessiond_read_stoppable(int fd, char *buf, size_t count, const sigset_t *readMask)
{
    sigset_t blocked;
    // sigsetjmp saves the blocked mask; the jump restores it.
    if (sigsetjmp(stopJump, 1) != 0) {
        errno = EINTR;
        return -1;
    }
    jumpArmed = 1;
    sigprocmask(SIG_SETMASK, readMask, &blocked);
    const ssize_t n = read(fd, buf, count);
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    jumpArmed = 0;
    errno = saved;
    return n;
}

// One two-character message; false at a stop, an error or end of file.
static bool sessiond_read_message(int fd, const sigset_t *readMask, char message[2])
{
    size_t got = 0;
    while (got < 2 && !stopRequested) {
        const ssize_t n = sessiond_read_stoppable(fd, message + got, 2 - got, readMask);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            kestal_syslog(3, "sessiond_standin: end of file on %s\n", RDM_EVRING_DEVICE);
            return false;
        } else if (errno != EINTR) {
            kestal_syslog(3, "sessiond_standin: cannot read %s: %s\n", RDM_EVRING_DEVICE,
                          strerror(errno));
            return false;
        }
    }
    return got == 2;
}

static const char kUsage[] =
    "usage: sessiond_standin (no arguments)\n"
    "Stand-in for the display session daemon: answers each \"99\" written to\n"
    "/dev/evring by resetting the display session area. Runs until SIGTERM or SIGINT.\n";

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 1) {
        fputs(kUsage, stderr);
        return 2;
    }
    sigset_t readMask;
    sessiond_install_stop_handlers(&readMask);

    // Read-write, so that a FIFO in place of the device (where a test has one)
    // never reports end of file while no client has it open.
    const int fd = open(RDM_EVRING_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kestal_syslog(3, "sessiond_standin: cannot open %s: %s\n", RDM_EVRING_DEVICE,
                      strerror(errno));
        return 1;
    }
    rdm_handle *handle = rdm_register();
    if (!handle) {
        close(fd);
        return 1;
    }
    sessiond_reset_area(handle->s, true);
    kestal_syslog(6, "sessiond_standin: display session area ready (shm id %d)\n", handle->sid);

    int status = 0;
    char message[2];
    while (!stopRequested) {
        if (!sessiond_read_message(fd, &readMask, message)) {
            status = stopRequested ? 0 : 1;
            break;
        }
        if (message[0] == '9' && message[1] == '9') {
            sessiond_reset_area(handle->s, false);
            kestal_syslog(6, "sessiond_standin: display session area reset\n");
        } else {
            kestal_syslog(7, "sessiond_standin: ignoring message %c%c\n", message[0], message[1]);
        }
    }
    kestal_syslog(6, "sessiond_standin: stopped\n");
    rdm_unregister(handle);
    close(fd);
    return status;
}
