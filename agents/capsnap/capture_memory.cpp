/*
 * Maps the FPGA's windows on demand and moves bytes and register values through them. The three
 * windows are file-level state, and a non-null addr marks one as mapped. Range checks come before
 * an access: the memory copies answer -1, while the register functions end the program. The copies
 * do not map anything themselves and need fpga_init_mem first, whereas read_data maps what it
 * uses. Nothing here is locked, so concurrent callers would have to serialise their calls.
 */
#include "capture_memory.h"

#include "physmem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t address = 0;
uint32_t value = 0;

namespace {

physmem_window regWindow = {nullptr, 0, 0, nullptr, 0, -1};
physmem_window memWindow = {nullptr, 0, 0, nullptr, 0, -1};
physmem_window fifoWindow = {nullptr, 0, 0, nullptr, 0, -1};

int mapWindow(physmem_window &window, uint64_t base, size_t size)
{
    // Makes repeated calls cheap, which read_data relies on as it asks for both mappings with each
    // byte.
    if (window.addr)
        return 0;
    int result = physmem_map(&window, base, size);
    if (result == PHYSMEM_OPEN_FAILED) {
        std::fprintf(stderr, "Failed to open /dev/mem (%s)\n", std::strerror(errno));
        return -1;
    }
    if (result != PHYSMEM_OK) {
        std::fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(base),
                     static_cast<unsigned>(size), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Does no check of its own; callers pass inMemory first.
volatile uint8_t *memAt(uint32_t offset)
{
    return static_cast<volatile uint8_t *>(memWindow.addr) + offset;
}

bool inMemory(uint32_t offset, size_t length)
{
    // Testing length first keeps the subtraction from wrapping. Written this way offset + length
    // is not computed and cannot overflow: offset 0x0FFFFFFF fits with length 1 and fails with
    // length 2.
    return memWindow.addr && length <= CAPTURE_MEM_SIZE && offset <= CAPTURE_MEM_SIZE - length;
}

// A register address inside the window for an access of `width` bytes, or
// ends the program: an address from the command line past the window would
// fault.
volatile uint8_t *registerAt(const char *addressText, size_t width)
{
    address = static_cast<uint32_t>(std::strtoul(addressText, nullptr, 16));
    // Subtracting the width keeps the last byte inside too: a 16-bit access may start at 0xFFFE at
    // most.
    if (!regWindow.addr || address > CAPTURE_REG_SIZE - width) {
        std::fprintf(stderr, "Register 0x%x is outside the register window\n", address);
        std::exit(-1);
    }
    return static_cast<volatile uint8_t *>(regWindow.addr) + address;
}

} // namespace

int fpga_init_reg()
{
    return mapWindow(regWindow, CAPTURE_REG_BASE, CAPTURE_REG_SIZE);
}

int fpga_init_mem()
{
    return mapWindow(memWindow, CAPTURE_MEM_BASE, CAPTURE_MEM_SIZE);
}

int fpga_init_fifo()
{
    return mapWindow(fifoWindow, CAPTURE_MEM_BASE, 4);
}

void fpga_deinit()
{
    physmem_unmap(&memWindow);
    physmem_unmap(&regWindow);
    physmem_unmap(&fifoWindow);
}

int fpga_memcpy_norm(uint32_t offset, void *destination, size_t length)
{
    if (!inMemory(offset, length))
        return -1;
    uint8_t *out = static_cast<uint8_t *>(destination);
    // Copies through a volatile pointer one byte at a time, so the accesses are not merged or
    // dropped as memcpy's could be.
    for (size_t i = 0; i < length; ++i)
        out[i] = memAt(offset)[i];
    return 0;
}

int fpga_memcpy_new(uint32_t offset, const void *source, size_t length)
{
    if (!inMemory(offset, length))
        return -1;
    const uint8_t *in = static_cast<const uint8_t *>(source);
    for (size_t i = 0; i < length; ++i)
        memAt(offset)[i] = in[i];
    return 0;
}

int fpga_memcpy()
{
    return -1;
}

int read_data(uint8_t *destination, uint32_t offset)
{
    if (fpga_init_reg() != 0 || fpga_init_mem() != 0)
        return -1;
    // A null destination makes the call a pure mapping step; both windows are mapped by now.
    if (!destination)
        return 0;
    return fpga_memcpy_norm(offset, destination, 1);
}

void write_to_reg_8(const char *addressText, const char *valueText)
{
    if (fpga_init_reg() != 0)
        std::exit(-1);
    value = static_cast<uint32_t>(std::strtoul(valueText, nullptr, 16));
    *registerAt(addressText, 1) = static_cast<uint8_t>(value);
}

void write_to_reg_16(const char *addressText, const char *valueText)
{
    if (fpga_init_reg() != 0)
        std::exit(-1);
    value = static_cast<uint32_t>(std::strtoul(valueText, nullptr, 16));
    *reinterpret_cast<volatile uint16_t *>(registerAt(addressText, 2)) = static_cast<uint16_t>(value);
}

void write_to_reg_32(const char *addressText, const char *valueText)
{
    // Does not map the window, unlike the 8-bit and 16-bit writes. Without an earlier
    // fpga_init_reg, registerAt ends the program.
    value = static_cast<uint32_t>(std::strtoul(valueText, nullptr, 16));
    *reinterpret_cast<volatile uint32_t *>(registerAt(addressText, 4)) = value;
}

uint32_t read_from_reg_8(const char *addressText)
{
    // The reads need fpga_init_reg to have run as well. The result also stays in the global value
    // until the next register call.
    value = *registerAt(addressText, 1);
    return value;
}

uint32_t read_from_reg_16(const char *addressText)
{
    // One 16-bit volatile load, so both halves come from the same access; the address is expected
    // to be even.
    value = *reinterpret_cast<volatile uint16_t *>(registerAt(addressText, 2));
    return value;
}

uint32_t read_from_reg_32(const char *addressText)
{
    value = *reinterpret_cast<volatile uint32_t *>(registerAt(addressText, 4));
    return value;
}

int compare_flags(const char *a, const char *b)
{
    if (std::strcmp(a, b) == 0)
        return 0;
    std::printf("Flag was not set.. exiting!");
    std::exit(-1);
}
