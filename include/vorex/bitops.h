// Bit helpers on 32-bit words.
//
// Bitmaps are arrays of u32: bit n is bit (n % 32) of word n / 32, on the kernel and natively
// alike, so a bitmap has the same layout wherever it is built. The atomic single-bit operations
// (set_bit, test_and_clear_bit, ...) come from the architecture in the kernel (load-linked /
// store-conditional loops) and from the compiler's atomics natively.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

#define BITS_PER_BITMAP_WORD 32
#define BIT_WORD(nr) ((nr) / BITS_PER_BITMAP_WORD)
#define BIT_MASK(nr) (1u << ((nr) % BITS_PER_BITMAP_WORD))
#define BITS_TO_U32(nr) (((nr) + BITS_PER_BITMAP_WORD - 1) / BITS_PER_BITMAP_WORD)

// Population counts without a multiply (lib/hweight.cpp).
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
static inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
static inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
static inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
static inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
// Set bits in a memory area of `bytes` bytes.
size_t memweight(const void *ptr, size_t bytes);

// Lowest set bit of a non-zero word, found by halving (16, 8, 4, 2, 1 bits).
static inline unsigned int __ffs(u32 word) {
  unsigned int num = 0;
  if ((word & 0xffff) == 0) { num += 16; word >>= 16; }
  if ((word & 0xff) == 0) { num += 8; word >>= 8; }
  if ((word & 0xf) == 0) { num += 4; word >>= 4; }
  if ((word & 0x3) == 0) { num += 2; word >>= 2; }
  if ((word & 0x1) == 0) num += 1;
  return num;
}
// Highest set bit of a non-zero word (0-based).
static inline unsigned int __fls(u32 word) { return 31 - __builtin_clz(word); }
// 1-based positions; 0 for a zero word.
static inline int ffs(u32 x) { return x ? (int)__ffs(x) + 1 : 0; }
static inline int fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
// Lowest clear bit of a word that is not all ones.
static inline unsigned int ffz(u32 x) { return __ffs(~x); }

// Non-atomic single-bit operations: the caller serialises writers.
static inline bool test_bit(unsigned long nr, const volatile u32 *addr) {
  return (addr[BIT_WORD(nr)] >> (nr % 32)) & 1;
}
static inline void __set_bit(unsigned long nr, volatile u32 *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr); }
static inline void __clear_bit(unsigned long nr, volatile u32 *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr); }
static inline void __change_bit(unsigned long nr, volatile u32 *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr); }
static inline bool __test_and_set_bit(unsigned long nr, volatile u32 *addr) {
  u32 mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old | mask;
  return old & mask;
}
static inline bool __test_and_clear_bit(unsigned long nr, volatile u32 *addr) {
  u32 mask = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old & ~mask;
  return old & mask;
}

#if defined(VOREX_NATIVE)
// Natively the compiler's atomics stand for the CPU's load-linked/store-conditional loops.
static inline void set_bit(unsigned long nr, volatile u32 *addr) {
  __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void clear_bit(unsigned long nr, volatile u32 *addr) {
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void change_bit(unsigned long nr, volatile u32 *addr) {
  __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline bool test_and_set_bit(unsigned long nr, volatile u32 *addr) {
  return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_clear_bit(unsigned long nr, volatile u32 *addr) {
  return __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_change_bit(unsigned long nr, volatile u32 *addr) {
  return __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
static inline bool test_and_set_bit_lock(unsigned long nr, volatile u32 *addr) {
  return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr);
}
static inline void clear_bit_unlock(unsigned long nr, volatile u32 *addr) {
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}
#else
#include <asm/bitops.h>
#endif

#define for_each_set_bit(bit, addr, size)                      \
  for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
       (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_set_bit_from(bit, addr, size) \
  for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                         \
  for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); \
       (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

// Searches (lib/find_bit.cpp); each returns `size` when nothing is found.
unsigned long find_next_bit(const u32 *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const u32 *addr, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const u32 *addr, unsigned long size);
static inline unsigned long find_first_bit(const u32 *addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const u32 *addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}
