// MIPS's own rules, where the host's IEEE hardware is no oracle: which NaN comes back and how it
// is quieted under each encoding, the integer results of invalid conversions, flush to zero,
// the non-arithmetic ABS and NEG, minimum and maximum, the fused forms' special cases and the
// classification masks.
#include <gtest/gtest.h>

#include <functional>

#include "fcsr_fixture.h"

using namespace fpfix;

namespace {

// Cause bits for inexact, underflow and invalid; run() expects each rule's sticky flags to equal
// these shifted right by 10.
constexpr u32 I = FPU_CSR_INE_X, U = FPU_CSR_UDF_X, V = FPU_CSR_INV_X;
constexpr u32 N2008 = FPU_CSR_NAN2008, FS = FPU_CSR_FS, ABS2008 = FPU_CSR_ABS2008;

// One expectation: the FCSR to load (a rounding mode 0 to 3 ORed with mode bits), the operation
// with its result widened to u64, and the exact result bits and cause bits it must leave.
struct rule {
  const char *what;
  u32 fcsr;
  std::function<u64()> op;
  u64 want;
  u32 cause;
};

void run(const rule *rules, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const rule &r = rules[i];
    // Loading the whole FCSR clears the cause and flags the previous rule left, so both checks
    // below see only this rule's exceptions; an extra exception fails the rule.
    fcsr() = r.fcsr;
    u64 got = r.op();
    EXPECT_EQ(got, r.want) << r.what << std::hex << ": got 0x" << got << ", wanted 0x" << r.want;
    EXPECT_EQ(fcsr() & FPU_CSR_ALL_X, r.cause) << r.what;
    EXPECT_EQ(fcsr() & FPU_CSR_ALL_S, r.cause >> 10) << r.what;
  }
}
// Counts entries from the array's size, so it works only on a real array, not on a pointer.
#define RUN(table) run(table, sizeof(table) / sizeof(table[0]))

// Legacy encoding: top fraction bit set means signalling. 2008: set means quiet.
constexpr u32 LS = 0xFFC00123, LQ = 0x7F800456;  // legacy signalling (negative), legacy quiet
constexpr u32 QS = 0x7F800123, QQ = 0xFFC00456;  // 2008 signalling, 2008 quiet (negative)
// Double NaNs by the legacy rule: DLS has the top fraction bit set (signalling); DLQ is negative,
// with that bit clear and a nonzero fraction (quiet).
constexpr u64 DLS = 0x7FF8000000000042, DLQ = 0xFFF0000000000077;
constexpr u32 ONE = 0x3F800000, TWO = 0x40000000;
// A zero exponent with a fraction of 3: the same small denormal with either sign.
constexpr u32 PINF = 0x7F800000, NINF = 0xFF800000, DNORM = 0x00000003, NDNORM = 0x80000003;
constexpr u64 DPINF = 0x7FF0000000000000, DONE = 0x3FF0000000000000;

