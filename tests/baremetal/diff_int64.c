// 64-bit arithmetic: multiply, divide, modulo, shifts and comparisons (libgcc helpers on the
// 32-bit target).
#include "bm.h"

int main(void) {
  uint64_t x = 0x0123456789ABCDEFull, acc = 0;
  int64_t s = -1234567890123ll;
  for (int i = 0; i < 40; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t d = (x >> 40) | 1;
    uint64_t q = x / d, r = x % d;
    int64_t sq = s / (int64_t)(d | 3), sr = s % (int64_t)(d | 3);
    acc ^= q + r + (x << (i % 64)) + (x >> (i % 13));
    // Wraps around on purpose: done unsigned, since signed overflow is undefined and the two
    // compilers would be free to disagree.
    s = (int64_t)((uint64_t)s * 3u - (x >> 33));
    out_u64(x);
    out_char(' ');
    out_u64(q);
    out_char(' ');
    out_u64(r);
    out_char(' ');
    out_hex((uint32_t)((uint64_t)sq >> 32));
    out_hex((uint32_t)sq);
    out_char(' ');
    out_hex((uint32_t)((uint64_t)sr >> 32));
    out_hex((uint32_t)sr);
    out_str(s < 0 ? " neg" : " pos");
    out_str((int64_t)x < s ? " lt\n" : " ge\n");
  }
  out_str("acc ");
  out_u64(acc);
  out_str("\n");
  return 0;
}
