// 64-bit division on a CPU whose divide instruction is 32 bits wide.
//
// The out-of-line routines live in lib/div64.cpp. Divisors must not be zero: the 32-bit divide
// is used without a check, exactly as a hardware divide would be.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

// One 32-bit divide with its remainder. There is deliberately no zero check: like the hardware
// instruction, a zero divisor gives an unspecified result instead of a trap.
static inline u32 __div32(u32 a, u32 b, u32 *rem) {
#if defined(VOREX_NATIVE)
  if (unlikely(b == 0)) {
    *rem = a;
    return ~0u;
  }
  *rem = a % b;
  return a / b;
#else
  u32 q, r;
  __asm__("divu $0, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(q), "=r"(r) : "r"(a), "r"(b) : "hi", "lo");
  *rem = r;
  return q;
#endif
}

// Replaces *n by *n / base and returns *n % base.
u32 __div64_32(u64 *n, u32 base);
// Quotient of a small 64-bit quotient found by repeated subtraction; the rest goes to *remainder.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
// Truncated signed division; the remainder carries the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
s64 div64_s64(s64 dividend, s64 divisor);

// Unsigned 64 by 32 with the remainder: a 32-bit divide when the dividend fits in 32 bits.
static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
  if ((dividend >> 32) == 0) return __div32((u32)dividend, divisor, remainder);
  *remainder = __div64_32(&dividend, divisor);
  return dividend;
}
static inline u64 div_u64(u64 dividend, u32 divisor) {
  u32 rem;
  return div_u64_rem(dividend, divisor, &rem);
}
static inline s64 div_s64(s64 dividend, s32 divisor) {
  s32 rem;
  return div_s64_rem(dividend, divisor, &rem);
}

// do_div(n, base): n (a u64 lvalue) becomes n / base; evaluates to the 32-bit remainder.
#define do_div(n, base)                                    \
  ({                                                       \
    static_assert(sizeof(n) == 8, "do_div needs a u64");   \
    u64 *__n = (u64 *)&(n);                                \
    u32 __base = (base);                                   \
    u32 __rem;                                             \
    if ((*__n >> 32) == 0) {                               \
      *__n = __div32((u32)*__n, __base, &__rem);           \
    } else {                                               \
      __rem = __div64_32(__n, __base);                     \
    }                                                      \
    __rem;                                                 \
  })

// (a * mul) >> shift with a 64-bit intermediate.
static inline u64 mul_u32_u32(u32 a, u32 b) { return (u64)a * b; }
static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift) {
  u32 ah = (u32)(a >> 32), al = (u32)a;
  u64 ret = mul_u32_u32(al, mul) >> shift;
  if (ah) ret += mul_u32_u32(ah, mul) << (32 - shift);
  return ret;
}
