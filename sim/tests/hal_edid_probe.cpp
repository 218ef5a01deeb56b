// The hardware layer in a simulated unit: prints port 0's EDID as read over
// the unit's bus, its hot-plug state, and the preferred and supported modes.
#include "hal.h"

#include <cstdio>
#include <cstring>

int main()
{
    unsigned char edid[128];
    if (hal_get_edid(edid) != 0) {
        std::printf("edid: unreadable\n");
        return 1;
    }
    std::printf("edid:");
    for (unsigned char byte : edid)
        std::printf(" %02x", byte);
    std::printf("\n");
    const int hotplug = hal_get_hotplug_state(0);
    std::printf("hotplug: %d\n", hotplug);
    char modes[50][16] = {};
    char preferred[16] = {};
    const int status = hal_get_display_resolutions(modes[0], preferred);
    std::printf("preferred: %s\nmodes:", preferred);
    for (const auto &mode : modes)
        if (mode[0])
            std::printf(" %s", mode);
    std::printf("\nstatus: %d\n", status);
    return 0;
}
