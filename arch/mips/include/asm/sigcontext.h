// The o32 signal context: the interrupted user state as a signal frame holds it (and as
// glibc's mcontext_t reads it). A user-space ABI: every offset is fixed, little-endian, 8-byte
// aligned. Registers are stored as zero-extended 64-bit slots; only the low words are read back.
#pragma once

#include <vorex/types.h>

struct sigcontext {
  u32 sc_regmask;     // never written
  u32 sc_status;      // never written
  u64 sc_pc;          // the interrupted EPC
  u64 sc_regs[32];    // r0 (as 0) to r31
  u64 sc_fpregs[32];  // FP registers: all 32, or the even ones only with 32-bit FP registers
  u32 sc_acx;         // never written
  u32 sc_fpc_csr;     // FCSR
  u32 sc_fpc_eir;     // never written
  u32 sc_used_math;   // USED_FP | USED_FR1 | USED_HYBRID_FPRS | USED_EXTCONTEXT
  u32 sc_dsp;         // DSPControl (bits 5..0), with the DSP ASE
  u32 sc_pad;
  u64 sc_mdhi;
  u64 sc_mdlo;
  u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;  // DSP accumulators
};
static_assert(sizeof(struct sigcontext) == 592);
static_assert(__builtin_offsetof(struct sigcontext, sc_pc) == 8);
static_assert(__builtin_offsetof(struct sigcontext, sc_regs) == 16);
static_assert(__builtin_offsetof(struct sigcontext, sc_fpregs) == 272);
static_assert(__builtin_offsetof(struct sigcontext, sc_acx) == 528);
static_assert(__builtin_offsetof(struct sigcontext, sc_fpc_csr) == 532);
static_assert(__builtin_offsetof(struct sigcontext, sc_fpc_eir) == 536);
static_assert(__builtin_offsetof(struct sigcontext, sc_used_math) == 540);
static_assert(__builtin_offsetof(struct sigcontext, sc_dsp) == 544);
static_assert(__builtin_offsetof(struct sigcontext, sc_mdhi) == 552);
static_assert(__builtin_offsetof(struct sigcontext, sc_mdlo) == 560);
static_assert(__builtin_offsetof(struct sigcontext, sc_hi1) == 568);
static_assert(__builtin_offsetof(struct sigcontext, sc_lo3) == 588);
static_assert(alignof(struct sigcontext) == 8);

// sc_used_math bits.
#define USED_FP (1u << 0)           // the FP fields hold the task's FP state
#define USED_FR1 (1u << 1)          // 64-bit FP registers (FR=1)
#define USED_HYBRID_FPRS (1u << 2)  // hybrid FP registers (FRE)
#define USED_EXTCONTEXT (1u << 3)   // an extended context follows the frame's mask

// The extended context starts 608 bytes after the signal context (past the 16-byte mask that
// follows it in both frame kinds); each record starts with a magic word.
#define EXTCONTEXT_OFFSET 608
#define END_EXTCONTEXT_MAGIC 0x78454E44u  // "xEND"
#define MSA_EXTCONTEXT_MAGIC 0x784D5341u  // "xMSA", then a 32-bit size
