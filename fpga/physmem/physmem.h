/* Physical memory windows through "/dev/mem".
 *
 * The one way a user-space program here reaches a block of the board by its
 * physical address: open "/dev/mem" (O_RDWR | O_SYNC), map the range shared
 * and read-write, use plain loads and stores, unmap. Any physical address
 * and size are accepted: the mapping starts on the page that holds the
 * address and `addr` points at the address itself.
 *
 * On the board "/dev/mem" is the kernel's device. In a simulated unit it is a
 * 4 GiB sparse file (offset = physical address) that every program, the
 * unit's kernel modules and the host (under the unit's layer, `simctl root`)
 * share, so each sees the others' stores; a test seeds registers by writing
 * the file. A range past the end of a regular file is refused (mapping it
 * would succeed and the first load would be a bus error).
 *
 * Each program prints its own messages: the result says which step failed
 * and errno says why.
 */
#ifndef VOST_PHYSMEM_H
#define VOST_PHYSMEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PHYSMEM_DEVICE "/dev/mem"

enum {
    PHYSMEM_OK = 0,
    PHYSMEM_OPEN_FAILED = -1, /* "/dev/mem" could not be opened; errno set */
    PHYSMEM_MAP_FAILED = -2,  /* the range could not be mapped; errno set */
};

struct physmem_window {
    volatile void *addr; /* the physical address asked for; null when not mapped */
    uint64_t phys;       /* that address */
    size_t size;         /* the size asked for */
    void *map_base;      /* what mmap gave (page aligned) */
    size_t map_length;
    int fd;              /* "/dev/mem", open while mapped; -1 when not mapped */
};

/* Maps [phys, phys + size) of "/dev/mem". On failure the window stays
 * unmapped (addr null, fd -1), nothing is left open, and errno holds the
 * cause. size 0 is refused (EINVAL). */
int physmem_map(struct physmem_window *w, uint64_t phys, size_t size);

/* Unmaps the window and closes its descriptor; harmless on a window that is
 * not mapped (or was zero-filled). */
void physmem_unmap(struct physmem_window *w);

#ifdef __cplusplus
}
#endif

#endif
