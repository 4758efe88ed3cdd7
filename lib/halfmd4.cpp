// Half-MD4: the 24 steps of MD4's three rounds over eight input words, returning 32 bits.
// Used where a cheap keyed mix is enough (directory hashing, sequence numbers).
#include <vorex/cryptohash.h>

#include "bitops-rotate.h"

namespace {
// Where a bit of x is 1 the result takes y's bit, where it is 0 it takes z's bit.
inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// The majority of x, y and z. The two terms never share a set bit (where x & y is 1, x ^ y is 0),
// so adding them gives their OR.
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
}  // namespace

// Each call updates only its first register. The steps below rotate the order of a, b, c and d so
// that every register is updated twice per round.
#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))
#define K1 0
#define K2 0x5A827999u
#define K3 0x6ED9EBA1u

// buf carries four words of state in and out, and in must hold eight words. The rounds' results
// are added back into buf, and only buf[1] is returned as the 32-bit value.
u32 half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  ROUND(F, a, b, c, d, in[0] + K1, 3);
  ROUND(F, d, a, b, c, in[1] + K1, 7);
  ROUND(F, c, d, a, b, in[2] + K1, 11);
  ROUND(F, b, c, d, a, in[3] + K1, 19);
  ROUND(F, a, b, c, d, in[4] + K1, 3);
  ROUND(F, d, a, b, c, in[5] + K1, 7);
  ROUND(F, c, d, a, b, in[6] + K1, 11);
  ROUND(F, b, c, d, a, in[7] + K1, 19);

  // Round two takes the odd-numbered words first, then the even ones.
  ROUND(G, a, b, c, d, in[1] + K2, 3);
  ROUND(G, d, a, b, c, in[3] + K2, 5);
  ROUND(G, c, d, a, b, in[5] + K2, 9);
  ROUND(G, b, c, d, a, in[7] + K2, 13);
  ROUND(G, a, b, c, d, in[0] + K2, 3);
  ROUND(G, d, a, b, c, in[2] + K2, 5);
  ROUND(G, c, d, a, b, in[4] + K2, 9);
  ROUND(G, b, c, d, a, in[6] + K2, 13);

  ROUND(H, a, b, c, d, in[3] + K3, 3);
  ROUND(H, d, a, b, c, in[7] + K3, 9);
  ROUND(H, c, d, a, b, in[2] + K3, 11);
  ROUND(H, b, c, d, a, in[6] + K3, 15);
  ROUND(H, a, b, c, d, in[1] + K3, 3);
  ROUND(H, d, a, b, c, in[5] + K3, 9);
  ROUND(H, c, d, a, b, in[0] + K3, 11);
  ROUND(H, b, c, d, a, in[4] + K3, 15);

  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
  return buf[1];
}
