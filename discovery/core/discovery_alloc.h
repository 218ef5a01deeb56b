// Allocation wrappers: on exhaustion they print what failed and return null;
// the caller decides what to do without the block. A size of 0 asks for 1.
#pragma once

#include <cstddef>

void *xmalloc(std::size_t size);
void *xzalloc(std::size_t size);
// A failed resize leaves `block` valid and untouched.
void *xrealloc(void *block, std::size_t size);
void xfree(void *block);
// Null for a null `text`.
char *xstrdup(const char *text);