// Legacy quieting clears the top fraction bit (0xFFC00123 becomes 0xFF800123), and 2008 quieting
// sets it (0x7F800123 becomes 0x7FC00123). Where clearing would leave a zero fraction, as for
// 0x7FF8000000000000 or 0x7FC00000, the next bit down is set instead, giving 0x7FF4000000000000
// and 0x7FA00000. Widening shifts the fraction left by 29 (0x456 becomes 0x8AC0000000), and
// narrowing shifts it back.
TEST(Ieee754Rules, NanOperands) {
  const rule rules[] = {
      {"legacy: signalling x quieted, payload and sign kept", 0, [] { return (u64)ieee754sp_add(LS, ONE); }, 0xFF800123, V},
      {"legacy: signalling beats quiet", 0, [] { return (u64)ieee754sp_mul(LQ, LS); }, 0xFF800123, V},
      {"legacy: quiet passes unchanged", 0, [] { return (u64)ieee754sp_div(ONE, LQ); }, LQ, 0},
      {"legacy: two quiet, x wins", 0, [] { return (u64)ieee754sp_sub(0x7F800001, LQ); }, 0x7F800001, 0},
      {"legacy: two signalling, x wins", 0, [] { return (u64)ieee754sp_add(0x7FC00001, LS); }, 0x7F800001, V},
      {"legacy: quiet y of a subtraction keeps its sign", 0, [] { return (u64)ieee754sp_sub(ONE, LQ); }, LQ, 0},
      {"2008: signalling quieted by setting the quiet bit", N2008, [] { return (u64)ieee754sp_add(ONE, QS); }, 0x7FC00123, V},
      {"2008: signalling beats quiet", N2008, [] { return (u64)ieee754sp_add(QQ, QS); }, 0x7FC00123, V},
      {"2008: quiet passes unchanged", N2008, [] { return (u64)ieee754sp_mul(QQ, TWO); }, QQ, 0},
      {"double legacy: signalling quieted", 0, [] { return ieee754dp_add(DONE, DLS); }, 0x7FF0000000000042, V},
      {"double legacy: clearing the top bit would make infinity", 0, [] { return ieee754dp_mul(0x7FF8000000000000, DONE); },
       0x7FF4000000000000, V},
      {"double legacy: quiet unchanged", 0, [] { return ieee754dp_div(DLQ, DONE); }, DLQ, 0},
      {"sqrt of a signalling NaN", 0, [] { return (u64)ieee754sp_sqrt(LS); }, 0xFF800123, V},
      {"widening keeps sign and payload", 0, [] { return ieee754dp_fsp(LQ); }, 0x7FF0008AC0000000, 0},
      {"widening quiets a signalling NaN first", 0, [] { return ieee754dp_fsp(LS); }, 0xFFF0002460000000, V},
      {"narrowing keeps sign and top fraction bits", 0, [] { return (u64)ieee754sp_fdp(0xFFF0008AC0000000); }, 0xFF800456, 0},
      {"narrowing a signalling NaN", 0, [] { return (u64)ieee754sp_fdp(DLS); }, 0x7FBFFFFF, V},
      {"narrowing, 2008", N2008, [] { return (u64)ieee754sp_fdp(0x7FF8000000000001); }, 0x7FC00000, 0},
      {"nanxcpt, legacy", 0, [] { return (u64)ieee754sp_nanxcpt(0x7FC00000); }, 0x7FA00000, V},
      {"nanxcpt, 2008", N2008, [] { return ieee754dp_nanxcpt(0xFFF0000000000001); }, 0xFFF8000000000001, V},
  };
  RUN(rules);
}

TEST(Ieee754Rules, InvalidOperationsGiveTheDefaultNan) {
  for (u32 enc : {0u, N2008}) {
    // These are the default NaNs of each encoding, the same values SpecialValueTables reads from
    // the INDEF entries.
    u32 dn = enc ? 0x7FC00000 : 0x7FBFFFFF;
    u64 ddn = enc ? 0x7FF8000000000000 : 0x7FF7FFFFFFFFFFFF;
    // The lambdas capture nothing, so the encoding reaches the library only through each rule's
    // fcsr field. An exact sum of opposite-signed zeros is +0, except in mode 3, where it is -0.
    const rule rules[] = {
        {"inf + -inf", enc, [] { return (u64)ieee754sp_add(PINF, NINF); }, dn, V},
        {"inf - inf", enc, [] { return (u64)ieee754sp_sub(PINF, PINF); }, dn, V},
        {"0 * inf", enc, [] { return (u64)ieee754sp_mul(0x80000000, PINF); }, dn, V},
        {"0 / 0", enc, [] { return (u64)ieee754sp_div(0, 0x80000000); }, dn, V},
        {"inf / inf", enc, [] { return ieee754dp_div(DPINF, DPINF); }, ddn, V},
        {"sqrt(-inf)", enc, [] { return ieee754dp_sqrt(0xFFF0000000000000); }, ddn, V},
        {"sqrt(-denormal)", enc, [] { return (u64)ieee754sp_sqrt(NDNORM); }, dn, V},
        {"1 / -0 divides by zero", enc, [] { return (u64)ieee754sp_div(ONE, 0x80000000); }, NINF, FPU_CSR_DIV_X},
        {"-0 + -0 keeps its sign", enc | 2, [] { return (u64)ieee754sp_add(0x80000000, 0x80000000); }, 0x80000000, 0},
        {"+0 + -0 in RD", enc | 3, [] { return (u64)ieee754sp_add(0, 0x80000000); }, 0x80000000, 0},
    };
    RUN(rules);
  }
}

