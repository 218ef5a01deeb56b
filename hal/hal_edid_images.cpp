// The EDID blocks the DVI ports present to a connected computer: EDID 1.3,
// one block, identical but for the serial number and the checksum.
// Their checksums are 0x1C and 0x1B; rx-prodtest's EDID check passes only
// 0x4D and 0x4C, so it fails a port that holds one of these images.
#include "hal.h"

#define HAL_EDID_IMAGE(serial0, checksum)                                                      \
    {                                                                                          \
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, /* header */                            \
        0x5A, 0x92,                                     /* manufacturer "VTR" */                \
        0x04, 0x00,                                     /* product code 0x0004 */               \
        serial0, 0x02, 0x96, 0x49,                      /* serial number, little-endian */      \
        0x17, 0x18,                                     /* week 23 of 2014 */                   \
        0x01, 0x03,                                     /* EDID 1.3 */                          \
        0x80,                                           /* digital input */                     \
        0x34, 0x20,                                     /* 52 cm x 32 cm */                     \
        0x78,                                           /* gamma 2.2 */                         \
        0x2A,            /* active-off, RGB, preferred timing in the first descriptor */        \
        0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54, /* chromaticity */          \
        0x21, 0x08, 0x00, /* 640x480, 800x600, 1024x768 at 60 Hz */                             \
        /* 1600x1200 1280x1024 1280x960 1280x800 1440x900 1680x1050 1400x1050 1280x720 */      \
        0xA9, 0x40, 0x81, 0x80, 0x81, 0x40, 0x81, 0x00, 0x95, 0x00, 0xB3, 0x00, 0x90, 0x40,     \
        0x81, 0xC0,                                                                            \
        /* 1920x1080 at 148.5 MHz, both syncs positive */                                     \
        0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0xE0, 0x0E,     \
        0x11, 0x00, 0x00, 0x1E,                                                                \
        /* 1920x1200 at 154 MHz, reduced blanking, vertical sync negative */                  \
        0x28, 0x3C, 0x80, 0xA0, 0x70, 0xB0, 0x23, 0x40, 0x30, 0x20, 0x36, 0x00, 0x06, 0x44,     \
        0x21, 0x00, 0x00, 0x1A,                                                                \
        /* range limits: 50-63 Hz, 30-81 kHz, 170 MHz */                                      \
        0x00, 0x00, 0x00, 0xFD, 0x00, 0x32, 0x3F, 0x1E, 0x51, 0x11, 0x00, 0x0A, 0x20, 0x20,     \
        0x20, 0x20, 0x20, 0x20,                                                                \
        /* monitor name "VostNode-DH1" */                                                     \
        0x00, 0x00, 0x00, 0xFC, 0x00, 'V', 'o', 's', 't', 'N', 'o', 'd', 'e', '-', 'D', 'H',    \
        '1', 0x0A,                                                                             \
        0x00,    /* no extensions */                                                           \
        checksum                                                                               \
    }

const unsigned char dvi_0[HAL_EDID_EEPROM_SIZE] = HAL_EDID_IMAGE(0xD2, 0x1C);
const unsigned char dvi_1[HAL_EDID_EEPROM_SIZE] = HAL_EDID_IMAGE(0xD3, 0x1B);
