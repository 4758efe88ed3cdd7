// 64-bit division for a CPU whose divide instruction takes 32-bit operands.
//
// Everything here is built from one-word divides, shifts, subtractions and the compiler's inline
// 64-bit multiply, so no 64-bit division helper is ever called.
#include <vorex/bitops.h>
#include <vorex/math64.h>

u32 __div64_32(u64 *n, u32 base) {
  u64 rem = *n;
  u64 b = base;
  u64 res = 0, d = 1;
  u32 high = (u32)(rem >> 32);

  // The high word of the quotient comes straight from a 32-bit divide.
  if (high >= base) {
    u32 hrem;
    high = __div32(high, base, &hrem);
    res = (u64)high << 32;
    rem = ((u64)hrem << 32) | (u32)rem;
  }

  while ((s64)b > 0 && b < rem) {
    b = b + b;
    d = d + d;
  }
  do {
    if (rem >= b) {
      rem -= b;
      res += d;
    }
    b >>= 1;
    d >>= 1;
  } while (d);

  *n = res;
  return (u32)rem;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder) {
  u32 ret = 0;
  // A zero divisor would never end the loop; give up with everything left over instead.
  if (unlikely(divisor == 0)) {
    *remainder = dividend;
    return 0;
  }
  while (dividend >= divisor) {
    dividend -= divisor;
    ret++;
  }
  *remainder = dividend;
  return ret;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder) {
  u64 mag = dividend < 0 ? -(u64)dividend : (u64)dividend;
  u32 dmag = divisor < 0 ? -(u32)divisor : (u32)divisor;
  u32 rem;
  u64 quot;

  if ((mag >> 32) == 0) {
    quot = __div32((u32)mag, dmag, &rem);
  } else {
    rem = __div64_32(&mag, dmag);
    quot = mag;
  }
  *remainder = dividend < 0 ? -(s32)rem : (s32)rem;
  return ((dividend < 0) != (divisor < 0)) ? -(s64)quot : (s64)quot;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder) {
  u32 high = (u32)(divisor >> 32);
  u64 quot;

  if (high == 0) {
    u32 rem32;
    quot = div_u64_rem(dividend, (u32)divisor, &rem32);
    *remainder = rem32;
    return quot;
  }

  // Scale both down until the divisor fits in 32 bits; the estimate is then at most one too
  // large or too small, which the correction below fixes.
  int n = fls(high);
  quot = div_u64(dividend >> n, (u32)(divisor >> n));
  if (quot != 0) quot--;
  u64 rem = dividend - quot * divisor;
  if (rem >= divisor) {
    quot++;
    rem -= divisor;
  }
  *remainder = rem;
  return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u64 rem;
  return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor) {
  s64 t = (dividend ^ divisor) >> 63;  // all ones when the signs differ
  u64 a = dividend < 0 ? -(u64)dividend : (u64)dividend;
  u64 b = divisor < 0 ? -(u64)divisor : (u64)divisor;
  u64 quot = div64_u64(a, b);
  return (s64)((quot ^ (u64)t) - (u64)t);
}
