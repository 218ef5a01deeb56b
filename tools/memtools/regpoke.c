/* Register read/write tool, one design built once per register window:
 *
 *   <tool> R <offset> <width>
 *   <tool> W <offset> <value> <width>
 *
 * offset and value hexadecimal (0x optional), width 32 or 8. The build gives
 * the window (REGPOKE_BASE, REGPOKE_SIZE), the names of its functions
 * (REGPOKE_PREFIX: fpga, gem, smcc, gpio, slcr), the text of its messages
 * (REGPOKE_LABEL), whether a successful mapping is reported
 * (REGPOKE_REPORTS_MAPPING) and whether lines show the physical address
 * rather than the offset (REGPOKE_PRINTS_PHYSICAL).
 */
#include "memtools_parse.h"
#include "physmem.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Two levels are needed because ## does not expand its operands. The outer macro expands
   REGPOKE_PREFIX first, so a prefix of gem yields gem_init_reg instead of REGPOKE_PREFIX_init_reg. */
#define REGPOKE_PASTE2(a, b) a##b
#define REGPOKE_PASTE(a, b) REGPOKE_PASTE2(a, b)
#define REGPOKE_NAME(suffix) REGPOKE_PASTE(REGPOKE_PREFIX, suffix)

#define WINDOW_INIT REGPOKE_NAME(_init_reg)
#define WINDOW_READ32 REGPOKE_NAME(_read32)
#define WINDOW_WRITE32 REGPOKE_NAME(_write32)
#define WINDOW_POINTER REGPOKE_NAME(_mmap_reg)

int WINDOW_INIT(void);
int WINDOW_READ32(uint32_t address, uint32_t *buffer);
int WINDOW_WRITE32(uint32_t address, const uint32_t *buffer);

/* Null until the mapping succeeds; WINDOW_INIT uses it as its "already done" flag, so a failed
   attempt can be repeated. */
volatile uint8_t *WINDOW_POINTER;
static struct physmem_window window;

int WINDOW_INIT(void)
{
    if (WINDOW_POINTER)
        return 0;
    const int r = physmem_map(&window, REGPOKE_BASE, REGPOKE_SIZE);
    if (r == PHYSMEM_OPEN_FAILED) {
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
        return -1;
    }
    if (r != PHYSMEM_OK) {
        fprintf(stderr, "Failed to map " REGPOKE_LABEL " 0x%08x:0x%08x (%s)\n", (unsigned)REGPOKE_BASE,
                (unsigned)REGPOKE_SIZE, strerror(errno));
        return -1;
    }
    WINDOW_POINTER = (volatile uint8_t *)window.addr;
    /* The report goes to standard error, which leaves standard output to the result line. The cast
       prints the low 32 bits of the pointer. */
    if (REGPOKE_REPORTS_MAPPING)
        fprintf(stderr, REGPOKE_LABEL " mapped to: 0x%x\n", (unsigned)(uintptr_t)WINDOW_POINTER);
    return 0;
}

int WINDOW_READ32(uint32_t address, uint32_t *buffer)
{
    if (WINDOW_INIT() != 0)
        return -1;
    *buffer = *(volatile uint32_t *)(WINDOW_POINTER + address);
    return 0;
}

int WINDOW_WRITE32(uint32_t address, const uint32_t *buffer)
{
    if (WINDOW_INIT() != 0)
        return -1;
    *(volatile uint32_t *)(WINDOW_POINTER + address) = *buffer;
    return 0;
}

static void usage(int argc)
{
    printf("\n fpga reg space RW test: <test> R 0xaddress 32|8\n");
    printf("\n fpga reg space RW test: <test> W 0xaddress 0xvalue 32|8\n");
    printf("\n there must be 3 or 4 args. argc=%d!!!\n", argc);
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        usage(argc);
        return 255;
    }
    /* Just the first character decides, so "Write" is taken like "W". */
    const char op = argv[1][0];
    const int write = op == 'W' || op == 'w';
    if (!write && op != 'R' && op != 'r') {
        printf("\nargv[1] must be W|R");
        return 255;
    }
    /* "W 0 32" has four arguments and passes the count test above, so the missing one is caught
       here, before 32 could be taken for the value. */
    if (write && argc != 5)
        return memtools_refuse("a write needs a value and a width", argv[1]);

    uint32_t offset, value = 0, width;
    if (memtools_parse_hex(argv[2], &offset) != 0)
        return memtools_refuse("offset is not a hexadecimal number", argv[2]);
    if (write && memtools_parse_hex(argv[3], &value) != 0)
        return memtools_refuse("value is not a hexadecimal number", argv[3]);
    /* The width follows the value in a write and the offset in a read. A read with five arguments
       therefore ignores the last one. */
    const char *width_text = write ? argv[4] : argv[3];
    if (memtools_parse_dec(width_text, &width) != 0 || (width != 32 && width != 8)) {
        printf("\nargv[4] must be 8|32\n");
        return 255;
    }
    /* The 64-bit sum keeps an offset near 2^32 from wrapping back into the window. With a window
       of 0x1000 bytes, 0xffc + 4 is accepted and 0xffd + 4 = 0x1001 is refused. */
    if ((uint64_t)offset + width / 8 > REGPOKE_SIZE)
        return memtools_refuse("offset is outside the register window", argv[2]);
    /* Comes after the range test, so an offset that breaks both rules is reported as outside the
       window. Byte accesses may use any offset in it. */
    if (width == 32 && offset % 4 != 0)
        return memtools_refuse("a 32-bit offset must be a multiple of 4", argv[2]);

    /* Mapping waits until the request has passed its checks, so a refused one never opens
       /dev/mem. */
    if (WINDOW_INIT() != 0)
        return 255;
    /* Affects the printed text alone; the access below uses the offset from the mapped base in
       either case. */
    const uint32_t shown = REGPOKE_PRINTS_PHYSICAL ? (uint32_t)REGPOKE_BASE + offset : offset;
    volatile uint8_t *at = WINDOW_POINTER + offset;
    /* Each branch makes one volatile access of the requested width. This matters for device
       registers, where a wider or repeated access can have effects of its own. */
    if (width == 32 && write) {
        *(volatile uint32_t *)at = value;
        printf("\n Wrote(32) 0x%08x to 0x%08x\n", value, shown);
    } else if (width == 32) {
        printf("\n Read(32) 0x%08x from 0x%08x\n", *(volatile uint32_t *)at, shown);
    } else if (write) {
        *at = (uint8_t)value;
        printf("\n Wrote(8) 0x%02x to 0x%08x\n", value, shown);
    } else {
        printf("\n Read(8) 0x%02x from 0x%08x\n", *at, shown);
    }
    physmem_unmap(&window);
    return 0;
}
