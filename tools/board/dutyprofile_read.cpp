// dutyprofile_read: prints the power mode the controller holds. The exit
// status is 1 for DESKTOP, 0 for SIGNAGE and 2 when no mode is set; 1 also
// when the bus cannot be opened (the text then says no mode is set).
#include "powermode.h"

#include <cstdio>

int main()
{
    bool busOpened = true;
    PowerMode mode = checkPowerMode(&busOpened);
    switch (mode) {
    case PowerModeDesktop:
        std::printf("\n\nPower Mode is set to DESKTOP\n");
        break;
    case PowerModeSignage:
        std::printf("\n\nPower Mode is set to SIGNAGE\n");
        break;
    case PowerModeNotSet:
        std::printf("\n\nPower Mode has not been successfully set\n");
        break;
    }
    return busOpened ? mode : 1;
}
