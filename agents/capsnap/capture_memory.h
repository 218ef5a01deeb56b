// Capture-memory access: the FPGA's 64 KB register window (physical
// 0x40000000) and the 256 MB capture memory (physical 0x10000000), mapped
// once from /dev/mem; byte copies out of and into the capture memory, and
// register reads and writes by hexadecimal address text.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t CAPTURE_REG_BASE = 0x40000000;
constexpr size_t CAPTURE_REG_SIZE = 0x10000;
constexpr uint64_t CAPTURE_MEM_BASE = 0x10000000;
constexpr size_t CAPTURE_MEM_SIZE = 0x10000000;

// The last register address and value the register operations used.
extern uint32_t address;
extern uint32_t value;

// 0 when mapped (now or before), -1 after the failure message.
int fpga_init_reg();
int fpga_init_mem();
int fpga_init_fifo();
void fpga_deinit();

// Copies out of / into the capture memory at `offset`: 0, or -1 when the
// range leaves the window (nothing copied).
int fpga_memcpy_norm(uint32_t offset, void *destination, size_t length);
int fpga_memcpy_new(uint32_t offset, const void *source, size_t length);
int fpga_memcpy();

// Maps both windows when needed and copies one byte from the capture memory;
// with no destination, the register mapping's result.
int read_data(uint8_t *destination, uint32_t offset);

void write_to_reg_8(const char *addressText, const char *valueText);
void write_to_reg_16(const char *addressText, const char *valueText);
void write_to_reg_32(const char *addressText, const char *valueText);
uint32_t read_from_reg_8(const char *addressText);
uint32_t read_from_reg_16(const char *addressText);
uint32_t read_from_reg_32(const char *addressText);

// 0 when equal; otherwise "Flag was not set.. exiting!" and exit(-1).
int compare_flags(const char *a, const char *b);
