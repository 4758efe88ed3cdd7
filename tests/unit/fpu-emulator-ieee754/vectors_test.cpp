// Worked examples with known answers: result bits and the exceptions they leave in the cause
// field (and, with flags starting clear, the same exceptions as flags).
#include <gtest/gtest.h>

#include <functional>

#include "fcsr_fixture.h"

using namespace fpfix;

namespace {

// Single-letter masks for the five cause bits, so each table row's expected cause reads as an OR
// such as O | I.
constexpr u32 I = FPU_CSR_INE_X, U = FPU_CSR_UDF_X, O = FPU_CSR_OVF_X, Z = FPU_CSR_DIV_X, V = FPU_CSR_INV_X;
constexpr u32 N2008 = FPU_CSR_NAN2008, FS = FPU_CSR_FS;

// One known-answer case: the entry modes, an operation to run, and the result bits and cause bits
// it must leave.
struct vec {
  const char *what;
  // The low two bits pick the rounding mode, as the rows use them: 0 RN, 1 RZ, 2 RU, 3 RD; FS,
  // N2008 and enable bits may be ORed in.
  u32 fcsr;  // rounding mode and modes on entry
  // Returns the result widened to u64; single and integer results go through u32 first, so a
  // negative word such as -2 compares as 0xFFFFFFFE, not sign-extended.
  std::function<u64()> op;
  u64 want;
  // Expected cause bits; the matching flags are expected at the same exceptions shifted down by 10
  // bits.
  u32 cause;
};

// Gives the 32-bit pattern of a float, so a single can serve as a raw operand or as an expected
// value widened to u64.
u32 sp(float f) { return bits(f); }

// Worked numbers: 1 + -1 is exact, so every mode gives +0 except RD, which gives -0 (0x80000000);
// -3e38 * 10 overflows, and RZ and RU stop at the largest finite negative 0xFF7FFFFF while RN and
// RD reach -infinity 0xFF800000, all with O | I.
const vec kVectors[] = {
    {"1.0 + 1e-8, single", 0, [] { return (u64)ieee754sp_add(sp(1.0f), sp(1e-8f)); }, 0x3F800000, I},
    {"1 + -1, RN", 0, [] { return (u64)ieee754sp_add(sp(1.0f), sp(-1.0f)); }, 0x00000000, 0},
    {"1 + -1, RZ", 1, [] { return (u64)ieee754sp_add(sp(1.0f), sp(-1.0f)); }, 0x00000000, 0},
    {"1 + -1, RU", 2, [] { return (u64)ieee754sp_add(sp(1.0f), sp(-1.0f)); }, 0x00000000, 0},
    {"1 + -1, RD", 3, [] { return (u64)ieee754sp_add(sp(1.0f), sp(-1.0f)); }, 0x80000000, 0},
    {"1 + -1, double RD", 3, [] { return ieee754dp_add(bits(1.0), bits(-1.0)); }, 1ull << 63, 0},
    {"1 - 1, double RN", 0, [] { return ieee754dp_sub(bits(1.0), bits(1.0)); }, 0, 0},
    {"just below the smallest normal, RN", 0, [] { return (u64)ieee754sp_mul(0x3F7FFFFE, 0x00800001); }, 0x00800000, I},
    {"just below the smallest normal, RD", 3, [] { return (u64)ieee754sp_mul(0x3F7FFFFE, 0x00800001); }, 0x007FFFFF, U | I},
    {"just below the smallest normal, FS", FS, [] { return (u64)ieee754sp_mul(0x3F7FFFFE, 0x00800001); }, 0, U | I},
    {"2^-126 * 0.5, exact denormal", 0, [] { return (u64)ieee754sp_mul(0x00800000, sp(0.5f)); }, 0x00400000, 0},
    {"2^-126 * 0.5, underflow enabled", FPU_CSR_UDF_E, [] { return (u64)ieee754sp_mul(0x00800000, sp(0.5f)); }, 0x00400000, U},
    {"-3e38 * 10, RN", 0, [] { return (u64)ieee754sp_mul(sp(-3e38f), sp(10.0f)); }, 0xFF800000, O | I},
    {"-3e38 * 10, RZ", 1, [] { return (u64)ieee754sp_mul(sp(-3e38f), sp(10.0f)); }, 0xFF7FFFFF, O | I},
    {"-3e38 * 10, RU", 2, [] { return (u64)ieee754sp_mul(sp(-3e38f), sp(10.0f)); }, 0xFF7FFFFF, O | I},
    {"-3e38 * 10, RD", 3, [] { return (u64)ieee754sp_mul(sp(-3e38f), sp(10.0f)); }, 0xFF800000, O | I},
    {"legacy signalling 0x7FC00000 + 1", 0, [] { return (u64)ieee754sp_add(0x7FC00000, sp(1.0f)); }, 0x7FA00000, V},
    {"legacy signalling 0x7FC00002 + 1", 0, [] { return (u64)ieee754sp_add(0x7FC00002, sp(1.0f)); }, 0x7F800002, V},
    {"2008 quiet 0x7FC00000 + 1", N2008, [] { return (u64)ieee754sp_add(0x7FC00000, sp(1.0f)); }, 0x7FC00000, 0},
    {"sqrt(-1), legacy", 0, [] { return (u64)ieee754sp_sqrt(sp(-1.0f)); }, 0x7FBFFFFF, V},
    {"sqrt(-1), 2008", N2008, [] { return (u64)ieee754sp_sqrt(sp(-1.0f)); }, 0x7FC00000, V},
    {"sqrt(-1), double legacy", 0, [] { return ieee754dp_sqrt(bits(-1.0)); }, 0x7FF7FFFFFFFFFFFF, V},
    {"sqrt(-0)", 0, [] { return (u64)ieee754sp_sqrt(0x80000000); }, 0x80000000, 0},
    {"sqrt(-0), double", 0, [] { return ieee754dp_sqrt(1ull << 63); }, 1ull << 63, 0},
    {"sqrt(2), double", 0, [] { return ieee754dp_sqrt(bits(2.0)); }, 0x3FF6A09E667F3BCD, I},
    {"sqrt(4), double", 0, [] { return ieee754dp_sqrt(bits(4.0)); }, bits(2.0), 0},
    {"CVT.W 2.5, RN", 0, [] { return (u64)(u32)ieee754sp_tint(sp(2.5f)); }, 2, I},
    {"CVT.W 2.5, RZ", 1, [] { return (u64)(u32)ieee754sp_tint(sp(2.5f)); }, 2, I},
    {"CVT.W 2.5, RU", 2, [] { return (u64)(u32)ieee754sp_tint(sp(2.5f)); }, 3, I},
    {"CVT.W 2.5, RD", 3, [] { return (u64)(u32)ieee754sp_tint(sp(2.5f)); }, 2, I},
    {"CVT.W -2.5, RN", 0, [] { return (u64)(u32)ieee754sp_tint(sp(-2.5f)); }, 0xFFFFFFFE, I},
    {"CVT.W -2.5, RZ", 1, [] { return (u64)(u32)ieee754sp_tint(sp(-2.5f)); }, 0xFFFFFFFE, I},
    {"CVT.W -2.5, RU", 2, [] { return (u64)(u32)ieee754sp_tint(sp(-2.5f)); }, 0xFFFFFFFE, I},
    {"CVT.W -2.5, RD", 3, [] { return (u64)(u32)ieee754sp_tint(sp(-2.5f)); }, 0xFFFFFFFD, I},
    {"CVT.W 3e9", 0, [] { return (u64)(u32)ieee754sp_tint(sp(3e9f)); }, 0x7FFFFFFF, V},
    {"CVT.W NaN, legacy", 0, [] { return (u64)(u32)ieee754sp_tint(0x7FBFFFFF); }, 0x7FFFFFFF, V},
    {"CVT.W NaN, 2008", N2008, [] { return (u64)(u32)ieee754sp_tint(0x7FC00000); }, 0, V},
    {"CVT.W -3e9, 2008", N2008, [] { return (u64)(u32)ieee754sp_tint(sp(-3e9f)); }, 0x80000000, V},
    {"CVT.W -3e9, legacy", 0, [] { return (u64)(u32)ieee754sp_tint(sp(-3e9f)); }, 0x7FFFFFFF, V},
    {"narrowing a legacy quiet NaN with a low payload", 0, [] { return (u64)ieee754sp_fdp(0x7FF0000000000001); }, 0x7FBFFFFF, 0},
    {"MAXA(-3, 2)", 0, [] { return (u64)ieee754sp_fmaxa(sp(-3.0f), sp(2.0f)); }, sp(-3.0f), 0},
    {"MINA(+0, 5)", 0, [] { return (u64)ieee754sp_fmina(0, sp(5.0f)); }, 0, 0},
    {"MIN(-1, -3)", 0, [] { return (u64)ieee754sp_fmin(sp(-1.0f), sp(-3.0f)); }, sp(-3.0f), 0},
    {"MAX(-0, +0)", 0, [] { return (u64)ieee754sp_fmax(0x80000000, 0); }, 0, 0},
    {"MADDF(-1, 1 + 2^-23, 1 - 2^-23)", 0,
     [] { return (u64)ieee754sp_maddf(sp(-1.0f), sp(1.0f + 0x1p-23f), sp(1.0f - 0x1p-23f)); }, sp(-0x1p-46f), 0},
    {"+0 == -0", 0, [] { return (u64)ieee754sp_cmp(0, 0x80000000, IEEE754_CEQ, 0); }, 1, 0},
    {"quiet NaN, signalling compare", N2008, [] { return (u64)ieee754sp_cmp(0x7FC00000, 0, IEEE754_CUN, 1); }, 1, V},
    {"quiet NaN, quiet compare", N2008, [] { return (u64)ieee754dp_cmp(0x7FF8000000000000, 0, IEEE754_CLT, 0); }, 0, 0},
};

TEST(Ieee754Vectors, KnownAnswers) {
  // Setting every cause bit on entry checks that the operation rewrites the whole cause field
  // rather than ORing into it.
  for (const vec &v : kVectors) {
    // Flags start clear; a stale cause must not survive the operation.
    fcsr() = v.fcsr | FPU_CSR_ALL_X;
    // The op takes no arguments, so the rounding mode and modes reach the library only through
    // fcsr().
    u64 got = v.op();
    EXPECT_EQ(got, v.want) << v.what;
    EXPECT_EQ(fcsr() & FPU_CSR_ALL_X, v.cause) << v.what;
    // Flags started clear, so after one operation they must equal the cause, moved down 10 bits.
    EXPECT_EQ(fcsr() & FPU_CSR_ALL_S, v.cause >> 10) << v.what;
    // Masking out cause and flags must give back exactly the entry modes; the cause bits set on
    // entry are removed by the mask.
    EXPECT_EQ(fcsr() & ~(FPU_CSR_ALL_X | FPU_CSR_ALL_S), v.fcsr) << v.what << ": modes changed";
  }
}

}  // namespace
