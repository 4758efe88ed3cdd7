// IEEE 754 binary32 (ieee754sp_*) and binary64 (ieee754dp_*) arithmetic in integer code, for
// the FPU emulator. Values travel as their raw bit patterns: a single is a u32 (sign 31, 8-bit
// exponent biased by 127, 23-bit fraction), a double a u64 (sign 63, 11-bit exponent biased by
// 1023, 52-bit fraction).
//
// The library keeps no state. It reads the rounding mode, FS, NAN2008, ABS2008 and the underflow
// enable from the current task's saved FCSR (current->thread.fpu.fcsr) and records its exceptions
// there, as cause and flag bits; it never traps and never consults the other enables, so the
// caller must run as the task whose FCSR it means, and decide on SIGFPE itself. Every operation
// below clears the cause field first, so on return it holds that operation's exceptions alone;
// the exceptions to that are the class functions, nanxcpt/format/get_rounding (pieces used
// inside an operation) and neg/abs under ABS2008 (which leave the FCSR alone).
#pragma once

#include <asm/fpu_csr.h>
#include <vorex/types.h>

// Number classes, as ieee754sp_class/ieee754dp_class answer them.
constexpr int IEEE754_CLASS_NORM = 0;
constexpr int IEEE754_CLASS_DNORM = 1;
constexpr int IEEE754_CLASS_ZERO = 2;
constexpr int IEEE754_CLASS_INF = 3;
constexpr int IEEE754_CLASS_SNAN = 4;
constexpr int IEEE754_CLASS_QNAN = 5;

// Compare predicate masks: the answer is 1 when the relation found is in the mask.
constexpr int IEEE754_CLT = 0x01;
constexpr int IEEE754_CEQ = 0x02;
constexpr int IEEE754_CGT = 0x04;
constexpr int IEEE754_CUN = 0x08;

// Class mask of the release-6 CLASS instruction (ieee754sp_2008class/ieee754dp_2008class).
constexpr int IEEE754_2008CLASS_SNAN = 0x001;
constexpr int IEEE754_2008CLASS_QNAN = 0x002;
constexpr int IEEE754_2008CLASS_NINF = 0x004;
constexpr int IEEE754_2008CLASS_NNORM = 0x008;
constexpr int IEEE754_2008CLASS_NDNORM = 0x010;
constexpr int IEEE754_2008CLASS_NZERO = 0x020;
constexpr int IEEE754_2008CLASS_PINF = 0x040;
constexpr int IEEE754_2008CLASS_PNORM = 0x080;
constexpr int IEEE754_2008CLASS_PDNORM = 0x100;
constexpr int IEEE754_2008CLASS_PZERO = 0x200;

// Indices into the special-value tables.
enum ieee754_spcval_index {
  IEEE754_SPCVAL_PZERO = 0,       // +0
  IEEE754_SPCVAL_NZERO = 1,       // -0
  IEEE754_SPCVAL_PONE = 2,        // +1
  IEEE754_SPCVAL_NONE = 3,        // -1
  IEEE754_SPCVAL_PTEN = 4,        // +10
  IEEE754_SPCVAL_NTEN = 5,        // -10
  IEEE754_SPCVAL_PINFINITY = 6,   // +infinity
  IEEE754_SPCVAL_NINFINITY = 7,   // -infinity
  IEEE754_SPCVAL_INDEF_LEG = 8,   // default NaN, legacy MIPS encoding
  IEEE754_SPCVAL_INDEF_2008 = 9,  // default NaN, IEEE 754-2008 encoding
  IEEE754_SPCVAL_PMAX = 10,       // +largest finite
  IEEE754_SPCVAL_NMAX = 11,       // -largest finite
  IEEE754_SPCVAL_PMIN = 12,       // +smallest normal
  IEEE754_SPCVAL_NMIN = 13,       // -smallest normal
  IEEE754_SPCVAL_PMIND = 14,      // +smallest denormal
  IEEE754_SPCVAL_NMIND = 15,      // -smallest denormal
  IEEE754_SPCVAL_P1E31 = 16,      // 2^31
  IEEE754_SPCVAL_P1E63 = 17,      // 2^63
  IEEE754_SPCVAL_COUNT = 18,
};

