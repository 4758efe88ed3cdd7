// What a debugger sees of a MIPS task: the user-area numbers of PEEKUSR and POKEUSR, the
// whole-set layouts of GETREGS, GETFPREGS and the watch requests, and the register-name table
// probes use.
#pragma once

#include <vorex/types.h>

struct cpuinfo_mips;
struct mips3264_watch_reg_state;

// The architecture's requests.
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_GET_WATCH_REGS 208
#define PTRACE_SET_WATCH_REGS 209

// User-area numbers: 0-31 general registers, then these.
#define FPR_BASE 32
#define PC 64
#define CAUSE 65
#define BADVADDR 66
#define MMHI 67
#define MMLO 68
#define FPC_CSR 69
#define FPC_EIR 70
#define DSP_BASE 71
#define DSP_CONTROL 77
#define USER_AREA_END 78
static_assert(FPR_BASE + 32 == PC && FPC_EIR == 70 && DSP_BASE + 6 == DSP_CONTROL && DSP_CONTROL + 1 == USER_AREA_END);

// GETREGS/SETREGS: 38 sign-extended 64-bit entries.
struct user_pt_regs {
  u64 regs[32];
  u64 lo, hi, cp0_epc, cp0_badvaddr, cp0_status, cp0_cause;
};
static_assert(sizeof(struct user_pt_regs) == 304 && __builtin_offsetof(struct user_pt_regs, cp0_epc) == 34 * 8);

// GETFPREGS/SETFPREGS and the FP register set: 32 entries, FCSR, FIR.
struct user_fp_regs {
  u64 fpr[32];
  u32 fcsr;
  u32 fir;
};
static_assert(sizeof(struct user_fp_regs) == 264);

// GET/SET_WATCH_REGS.
struct pt_watch_regs {
  u32 style;  // 0: 32-bit watch registers
  u32 pad;
  u32 watchlo[8];
  u16 watchhi[8];
  u16 watch_masks[8];
  u32 num_valid;
  u8 unused[36];
};
static_assert(sizeof(struct pt_watch_regs) == 112 && __builtin_offsetof(struct pt_watch_regs, watchlo) == 8 &&
              __builtin_offsetof(struct pt_watch_regs, watchhi) == 40 &&
              __builtin_offsetof(struct pt_watch_regs, watch_masks) == 56 &&
              __builtin_offsetof(struct pt_watch_regs, num_valid) == 72);

// The general register set: 45 words.
#define MIPS32_EF_R0 6
#define MIPS32_EF_R1 7
#define MIPS32_EF_R26 32
#define MIPS32_EF_R27 33
#define MIPS32_EF_R31 37
#define MIPS32_EF_LO 38
#define MIPS32_EF_HI 39
#define MIPS32_EF_CP0_EPC 40
#define MIPS32_EF_CP0_BADVADDR 41
#define MIPS32_EF_CP0_STATUS 42
#define MIPS32_EF_CP0_CAUSE 43
#define ELF_NGREG 45
static_assert(MIPS32_EF_R31 == MIPS32_EF_R0 + 31 && MIPS32_EF_CP0_CAUSE == 43 && ELF_NGREG == 45);
#define NT_PRSTATUS 1
#define NT_PRFPREG 2

// Probes: the byte offset of a named register in the exception frame.
struct pt_regs_offset {
  const char *name;
  int offset;
};
extern const struct pt_regs_offset regoffset_table[];
// The offset of `name`, or -EINVAL.
int regs_query_register_offset(const char *name);

// Whether the CPU has watch registers a debugger may use.
bool watch_regs_usable(const struct cpuinfo_mips *c);
// The task's watch settings as the CPU describes them.
void watch_regs_fill(const struct cpuinfo_mips *c, const struct mips3264_watch_reg_state *st,
                     struct pt_watch_regs *out);
// Checks a debugger's settings against the CPU: 0, or -EINVAL for a kernel address or a mask
// bit the registers do not have.
int watch_regs_check(const struct cpuinfo_mips *c, const struct pt_watch_regs *regs);
// Stores checked settings; true when one of them enables a watch.
bool watch_regs_store(const struct cpuinfo_mips *c, const struct pt_watch_regs *regs,
                      struct mips3264_watch_reg_state *st);
