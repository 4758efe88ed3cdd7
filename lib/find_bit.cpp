// Searches for set and clear bits, one 32-bit word at a time.
#include <vorex/bitmap.h>
#include <vorex/bitops.h>

namespace {

// First bit at or after `start` that differs from `invert`'s bits (0: set bits, ~0: clear bits),
// capped at nbits.
unsigned long find_next(const u32 *addr, unsigned long nbits, unsigned long start, u32 invert) {
  if (!nbits || start >= nbits) return nbits;

  u32 tmp = addr[start / 32] ^ invert;
  tmp &= BITMAP_FIRST_WORD_MASK(start);
  start &= ~31ul;
  while (!tmp) {
    start += 32;
    if (start >= nbits) return nbits;
    tmp = addr[start / 32] ^ invert;
  }
  unsigned long found = start + __ffs(tmp);
  return found < nbits ? found : nbits;
}

}  // namespace

unsigned long find_next_bit(const u32 *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const u32 *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, ~0u);
}

unsigned long find_last_bit(const u32 *addr, unsigned long size) {
  if (size) {
    u32 mask = BITMAP_LAST_WORD_MASK(size);
    unsigned long idx = (size - 1) / 32;
    do {
      u32 val = addr[idx] & mask;
      if (val) return idx * 32 + __fls(val);
      mask = ~0u;
    } while (idx--);
  }
  return size;
}
