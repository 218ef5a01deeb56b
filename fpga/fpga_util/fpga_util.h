/* FPGA host-interface access: the FPGA's 64 KB register window and block
 * transfers to and from the FPGA's own memory through the host interface's
 * FIFO data port, both mapped from /dev/mem.
 *
 * Each program compiles its own copy for one board generation
 * (FPGA_UTIL_GENERATION 1: Fennic, register window at 0x30000000;
 * 2: Kestal, at 0x40000000) and, for the display and cursor listers, with
 * the start-up level check (FPGA_UTIL_STARTUP_CHECK 1): see fpga_util_add()
 * in fpga/fpga_util/CMakeLists.txt.
 */
#ifndef VOST_FPGA_UTIL_H
#define VOST_FPGA_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_REG_WINDOW_SIZE 0x10000u
#define FPGA_FIFO_PORT_BASE 0x20000000u
#define FPGA_FIFO_PORT_SIZE 4u

/* Host-interface registers (offsets in the register window). */
#define HOST_INTERFACE_CONTROL_ADDR 0x8180u
#define HOST_INTERFACE_MODE_ADDR 0x8184u
#define HOST_INTERFACE_BASE_ADDR 0x8190u
#define HOST_INTERFACE_BYTE_COUNT_ADDR 0x81A0u
#define HOST_INTERFACE_WRITE_LEVEL_ADDR 0x81B0u
#define HOST_INTERFACE_READ_LEVEL_ADDR 0x81B4u
#define HOST_INTERFACE_ADDRESS_LEVEL_ADDR 0x81B8u
#define ADDR_HOST_HIFDBGST 0x81C0u
#define ADDR_HOST_HIFDBGCTR 0x81C2u
#define ADDR_HOST_HIFDBGPTR 0x81C4u

#define HOST_INTERFACE_CMD_WRITE 0x10u
#define HOST_INTERFACE_CMD_READ 0x20u
#define HOST_INTERFACE_FIFO_EMPTY 0x40u
#define HOST_INTERFACE_MAX_BURST 0x8000u

extern volatile uint8_t *fpga_mmap_reg;
extern volatile uint32_t *fpga_mmap_fifo;

int fpga_init_reg(void);
int fpga_init_fifo(void);
void fpga_deinit(void);

uint32_t R32reg(uint32_t address);
uint16_t R16reg(uint32_t address);
uint8_t R8reg(uint32_t address);
void W32reg(uint32_t address, uint32_t value);
void W16reg(uint32_t address, uint32_t value);
void W8reg(uint32_t address, uint32_t value);

int wait_alevel_empty(void);
int wait_wlevel_empty(void);

/* count bytes, rounded up to 16 on the FPGA side; only count bytes of the
 * caller's buffer are ever read or written. */
void fpga_memory_write(uint32_t dest, const void *src, uint32_t count);
void fpga_memory_read(void *dest, uint32_t src, uint32_t count);
void fpga_memset(uint32_t dest, uint8_t val, uint32_t len);

/* How the library reaches the hardware: by default plain loads and stores on
 * the two mappings. A test installs a model of the host interface here (the
 * register window stays the mapped memory for everything the model does not
 * serve). Null restores the default. */
struct fpga_util_backend {
    uint32_t (*reg_read)(uint32_t address, int width);
    void (*reg_write)(uint32_t address, uint32_t value, int width);
    void (*fifo_write)(uint32_t word);
    uint32_t (*fifo_read)(void);
};
void fpga_util_set_backend(const struct fpga_util_backend *backend);

#ifdef __cplusplus
}
#endif

#endif
