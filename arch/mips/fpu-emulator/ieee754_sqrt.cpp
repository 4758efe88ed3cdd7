// Square roots. The single root is worked out bit by bit; the double root refines a table
// estimate with the library's own double operations and settles the last bit with a division
// rounded toward zero.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

// Corrections to the first estimate of the double root, by bits 19..15 of the halved high word.
constexpr int sqrt_table[32] = {
    0,     1204,  3062,  5746,  9193,  13348, 18162, 23592, 29598, 36145, 43202,
    50740, 58733, 67158, 75992, 85215, 83599, 71378, 60428, 50647, 41945, 34246,
    27478, 21581, 16499, 12183, 8588,  5674,  3403,  1742,  661,   130,
};
static_assert(sizeof(sqrt_table) / sizeof(sqrt_table[0]) == 32 && sqrt_table[15] == 85215 &&
              sqrt_table[31] == 130);

// The special cases of both formats; false when x is a positive finite non-zero number.
template <typename W> bool sqrt_special(const unp<W> &u, W *r) {
  switch (u.c) {
    case IEEE754_CLASS_SNAN: *r = nanxcpt(u.v); return true;
    case IEEE754_CLASS_QNAN:
    case IEEE754_CLASS_ZERO: *r = u.v; return true;
    default: break;
  }
  if (u.s) {
    *r = invalid<W>();
    return true;
  }
  if (u.c == IEEE754_CLASS_INF) {
    *r = u.v;
    return true;
  }
  return false;
}

u32 sp_sqrt(u32 x) {
  unp<u32> u = prepare(x);
  u32 r;
  if (sqrt_special(u, &r)) return r;
  // Radicand m * 2^sh with an even exponent left over, and 2 * 25 + 1 or 2 bits, so that the
  // integer root has its leading bit at 25: a mantissa with two extra bits, the sticky below.
  int sh = 27 + ((u.e - 23 - 27) & 1);
  u64 rad = (u64)u.m << sh;
  int k = (u.e - 23 - sh) / 2;
  u64 rem = 0, root = 0;
  for (int i = 25; i >= 0; i--) {
    rem = (rem << 2) | ((rad >> (2 * i)) & 3);
    root <<= 1;
    u64 t = (root << 1) | 1;
    if (rem >= t) {
      rem -= t;
      root |= 1;
    }
  }
  u32 xm = (u32)(root << 1) | (rem != 0);
  return format(0, k - 1 + H<u32>, xm);
}

u64 dp_sqrt(u64 x) {
  unp<u64> u = prepare(x);
  u64 r;
  if (sqrt_special(u, &r)) return r;

  // Bring the exponent within 512 of zero so that nothing below overflows or goes denormal.
  int scale = 0, xe = u.e;
  if (xe > 512) {
    xe -= 512;
    scale = 256;
  } else if (xe < -512) {
    xe += 512;
    scale = -256;
  }
  u64 v = pack(0, xe, u.m);

  // Everything below runs to nearest with no flush, on the caller's FCSR; the caller's modes
  // and flags come back at the end.
  u32 saved = csr();
  u32 mode = saved & FPU_CSR_RM;
  csr() = FPU_CSR_RN;

  u32 hi = (u32)(v >> 32);
  hi = (hi >> 1) + 0x1FF80000u;
  hi -= sqrt_table[(hi >> 15) & 31];
  u64 y = (u64)hi << 32;  // about 8 bits
  // Heron: y + v / y is twice the root to about 17 bits; halve it, a little low.
  y = ieee754dp_add(y, ieee754dp_div(v, y));
  y -= 0x0010000600000000ull;
  // Cubic correction: y += 2 (v - y^2) y / (3 y^2 + v), within an ulp.
  u64 t = ieee754dp_mul(y, y);
  u64 z = ieee754dp_sub(v, t);
  t = ieee754dp_add(ieee754dp_add(ieee754dp_add(t, t), t), v);
  z = ieee754dp_mul(z, y);
  z = ieee754dp_add(z, z);
  y = ieee754dp_add(y, ieee754dp_div(z, t));

  // The last bit: v / y chopped tells on which side of the root y lies.
  csr() = FPU_CSR_RZ;
  z = ieee754dp_div(v, y);
  bool inexact = true;
  if (!testcx(FPU_CSR_INE_X)) {
    if (z == y) inexact = false;
    else z -= 1;
  }
  if (inexact) {
    if (mode == FPU_CSR_RN) {
      z += 1;
    } else if (mode == FPU_CSR_RU) {
      y += 1;
      z += 1;
    }
    y = ieee754dp_add(y, z);
    y -= 0x0010000000000000ull;  // halved, exactly
  }
  csr() = saved & ~FPU_CSR_ALL_X;
  if (inexact) setcx(FPU_CSR_INE_X);
  return y + ((u64)(s64)scale << 52);
}

}  // namespace
}  // namespace ieee754

u32 ieee754sp_sqrt(u32 x) { return ieee754::sp_sqrt(x); }
u64 ieee754dp_sqrt(u64 x) { return ieee754::dp_sqrt(x); }
