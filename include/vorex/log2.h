// Base-2 logarithms and powers of two.
#pragma once

#include <vorex/bitops.h>

// floor(log2(n)) for n > 0.
static constexpr inline int ilog2(u64 n) { return n ? 63 - __builtin_clzll(n) : -1; }
static constexpr inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// Smallest power of two >= n (n > 0, result must fit in an unsigned long).
static constexpr inline unsigned long roundup_pow_of_two(unsigned long n) {
  return n <= 1 ? 1ul : 1ul << (ilog2(n - 1) + 1);
}
static constexpr inline unsigned long rounddown_pow_of_two(unsigned long n) {
  return 1ul << ilog2(n);
}
// Number of bits needed to order n things: ceil(log2(n)).
static constexpr inline int order_base_2(unsigned long n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }
