// Register windows of the board's physical memory, mapped from "/dev/mem"
// (opened read-write with O_SYNC, mapped shared). In a simulated unit the
// node is a sparse file whose offsets are physical addresses, mapped alike.
#pragma once

#include <cstddef>
#include <cstdint>

struct PhysWindow {
    int fd = -1;
    volatile uint8_t *base = nullptr;
    uintptr_t physical = 0;
    size_t size = 0;
};

// Opens "/dev/mem": 0, or -1 with errno set.
int physmem_open(PhysWindow &window);

// Maps `size` bytes at `physical` (page-aligned) on the opened node: 0, or
// -1 with errno set (the node stays open).
int physmem_map(PhysWindow &window, uintptr_t physical, size_t size);

// The 32-bit register at physical address `address` inside the window.
uint32_t physmem_read32(const PhysWindow &window, uintptr_t address);
void physmem_write32(const PhysWindow &window, uintptr_t address, uint32_t value);

// Unmaps and closes what is open.
void physmem_close(PhysWindow &window);
