// Multiplier and shifts that turn division by a fixed divisor into a multiplication.
#include <vorex/bitops.h>
#include <vorex/kernel.h>
#include <vorex/math64.h>
#include <vorex/reciprocal_div.h>

struct reciprocal_value reciprocal_value(u32 d) {
  struct reciprocal_value R;
  int l = fls(d - 1);  // ceil(log2(d)); 32 when d - 1 has bit 31
  u64 m = ((1ull << 32) * ((1ull << l) - d));
  __div64_32(&m, d);
  ++m;
  R.multiplier = (u32)m;
  R.shift1 = (u8)min(l, 1);
  R.shift2 = (u8)max(l - 1, 0);
  return R;
}
