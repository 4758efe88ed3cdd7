// The EPC advance of the trap handlers: when an instruction the kernel emulates sat in the delay
// slot of a branch, EPC names the branch, and execution must go on where the branch goes.
#include <asm/branch.h>
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <vorex/errno.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>
#if !defined(VOREX_NATIVE)
#include <asm/thread_info.h>
#endif

namespace {

enum : u32 {
  kSpecial = 0, kRegimm = 1, kJ = 2, kJal = 3, kBeq = 4, kBne = 5, kBlez = 6, kBgtz = 7,
  kPop10 = 8, kCop1 = 17, kBeql = 20, kBnel = 21, kBlezl = 22, kBgtzl = 23, kPop30 = 24,
  kBc = 50, kPop66 = 54, kBalc = 58, kPop76 = 62,
};

// The FCSR a BC1 tests: the live register while this task owns the FPU of a CPU that has one,
// else the saved copy (the only one on this FPU-less core).
u32 branch_fcsr() {
  struct task_struct *t = current;
#if !defined(VOREX_NATIVE)
  if ((current_cpu_data.option_bits & CPU_OPT_FPU) && test_ti_thread_flag(task_thread_info(t), TIF_USEDFPU))
    _save_fp(t);
#endif
  return t->thread.fpu.fcsr;
}

// A release-2 branch on a release-6 CPU: there is no emulator of the old forms to run it.
int refuse_r2_branch() {
  printk(KERN_INFO "%s: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n", current->comm);
  force_sig(SIGILL, current);
  return -EFAULT;
}

}  // namespace

int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn) {
  const u32 op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  const u32 epc = regs->cp0_epc;
  const u32 taken = epc + 4 + (u32)((s32)(s16)(insn & 0xFFFF) << 2);
  const u32 not_taken = epc + 8;
  const bool r6 = cpu_has_mips_r6;
  auto reg = [regs](u32 n) { return (s32)regs->regs[n]; };
  // A taken likely branch answers 1: its slot runs, a not-taken one's was nullified.
  auto branch = [&](bool cond, bool likely) {
    regs->cp0_epc = cond ? taken : not_taken;
    return cond && likely ? 1 : 0;
  };

  switch (op) {
    case kSpecial:
      if ((insn & 0x3F) == 9) {  // JALR
        // rd = 0 links nowhere: regs[0] is the system-call restart marker, not a register.
        if (rd) regs->regs[rd] = not_taken;
        regs->cp0_epc = regs->regs[rs];
        return 0;
      }
      if ((insn & 0x3F) == 8) {  // JR
        if (r6) return refuse_r2_branch();
        regs->cp0_epc = regs->regs[rs];
        return 0;
      }
      return 0;

    case kRegimm:
      switch (rt) {
        case 0: case 2:  // BLTZ, BLTZL
          if (rt == 2 && r6) return refuse_r2_branch();
          return branch(reg(rs) < 0, rt == 2);
        case 1: case 3:  // BGEZ, BGEZL
          if (rt == 3 && r6) return refuse_r2_branch();
          return branch(reg(rs) >= 0, rt == 3);
        case 16: case 17: case 18: case 19: {  // BLTZAL, BGEZAL, BLTZALL, BGEZALL
          const bool likely = rt >= 18;
          // Release 6 keeps only NAL and BAL (rs = 0) of these.
          if (r6 && (rs != 0 || likely)) return -SIGILL;
          regs->regs[31] = not_taken;
          if (rs == 0) return branch(true, likely);
          return branch((rt & 1) ? reg(rs) >= 0 : reg(rs) < 0, likely);
        }
        case 28:  // BPOSGE32
          if (!(boot_cpu_data.ase_bits & CPU_ASE_DSP)) {
            printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current->comm);
            force_sig(SIGBUS, current);
            return -EFAULT;
          }
          // No DSP state is ever live here: the saved control word holds the position field.
          return branch((current->thread.dsp.control & 0x3F) >= 32, false);
        default:
          return 0;
      }

    case kJ: case kJal:
      if (op == kJal) regs->regs[31] = not_taken;
      regs->cp0_epc = ((epc + 4) & 0xF0000000u) | ((insn & 0x03FFFFFFu) << 2);
      return 0;

    case kBeq: case kBeql: case kBne: case kBnel: {
      const bool likely = op >= kBeql;
      if (likely && r6) return refuse_r2_branch();
      const bool equal = regs->regs[rs] == regs->regs[rt];
      return branch((op & 1) ? !equal : equal, likely);
    }

    case kBlez: case kBlezl: case kBgtz: case kBgtzl: {
      const bool likely = op >= kBlezl;
      if (r6 && rt != 0) {
        // Release 6's compact compare branches: no delay slot to return past.
        if (!likely && (rs == 0 || rs == rt)) regs->regs[31] = epc + 4;
        regs->cp0_epc = not_taken;
        return 0;
      }
      if (r6 && likely) return refuse_r2_branch();
      return branch((op & 1) ? reg(rs) > 0 : reg(rs) <= 0, likely);
    }

    case kCop1:
      if (r6 && (rs == 9 || rs == 13)) {  // BC1EQZ, BC1NEZ
        // The saved context is current once branch_fcsr has saved a live one; a task that never
        // used floating point has it zeroed.
        branch_fcsr();
        const bool bit0 = (current->thread.fpu.fpr[rt] & 1) != 0;
        return branch(bit0 == (rs == 13), false);
      }
      if (rs == 8) {  // BC1F, BC1T, BC1FL, BC1TL
        const u32 cc = rt >> 2;
        const bool set = (branch_fcsr() & fpucondbit[cc]) != 0;
        return branch(set == (rt & 1), (rt & 2) != 0);
      }
      return 0;

    case kPop10: case kPop30:
      if (!r6) return -SIGILL;
      if (rt != 0 && rs == 0) regs->regs[31] = epc + 4;
      regs->cp0_epc = not_taken;
      return 0;
    case kBc: case kPop66:
      if (!r6) return -SIGILL;
      regs->cp0_epc = not_taken;
      return 0;
    case kBalc:
      if (!r6) return -SIGILL;
      regs->regs[31] = epc + 4;
      regs->cp0_epc = taken;
      return 0;
    case kPop76:
      if (!r6) return -SIGILL;
      if (rs != 0) regs->regs[31] = epc + 4;
      regs->cp0_epc = not_taken;
      return 0;

    default:
      return 0;
  }
}

