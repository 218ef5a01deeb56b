// keepalive_ticker: keeps the watchdog alive with a keep-alive request every
// second; ends with status 1 when the watchdog cannot be opened or a request
// fails, naming the condition that failed.
#include "watchdog_access.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main()
{
    int wdt_fd = platform_watchdog_open("/dev/watchdog", O_WRONLY);
    if (!(wdt_fd != -1)) {
        std::fprintf(stderr, "keepalive_ticker: failed: wdt_fd != -1\n");
        return 1;
    }
    for (;;) {
        int ret = platform_watchdog_keepalive(wdt_fd);
        if (!(ret == 0)) {
            std::fprintf(stderr, "keepalive_ticker: failed: ret==0\n");
            close(wdt_fd);
            return 1;
        }
        usleep(1000000);
    }
}