// Legacy conversions give the largest positive integer for every invalid input, -inf and NaN
// included. 2008 conversions give the most negative integer for negative overflow, the largest for
// positive overflow, and 0 for NaN.
TEST(Ieee754Rules, InvalidConversions) {
  // The (u32) cast stops 32-bit results from sign extending, so -1 compares as 0xFFFFFFFF. In mode
  // 2, 0x41DFFFFFFFE00000 rounds up to 2^31, one past the int range, and so is invalid.
  // 0xC3E0000000000001 is one step beyond -2^63 (0xC3E0000000000000).
  const rule rules[] = {
      {"+inf, legacy", 0, [] { return (u64)(u32)ieee754sp_tint(PINF); }, 0x7FFFFFFF, V},
      {"-inf, legacy", 0, [] { return (u64)(u32)ieee754sp_tint(NINF); }, 0x7FFFFFFF, V},
      {"-inf to long, legacy", 0, [] { return (u64)ieee754dp_tlong(0xFFF0000000000000); }, 0x7FFFFFFFFFFFFFFF, V},
      {"NaN to long, legacy", 0, [] { return (u64)ieee754sp_tlong(LQ); }, 0x7FFFFFFFFFFFFFFF, V},
      {"-inf, 2008", N2008, [] { return (u64)(u32)ieee754dp_tint(0xFFF0000000000000); }, 0x80000000, V},
      {"+inf, 2008", N2008, [] { return (u64)(u32)ieee754dp_tint(DPINF); }, 0x7FFFFFFF, V},
      {"NaN to long, 2008", N2008, [] { return (u64)ieee754dp_tlong(0xFFF8000000000000); }, 0, V},
      {"-2^63 to long, 2008", N2008, [] { return (u64)ieee754dp_tlong(0xC3E0000000000001); }, 0x8000000000000000, V},
      {"-2^31 is exact", 0, [] { return (u64)(u32)ieee754sp_tint(0xCF000000); }, 0x80000000, 0},
      {"-2^63 is exact", 0, [] { return (u64)ieee754dp_tlong(0xC3E0000000000000); }, 0x8000000000000000, 0},
      {"2^31 - 0.5 rounds out of range, RU", 2, [] { return (u64)(u32)ieee754dp_tint(0x41DFFFFFFFE00000); }, 0x7FFFFFFF, V},
      {"0.3 to 1 in RU", 2, [] { return (u64)(u32)ieee754dp_tint(0x3FD3333333333333); }, 1, I},
      {"-0.3 to -1 in RD", 3, [] { return (u64)(u32)ieee754sp_tint(0xBE99999A); }, 0xFFFFFFFF, I},
      {"most negative int converts exactly", 0, [] { return (u64)ieee754sp_fint(-0x7FFFFFFF - 1); }, 0xCF000000, 0},
      {"most negative long converts exactly", 0, [] { return ieee754dp_flong((s64)0x8000000000000000ull); }, 0xC3E0000000000000, 0},
      {"0 gives +0", 3, [] { return (u64)ieee754sp_fint(0); }, 0, 0},
  };
  RUN(rules);
}

