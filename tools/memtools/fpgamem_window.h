/* The FPGA memory window (physical 0x10000000, 256 MB) of the memory tools. */
#ifndef VOST_FPGAMEM_WINDOW_H
#define VOST_FPGAMEM_WINDOW_H

#include <stdint.h>

#define FPGAMEM_BASE 0x10000000u
#define FPGAMEM_SIZE 0x10000000u

extern volatile uint8_t *fpga_mmap_reg;

/* Maps the window once; 0, or -1 after the failure message on standard
 * error. */
int fpga_init_reg(void);

/* Checks that [offset, offset + length) lies in the window; 0 if so, else
 * -1 after a message on standard error. */
int fpgamem_check_range(uint32_t offset, uint64_t length);

#endif
