// Bodies of the IEEE 754 library until the real ones land: every operation answers zero.
#include "ieee754.h"

#include <vorex/standin.h>

// Defines every single-precision (u32) and double-precision (u64) entry point of the IEEE 754
// library: arithmetic, square root, negation and absolute value, compare, integer and cross-format
// conversion, fused multiply-add and subtract, minimum and maximum, classification, NaN handling,
// formatting and rounding. Each function is marked with VX_STANDIN for this directory, ignores its
// arguments and returns zero, so a float result is the all-zero pattern, which is +0 in both
// formats. None of the bodies reads or writes the FCSR, so no call changes the rounding mode or
// any cause or flag bit.
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_add(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_sub(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_mul(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_div(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_sqrt(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_neg(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_abs(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754sp_cmp(u32, u32, int, int) { return 0; }
// The integer conversions work in both directions: fint and flong build a float from an int or
// s64, and tint and tlong give one back. All four return 0 whatever value they are given.
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_fint(int) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_flong(s64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754sp_tint(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) s64 ieee754sp_tlong(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_fdp(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_maddf(u32, u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_msubf(u32, u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_fmin(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_fmax(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_fmina(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_fmaxa(u32, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754sp_2008class(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754sp_class(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_nanxcpt(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_format(int, int, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u32 ieee754sp_get_rounding(int, u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_add(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_sub(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_mul(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_div(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_sqrt(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_neg(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_abs(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754dp_cmp(u64, u64, int, int) { return 0; }
// These double-precision conversions, like fdp and fsp between the two formats, have the same
// shape as their single-precision twins and also return 0.
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_fint(int) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_flong(s64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754dp_tint(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) s64 ieee754dp_tlong(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_fsp(u32) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_maddf(u64, u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_msubf(u64, u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_fmin(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_fmax(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_fmina(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_fmaxa(u64, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754dp_2008class(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) int ieee754dp_class(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_nanxcpt(u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_format(int, int, u64) { return 0; }
VX_STANDIN(arch/mips/fpu-emulator) u64 ieee754dp_get_rounding(int, u64) { return 0; }
