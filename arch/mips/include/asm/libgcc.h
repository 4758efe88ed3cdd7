// The compiler's run-time helpers for 64-bit arithmetic and bit counts on a 32-bit CPU
// (arch/mips/machine-lib/libgcc.cpp). Only generated code calls them; C linkage, the names and
// signatures the compiler expects.
#pragma once

#include <vorex/types.h>

extern "C" {
u64 __udivdi3(u64 a, u64 b);
u64 __umoddi3(u64 a, u64 b);
s64 __divdi3(s64 a, s64 b);
s64 __moddi3(s64 a, s64 b);
u64 __udivmoddi4(u64 a, u64 b, u64 *rem);
s64 __lshrdi3(s64 v, int shift);
s64 __ashldi3(s64 v, int shift);
s64 __ashrdi3(s64 v, int shift);
s64 __muldi3(s64 a, s64 b);
// 0, 1, 2 for less, equal, greater.
int __cmpdi2(s64 a, s64 b);
int __ucmpdi2(u64 a, u64 b);
int __popcountsi2(unsigned int x);
int __popcountdi2(u64 x);
}
