/* Strict number parsing for the command lines of the register and memory
 * tools: the whole argument must be the number, nothing else; and the
 * refusal of an argument, which says why. */
#ifndef VOST_MEMTOOLS_PARSE_H
#define VOST_MEMTOOLS_PARSE_H

#include <stdint.h>

/* Hexadecimal with an optional 0x or 0X prefix, at most 32 bits; 0 on
 * success, -1 for anything else (empty, sign, blanks, other characters). */
int memtools_parse_hex(const char *text, uint32_t *value);

/* Decimal, at most 32 bits; 0 on success, -1 otherwise. */
int memtools_parse_dec(const char *text, uint32_t *value);

/* Prints "<reason>: <text>" on standard error; returns the tools' exit
 * status for a refused request, 255. */
int memtools_refuse(const char *reason, const char *text);

/* The command line "<program> <offset> <size>" of the FPGA memory tools:
 * offset hexadecimal, size decimal. 0, or the exit status 255 after saying
 * what is wrong (the usage lines for a wrong count, else the refusal). */
int memtools_parse_offset_size(int argc, char **argv, uint32_t *offset, uint32_t *size);

#endif
