// Division by a run-time constant through a multiplier and two shifts.
//
// For a divisor d prepared once with reciprocal_value(d), a / d for every u32 a is
//   t = (a * multiplier) >> 32;  (t + ((a - t) >> shift1)) >> shift2
#pragma once

#include <vorex/types.h>

struct reciprocal_value {
  u32 multiplier;
  u8 shift1, shift2;
};
static_assert(sizeof(struct reciprocal_value) == 8);
static_assert(__builtin_offsetof(struct reciprocal_value, shift1) == 4);
static_assert(__builtin_offsetof(struct reciprocal_value, shift2) == 5);

// d must be at least 1.
struct reciprocal_value reciprocal_value(u32 d);

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) {
  u32 t = (u32)(((u64)a * r.multiplier) >> 32);
  return (t + ((a - t) >> r.shift1)) >> r.shift2;
}