// Under FS a denormal operand becomes a zero of its sign and raises only inexact. A tiny result
// becomes signed zero, or the smallest normal of its sign when the mode rounds away from zero on
// that side. For example, 0x00800000 times 0.5 gives 0x00800000 in mode 2.
TEST(Ieee754Rules, FlushToZero) {
  const rule rules[] = {
      {"denormal operand flushed", FS, [] { return (u64)ieee754sp_add(NDNORM, 0); }, 0, I},
      {"denormal operand flushed, sign kept", FS, [] { return (u64)ieee754sp_mul(NDNORM, ONE); }, 0x80000000, I},
      {"denormal divisor flushed: divide by zero", FS, [] { return (u64)ieee754sp_div(ONE, DNORM); }, PINF, I | FPU_CSR_DIV_X},
      {"tiny result, RN", FS, [] { return (u64)ieee754sp_mul(0x00800000, 0x3F000000); }, 0, U | I},
      {"tiny result, RZ, negative", FS | 1, [] { return (u64)ieee754sp_mul(0x80800000, 0x3F000000); }, 0x80000000, U | I},
      {"tiny result, RU, positive", FS | 2, [] { return (u64)ieee754sp_mul(0x00800000, 0x3F000000); }, 0x00800000, U | I},
      {"tiny result, RU, negative", FS | 2, [] { return (u64)ieee754sp_mul(0x80800000, 0x3F000000); }, 0x80000000, U | I},
      {"tiny result, RD, positive", FS | 3, [] { return ieee754dp_mul(0x0010000000000000, 0x3FE0000000000000); }, 0, U | I},
      {"tiny result, RD, negative", FS | 3, [] { return ieee754dp_mul(0x8010000000000000, 0x3FE0000000000000); },
       0x8010000000000000, U | I},
      {"to integer", FS | 2, [] { return (u64)(u32)ieee754sp_tint(DNORM); }, 0, I},
      {"widening", FS, [] { return ieee754dp_fsp(NDNORM); }, 0x8000000000000000, I},
      {"sqrt", FS, [] { return (u64)ieee754sp_sqrt(DNORM); }, 0, I},
      {"min", FS, [] { return (u64)ieee754sp_fmin(DNORM, 0x80000000); }, 0x80000000, I},
  };
  RUN(rules);
  // The compare's flush shows as the inexact flag only: a denormal equals a zero of either sign.
  fcsr() = FS | FPU_CSR_INV_X;
  // 1 is the smallest positive double denormal and 1 << 63 is -0, so under FS the two compare
  // equal.
  EXPECT_EQ(ieee754dp_cmp(1, 1ull << 63, IEEE754_CEQ, 0), 1);
  EXPECT_EQ(fcsr(), FS | FPU_CSR_INE_S);
}

// Without FS a double denormal lies far below the single range, so the rounding direction alone
// chooses between a signed zero and the smallest single denormal, with underflow and inexact each
// time.
TEST(Ieee754Rules, NarrowingADoubleDenormal) {
  const rule rules[] = {
      {"RN", 0, [] { return (u64)ieee754sp_fdp(0x0000000000000005); }, 0, U | I},
      {"RU positive", 2, [] { return (u64)ieee754sp_fdp(0x0000000000000005); }, 1, U | I},
      {"RU negative", 2, [] { return (u64)ieee754sp_fdp(0x8000000000000005); }, 0x80000000, U | I},
      {"RD negative", 3, [] { return (u64)ieee754sp_fdp(0x8000000000000005); }, 0x80000001, U | I},
  };
  RUN(rules);
}

// Without ABS2008, NEG and ABS act arithmetically: they quiet a signalling NaN with invalid, flush
// a denormal under FS, and leave a quiet NaN's sign alone. With ABS2008 they change only the sign
// bit and raise no cause.
TEST(Ieee754Rules, SignOperations) {
  const rule rules[] = {
      {"NEG(+0) = -0", 0, [] { return (u64)ieee754sp_neg(0); }, 0x80000000, 0},
      {"NEG(-0) = +0", 3, [] { return (u64)ieee754sp_neg(0x80000000); }, 0, 0},
      {"ABS(-0) = +0", 0, [] { return (u64)ieee754sp_abs(0x80000000); }, 0, 0},
      {"ABS(-1)", 2, [] { return ieee754dp_abs(0xBFF0000000000000); }, DONE, 0},
      {"ABS of a negative quiet NaN stays negative", 0, [] { return (u64)ieee754sp_abs(0xFF800001); }, 0xFF800001, 0},
      {"NEG of a quiet NaN keeps its sign", 0, [] { return (u64)ieee754sp_neg(LQ); }, LQ, 0},
      {"NEG of a signalling NaN quiets it", 0, [] { return (u64)ieee754sp_neg(LS); }, 0xFF800123, V},
      {"ABS of a denormal under FS", FS, [] { return (u64)ieee754sp_abs(NDNORM); }, 0, I},
      {"NEG of a denormal", 0, [] { return (u64)ieee754sp_neg(DNORM); }, NDNORM, 0},
      {"ABS2008: NEG flips a NaN's sign", ABS2008, [] { return (u64)ieee754sp_neg(LS); }, 0x7FC00123, 0},
      {"ABS2008: ABS clears it", ABS2008, [] { return ieee754dp_abs(0xFFF8000000000001); }, 0x7FF8000000000001, 0},
      {"ABS2008: no flush", ABS2008 | FS, [] { return (u64)ieee754sp_abs(NDNORM); }, DNORM, 0},
  };
  RUN(rules);
  // Under ABS2008 the cause field is left as the previous operation left it.
  fcsr() = ABS2008 | FPU_CSR_INE_X;
  ieee754sp_neg(ONE);
  EXPECT_EQ(fcsr(), ABS2008 | FPU_CSR_INE_X);
  // Without it the mode toward -infinity is borrowed and given back.
  fcsr() = 2;
  ieee754sp_neg(ONE);
  EXPECT_EQ(fcsr() & FPU_CSR_RM, 2u);
}

