// The compiler's run-time helpers for 64-bit arithmetic and bit counts on a 32-bit CPU. The
// kernel links no compiler library, so every helper it may call is defined here, built from
// 32-bit operations (never from the operator it implements, which would call itself).
#include <asm/libgcc.h>
#include <vorex/bitops.h>
#include <vorex/math64.h>

namespace {

union dword {
  u64 v;
  struct {
    u32 lo, hi;  // little-endian
  } w;
};

}  // namespace

extern "C" {

u64 __udivdi3(u64 a, u64 b) { return div64_u64(a, b); }

u64 __umoddi3(u64 a, u64 b) {
  u64 rem;
  div64_u64_rem(a, b, &rem);
  return rem;
}

s64 __divdi3(s64 a, s64 b) { return div64_s64(a, b); }

// The remainder has the dividend's sign, as C's % does.
s64 __moddi3(s64 a, s64 b) {
  u64 ua = a < 0 ? -(u64)a : (u64)a, ub = b < 0 ? -(u64)b : (u64)b, rem;
  div64_u64_rem(ua, ub, &rem);
  return a < 0 ? -(s64)rem : (s64)rem;
}

u64 __udivmoddi4(u64 a, u64 b, u64 *rem) {
  u64 r;
  u64 q = div64_u64_rem(a, b, &r);
  if (rem) *rem = r;
  return q;
}

s64 __lshrdi3(s64 u, int b) {
  dword d, r;
  d.v = (u64)u;
  if (b == 0) return u;
  if (b >= 32) {
    r.w.hi = 0;
    r.w.lo = d.w.hi >> (b - 32);
  } else {
    r.w.hi = d.w.hi >> b;
    r.w.lo = (d.w.lo >> b) | (d.w.hi << (32 - b));
  }
  return (s64)r.v;
}

s64 __ashldi3(s64 u, int b) {
  dword d, r;
  d.v = (u64)u;
  if (b == 0) return u;
  if (b >= 32) {
    r.w.lo = 0;
    r.w.hi = d.w.lo << (b - 32);
  } else {
    r.w.lo = d.w.lo << b;
    r.w.hi = (d.w.hi << b) | (d.w.lo >> (32 - b));
  }
  return (s64)r.v;
}

s64 __ashrdi3(s64 u, int b) {
  dword d, r;
  d.v = (u64)u;
  if (b == 0) return u;
  if (b >= 32) {
    r.w.hi = (u32)((s32)d.w.hi >> 31);
    r.w.lo = (u32)((s32)d.w.hi >> (b - 32));
  } else {
    r.w.hi = (u32)((s32)d.w.hi >> b);
    r.w.lo = (d.w.lo >> b) | (d.w.hi << (32 - b));
  }
  return (s64)r.v;
}

s64 __muldi3(s64 a, s64 b) {
  dword x, y, r;
  x.v = (u64)a;
  y.v = (u64)b;
  r.v = (u64)x.w.lo * y.w.lo;  // one 32x32->64 multiply
  r.w.hi += x.w.lo * y.w.hi + x.w.hi * y.w.lo;
  return (s64)r.v;
}

// 0, 1, 2 for less, equal, greater.
int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a == b ? 1 : 2; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a == b ? 1 : 2; }

int __popcountsi2(unsigned int x) { return (int)__sw_hweight32(x); }
int __popcountdi2(u64 x) { return (int)__sw_hweight64(x); }

}  // extern "C"
