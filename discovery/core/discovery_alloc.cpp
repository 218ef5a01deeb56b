/*
 * Wraps the C allocation functions so that a failure is reported where it happens and still
 * reaches the caller as null.
 */
#include "discovery_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void *xmalloc(std::size_t size)
{
    // malloc(0) may return null, which would be mistaken for exhaustion; asking for one byte
    // avoids that.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        std::perror("xmalloc");
        std::printf("xmalloc: failed to allocate memory of size: %zu\n", size);
    }
    return block;
}

void *xzalloc(std::size_t size)
{
    void *block = std::calloc(1, size == 0 ? 1 : size);
    if (block == nullptr) {
        std::perror("xzalloc");
        std::printf("xzalloc: failed to allocate memory of size: %zu\n", size);
    }
    return block;
}

void *xrealloc(void *block, std::size_t size)
{
    // Unlike realloc, null is refused instead of allocating a new block.
    if (block == nullptr) {
        std::printf("xrealloc: null pointer given\n");
        return nullptr;
    }
    // A size of 0 could make realloc free the block.
    void *resized = std::realloc(block, size == 0 ? 1 : size);
    if (resized == nullptr)
        std::perror("xrealloc");
    return resized;
}

void xfree(void *block)
{
    if (block != nullptr)
        std::free(block);
}

char *xstrdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    char *copy = ::strdup(text);
    if (copy == nullptr)
        std::perror("strdup");
    return copy;
}
