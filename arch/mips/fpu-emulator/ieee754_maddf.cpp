// The fused multiply-adds of release 6: z + x * y and z - x * y with the product kept exact and
// one rounding of the sum.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

// The top bit of both terms sits here in a 128-bit sum, with room above for the carry.
constexpr int TOP = 125;

inline u128 wide_product(u32 x, u32 y) { return {0, (u64)x * y}; }
inline u128 wide_product(u64 x, u64 y) { return mul64(x, y); }

// z + x * y, with the product negated when `negate`.
template <typename W> W maddf(W z, W x, W y, int negate) {
  unp<W> c = prepare(z);
  unp<W> a = unpack(x), b = unpack(y);
  flush(a);
  flush(b);
  if (c.c == IEEE754_CLASS_SNAN) return nanxcpt(c.v);
  if (a.c == IEEE754_CLASS_SNAN) return nanxcpt(a.v);
  if (b.c == IEEE754_CLASS_SNAN) return nanxcpt(b.v);
  if (a.c == IEEE754_CLASS_QNAN) return a.v;
  if (b.c == IEEE754_CLASS_QNAN) return b.v;
  if (c.c == IEEE754_CLASS_QNAN) return c.v;

  int ps = a.s ^ b.s ^ negate;
  bool pinf = a.c == IEEE754_CLASS_INF || b.c == IEEE754_CLASS_INF;
  bool pzero = a.c == IEEE754_CLASS_ZERO || b.c == IEEE754_CLASS_ZERO;
  if (pinf) {
    if (pzero) return invalid<W>();
    if (c.c == IEEE754_CLASS_INF && c.s != ps) return invalid<W>();
    return inf<W>(ps);
  }
  if (c.c == IEEE754_CLASS_INF) return c.v;
  if (pzero) {
    if (c.c != IEEE754_CLASS_ZERO) return c.v;
    return c.s == ps ? c.v : cancel_zero<W>();
  }

  // The exact product: value P * 2^(pe - 2 MB), its leading bit moved to TOP.
  u128 p = wide_product(a.m, b.m);
  int pm = msb(p);
  int pe = a.e + b.e + (pm - 2 * MB<W>);
  p = shl(p, TOP - pm);
  int sn = ps, xe = pe;
  if (c.c != IEEE754_CLASS_ZERO) {
    u128 q = shl(u128{0, (u64)c.m}, TOP - MB<W>);
    int qe = c.e;
    if (qe > xe) {
      p = srs(p, qe - xe);
      xe = qe;
    } else {
      q = srs(q, xe - qe);
    }
    if (c.s == ps) {
      p = add(p, q);
    } else if (less(p, q)) {
      p = sub(q, p);
      sn = c.s;
    } else {
      p = sub(p, q);
    }
    if (is_zero(p)) return cancel_zero<W>();
    int m = msb(p);
    if (m > TOP) {
      p = srs(p, m - TOP);
    } else {
      p = shl(p, TOP - m);
    }
    xe += m - TOP;
  }
  return format(sn, xe, (W)srs(p, TOP - H<W>).lo);
}

}  // namespace
}  // namespace ieee754

u32 ieee754sp_maddf(u32 z, u32 x, u32 y) { return ieee754::maddf(z, x, y, 0); }
u32 ieee754sp_msubf(u32 z, u32 x, u32 y) { return ieee754::maddf(z, x, y, 1); }
u64 ieee754dp_maddf(u64 z, u64 x, u64 y) { return ieee754::maddf(z, x, y, 0); }
u64 ieee754dp_msubf(u64 z, u64 x, u64 y) { return ieee754::maddf(z, x, y, 1); }
