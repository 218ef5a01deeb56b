// 32-bit registers of a mapped physical memory window, by physical address.
#pragma once

#include "physmem.h"

#include <cstddef>
#include <cstdint>
#include <functional>

inline volatile uint32_t *board_reg(const physmem_window &w, uint64_t address)
{
    return reinterpret_cast<volatile uint32_t *>(static_cast<volatile char *>(w.addr) + (address - w.phys));
}

inline uint32_t board_read32(const physmem_window &w, uint64_t address)
{
    return *board_reg(w, address);
}

inline void board_write32(const physmem_window &w, uint64_t address, uint32_t value)
{
    *board_reg(w, address) = value;
}

// The first-generation board's system controller window and its four
// general-purpose backup registers; register 3 holds the start mark that
// the boot reads.
constexpr uintptr_t BOARD1_SYSTEM_WINDOW = 0xFFFF0000;
constexpr size_t BOARD1_SYSTEM_WINDOW_SIZE = 0x10000;
constexpr uintptr_t BOARD1_BACKUP_REGISTER[4] = {0xFFFFFD60, 0xFFFFFD64, 0xFFFFFD68, 0xFFFFFD6C};

// Maps `size` bytes of physical memory at `base`, runs `work` on the window
// and unmaps it: 0, or -1 after saying on standard error why the window
// could not be mapped ("Failed to open /dev/mem (...)" or "Failed to map
// FPGA space <base>:<size> (...)"), with nothing run.
int board_with_window(uintptr_t base, size_t size, const std::function<void(const physmem_window &)> &work);
