// Least common multiple in 32-bit arithmetic.
#include <vorex/gcd.h>
#include <vorex/lcm.h>
#include <vorex/math64.h>

u32 lcm(u32 a, u32 b) {
  if (a && b) {
    u32 rem;
    return __div32(a, gcd(a, b), &rem) * b;
  }
  return 0;
}

u32 lcm_not_zero(u32 a, u32 b) {
  u32 l = lcm(a, b);
  if (l) return l;
  return b ? b : a;
}
