// Addition, subtraction, multiplication and division of both formats.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

// x + y, or x - y when `negy`: the sign of a non-NaN y is flipped before anything else.
template <typename W> W addsub(W x, W y, int negy) {
  unp<W> a = prepare(x);
  unp<W> b = unpack(y);
  flush(b);
  if (is_nan(a.c) || is_nan(b.c)) return nan2(a, b);
  b.s ^= negy;
  b.v ^= negy ? SIGN<W> : 0;
  if (a.c == IEEE754_CLASS_INF) {
    if (b.c == IEEE754_CLASS_INF && a.s != b.s) return invalid<W>();
    return a.v;
  }
  if (b.c == IEEE754_CLASS_INF) return b.v;
  if (a.c == IEEE754_CLASS_ZERO) {
    if (b.c == IEEE754_CLASS_ZERO) return a.s == b.s ? a.v : cancel_zero<W>();
    return b.v;
  }
  if (b.c == IEEE754_CLASS_ZERO) return a.v;

  W xm = a.m << 3, ym = b.m << 3;
  int xe = a.e, ye = b.e;
  if (xe > ye) {
    ym = srs(ym, xe - ye);
  } else if (ye > xe) {
    xm = srs(xm, ye - xe);
    xe = ye;
  }
  int sn;
  if (a.s == b.s) {
    sn = a.s;
    xm += ym;
    if (xm >> (H<W> + 1)) {
      xm = srs(xm, 1);
      xe++;
    }
  } else {
    if (xm >= ym) {
      sn = a.s;
      xm -= ym;
    } else {
      sn = b.s;
      xm = ym - xm;
    }
    if (!xm) return cancel_zero<W>();
    int sh = H<W> - msb(xm);
    xm <<= sh;
    xe -= sh;
  }
  return format(sn, xe, xm);
}

// The exact product of two mantissas (hidden bit at MB), cut to the hidden bit at H with sticky;
// *xe is raised by one when the product reaches 2.
inline u32 mulmant(u32 xm, u32 ym, int *xe) {
  u64 p = (u64)xm * ym;  // hidden bit at 46 or 47
  if (p >> 47) ++*xe;
  return (u32)srs<u64>(p, (p >> 47) ? 21 : 20);
}
inline u64 mulmant(u64 xm, u64 ym, int *xe) {
  u128 p = mul64(xm, ym);  // hidden bit at 104 or 105
  int sh = 49;
  if (p.hi >> 41) {
    ++*xe;
    sh = 50;
  }
  return srs(p, sh).lo;
}

template <typename W> W mul(W x, W y) {
  unp<W> a = prepare(x);
  unp<W> b = unpack(y);
  flush(b);
  if (is_nan(a.c) || is_nan(b.c)) return nan2(a, b);
  int sn = a.s ^ b.s;
  if (a.c == IEEE754_CLASS_INF || b.c == IEEE754_CLASS_INF) {
    if (a.c == IEEE754_CLASS_ZERO || b.c == IEEE754_CLASS_ZERO) return invalid<W>();
    return inf<W>(sn);
  }
  if (a.c == IEEE754_CLASS_ZERO || b.c == IEEE754_CLASS_ZERO) return zero<W>(sn);
  int xe = a.e + b.e;
  W xm = mulmant(a.m, b.m, &xe);
  return format(sn, xe, xm);
}

template <typename W> W div(W x, W y) {
  unp<W> a = prepare(x);
  unp<W> b = unpack(y);
  flush(b);
  if (is_nan(a.c) || is_nan(b.c)) return nan2(a, b);
  int sn = a.s ^ b.s;
  if (a.c == IEEE754_CLASS_INF) return b.c == IEEE754_CLASS_INF ? invalid<W>() : inf<W>(sn);
  if (b.c == IEEE754_CLASS_INF) return zero<W>(sn);
  if (b.c == IEEE754_CLASS_ZERO) {
    if (a.c == IEEE754_CLASS_ZERO) return invalid<W>();
    setcx(FPU_CSR_DIV_X);
    return inf<W>(sn);
  }
  if (a.c == IEEE754_CLASS_ZERO) return zero<W>(sn);

  // Restoring division: H + 1 quotient bits, then the remainder as sticky.
  W rem = a.m, dm = b.m, q = 0;
  int xe = a.e - b.e;
  if (rem < dm) {
    rem <<= 1;
    xe--;
  }
  for (W bit = W(1) << H<W>; bit; bit >>= 1) {
    if (rem >= dm) {
      rem -= dm;
      q |= bit;
    }
    rem <<= 1;
  }
  return format(sn, xe, q | (rem != 0));
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

u32 ieee754sp_add(u32 x, u32 y) { return addsub<u32>(x, y, 0); }
u32 ieee754sp_sub(u32 x, u32 y) { return addsub<u32>(x, y, 1); }
u32 ieee754sp_mul(u32 x, u32 y) { return mul<u32>(x, y); }
u32 ieee754sp_div(u32 x, u32 y) { return div<u32>(x, y); }
u64 ieee754dp_add(u64 x, u64 y) { return addsub<u64>(x, y, 0); }
u64 ieee754dp_sub(u64 x, u64 y) { return addsub<u64>(x, y, 1); }
u64 ieee754dp_mul(u64 x, u64 y) { return mul<u64>(x, y); }
u64 ieee754dp_div(u64 x, u64 y) { return div<u64>(x, y); }
