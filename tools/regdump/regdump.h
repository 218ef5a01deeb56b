/* The register-table walk shared by the FPGA dump tools: each row is read
 * with its width through the tool's own reader and printed in the tools'
 * common line layout, label padded to the offset column. */
#ifndef VOST_REGDUMP_H
#define VOST_REGDUMP_H

#include <stdint.h>

typedef uint32_t (*regdump_reader)(uint32_t offset, int width);

struct regdump_row {
    const char *label; /* NULL ends a table */
    uint16_t offset;
    uint8_t width;     /* 8, 16 or 32 */
};

/* "\n <label padded to 47>0x<offset>:<value %8x>"; returns the value. */
uint32_t regdump_row(regdump_reader read, const char *label, uint32_t offset, int width);
/* The same with the value in decimal, "%8d(D)". */
uint32_t regdump_row_decimal(regdump_reader read, const char *label, uint32_t offset, int width);
/* Every row of a table, in order. */
void regdump_table(regdump_reader read, const struct regdump_row *rows);

#endif
