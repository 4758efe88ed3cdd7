// The CPU part of the task record: what the switch saves, the FP and DSP contexts, the
// delay-slot emulation state, the ptrace watch settings and the last fault.
#pragma once

#include <vorex/types.h>

struct mips_abi;

struct mips_fpu_struct {
  u64 fpr[32];
  u32 fcsr;
  u32 vector_csr;
};

struct mips_dsp_state {
  u32 acc[6];  // hi1, lo1, hi2, lo2, hi3, lo3
  u32 control;
};

// ptrace watch-register settings: up to eight address/mask pairs.
struct mips3264_watch_reg_state {
  u32 watchlo[8];
  u16 watchhi[8];
};

struct thread_struct {
  u32 saved_s[8];  // s0..s7 at switch-out
  u32 saved_sp;
  u32 saved_fp;
  u32 saved_ra;
  u32 saved_status;
  struct mips_fpu_struct fpu;
  s32 emu_frame;  // delay-slot emulation frame index, 0x80000000 for none
  u32 emu_branch_pc;
  u32 emu_cont_pc;
  struct mips_dsp_state dsp;
  struct mips3264_watch_reg_state watch;
  // The last fault: bad address, trap number and error code.
  u32 cp0_badvaddr;
  u32 cp0_baduaddr;
  u32 trap_nr;
  u32 error_code;
  const struct mips_abi *abi;
};