// MIN and MAX order -0 below +0. MINA and MAXA compare magnitudes, and on equal magnitudes MINA
// picks the negative and MAXA the positive. A quiet NaN loses to a number, and two quiet NaNs give
// y, whereas arithmetic gives x.
TEST(Ieee754Rules, MinimumAndMaximum) {
  const rule rules[] = {
      {"MIN(+0, -0) = -0", 0, [] { return (u64)ieee754sp_fmin(0, 0x80000000); }, 0x80000000, 0},
      {"MAX(+0, -0) = +0", 0, [] { return (u64)ieee754sp_fmax(0, 0x80000000); }, 0, 0},
      {"MIN(-inf, x)", 0, [] { return (u64)ieee754sp_fmin(ONE, NINF); }, NINF, 0},
      {"MAX(+inf, x)", 0, [] { return ieee754dp_fmax(DPINF, DONE); }, DPINF, 0},
      {"MINA(-3, 3) = -3", 0, [] { return ieee754dp_fmina(0xC008000000000000, 0x4008000000000000); }, 0xC008000000000000, 0},
      {"MAXA(-3, 3) = 3", 0, [] { return ieee754dp_fmaxa(0xC008000000000000, 0x4008000000000000); }, 0x4008000000000000, 0},
      {"MAXA(-inf, 5) = -inf", 0, [] { return (u64)ieee754sp_fmaxa(NINF, 0x40A00000); }, NINF, 0},
      {"MINA(-0, +0) = -0", 0, [] { return (u64)ieee754sp_fmina(0, 0x80000000); }, 0x80000000, 0},
      {"a number beats a quiet NaN (x)", 0, [] { return (u64)ieee754sp_fmax(LQ, TWO); }, TWO, 0},
      {"a number beats a quiet NaN (y)", 0, [] { return (u64)ieee754sp_fmina(TWO, LQ); }, TWO, 0},
      {"two quiet NaNs give y", 0, [] { return (u64)ieee754sp_fmin(LQ, 0x7F800001); }, 0x7F800001, 0},
      {"a signalling NaN comes back quieted", 0, [] { return (u64)ieee754sp_fmax(ONE, LS); }, 0xFF800123, V},
      {"two signalling NaNs: x", N2008, [] { return (u64)ieee754sp_fmin(0x7F800001, QS); }, 0x7FC00001, V},
  };
  RUN(rules);
}

