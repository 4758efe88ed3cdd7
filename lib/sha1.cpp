// The SHA-1 compression function.
//
// The message schedule is kept as a rolling window of 16 words in the caller's work area, so a
// block needs 64 bytes of scratch instead of 320.
#include <vorex/cryptohash.h>

#include "bitops-rotate.h"

namespace {

inline u32 load_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Word t of the schedule: the message word for t < 16, the rotated XOR of four earlier words
// after that; either way it replaces W[t mod 16].
inline u32 schedule(u32 *W, const u8 *data, int t) {
  u32 w = t < 16 ? load_be32(data + 4 * t)
                 : rol32(W[(t + 13) & 15] ^ W[(t + 8) & 15] ^ W[(t + 2) & 15] ^ W[t & 15], 1);
  W[t & 15] = w;
  return w;
}

}  // namespace

void sha_init(u32 *buf) {
  buf[0] = 0x67452301;
  buf[1] = 0xefcdab89;
  buf[2] = 0x98badcfe;
  buf[3] = 0x10325476;
  buf[4] = 0xc3d2e1f0;
}

void sha_transform(u32 *digest, const void *in, u32 *W) {
  const u8 *data = static_cast<const u8 *>(in);
  u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
  for (int t = 0; t < 80; t++) {
    u32 f, k;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) + (d & (b ^ c));
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    u32 tmp = rol32(a, 5) + f + e + k + schedule(W, data, t);
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = tmp;
  }
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
}
