// Least common multiple.
#pragma once

#include <vorex/types.h>

// 0 when either is 0; the product wraps modulo 2^32 like any u32 multiplication.
u32 lcm(u32 a, u32 b);
// Like lcm(), but a zero argument yields the other one, and a wrapped product of 0 yields b.
u32 lcm_not_zero(u32 a, u32 b);
