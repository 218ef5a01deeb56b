// Erasing an mtd partition's block.
#pragma once

#include <cstddef>

// MEMERASE over [0, length). A regular file standing in for the partition
// refuses the request; it is then filled with 0xFF, as erased flash reads.
// The request's result: 0, or negative on failure.
int mtd_erase(int fd, size_t length);
