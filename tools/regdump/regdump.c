/*
 * Reads registers through the caller's reader and prints one line for each; a table is walked
 * until a row with a NULL label.
 */
#include "regdump.h"

#include <stdio.h>

uint32_t regdump_row(regdump_reader read, const char *label, uint32_t offset, int width)
{
    const uint32_t v = read(offset, width);
    printf("\n %-47s0x%04x:%8x", label, offset, v);
    return v;
}

uint32_t regdump_row_decimal(regdump_reader read, const char *label, uint32_t offset, int width)
{
    const uint32_t v = read(offset, width);
    /* The cast makes the value signed, so 0xFFFFFFFF prints as -1. */
    printf("\n %-47s0x%04x:%8d(D)", label, offset, (int)v);
    return v;
}

void regdump_table(regdump_reader read, const struct regdump_row *rows)
{
    for (; rows->label; rows++)
        regdump_row(read, rows->label, rows->offset, rows->width);
}
