// The pieces every IEEE 754 operation shares, written once for both formats: the format traits,
// the FCSR the library works on, classification and unpacking, NaN quieting, rounding and
// packing, and the wide-integer helpers. Private to the library.
#pragma once

#include <vorex/sched.h>

#include "ieee754.h"

namespace ieee754 {

// Format traits: W is the raw word, MB the fraction width, H the position of the hidden bit in a
// mantissa that carries the three extra bits (guard, round, sticky) below it.
template <typename W> struct fmt;
template <> struct fmt<u32> {
  static constexpr int MB = 23, EBIAS = 127, EMAX = 127, EMIN = -126, BITS = 32;
  static const u32 *spcvals() { return __ieee754sp_spcvals; }
};
template <> struct fmt<u64> {
  static constexpr int MB = 52, EBIAS = 1023, EMAX = 1023, EMIN = -1022, BITS = 64;
  static const u64 *spcvals() { return __ieee754dp_spcvals; }
};

template <typename W> constexpr int MB = fmt<W>::MB;
template <typename W> constexpr int H = fmt<W>::MB + 3;
template <typename W> constexpr int EMIN = fmt<W>::EMIN;
template <typename W> constexpr int EMAX = fmt<W>::EMAX;
template <typename W> constexpr W SIGN = W(1) << (fmt<W>::BITS - 1);
template <typename W> constexpr W HIDDEN = W(1) << fmt<W>::MB;
template <typename W> constexpr W FRAC = HIDDEN<W> - 1;
template <typename W> constexpr W EXPM = ~SIGN<W> & ~FRAC<W>;
template <typename W> constexpr W QBIT = W(1) << (fmt<W>::MB - 1);  // top fraction bit

static_assert(H<u32> == 26 && H<u64> == 55);
static_assert(EXPM<u32> == 0x7F800000u && EXPM<u64> == 0x7FF0000000000000ull);
static_assert(QBIT<u32> == 0x00400000u && QBIT<u64> == 1ull << 51);

template <typename W> inline W spcval(int i) { return fmt<W>::spcvals()[i]; }

// The saved FCSR of the task the library works for.
inline u32 &csr() { return current->thread.fpu.fcsr; }
inline u32 rm() { return csr() & FPU_CSR_RM; }
inline void clearcx() { csr() &= ~FPU_CSR_ALL_X; }
// Raises exceptions given as cause bits: sets them and their flags.
inline void setcx(u32 x) { csr() |= x | ((x >> (FPU_CSR_CAUSE_SHIFT - FPU_CSR_FLAG_SHIFT)) & FPU_CSR_ALL_S); }
inline bool testcx(u32 x) { return (csr() & x) != 0; }

template <typename W> inline W indef() {
  return spcval<W>((csr() & FPU_CSR_NAN2008) ? IEEE754_SPCVAL_INDEF_2008 : IEEE754_SPCVAL_INDEF_LEG);
}
template <typename W> inline W zero(int sn) { return sn ? SIGN<W> : 0; }
template <typename W> inline W inf(int sn) { return spcval<W>(sn ? IEEE754_SPCVAL_NINFINITY : IEEE754_SPCVAL_PINFINITY); }
// The zero that an exact cancellation gives: -0 only when rounding toward -infinity.
template <typename W> inline W cancel_zero() { return zero<W>(rm() == FPU_CSR_RD); }

template <typename W> inline int classify(W x) {
  W e = x & EXPM<W>, f = x & FRAC<W>;
  if (e == EXPM<W>) {
    if (!f) return IEEE754_CLASS_INF;
    bool top = (f & QBIT<W>) != 0;
    bool nan2008 = (csr() & FPU_CSR_NAN2008) != 0;
    return top == nan2008 ? IEEE754_CLASS_QNAN : IEEE754_CLASS_SNAN;
  }
  if (!e) return f ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
  return IEEE754_CLASS_NORM;
}

// An operand taken apart: sign, class, unbiased exponent and the mantissa with its hidden bit
// at MB (denormals normalised). `v` is the raw value, rewritten to a signed zero by a flush.
template <typename W> struct unp {
  W v;
  int s, c, e;
  W m;
};

template <typename W> inline int msb(W v) {
  if constexpr (sizeof(W) == 4) return 31 - __builtin_clz(v);
  else return 63 - __builtin_clzll(v);
}

template <typename W> inline unp<W> unpack(W x) {
  unp<W> u;
  u.v = x;
  u.s = (x & SIGN<W>) != 0;
  u.c = classify(x);
  u.e = (int)((x & EXPM<W>) >> MB<W>) - fmt<W>::EBIAS;
  u.m = x & FRAC<W>;
  if (u.c == IEEE754_CLASS_NORM) {
    u.m |= HIDDEN<W>;
  } else if (u.c == IEEE754_CLASS_DNORM) {
    int sh = MB<W> - msb(u.m);
    u.m <<= sh;
    u.e = EMIN<W> - sh;
  }
  return u;
}

// Under FS a denormal operand becomes a zero of its sign, with inexact.
template <typename W> inline void flush(unp<W> &u) {
  if (u.c == IEEE754_CLASS_DNORM && (csr() & FPU_CSR_FS)) {
    u.c = IEEE754_CLASS_ZERO;
    u.v = zero<W>(u.s);
    u.m = 0;
    setcx(FPU_CSR_INE_X);
  }
}

// Operand preparation of a one- and a two-operand operation: clear the cause, unpack, flush.
template <typename W> inline unp<W> prepare(W x) {
  clearcx();
  unp<W> u = unpack(x);
  flush(u);
  return u;
}

inline bool is_nan(int c) { return c == IEEE754_CLASS_SNAN || c == IEEE754_CLASS_QNAN; }

template <typename W> inline W nanxcpt(W x) {
  setcx(FPU_CSR_INV_X);
  if (csr() & FPU_CSR_NAN2008) return x | QBIT<W>;
  x &= ~QBIT<W>;
  // Clearing the top bit may leave an infinity: keep it a NaN.
  if (!(x & FRAC<W>)) x |= QBIT<W> >> 1;
  return x;
}

// The NaN result of a two-operand operation: a signalling NaN beats a quiet one, and between
// two of a kind x wins; a signalling NaN comes back quieted, a quiet one unchanged.
template <typename W> inline W nan2(const unp<W> &x, const unp<W> &y) {
  if (x.c == IEEE754_CLASS_SNAN) return nanxcpt(x.v);
  if (y.c == IEEE754_CLASS_SNAN) return nanxcpt(y.v);
  return x.c == IEEE754_CLASS_QNAN ? x.v : y.v;
}

template <typename W> inline W invalid() {
  setcx(FPU_CSR_INV_X);
  return indef<W>();
}

// Shifts right, ORing whatever falls off into the lowest bit.
template <typename W> inline W srs(W v, int n) {
  if (n <= 0) return v;
  if (n >= (int)sizeof(W) * 8) return v != 0;
  return (v >> n) | ((v & ((W(1) << n) - 1)) != 0);
}

// Adds the rounding increment of the current mode to a value with three extra low bits.
template <typename W> inline W round_bits(int sn, W xm) {
  if (!(xm & 7)) return xm;
  switch (rm()) {
    case FPU_CSR_RN: return xm + 3 + ((xm >> 3) & 1);
    case FPU_CSR_RZ: return xm;
    case FPU_CSR_RU: return sn ? xm : xm + 8;
    default: return sn ? xm + 8 : xm;
  }
}

template <typename W> inline W pack(int sn, int xe, W xm) {
  return (sn ? SIGN<W> : 0) | ((W)(xe + fmt<W>::EBIAS) << MB<W>) | (xm & FRAC<W>);
}

// Rounds and packs: xm carries its hidden bit at H (or below it for a tiny value) and three extra
// bits; xe is the unbiased exponent.
template <typename W> W format(int sn, int xe, W xm) {
  constexpr W HX = W(1) << H<W>;
  if (xe < EMIN<W>) {
    if (csr() & FPU_CSR_FS) {
      setcx(FPU_CSR_UDF_X | FPU_CSR_INE_X);
      switch (rm()) {
        case FPU_CSR_RU: return sn ? zero<W>(1) : spcval<W>(IEEE754_SPCVAL_PMIN);
        case FPU_CSR_RD: return sn ? spcval<W>(IEEE754_SPCVAL_NMIN) : zero<W>(0);
        default: return zero<W>(sn);
      }
    }
    if (xe == EMIN<W> - 1 && (round_bits(sn, xm) >> (H<W> + 1))) {
      // Rounds up to the smallest normal at full precision: not tiny after rounding.
      setcx(FPU_CSR_INE_X);
      return pack(sn, EMIN<W>, round_bits(sn, xm) >> 4);
    }
    xm = srs(xm, EMIN<W> - xe);
    xe = EMIN<W>;
  }
  if (xm & 7) {
    setcx(FPU_CSR_INE_X);
    if (!(xm & HX)) setcx(FPU_CSR_UDF_X);
    xm = round_bits(sn, xm);
    if (xm >> (H<W> + 1)) {
      xm >>= 1;
      xe++;
    }
  }
  if (xe > EMAX<W>) {
    setcx(FPU_CSR_OVF_X | FPU_CSR_INE_X);
    switch (rm()) {
      case FPU_CSR_RN: return inf<W>(sn);
      case FPU_CSR_RZ: return spcval<W>(sn ? IEEE754_SPCVAL_NMAX : IEEE754_SPCVAL_PMAX);
      case FPU_CSR_RU: return sn ? spcval<W>(IEEE754_SPCVAL_NMAX) : inf<W>(0);
      default: return sn ? inf<W>(1) : spcval<W>(IEEE754_SPCVAL_PMAX);
    }
  }
  xm >>= 3;
  if (!(xm & HIDDEN<W>)) {
    // A denormal or zero: an exact one underflows only for the trap.
    if (xm && (csr() & FPU_CSR_UDF_E)) setcx(FPU_CSR_UDF_X);
    return (sn ? SIGN<W> : 0) | xm;
  }
  return pack(sn, xe, xm);
}

// A 128-bit unsigned integer, for the exact products of the double multiply and fused forms.
struct u128 {
  u64 hi, lo;
};

inline u128 mul64(u64 a, u64 b) {
  u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
  u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (u32)p00};
}
inline bool is_zero(u128 a) { return !(a.hi | a.lo); }
inline bool less(u128 a, u128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline u128 add(u128 a, u128 b) {
  u64 lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo), lo};
}
inline u128 sub(u128 a, u128 b) { return {a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo}; }
inline u128 shl(u128 a, int n) {
  if (n <= 0) return a;
  if (n >= 64) return {a.lo << (n - 64), 0};
  return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
}
// Shifts right with sticky, as srs.
inline u128 srs(u128 a, int n) {
  if (n <= 0) return a;
  if (n >= 128) return {0, !is_zero(a)};
  bool st;
  u128 r;
  if (n >= 64) {
    st = a.lo || (n > 64 && (a.hi << (128 - n)));
    r = {0, n == 64 ? a.hi : a.hi >> (n - 64)};
  } else {
    st = (a.lo << (64 - n)) != 0;
    r = {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
  }
  r.lo |= st;
  return r;
}
inline int msb(u128 a) { return a.hi ? 64 + msb<u64>(a.hi) : msb<u64>(a.lo); }

}  // namespace ieee754
