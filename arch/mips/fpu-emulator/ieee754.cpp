// The special values of both formats, in the order of ieee754_spcval_index; operations take
// infinities, default NaNs and extremes from here rather than building them.
#include "ieee754.h"

constexpr u32 __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x00000000u,  // +0
    0x80000000u,  // -0
    0x3F800000u,  // +1
    0xBF800000u,  // -1
    0x41200000u,  // +10
    0xC1200000u,  // -10
    0x7F800000u,  // +infinity
    0xFF800000u,  // -infinity
    0x7FBFFFFFu,  // default NaN, legacy
    0x7FC00000u,  // default NaN, 2008
    0x7F7FFFFFu,  // +largest finite
    0xFF7FFFFFu,  // -largest finite
    0x00800000u,  // +smallest normal
    0x80800000u,  // -smallest normal
    0x00000001u,  // +smallest denormal
    0x80000001u,  // -smallest denormal
    0x4F000000u,  // 2^31
    0x5F000000u,  // 2^63
};

constexpr u64 __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x0000000000000000ull,  // +0
    0x8000000000000000ull,  // -0
    0x3FF0000000000000ull,  // +1
    0xBFF0000000000000ull,  // -1
    0x4024000000000000ull,  // +10
    0xC024000000000000ull,  // -10
    0x7FF0000000000000ull,  // +infinity
    0xFFF0000000000000ull,  // -infinity
    0x7FF7FFFFFFFFFFFFull,  // default NaN, legacy
    0x7FF8000000000000ull,  // default NaN, 2008
    0x7FEFFFFFFFFFFFFFull,  // +largest finite
    0xFFEFFFFFFFFFFFFFull,  // -largest finite
    0x0010000000000000ull,  // +smallest normal
    0x8010000000000000ull,  // -smallest normal
    0x0000000000000001ull,  // +smallest denormal
    0x8000000000000001ull,  // -smallest denormal
    0x41E0000000000000ull,  // 2^31
    0x43E0000000000000ull,  // 2^63
};

static_assert(__ieee754sp_spcvals[IEEE754_SPCVAL_INDEF_LEG] == 0x7FBFFFFFu &&
              __ieee754sp_spcvals[IEEE754_SPCVAL_INDEF_2008] == 0x7FC00000u);
static_assert(__ieee754dp_spcvals[IEEE754_SPCVAL_INDEF_LEG] == 0x7FF7FFFFFFFFFFFFull &&
              __ieee754dp_spcvals[IEEE754_SPCVAL_INDEF_2008] == 0x7FF8000000000000ull);
static_assert(IEEE754_SPCVAL_COUNT == 18 && IEEE754_SPCVAL_P1E63 == 17);
