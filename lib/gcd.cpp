// Binary greatest common divisor: shifts and subtractions only, no divide.
#include <vorex/bitops.h>
#include <vorex/gcd.h>

u32 gcd(u32 a, u32 b) {
  u32 r = a | b;

  if (!a || !b) return r;

  // The common power of two is the lowest set bit of a | b.
  b >>= __ffs(b);
  if (b == 1) return r & -r;

  for (;;) {
    a >>= __ffs(a);
    if (a == 1) return r & -r;
    if (a == b) return a << __ffs(r);
    if (a < b) {
      u32 t = a;
      a = b;
      b = t;
    }
    a -= b;
  }
}
