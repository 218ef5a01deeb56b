#include "rdm_ready.h"

#include "rdm_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The device is opened without blocking so that a stand-in FIFO without a
// reader cannot stall the client here; the write itself blocks as on the
// device. `quiet` keeps a repeated request from logging the same failure
// every time.
static void rdm_write_reset_request(bool quiet)
{
    const int fd = open(RDM_EVRING_DEVICE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (!quiet)
            rdm_log(4, "Cannot open %s: %s\n", RDM_EVRING_DEVICE, strerror(errno));
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (write(fd, "99", 2) != 2 && !quiet)
        rdm_log(4, "Cannot write to %s: %s\n", RDM_EVRING_DEVICE, strerror(errno));
    close(fd);
}

void rdm_ask_for_reset(void)
{
    fputs("rdm init: 99 to evring\n", stderr);
    rdm_write_reset_request(false);
}

void rdm_ask_for_reset_again(void)
{
    rdm_write_reset_request(true);
}
