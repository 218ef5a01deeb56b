/*
 * Opens, maps, accesses and closes one window of physical memory, whose state is kept in the
 * caller's PhysWindow. Opening comes first, then mapping; the register functions need a mapped
 * window and an address inside it.
 */
#include "physmem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

int physmem_open(PhysWindow &window)
{
    window.fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    return window.fd < 0 ? -1 : 0;
}

int physmem_map(PhysWindow &window, uintptr_t physical, size_t size)
{
    void *at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, window.fd, static_cast<off_t>(physical));
    if (at == MAP_FAILED)
        return -1;
    window.base = static_cast<volatile uint8_t *>(at);
    window.physical = physical;
    window.size = size;
    return 0;
}

uint32_t physmem_read32(const PhysWindow &window, uintptr_t address)
{
    // Address 0xF8000258 in a window at 0xF8000000 is byte 0x258 from base.
    return *reinterpret_cast<volatile uint32_t *>(window.base + (address - window.physical));
}

void physmem_write32(const PhysWindow &window, uintptr_t address, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t *>(window.base + (address - window.physical)) = value;
}

void physmem_close(PhysWindow &window)
{
    if (window.base)
        munmap(const_cast<uint8_t *>(window.base), window.size);
    // With both members reset, a second close does nothing.
    window.base = nullptr;
    if (window.fd >= 0)
        close(window.fd);
    window.fd = -1;
}
