// Comparison against a predicate mask (less, equal, greater, unordered).
#include "ieee754_core.h"

namespace ieee754 {
namespace {

// The value as a signed integer that orders like the number: a negative one is minus its
// magnitude, so both zeros map to 0.
template <typename W> inline s64 order_key(W v) {
  return (v & SIGN<W>) ? -(s64)(v & ~SIGN<W>) : (s64)v;
}

template <typename W> int cmp(W x, W y, int mask, int sig) {
  unp<W> a = prepare(x);
  unp<W> b = unpack(y);
  flush(b);
  // A flushed operand leaves its inexact flag but no cause.
  clearcx();
  if (is_nan(a.c) || is_nan(b.c)) {
    if (sig || a.c == IEEE754_CLASS_SNAN || b.c == IEEE754_CLASS_SNAN) setcx(FPU_CSR_INV_X);
    return (mask & IEEE754_CUN) != 0;
  }
  s64 kx = order_key(a.v), ky = order_key(b.v);
  int rel = kx < ky ? IEEE754_CLT : kx > ky ? IEEE754_CGT : IEEE754_CEQ;
  return (mask & rel) != 0;
}

}  // namespace
}  // namespace ieee754

int ieee754sp_cmp(u32 x, u32 y, int cmp, int sig) { return ieee754::cmp(x, y, cmp, sig); }
int ieee754dp_cmp(u64 x, u64 y, int cmp, int sig) { return ieee754::cmp(x, y, cmp, sig); }
