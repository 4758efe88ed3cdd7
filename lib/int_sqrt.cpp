// Integer square root, digit by digit in base 4.
#include <vorex/int_sqrt.h>

u32 int_sqrt(u32 x) {
  if (x <= 1) return x;

  u32 m = 1u << 30, y = 0;
  for (int i = 0; i < 16; i++) {
    u32 b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}
