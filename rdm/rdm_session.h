// A display session record, the same in both board generations.
#pragma once

#include <stdint.h>

struct rdm_session {
    int32_t id;
    int32_t width;
    int32_t height;
    int32_t bpp;
    uint32_t reserved[6];
    uint32_t private_data; // address of the area's rdm_private_data
    uint32_t reserved2;
};
