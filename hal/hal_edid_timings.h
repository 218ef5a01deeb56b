/* The names of the EDID timings that a block gives by a bit rather than by
 * figures (established timings I and II with the manufacturer's timing, and
 * established timings III), and the 15 modes a receiver supports. Both EDID
 * decoders read these: the board's (hal_modes.cpp) and the first-generation
 * front end's resolution page, which decodes by rules of its own. */
#ifndef HAL_EDID_TIMINGS_H
#define HAL_EDID_TIMINGS_H

#include "hal.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hal_edid_timing {
    int byte;           /* offset in the base block */
    unsigned char mask; /* the timing's bit in that byte */
    const char *name;
};

/* Byte 35 from bit 0, then byte 36 from bit 0, then byte 37 bit 7: the
 * order in which the decoders list them. */
#define HAL_EDID_ESTABLISHED_TIMINGS 17
extern const struct hal_edid_timing hal_edid_established_timings[HAL_EDID_ESTABLISHED_TIMINGS];

/* Established timings III: descriptor bytes 6 to 11, each from bit 7 down
 * (byte 11 bits 7 to 4 last). */
#define HAL_EDID_ESTABLISHED_TIMINGS_III 44
extern const char *const hal_edid_established_timings_iii[HAL_EDID_ESTABLISHED_TIMINGS_III];

/* The supported modes, in the order they are offered. */
extern const char *const hal_supported_modes[HAL_SUPPORTED_MODES];

#ifdef __cplusplus
}
#endif

#endif