// Operands are (z, x, y), and the result is z + x*y, or z - x*y for msubf. Signalling NaNs rank z,
// then x; quiet NaNs rank x, y, then z. The exact product of two largest finites is finite, so an
// infinite z decides with no invalid.
TEST(Ieee754Rules, FusedSpecialCases) {
  const rule rules[] = {
      {"signalling z first", N2008, [] { return (u64)ieee754sp_maddf(QS, 0x7F800001, ONE); }, 0x7FC00123, V},
      {"then signalling x", N2008, [] { return (u64)ieee754sp_maddf(QQ, 0x7F800001, QS); }, 0x7FC00001, V},
      {"quiet x before quiet z", N2008, [] { return (u64)ieee754sp_maddf(QQ, 0x7FC00001, ONE); }, 0x7FC00001, 0},
      {"quiet y before quiet z", N2008, [] { return (u64)ieee754sp_maddf(QQ, ONE, 0x7FC00002); }, 0x7FC00002, 0},
      {"0 * inf + quiet NaN: the NaN, no invalid", N2008, [] { return (u64)ieee754sp_maddf(QQ, 0, PINF); }, QQ, 0},
      {"0 * inf + 1: invalid", 0, [] { return (u64)ieee754sp_maddf(ONE, PINF, 0x80000000); }, 0x7FBFFFFF, V},
      {"inf - inf: invalid", 0, [] { return ieee754dp_maddf(0xFFF0000000000000, DPINF, DONE); }, 0x7FF7FFFFFFFFFFFF, V},
      {"msubf: inf - inf*1 invalid", N2008, [] { return (u64)ieee754sp_msubf(PINF, PINF, ONE); }, 0x7FC00000, V},
      {"an infinite z decides", 0, [] { return (u64)ieee754sp_maddf(NINF, 0x7F7FFFFF, 0x7F7FFFFF); }, NINF, 0},
      {"+0 + (-0 * 1) = +0", 0, [] { return (u64)ieee754sp_maddf(0, 0x80000000, ONE); }, 0, 0},
      {"+0 + (-0 * 1) = -0 in RD", 3, [] { return (u64)ieee754sp_maddf(0, 0x80000000, ONE); }, 0x80000000, 0},
      {"-0 + (-0 * 1) = -0", 0, [] { return (u64)ieee754sp_maddf(0x80000000, 0x80000000, ONE); }, 0x80000000, 0},
      {"-0 - (+0 * 1) = -0", 0, [] { return ieee754dp_msubf(1ull << 63, 0, DONE); }, 1ull << 63, 0},
      {"z + 0 * y = z, exactly", 0, [] { return (u64)ieee754sp_maddf(DNORM, 0, ONE); }, DNORM, 0},
  };
  RUN(rules);
}

// cls is the legacy class and mask the 2008 class bit. In legacy encoding 0x7FC00000 is signalling
// and 0xFF800001 quiet, and N2008 reverses what the top fraction bit means. Under FS a denormal
// still classifies as a denormal.
TEST(Ieee754Rules, Classification) {
  struct {
    u32 fcsr;
    u32 x;
    int cls, mask;
  } cases[] = {
      {0, 0x3F800000, IEEE754_CLASS_NORM, IEEE754_2008CLASS_PNORM},
      {0, 0xBF800000, IEEE754_CLASS_NORM, IEEE754_2008CLASS_NNORM},
      {0, 0x00000001, IEEE754_CLASS_DNORM, IEEE754_2008CLASS_PDNORM},
      {FS, 0x80000001, IEEE754_CLASS_DNORM, IEEE754_2008CLASS_NDNORM},
      {0, 0x00000000, IEEE754_CLASS_ZERO, IEEE754_2008CLASS_PZERO},
      {0, 0x80000000, IEEE754_CLASS_ZERO, IEEE754_2008CLASS_NZERO},
      {0, PINF, IEEE754_CLASS_INF, IEEE754_2008CLASS_PINF},
      {0, NINF, IEEE754_CLASS_INF, IEEE754_2008CLASS_NINF},
      {0, 0x7FC00000, IEEE754_CLASS_SNAN, IEEE754_2008CLASS_SNAN},
      {0, 0xFF800001, IEEE754_CLASS_QNAN, IEEE754_2008CLASS_QNAN},
      {N2008, 0xFFC00000, IEEE754_CLASS_QNAN, IEEE754_2008CLASS_QNAN},
      {N2008, 0x7F800001, IEEE754_CLASS_SNAN, IEEE754_2008CLASS_SNAN},
  };
  for (auto &c : cases) {
    // The preset inexact cause bit lets the last check see whether classification touched the
    // cause field.
    fcsr() = c.fcsr | FPU_CSR_INE_X;
    EXPECT_EQ(ieee754sp_class(c.x), c.cls) << std::hex << c.x;
    EXPECT_EQ(ieee754sp_2008class(c.x), c.mask) << std::hex << c.x;
    u64 d = ieee754dp_fsp(c.x);  // the same number (or NaN kind) as a double
    // The FCSR is reloaded because widening can set a cause bit: invalid for a signalling NaN, or
    // inexact for a denormal under FS.
    fcsr() = c.fcsr | FPU_CSR_INE_X;
    // A single denormal widens to a normal double and a signalling NaN comes back quiet, so
    // neither keeps its class.
    if (c.cls != IEEE754_CLASS_DNORM && c.cls != IEEE754_CLASS_SNAN) {
      EXPECT_EQ(ieee754dp_class(d), c.cls) << std::hex << d;
      EXPECT_EQ(ieee754dp_2008class(d), c.mask) << std::hex << d;
    }
    // Classification leaves the cause alone.
    EXPECT_EQ(fcsr(), c.fcsr | FPU_CSR_INE_X);
  }
}

