// In-place heap sort of an array.
#pragma once

#include <stddef.h>

// Sorts num elements of size bytes at base into ascending order by cmp; not stable, no
// allocation. swap exchanges two elements; when null, a word swap is used where size and the
// base's alignment allow it, else a byte swap.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *a, const void *b),
          void (*swap)(void *a, void *b, int size));
