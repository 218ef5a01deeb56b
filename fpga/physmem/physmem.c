/*
 * Turns a physical range into a page-aligned shared mapping and back. The window keeps both what
 * mmap gave, which munmap needs, and a pointer moved to the requested address. Mapping first
 * overwrites the window without releasing it, so a mapped window must be unmapped before it is
 * used again.
 */
#include "physmem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void physmem_clear(struct physmem_window *w)
{
    memset(w, 0, sizeof *w);
    w->fd = -1;
}

int physmem_map(struct physmem_window *w, uint64_t phys, size_t size)
{
    physmem_clear(w);
    const int fd = open(PHYSMEM_DEVICE, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return PHYSMEM_OPEN_FAILED;

    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t start = phys & ~(page - 1);
    const uint64_t span = phys - start + (uint64_t)size;
    int err = 0;
    struct stat st;
    /* A span below size means the addition wrapped; the last test keeps the rounding up to whole
       pages from wrapping too. */
    if (size == 0 || span < size || span > SIZE_MAX - page)
        err = EINVAL;
    else if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISREG(st.st_mode) && (phys > (uint64_t)st.st_size || size > (uint64_t)st.st_size - phys))
        err = ENXIO; /* past the end of the memory image */
    if (err) {
        close(fd);
        /* close may change errno, so the cause is put back after it. */
        errno = err;
        return PHYSMEM_MAP_FAILED;
    }

    /* With 4 KiB pages, phys 0xF8006FFC and size 8 give start 0xF8006000, span 0x1004 and length
       0x2000. */
    const size_t length = (size_t)((span + page - 1) & ~(page - 1));
    void *base = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)start);
    if (base == MAP_FAILED) {
        err = errno;
        close(fd);
        errno = err;
        return PHYSMEM_MAP_FAILED;
    }
    w->map_base = base;
    w->map_length = length;
    w->addr = (volatile uint8_t *)base + (phys - start);
    w->phys = phys;
    w->size = size;
    w->fd = fd;
    return PHYSMEM_OK;
}

void physmem_unmap(struct physmem_window *w)
{
    if (w->map_base) {
        munmap(w->map_base, w->map_length);
        close(w->fd);
    }
    physmem_clear(w);
}