int __compute_return_epc(struct pt_regs *regs) {
  const unsigned long epc = regs->cp0_epc;
  if (epc & 3) {
    printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
    force_sig(SIGBUS, current);
    return -EFAULT;
  }
  u32 insn;
  if (!access_ok((const void *)epc, 4) || copy_from_user(&insn, (const void *)epc, 4)) {
    force_sig(SIGSEGV, current);
    return -EFAULT;
  }
  return __compute_return_epc_for_insn(regs, insn);
}

int compute_return_epc(struct pt_regs *regs) {
  if (regs->cp0_cause & CAUSEF_BD) return __compute_return_epc(regs);
  regs->cp0_epc += 4;
  return 0;
}

int __mm_isBranchInstr(struct pt_regs *, u32, u32, unsigned long *) { return 0; }

int __microMIPS_compute_return_epc(struct pt_regs *regs) {
  // Bits 12..10 of a first halfword of 1, 2 or 3 mark a 16-bit instruction.
  auto length = [](u16 first) -> u32 {
    const u32 major = (first >> 10) & 7;
    return major >= 1 && major <= 3 ? 2 : 4;
  };
  unsigned long pc = regs->cp0_epc & ~1ul;
  for (int step = 0; step < 2; step++) {
    u16 first;
    if (!access_ok((const void *)pc, 2) || copy_from_user(&first, (const void *)pc, 2)) {
      force_sig(SIGSEGV, current);
      return -EFAULT;
    }
    const u32 len = length(first);
    if (len == 4) {
      u16 second;
      if (!access_ok((const void *)(pc + 2), 2) || copy_from_user(&second, (const void *)(pc + 2), 2)) {
        force_sig(SIGSEGV, current);
        return -EFAULT;
      }
    }
    pc += len;
  }
  // No branch is known, so execution goes on after the instruction following EPC's.
  regs->cp0_epc = pc | (regs->cp0_epc & 1);
  return 0;
}
