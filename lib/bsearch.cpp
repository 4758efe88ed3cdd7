// Binary search of a sorted array.
#include <vorex/bsearch.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
                         int (*cmp)(const void *key, const void *elt)) {
  // Searches the half-open range [low, high); a negative comparison means the key sorts before
  // elt. With duplicates, any matching element may be returned.
  size_t low = 0, high = num;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    const char *elt = (const char *)base + mid * size;
    int r = cmp(key, elt);
    if (r < 0)
      high = mid;
    else if (r > 0)
      low = mid + 1;
    else
      return (void *)elt;
  }
  return nullptr;
}
