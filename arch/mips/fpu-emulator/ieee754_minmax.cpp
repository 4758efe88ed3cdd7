// The release-6 minimum and maximum, by value and by magnitude. Numbers win over quiet NaNs;
// a signalling NaN comes back quieted with invalid.
#include "ieee754_core.h"

namespace ieee754 {
namespace {

enum { MIN, MAX, MINA, MAXA };

// Orders every number, with -0 just below +0.
template <typename W> inline s64 total_key(W v) {
  return (v & SIGN<W>) ? -(s64)(v & ~SIGN<W>) - 1 : (s64)v;
}

template <typename W> W minmax(W x, W y, int op) {
  unp<W> a = prepare(x);
  unp<W> b = unpack(y);
  flush(b);
  if (a.c == IEEE754_CLASS_SNAN) return nanxcpt(a.v);
  if (b.c == IEEE754_CLASS_SNAN) return nanxcpt(b.v);
  if (a.c == IEEE754_CLASS_QNAN) return b.v;
  if (b.c == IEEE754_CLASS_QNAN) return a.v;
  s64 kx = total_key(a.v), ky = total_key(b.v);
  W lo = kx <= ky ? a.v : b.v, hi = kx <= ky ? b.v : a.v;
  W mx = a.v & ~SIGN<W>, my = b.v & ~SIGN<W>;
  switch (op) {
    case MIN: return lo;
    case MAX: return hi;
    case MINA: return mx < my ? a.v : my < mx ? b.v : lo;
    default: return mx > my ? a.v : my > mx ? b.v : hi;
  }
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

u32 ieee754sp_fmin(u32 x, u32 y) { return minmax(x, y, MIN); }
u32 ieee754sp_fmax(u32 x, u32 y) { return minmax(x, y, MAX); }
u32 ieee754sp_fmina(u32 x, u32 y) { return minmax(x, y, MINA); }
u32 ieee754sp_fmaxa(u32 x, u32 y) { return minmax(x, y, MAXA); }
u64 ieee754dp_fmin(u64 x, u64 y) { return minmax(x, y, MIN); }
u64 ieee754dp_fmax(u64 x, u64 y) { return minmax(x, y, MAX); }
u64 ieee754dp_fmina(u64 x, u64 y) { return minmax(x, y, MINA); }
u64 ieee754dp_fmaxa(u64 x, u64 y) { return minmax(x, y, MAXA); }
