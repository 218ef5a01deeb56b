// The wiring of the two DVI ports.
#pragma once

struct hal_dvi_port {
    int number;
    const char *bus;             // i2c-dev node of the port's bus
    int readSelectLine;          // 0 while the unit reads the EEPROM
    int writeEnableLine;         // 0 while the unit writes it
    int hotplugLine;             // 1 asserted
    const unsigned char *image;  // the built-in EDID
};

// Port 1 for 1, port 0 for anything else.
const hal_dvi_port &hal_dvi_port_of(int port);
