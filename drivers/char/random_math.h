// The arithmetic of the entropy pools and the generator, kept free of kernel state so that it
// can be checked natively: the twist table, the crediting curve, the debit rule, the timer-sample
// credit and where backtrack protection takes its key bytes from.
#pragma once

#include <vorex/types.h>

// Pool geometry: log2 of the size in bits, the size in words, bytes, bits and eighths of a bit,
// and the five taps of the mixing polynomial.
struct poolinfo {
  int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
  int tap1, tap2, tap3, tap4, tap5;
};
static_assert(sizeof(struct poolinfo) == 10 * sizeof(int));

#define ENTROPY_SHIFT 3
#define INPUT_POOL_SHIFT 12
#define OUTPUT_POOL_SHIFT 10
#define INPUT_POOL_WORDS (1 << (INPUT_POOL_SHIFT - 5))
#define OUTPUT_POOL_WORDS (1 << (OUTPUT_POOL_SHIFT - 5))

constexpr struct poolinfo random_poolinfo_table[2] = {
    {12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1},  // input
    {10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1},      // blocking
};
static_assert(random_poolinfo_table[0].poolwords == INPUT_POOL_WORDS &&
              random_poolinfo_table[0].poolfracbits == INPUT_POOL_WORDS * 32 * 8 &&
              random_poolinfo_table[0].tap1 == 104 && random_poolinfo_table[0].tap5 == 1);
static_assert(random_poolinfo_table[1].poolwords == OUTPUT_POOL_WORDS &&
              random_poolinfo_table[1].poolfracbits == OUTPUT_POOL_WORDS * 32 * 8 &&
              random_poolinfo_table[1].tap1 == 26 && random_poolinfo_table[1].tap4 == 7);

// Entry k folds the reflected CRC-32 polynomial in for each set bit j of k, shifted by 2 - j.
constexpr u32 random_twist_entry(unsigned k) {
  u32 v = 0;
  for (unsigned j = 0; j < 3; j++)
    if (k & (1u << j)) v ^= 0xEDB88320u >> (2 - j);
  return v;
}
constexpr u32 random_twist_table[8] = {0x00000000, 0x3B6E20C8, 0x76DC4190, 0x4DB26158,
                                       0xEDB88320, 0xD6D6A3E8, 0x9B64C2B0, 0xA00AE278};
static_assert(random_twist_entry(0) == random_twist_table[0] && random_twist_entry(1) == random_twist_table[1] &&
              random_twist_entry(2) == random_twist_table[2] && random_twist_entry(3) == random_twist_table[3] &&
              random_twist_entry(4) == random_twist_table[4] && random_twist_entry(5) == random_twist_table[5] &&
              random_twist_entry(6) == random_twist_table[6] && random_twist_entry(7) == random_twist_table[7]);

// Wake-up thresholds (bits) and the generator's reseed interval (jiffies).
#define RANDOM_READ_WAKEUP_BITS 64
#define RANDOM_WRITE_WAKEUP_BITS 896
#define CRNG_RESEED_INTERVAL 300000
static_assert(RANDOM_READ_WAKEUP_BITS == 64 && RANDOM_WRITE_WAKEUP_BITS == 896 && CRNG_RESEED_INTERVAL == 300000);

// The count (eighths) after crediting `bits` to a pool holding `count`: each step adds three
// quarters of the share of the empty part that the step's eighths make of the size, so the count
// approaches the size and never passes it. Negative bits subtract; the result is clamped to
// [0, size] and `*clamped` says whether it had to be pulled up from below 0.
constexpr int random_credit_count(const struct poolinfo &p, int count, int bits, bool *negative) {
  const int size = p.poolfracbits;
  int nfrac = bits << ENTROPY_SHIFT;
  int c = count;
  if (nfrac < 0) {
    c += nfrac;
  } else {
    do {
      unsigned int anfrac = (unsigned)(nfrac < size / 2 ? nfrac : size / 2);
      unsigned int add = ((unsigned)(size - c) * anfrac * 3) >> (p.poolbitshift + 5);
      c += (int)add;
      nfrac -= (int)anfrac;
    } while (c < size - 2 && nfrac);
  }
  *negative = c < 0;
  if (c < 0) c = 0;
  if (c > size) c = size;
  return c;
}

// Bytes granted by a debit of `nbytes` from a pool holding `count` eighths, keeping `reserved`
// bytes back; 0 when fewer than `min` would come. A negative count is taken as 0.
constexpr int random_account_grant(int count, int nbytes, int min, int reserved) {
  if (count < 0) count = 0;
  int have = (count >> (ENTROPY_SHIFT + 3)) - reserved;
  if (have < 0) have = 0;
  int ibytes = nbytes < have ? nbytes : have;
  return ibytes < min ? 0 : ibytes;
}

// Bits credited for a timer sample whose three differences are d1, d2 and d3: the smallest
// magnitude, halved, measured by its highest set bit, at most 11.
constexpr int random_timer_credit(long d1, long d2, long d3) {
  auto mag = [](long v) { return (unsigned long)(v < 0 ? -v : v); };
  unsigned long m = mag(d1);
  if (mag(d2) < m) m = mag(d2);
  if (mag(d3) < m) m = mag(d3);
  m >>= 1;
  int f = 0;
  while (m) f++, m >>= 1;
  return f < 11 ? f : 11;
}

// Backtrack protection after `used` bytes of a 64-byte block: where in the block the 32 key
// bytes are taken from, or -1 when a fresh block is needed (they are then taken from its start).
constexpr int random_backtrack_offset(int used) {
  used = (used + 3) & ~3;
  return used + 32 > 64 ? -1 : used;
}
