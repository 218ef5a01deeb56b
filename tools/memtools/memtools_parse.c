/*
 * Turns command line text into 32-bit numbers and reports refusals for the memory tools. Both
 * public number parsers go through one digit loop that differs only in its base, and the offset
 * and size helper builds on them, stopping at the first argument that fails.
 */
#include "memtools_parse.h"

#include <stdio.h>

static int digit_value(char c, unsigned base)
{
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v;
}

static int parse(const char *text, unsigned base, uint32_t *value)
{
    if (!text)
        return -1;
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    /* Tested after the prefix is skipped, so "0x" alone is refused just like an empty string. */
    if (!*text)
        return -1;
    uint64_t v = 0;
    for (; *text; text++) {
        const int d = digit_value(*text, base);
        if (d < 0)
            return -1;
        v = v * base + (unsigned)d;
        /* Checking after every digit keeps v within 32 bits before the next multiplication, so the
           64-bit sum cannot overflow. Hexadecimal 100000000 reaches 2^32 at its ninth digit and is
           refused, with *value left unwritten. */
        if (v > UINT32_MAX)
            return -1;
    }
    *value = (uint32_t)v;
    return 0;
}

int memtools_parse_hex(const char *text, uint32_t *value)
{
    return parse(text, 16, value);
}

int memtools_parse_dec(const char *text, uint32_t *value)
{
    return parse(text, 10, value);
}

int memtools_refuse(const char *reason, const char *text)
{
    fprintf(stderr, "%s: %s\n", reason, text);
    return 255;
}

int memtools_parse_offset_size(int argc, char **argv, uint32_t *offset, uint32_t *size)
{
    if (argc != 3) {
        printf("\n dump memory test: <test> 0xaddress size\n");
        printf("\n there must be 3 args. argc=%d!!!\n", argc);
        return 255;
    }
    if (memtools_parse_hex(argv[1], offset) != 0)
        return memtools_refuse("offset is not a hexadecimal number", argv[1]);
    if (memtools_parse_dec(argv[2], size) != 0)
        return memtools_refuse("size is not a decimal number", argv[2]);
    return 0;
}