// Mantissas carry three extra low bits. The expectations show that mode 0 adds 3 plus the kept
// last bit: 0x0C becomes 0x10, and 0x04 becomes 0x07, which truncates back down. Modes 2 and 3 add
// 8 when any extra bit is set and the sign matches, so positive 0x09 becomes 0x11 in mode 2.
TEST(Ieee754Rules, RoundingIncrement) {
  // A kept last bit of 1 with a tie below it, then a value just above the tie.
  struct {
    int rm, sn;
    u32 xm, want;
  } cases[] = {
      {0, 0, 0x0C, 0x10}, {0, 0, 0x04, 0x07}, {0, 1, 0x05, 0x08}, {1, 0, 0x0F, 0x0F},
      {2, 0, 0x09, 0x11}, {2, 1, 0x09, 0x09}, {3, 1, 0x09, 0x11}, {3, 0, 0x09, 0x09},
      {2, 0, 0x08, 0x08},  // exact: nothing added
  };
  for (auto &c : cases) {
    fcsr() = (u32)c.rm;
    EXPECT_EQ(ieee754sp_get_rounding(c.sn, c.xm), c.want) << c.rm << " " << c.xm;
    EXPECT_EQ(ieee754dp_get_rounding(c.sn, c.xm), (u64)c.want) << c.rm << " " << c.xm;
  }
  // Packing: a mantissa with its hidden bit at 26 and three extra bits.
  fcsr() = 0;
  // 0x04000000 has only bit 26 set, a hidden bit above 23 fraction bits and three extra bits, so
  // sign 1 with exponent 0 packs to -1.0. The double has its hidden bit at 55 and exponent 1, so
  // it packs to 2.0.
  EXPECT_EQ(ieee754sp_format(1, 0, 0x04000000u << 0), 0xBF800000u);
  EXPECT_EQ(ieee754dp_format(0, 1, 1ull << 55), 0x4000000000000000ull);
}

// The indefinite entries are the default NaNs that compare() and the invalid-operation rules
// expect.
TEST(Ieee754Rules, SpecialValueTables) {
  EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_INDEF_LEG], 0x7FBFFFFFu);
  EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_INDEF_2008], 0x7FC00000u);
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_INDEF_LEG], 0x7FF7FFFFFFFFFFFFull);
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_INDEF_2008], 0x7FF8000000000000ull);
  // The numeric entries are the numbers they name.
  const double want[] = {0.0, -0.0, 1.0, -1.0, 10.0, -10.0};
  // Indices 0 to 5 hold +0, -0, +1, -1, +10 and -10, in that order, in both tables.
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(__ieee754sp_spcvals[i], bits((float)want[i])) << i;
    EXPECT_EQ(__ieee754dp_spcvals[i], bits(want[i])) << i;
  }
  // These are the largest finite single, the negated smallest normal and smallest denormal
  // doubles, and 2^63 and 2^31, which both formats hold exactly.
  EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_PMAX], bits(3.4028234663852886e38f));
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_NMIN], bits(-2.2250738585072014e-308));
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_NMIND], bits(-4.9406564584124654e-324));
  EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_P1E63], bits(9223372036854775808.0f));
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_P1E31], bits(2147483648.0));
}

}  // namespace
