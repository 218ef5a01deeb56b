// Every DirectFB call of the drawing clients is checked: a failure prints
// where it happened and the failing call, and ends the program through
// DirectFB's fatal error report.
#pragma once

#include <directfb.h>
#include <stdio.h>

#define DFB_CHECKED(call)                                                              \
    do {                                                                                \
        const DFBResult dfbResult = (call);                                             \
        if (dfbResult != DFB_OK) {                                                      \
            fprintf(stderr, "%s <%d>:\n\t", __FILE__, __LINE__);                        \
            DirectFBErrorFatal(#call, dfbResult);                                       \
        }                                                                               \
    } while (0)
