// The floating-point control/status register (FCSR, FP control register 31): the layout the
// FPU emulator and the IEEE 754 library share, and that signal frames and ptrace copy as the
// word after the 32 saved FP registers.
#pragma once

#include <vorex/types.h>

// Rounding mode, bits 1..0.
constexpr u32 FPU_CSR_RM = 0x00000003u;
constexpr u32 FPU_CSR_RN = 0;  // to nearest, ties to even
constexpr u32 FPU_CSR_RZ = 1;  // toward zero
constexpr u32 FPU_CSR_RU = 2;  // toward +infinity
constexpr u32 FPU_CSR_RD = 3;  // toward -infinity

// The exception fields: sticky flags (6..2), trap enables (11..7) and the cause of the last
// operation (17..12), each in the order inexact, underflow, overflow, divide by zero, invalid;
// the cause field has unimplemented operation as a sixth bit.
constexpr int FPU_CSR_FLAG_SHIFT = 2;
constexpr int FPU_CSR_ENABLE_SHIFT = 7;
constexpr int FPU_CSR_CAUSE_SHIFT = 12;

constexpr u32 FPU_CSR_INE_S = 0x00000004u;
constexpr u32 FPU_CSR_UDF_S = 0x00000008u;
constexpr u32 FPU_CSR_OVF_S = 0x00000010u;
constexpr u32 FPU_CSR_DIV_S = 0x00000020u;
constexpr u32 FPU_CSR_INV_S = 0x00000040u;
constexpr u32 FPU_CSR_ALL_S = 0x0000007Cu;

constexpr u32 FPU_CSR_INE_E = 0x00000080u;
constexpr u32 FPU_CSR_UDF_E = 0x00000100u;
constexpr u32 FPU_CSR_OVF_E = 0x00000200u;
constexpr u32 FPU_CSR_DIV_E = 0x00000400u;
constexpr u32 FPU_CSR_INV_E = 0x00000800u;
constexpr u32 FPU_CSR_ALL_E = 0x00000F80u;

constexpr u32 FPU_CSR_INE_X = 0x00001000u;
constexpr u32 FPU_CSR_UDF_X = 0x00002000u;
constexpr u32 FPU_CSR_OVF_X = 0x00004000u;
constexpr u32 FPU_CSR_DIV_X = 0x00008000u;
constexpr u32 FPU_CSR_INV_X = 0x00010000u;
constexpr u32 FPU_CSR_UNI_X = 0x00020000u;
constexpr u32 FPU_CSR_ALL_X = 0x0003F000u;

constexpr u32 FPU_CSR_NAN2008 = 0x00040000u;  // IEEE 754-2008 NaN encoding (else legacy MIPS)
constexpr u32 FPU_CSR_ABS2008 = 0x00080000u;  // ABS and NEG only touch the sign bit
constexpr u32 FPU_CSR_COND = 0x00800000u;     // condition code 0
constexpr u32 FPU_CSR_FS = 0x01000000u;       // flush denormal operands and tiny results to zero
constexpr u32 FPU_CSR_COND1_7 = 0xFE000000u;  // condition codes 1..7, bits 25..31

static_assert(FPU_CSR_ALL_S == (FPU_CSR_INE_S | FPU_CSR_UDF_S | FPU_CSR_OVF_S | FPU_CSR_DIV_S | FPU_CSR_INV_S));
static_assert(FPU_CSR_ALL_E == FPU_CSR_ALL_S << (FPU_CSR_ENABLE_SHIFT - FPU_CSR_FLAG_SHIFT));
static_assert(FPU_CSR_ALL_X == ((FPU_CSR_ALL_S << (FPU_CSR_CAUSE_SHIFT - FPU_CSR_FLAG_SHIFT)) | FPU_CSR_UNI_X));
static_assert(FPU_CSR_INE_X == FPU_CSR_INE_S << 10 && FPU_CSR_INV_X == FPU_CSR_INV_S << 10);
static_assert(FPU_CSR_INE_E == FPU_CSR_INE_S << 5 && FPU_CSR_INV_E == FPU_CSR_INV_S << 5);
static_assert(FPU_CSR_NAN2008 == 1u << 18 && FPU_CSR_ABS2008 == 1u << 19);
static_assert(FPU_CSR_COND == 1u << 23 && FPU_CSR_FS == 1u << 24 && FPU_CSR_COND1_7 == 0x7Fu << 25);