extern const u32 __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT];
extern const u64 __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT];

// ---- binary32 ----
u32 ieee754sp_add(u32 x, u32 y);
u32 ieee754sp_sub(u32 x, u32 y);
u32 ieee754sp_mul(u32 x, u32 y);
u32 ieee754sp_div(u32 x, u32 y);
u32 ieee754sp_sqrt(u32 x);
u32 ieee754sp_neg(u32 x);
u32 ieee754sp_abs(u32 x);
// 1 when the relation of x to y (IEEE754_CLT/CEQ/CGT/CUN) is in `cmp`, else 0. `sig` non-zero
// makes a NaN operand raise invalid even when it is quiet.
int ieee754sp_cmp(u32 x, u32 y, int cmp, int sig);
u32 ieee754sp_fint(int x);
u32 ieee754sp_flong(s64 x);
// x rounded to an integer in the current rounding mode.
int ieee754sp_tint(u32 x);
s64 ieee754sp_tlong(u32 x);
// Narrows a double.
u32 ieee754sp_fdp(u64 x);
// z + x * y and z - x * y, rounded once.
u32 ieee754sp_maddf(u32 z, u32 x, u32 y);
u32 ieee754sp_msubf(u32 z, u32 x, u32 y);
u32 ieee754sp_fmin(u32 x, u32 y);
u32 ieee754sp_fmax(u32 x, u32 y);
u32 ieee754sp_fmina(u32 x, u32 y);
u32 ieee754sp_fmaxa(u32 x, u32 y);
int ieee754sp_2008class(u32 x);
int ieee754sp_class(u32 x);
// Quiets a signalling NaN and raises invalid (cause and flag), keeping sign and payload.
u32 ieee754sp_nanxcpt(u32 x);
// Rounds and packs sign `sn`, unbiased exponent `xe` and a mantissa carrying its hidden bit at
// bit 26 and guard, round and sticky bits in 2..0; raises the exceptions of the result.
u32 ieee754sp_format(int sn, int xe, u32 xm);
// The mantissa above with the rounding increment of the current mode added.
u32 ieee754sp_get_rounding(int sn, u32 xm);

// ---- binary64 ----
u64 ieee754dp_add(u64 x, u64 y);
u64 ieee754dp_sub(u64 x, u64 y);
u64 ieee754dp_mul(u64 x, u64 y);
u64 ieee754dp_div(u64 x, u64 y);
u64 ieee754dp_sqrt(u64 x);
u64 ieee754dp_neg(u64 x);
u64 ieee754dp_abs(u64 x);
int ieee754dp_cmp(u64 x, u64 y, int cmp, int sig);
u64 ieee754dp_fint(int x);
u64 ieee754dp_flong(s64 x);
int ieee754dp_tint(u64 x);
s64 ieee754dp_tlong(u64 x);
// Widens a single.
u64 ieee754dp_fsp(u32 x);
u64 ieee754dp_maddf(u64 z, u64 x, u64 y);
u64 ieee754dp_msubf(u64 z, u64 x, u64 y);
u64 ieee754dp_fmin(u64 x, u64 y);
u64 ieee754dp_fmax(u64 x, u64 y);
u64 ieee754dp_fmina(u64 x, u64 y);
u64 ieee754dp_fmaxa(u64 x, u64 y);
int ieee754dp_2008class(u64 x);
int ieee754dp_class(u64 x);
u64 ieee754dp_nanxcpt(u64 x);
// As ieee754sp_format, with the hidden bit at bit 55.
u64 ieee754dp_format(int sn, int xe, u64 xm);
u64 ieee754dp_get_rounding(int sn, u64 xm);
