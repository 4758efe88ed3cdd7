// Bit tricks: population count, bit reversal, leading/trailing zeros, rotations, byte swaps,
// sign extension, arithmetic shifts and division of negative numbers.
#include "bm.h"

static uint32_t popcount(uint32_t v) {
  // This is a SWAR population count. After this step each 2-bit field holds its own count: for
  // example, field 0b11 becomes 3 - 1 = 2.
  v = v - ((v >> 1) & 0x55555555u);
  // Adjacent 2-bit counts are summed into 4-bit fields, each at most 4.
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  // Nibble pairs are summed into bytes. Multiplying by 0x01010101 then adds all four byte counts
  // into the top byte: for example, 0xFFFFFFFF has bytes of 8 each, giving 32 after >> 24.
  return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}
static uint32_t reverse(uint32_t v) {
  uint32_t r = 0;
  // Bit i of v is shifted in at step i and then moved left 31 - i more times, so it ends at bit 31
  // - i.
  for (int i = 0; i < 32; i++) r = (r << 1) | ((v >> i) & 1);
  return r;
}
// Both shift counts are masked to 0..31, so s = 0 computes v | v instead of shifting by 32, which
// C leaves undefined.
static uint32_t rotl(uint32_t v, unsigned s) { return (v << (s & 31)) | (v >> ((32 - s) & 31)); }
static uint32_t bswap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

int main(void) {
  static const uint32_t vals[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0xDEADBEEFu,
                                  0x00F000F0u, 0x7FFFFFFFu, 0x55AA55AAu, 0x00000100u};
  for (unsigned i = 0; i < sizeof vals / sizeof vals[0]; i++) {
    uint32_t v = vals[i];
    int32_t s = (int32_t)v;
    out_hex(v);
    out_str(" pop ");
    out_u64(popcount(v));
    out_str(" rev ");
    out_hex(reverse(v));
    out_str(" clz ");
    // __builtin_clz and __builtin_ctz are undefined for 0, so zero is given 32 by hand.
    out_u64(v ? (uint32_t)__builtin_clz(v) : 32);
    out_str(" ctz ");
    out_u64(v ? (uint32_t)__builtin_ctz(v) : 32);
    out_str(" rotl7 ");
    out_hex(rotl(v, 7));
    out_str(" bswap ");
    out_hex(bswap(v));
    out_str(" sext8 ");
    out_hex((uint32_t)(int32_t)(int8_t)v);
    out_str(" sra5 ");
    out_hex((uint32_t)(s >> 5));
    out_str(" div7 ");
    // C truncates toward zero: -1 / 7 is 0 and -1 % 7 is -1 (printed as 0xFFFFFFFF). Both builds
    // must print the same.
    out_hex((uint32_t)(s / 7));
    out_str(" mod7 ");
    out_hex((uint32_t)(s % 7));
    out_str(" udiv13 ");
    out_hex(v / 13);
    out_str("\n");
  }
  return 0;
}
