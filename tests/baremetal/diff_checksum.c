// Checksums over generated data: CRC-32, Adler-32, FNV-1a. Output must match the native build.
#include "bm.h"

// main fills this from a fixed LCG seed, so every build checksums the same 4096 bytes.
static uint8_t data[4096];

static uint32_t crc32(const uint8_t *p, int n) {
  uint32_t c = 0xFFFFFFFFu;
  for (int i = 0; i < n; i++) {
    c ^= p[i];
    // This is the reflected CRC-32 step. 0u - (c & 1) is all ones only when the low bit is set, so
    // the polynomial is XORed in without a branch.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

static uint32_t adler32(const uint8_t *p, int n) {
  uint32_t a = 1, b = 0;
  for (int i = 0; i < n; i++) {
    // Both sums are reduced at every byte, which keeps a and b below 65521 and away from 32-bit
    // overflow.
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

static uint32_t fnv1a(const uint8_t *p, int n) {
  uint32_t h = 2166136261u;
  // Each byte is XORed in before the multiply, which wraps mod 2^32.
  for (int i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

int main(void) {
  uint32_t x = 12345;
  for (int i = 0; i < (int)sizeof data; i++) {
    x = x * 1103515245u + 12345u;
    // Bits 16-23 are used because the low bits of a power-of-two-modulus LCG repeat with short
    // periods.
    data[i] = (uint8_t)(x >> 16);
  }
  out_str("crc32(\"123456789\") ");
  out_hex(crc32((const uint8_t *)"123456789", 9));
  out_str("\n");
  // n runs 1, 4, 16, 64, 256, 1024, 4096: seven lines, the last covering all of data.
  for (int n = 1; n <= 4096; n *= 4) {
    out_str("n=");
    out_u64((uint64_t)n);
    out_str(" crc ");
    out_hex(crc32(data, n));
    out_str(" adler ");
    out_hex(adler32(data, n));
    out_str(" fnv ");
    out_hex(fnv1a(data, n));
    out_str("\n");
  }
  return 0;
}
