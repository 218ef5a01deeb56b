// carrierwatch: resets the Ethernet PHY once each time eth0 loses its link.
#include "board_run.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

// Polls the interface flags about once a second and ends only when the socket cannot be set up or
// the flags cannot be read.
int main()
{
    // Serves only as a handle for the interface ioctl; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "carrierwatch  encountered an error opening a socket");
        std::perror("can't create interface socket");
        return 1;
    }
    // Otherwise the scripts started through board_run would inherit the socket.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        syslog(LOG_ERR, "carrierwatch can't set fd %d to close on exec:", fd);
        std::fprintf(stderr, "can't set fd %d to close on exec: ", fd);
        close(fd);
        return 1;
    }
    // Starting as true makes a link that is already down at start count as lost, so the first pass
    // resets the PHY.
    bool linkWasUp = true;
    for (;;) {
        struct ifreq request;
        // Filled in again on each pass, because the ioctl writes its answer into the same struct.
        std::memset(&request, 0, sizeof request);
        std::strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
            syslog(LOG_ERR, "carrierwatch: eth0,  can't get flags .................");
            std::perror("eth0: can't get flags");
            close(fd);
            return 1;
        }
        if (request.ifr_flags & IFF_RUNNING) {
            linkWasUp = true;
        } else if (linkWasUp) {
            // Runs once per loss: up, down, down, up, down gives two resets. The PHY is held in
            // reset for at least about 20 ms unless a signal cuts the pause short.
            board_run({"/opt/vostrane/hw_scripts/ethernet/put_eth_phy_in_reset.sh"});
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            board_run({"/opt/vostrane/hw_scripts/ethernet/take_eth_phy_out_of_reset.sh"});
            linkWasUp = false;
        }
        sleep(1);
    }
}
