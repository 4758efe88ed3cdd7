// Binary search of a sorted array.
#pragma once

#include <stddef.h>

#if defined(VOREX_NATIVE)
// Natively the C library's declaration is the one in force (the library's own copy is renamed).
#include <stdlib.h>
#else
// Returns an element for which cmp(key, element) is 0 (any of them when several match), or null.
extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
                         int (*cmp)(const void *key, const void *elt));
#endif
