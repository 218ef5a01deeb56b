// 32-bit registers of a mapped physical memory window, by physical address.
#pragma once

#include "physmem.h"

#include <cstdint>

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
