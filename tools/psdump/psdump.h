/* Shared by the processing-system register dump tools: each maps its block
 * of /dev/mem once and reads it with plain loads. */
#ifndef VOST_PSDUMP_H
#define VOST_PSDUMP_H

#include <stdint.h>

/* Maps [base, base + size) of /dev/mem; on failure prints "Failed to open
 * /dev/mem (%s)\n", or map_failure (a format taking base, size and the error
 * text), on standard error and ends the process with status 255. With
 * settle, waits 1 second before returning, as the block's first read must. */
volatile uint8_t *psdump_map(uint32_t base, uint32_t size, const char *map_failure, int settle);

static inline uint32_t psdump_read32(volatile uint8_t *block, uint32_t offset)
{
    return *(volatile uint32_t *)(block + offset);
}

static inline void psdump_write32(volatile uint8_t *block, uint32_t offset, uint32_t value)
{
    *(volatile uint32_t *)(block + offset) = value;
}

/* Sleeps the given milliseconds. */
void psdump_pause_ms(unsigned ms);

#endif
