// Conversions: integers to and from both formats, and between the formats.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

// A signed integer (magnitude `mag`, sign `sn`) rounded into format W.
template <typename W> W from_int(int sn, u64 mag) {
  clearcx();
  if (!mag) return 0;
  int p = msb<u64>(mag);
  W xm = p <= H<W> ? (W)(mag << (H<W> - p)) : (W)srs<u64>(mag, p - H<W>);
  return format(sn, p, xm);
}

// The integer result of NaN, infinity or an out-of-range value, with invalid.
template <typename I> I int_invalid(int nan, int sn) {
  constexpr I imax = (I)(~(u64)0 >> (65 - sizeof(I) * 8));
  setcx(FPU_CSR_INV_X);
  if (!(csr() & FPU_CSR_NAN2008)) return imax;
  if (nan) return 0;
  return sn ? -imax - 1 : imax;
}

// x rounded to a signed integer I in the current mode.
template <typename I, typename W> I to_int(W x) {
  constexpr int IB = sizeof(I) * 8;
  unp<W> u = prepare(x);
  switch (u.c) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN: return int_invalid<I>(1, u.s);
    case IEEE754_CLASS_INF: return int_invalid<I>(0, u.s);
    case IEEE754_CLASS_ZERO: return 0;
    default: break;
  }
  if (u.e >= IB) return int_invalid<I>(0, u.s);
  u64 mag;
  bool inexact = false;
  if (u.e >= MB<W>) {
    mag = (u64)u.m << (u.e - MB<W>);
  } else {
    // Keep three bits below the integer's last bit (the rest as sticky) and round them off.
    u64 r = srs<u64>((u64)u.m << 3, MB<W> - u.e);
    mag = round_bits<u64>(u.s, r) >> 3;
    inexact = (r & 7) != 0;
  }
  u64 lim = (u64)1 << (IB - 1);  // 2^31 or 2^63: only -2^31 or -2^63 may reach it
  if (mag > lim || (mag == lim && !u.s)) return int_invalid<I>(0, u.s);
  if (inexact) setcx(FPU_CSR_INE_X);
  return u.s ? (I)(0 - mag) : (I)mag;
}

u32 sp_fdp(u64 x) {
  unp<u64> u = prepare(x);
  switch (u.c) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN: {
      u64 q = u.c == IEEE754_CLASS_SNAN ? nanxcpt(u.v) : u.v;
      u32 f = (u32)((q & FRAC<u64>) >> 29);
      if (!f && !(csr() & FPU_CSR_NAN2008)) return spcval<u32>(IEEE754_SPCVAL_INDEF_LEG);
      return (u.s ? SIGN<u32> : 0) | EXPM<u32> | f;
    }
    case IEEE754_CLASS_INF: return inf<u32>(u.s);
    case IEEE754_CLASS_ZERO: return zero<u32>(u.s);
    case IEEE754_CLASS_DNORM:
      setcx(FPU_CSR_UDF_X | FPU_CSR_INE_X);
      if (rm() == FPU_CSR_RU && !u.s) return spcval<u32>(IEEE754_SPCVAL_PMIND);
      if (rm() == FPU_CSR_RD && u.s) return spcval<u32>(IEEE754_SPCVAL_NMIND);
      return zero<u32>(u.s);
    default: break;
  }
  return format<u32>(u.s, u.e, (u32)srs<u64>(u.m, MB<u64> - H<u32>));
}

u64 dp_fsp(u32 x) {
  unp<u32> u = prepare(x);
  switch (u.c) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN: {
      u32 q = u.c == IEEE754_CLASS_SNAN ? nanxcpt(u.v) : u.v;
      return (u.s ? SIGN<u64> : 0) | EXPM<u64> | ((u64)(q & FRAC<u32>) << 29);
    }
    case IEEE754_CLASS_INF: return inf<u64>(u.s);
    case IEEE754_CLASS_ZERO: return zero<u64>(u.s);
    default: break;
  }
  return pack<u64>(u.s, u.e, (u64)u.m << 29);
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

u32 ieee754sp_fint(int x) { return from_int<u32>(x < 0, x < 0 ? 0 - (u64)(s64)x : (u64)x); }
u32 ieee754sp_flong(s64 x) { return from_int<u32>(x < 0, x < 0 ? 0 - (u64)x : (u64)x); }
u64 ieee754dp_fint(int x) { return from_int<u64>(x < 0, x < 0 ? 0 - (u64)(s64)x : (u64)x); }
u64 ieee754dp_flong(s64 x) { return from_int<u64>(x < 0, x < 0 ? 0 - (u64)x : (u64)x); }
int ieee754sp_tint(u32 x) { return to_int<int>(x); }
s64 ieee754sp_tlong(u32 x) { return to_int<s64>(x); }
int ieee754dp_tint(u64 x) { return to_int<int>(x); }
s64 ieee754dp_tlong(u64 x) { return to_int<s64>(x); }
u32 ieee754sp_fdp(u64 x) { return sp_fdp(x); }
u64 ieee754dp_fsp(u32 x) { return dp_fsp(x); }
