// The ChaCha20 block function: ten double rounds (columns, then diagonals) over a copy of the
// state, the input added back, serialised little-endian.
#include <vorex/chacha20.h>

#include "bitops-rotate.h"

namespace {
inline void quarter_round(u32 *x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}
}  // namespace

void chacha20_block(u32 *state, void *stream) {
  u32 x[16];
  for (int i = 0; i < 16; i++) x[i] = state[i];
  for (int i = 0; i < 20; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  u8 *out = static_cast<u8 *>(stream);
  for (int i = 0; i < 16; i++) {
    u32 v = x[i] + state[i];
    out[4 * i] = (u8)v;
    out[4 * i + 1] = (u8)(v >> 8);
    out[4 * i + 2] = (u8)(v >> 16);
    out[4 * i + 3] = (u8)(v >> 24);
  }
  state[12]++;
}
