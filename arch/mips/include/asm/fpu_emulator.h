// The FPU instruction emulator: what the trap handlers call when a user floating-point
// instruction cannot run on the CPU, the branch decoding it needs for delay slots, and its
// per-CPU statistics.
#pragma once

#include <asm/fpu_csr.h>
#include <vorex/percpu.h>
#include <vorex/types.h>

struct pt_regs;
struct mips_fpu_struct;

// The FCSR bit of condition code 0..7.
inline constexpr u32 fpucondbit[8] = {0x00800000, 0x02000000, 0x04000000, 0x08000000,
                                      0x10000000, 0x20000000, 0x40000000, 0x80000000};
static_assert(fpucondbit[0] == FPU_CSR_COND && (fpucondbit[1] | fpucondbit[2] | fpucondbit[3] |
               fpucondbit[4] | fpucondbit[5] | fpucondbit[6] | fpucondbit[7]) == FPU_CSR_COND1_7);

// The instruction at EPC and the one after it, as isBranchInstr takes them.
struct emu_decoded_insn {
  u32 epc_word;   // the word at EPC
  u32 slot_word;  // the word at EPC + 4
  u32 epc_len;    // 4: this build has no 16-bit instruction set
  u32 slot_len;   // 4
  u32 short_isa;  // 0
};

// The emulator's counters, per CPU, in the order of their debugfs files.
struct mips_fpu_emulator_stats {
  u32 emulated;  // words dispatched, the refused word that ends a run included
  u32 loads;
  u32 stores;
  u32 cp1ops;    // COP1 arithmetic
  u32 cp1xops;   // COP1X instructions
  u32 errors;    // failed accesses and delay-slot frame errors
  u32 ieee754_inexact;
  u32 ieee754_underflow;
  u32 ieee754_overflow;
  u32 ieee754_zerodiv;
  u32 ieee754_invalidop;
  u32 ds_emul;   // delay slots completed through a frame
};
static_assert(sizeof(struct mips_fpu_emulator_stats) == 12 * 4);
static_assert(__builtin_offsetof(struct mips_fpu_emulator_stats, errors) == 5 * 4);
static_assert(__builtin_offsetof(struct mips_fpu_emulator_stats, ds_emul) == 11 * 4);
DECLARE_PER_CPU(struct mips_fpu_emulator_stats, fpuemustats);
// Plain read-modify-write on this CPU's copy: a reader may miss an increment in flight.
#define MIPS_FPU_EMU_INC_STATS(field) (this_cpu_ptr(&fpuemustats)->field++)

// Emulates the floating-point instruction at regs->cp0_epc (or in the delay slot of the branch
// there when Cause.BD is set) on `ctx`, the current task's own saved FP context, and with
// `has_fpu` zero the floating-point instructions after it, one trap serving a whole run. Returns
// 0 or the signal for the caller to send (SIGILL, SIGFPE, SIGBUS, SIGSEGV); *fault_addr is written
// for failed data accesses only. Runs with interrupts enabled in the task's context: may fault on
// user memory and reschedule between instructions.
int fpu_emulator_cop1Handler(struct pt_regs *regs, struct mips_fpu_struct *ctx, int has_fpu,
                             void **fault_addr);

// Decodes the branch at EPC: 1 with *contpc set to where execution continues after its delay
// slot (link registers already written), 0 when the word is no branch.
int isBranchInstr(struct pt_regs *regs, struct emu_decoded_insn dec, unsigned long *contpc);

// Runs `ir`, the delay-slot instruction of an emulated FP branch at `branch_pc`, from a
// delay-slot frame, then continues at `cont_pc`: -1 when there is nothing to run (ir is 0), 0
// when EPC now points at the frame, or a signal.
int mips_dsemul(struct pt_regs *regs, u32 ir, unsigned long branch_pc, unsigned long cont_pc);

// The COP1X multiply-adds (not fused: the product is rounded first) and reciprocals, on raw
// single and double bit patterns; they accumulate their exceptions in the current task's FCSR.
u32 fpemu_sp_madd(u32 r, u32 s, u32 t);
u32 fpemu_sp_msub(u32 r, u32 s, u32 t);
u32 fpemu_sp_nmadd(u32 r, u32 s, u32 t);
u32 fpemu_sp_nmsub(u32 r, u32 s, u32 t);
u64 fpemu_dp_madd(u64 r, u64 s, u64 t);
u64 fpemu_dp_msub(u64 r, u64 s, u64 t);
u64 fpemu_dp_nmadd(u64 r, u64 s, u64 t);
u64 fpemu_dp_nmsub(u64 r, u64 s, u64 t);
u32 fpemu_sp_recip(u32 s);
u32 fpemu_sp_rsqrt(u32 s);
u64 fpemu_dp_recip(u64 s);
u64 fpemu_dp_rsqrt(u64 s);
