// The exception frame: what every exception, interrupt and system-call entry saves on the
// kernel stack, and what the return paths restore.
//
// 46 words: the o32 argument save area of the handler function the entry calls (words 4 to 7
// carry a system call's arguments 5 to 8), the 32 general registers in number order (k0 and k1
// are never saved: the entry code's scratch), then Status, HI, LO, BadVAddr, Cause and EPC.
#pragma once

#define PT_R0 32
#define PT_R(n) (32 + 4 * (n))
#define PT_STATUS 160
#define PT_HI 164
#define PT_LO 168
#define PT_BVADDR 172
#define PT_CAUSE 176
#define PT_EPC 180
#define PT_SIZE 184

// Status and Cause bits the entry and return paths use (C code also has <asm/mipsregs.h>).
#ifndef __ASSEMBLY__
#include <asm/mipsregs.h>
#endif
#ifndef ST0_IE
#define ST0_IE 0x00000001
#endif
#ifndef ST0_EXL
#define ST0_EXL 0x00000002
#endif
#ifndef ST0_ERL
#define ST0_ERL 0x00000004
#endif
#ifndef ST0_KSU_USER
#define ST0_KSU_USER 0x00000010
#endif
#ifndef ST0_IM
#define ST0_IM 0x0000ff00
#endif
#ifndef ST0_TS
#define ST0_TS 0x00200000
#endif
#ifndef ST0_BEV
#define ST0_BEV 0x00400000
#endif
#ifndef ST0_MX
#define ST0_MX 0x01000000
#endif
#ifndef ST0_FR
#define ST0_FR 0x04000000
#endif
#ifndef ST0_CU0
#define ST0_CU0 0x10000000
#endif
#ifndef ST0_CU1
#define ST0_CU1 0x20000000
#endif
#ifndef ST0_XX
#define ST0_XX 0x80000000
#endif

#ifndef CAUSEB_BD
#define CAUSEB_BD 31
#endif
#ifndef CAUSEF_BD
#define CAUSEF_BD 0x80000000
#endif
#ifndef CAUSEF_IV
#define CAUSEF_IV 0x00800000
#endif
#ifndef CAUSEF_WP
#define CAUSEF_WP 0x00400000
#endif

#ifndef __ASSEMBLY__

#include <vorex/types.h>

struct pt_regs {
  u32 pad0[8];
  u32 regs[32];
  u32 cp0_status;
  u32 hi;
  u32 lo;
  u32 cp0_badvaddr;
  u32 cp0_cause;
  u32 cp0_epc;
};
static_assert(sizeof(struct pt_regs) == PT_SIZE);
static_assert(__builtin_offsetof(struct pt_regs, regs) == PT_R0);
static_assert(__builtin_offsetof(struct pt_regs, cp0_status) == PT_STATUS);
static_assert(__builtin_offsetof(struct pt_regs, hi) == PT_HI);
static_assert(__builtin_offsetof(struct pt_regs, lo) == PT_LO);
static_assert(__builtin_offsetof(struct pt_regs, cp0_badvaddr) == PT_BVADDR);
static_assert(__builtin_offsetof(struct pt_regs, cp0_cause) == PT_CAUSE);
static_assert(__builtin_offsetof(struct pt_regs, cp0_epc) == PT_EPC);
static_assert(sizeof(struct pt_regs) % 8 == 0, "the frame keeps the stack 8-byte aligned");

// The kernel runs with CU0 set at all times, user mode with it clear.
static inline bool user_mode(const struct pt_regs *regs) { return !(regs->cp0_status & ST0_CU0); }
// The frame's faulting instruction: EPC, or the delay slot after it when Cause.BD is set.
static inline unsigned long exception_epc(const struct pt_regs *regs) {
  return regs->cp0_epc + ((regs->cp0_cause & CAUSEF_BD) ? 4 : 0);
}

#endif
