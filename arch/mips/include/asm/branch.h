// Where execution continues after an instruction that trapped: over the branch when the
// instruction sat in a delay slot.
#pragma once

#include <vorex/types.h>

struct pt_regs;

// Advances EPC past the trapping instruction. Without Cause.BD that is EPC + 4 and the result 0;
// in a delay slot it is where the branch at EPC goes (its link written), with the result of
// __compute_return_epc.
int compute_return_epc(struct pt_regs *regs);

// Reads the branch at EPC and resolves it: 0 done; 1 a taken branch-likely (its slot must run);
// -EFAULT after a signal was sent to the current task (the frame is then unchanged); -SIGILL for a
// word this CPU cannot have branched from (no signal).
int __compute_return_epc(struct pt_regs *regs);
// The decoder itself, for a word the caller already read from EPC.
int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn);

// The microMIPS form. This CPU has no compressed instruction set, so nothing selects it: it knows
// no branches (__mm_isBranchInstr answers 0) and steps over the instruction at EPC and the next.
int __microMIPS_compute_return_epc(struct pt_regs *regs);
int __mm_isBranchInstr(struct pt_regs *regs, u32 insn, u32 slot_insn, unsigned long *contpc);
