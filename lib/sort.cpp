// In-place heap sort.
#include <vorex/sort.h>
#include <vorex/types.h>

namespace {

void u32_swap(void *a, void *b, int) {
  u32 t = *(u32 *)a;
  *(u32 *)a = *(u32 *)b;
  *(u32 *)b = t;
}

// Two word moves rather than a 64-bit access, which o32 would split anyway.
void u64_swap(void *a, void *b, int) {
  u32 *x = (u32 *)a, *y = (u32 *)b;
  u32 t0 = x[0], t1 = x[1];
  x[0] = y[0];
  x[1] = y[1];
  y[0] = t0;
  y[1] = t1;
}

// The do-while moves at least one byte, so size must be non-zero; sort returns before swapping
// when it is 0.
void generic_swap(void *a, void *b, int size) {
  char *x = (char *)a, *y = (char *)b;
  do {
    char t = *x;
    *x++ = *y;
    *y++ = t;
  } while (--size > 0);
}

// Moves the element at r down the heap held in the first n elements.
inline void sift_down(char *base, size_t r, size_t n, size_t size, int (*cmp)(const void *, const void *),
                      void (*swap_fn)(void *, void *, int)) {
  for (;;) {
    // Children of r are 2r+1 and 2r+2 (r = 1 gives 3 and 4); none below n means r is a leaf.
    size_t c = 2 * r + 1;
    if (c >= n) return;
    if (c + 1 < n && cmp(base + c * size, base + (c + 1) * size) < 0) c++;
    if (cmp(base + r * size, base + c * size) >= 0) return;
    swap_fn(base + r * size, base + c * size, (int)size);
    r = c;
  }
}

}  // namespace

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *a, const void *b),
          void (*swap_fn)(void *a, void *b, int size)) {
  char *b = (char *)base;

  // Offsets are multiples of size, so base's alignment holds for every element.
  if (!swap_fn) {
    uintptr_t addr = (uintptr_t)base;
    if (size == 4 && (addr & 3) == 0)
      swap_fn = u32_swap;
    else if (size == 8 && (addr & 7) == 0)
      swap_fn = u64_swap;
    else
      swap_fn = generic_swap;
  }
  if (num < 2 || size == 0) return;

  // Heapifies from the last parent down; for num = 5, i runs 1 then 0 without unsigned wrap.
  for (size_t i = num / 2; i-- > 0;) sift_down(b, i, num, size, cmp, swap_fn);
  for (size_t i = num - 1; i > 0; i--) {
    // Moves the maximum to slot i and re-heaps the first i elements, leaving ascending order.
    swap_fn(b, b + i * size, (int)size);
    sift_down(b, 0, i, size, cmp, swap_fn);
  }
}
