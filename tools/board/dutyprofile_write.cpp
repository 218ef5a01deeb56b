// dutyprofile_write DESKTOP|SIGNAGE: sets the power mode in the power-mode
// controller and reports the mode read back.
#include "board_i2c.h"
#include "powermode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::printf("\nUsage: dutyprofile_write <mode>");
        std::printf("\nmode is DESKTOP or SIGNAGE\n");
        std::exit(-1);
    }
    int fd = board_i2c_open(0x4E);
    if (fd < 0)
        return 1;
    PowerMode requested;
    if (std::strcmp(argv[1], "DESKTOP") == 0) {
        requested = PowerModeDesktop;
    } else if (std::strcmp(argv[1], "SIGNAGE") == 0) {
        requested = PowerModeSignage;
    } else {
        std::printf("\n\nNot a valid Mode Request");
        std::printf("\nMode must be DESKTOP or SIGNAGE\n");
        close(fd);
        return 1;
    }
    int failed = powermode_write(fd, requested);
    close(fd);
    if (failed != 0) {
        std::printf("FATAL%d: cannot set register\n", (requested == PowerModeDesktop ? 0 : 3) + failed - 1);
        return 1;
    }
    // A controller that reads back another mode than the one asked for has
    // not taken the request: that is a failure, never a success.
    if (checkPowerMode() != requested) {
        std::printf("\nError: Power Mode not set correctly");
        return 1;
    }
    std::printf(requested == PowerModeDesktop ? "\nPower Mode set to DESKTOP as requested\n"
                                              : "\nPower Mode set to SIGNAGE as requested\n");
    return 0;
}
