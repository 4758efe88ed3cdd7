// A digest of many IEEE 754 library results, computed by the same source in the kernel (on the
// MIPS target) and natively, so both builds of the library are seen to give the same answers.
#pragma once

#include <vorex/types.h>

// Runs every operation on pseudo-random and boundary operands in the four rounding modes and
// both NaN encodings, on the current task's FCSR, and folds results and FCSRs into one value.
u64 ieee754_results_digest();

// What ieee754_results_digest answers; the native tests recompute it from the library.
constexpr u64 IEEE754_RESULTS_DIGEST = 0x6C9C2143E617FD3Dull;
