// Branch decoding for the FPU emulator: when an FP instruction traps in a branch's delay slot,
// EPC points at the branch, and the emulator needs the branch's outcome (and its link register
// written) before it emulates the slot.
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <vorex/sched.h>
#if !defined(VOREX_NATIVE)
#include <asm/thread_info.h>
#endif

namespace {

enum : u32 {
  kSpecial = 0, kRegimm = 1, kJ = 2, kJal = 3, kBeq = 4, kBne = 5, kBlez = 6, kBgtz = 7,
  kPop10 = 8, kCop0 = 16, kCop1 = 17, kCop2 = 18, kCop1x = 19, kBeql = 20, kBnel = 21,
  kBlezl = 22, kBgtzl = 23, kPop30 = 24, kJalx = 29, kBc = 50, kPop66 = 54, kBalc = 58,
  kPop76 = 62,
};

bool release6() { return (boot_cpu_data.isa_bits & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) != 0; }

// The FCSR a BC1 tests: the live register while this task owns the FPU of a CPU that has one,
// else the saved copy (which is then the only one).
u32 branch_fcsr() {
  struct task_struct *t = current;
#if !defined(VOREX_NATIVE)
  if ((current_cpu_data.option_bits & CPU_OPT_FPU) && test_ti_thread_flag(task_thread_info(t), TIF_USEDFPU))
    _save_fp(t);
#endif
  return t->thread.fpu.fcsr;
}

}  // namespace

int isBranchInstr(struct pt_regs *regs, struct emu_decoded_insn dec, unsigned long *contpc) {
  const u32 insn = dec.epc_word;
  const u32 op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  const u32 b = regs->cp0_epc;
  const u32 taken = b + 4 + (u32)((s32)(s16)(insn & 0xFFFF) << 2);
  const u32 not_taken = b + dec.epc_len + dec.slot_len;
  const bool r6 = release6();
  // Conditional forms compare the registers as signed numbers, after any link was written.
  auto reg = [regs](u32 n) { return (s32)regs->regs[n]; };
  auto branch = [&](bool cond) {
    *contpc = cond ? taken : not_taken;
    return 1;
  };

  switch (op) {
    case kSpecial:
      if ((insn & 0x3F) == 8) {  // JR
        if (r6) return 0;
        *contpc = regs->regs[rs];
        return 1;
      }
      if ((insn & 0x3F) == 9) {  // JALR: the link first, so JALR r31, r31 reads the link
        if (rd) regs->regs[rd] = not_taken;
        *contpc = regs->regs[rs];
        return 1;
      }
      return 0;
    case kRegimm:
      switch (rt) {
        case 0: return branch(reg(rs) < 0);   // BLTZ
        case 1: return branch(reg(rs) >= 0);  // BGEZ
        case 2:                               // BLTZL
          if (r6) return 0;
          return branch(reg(rs) < 0);
        case 3:                               // BGEZL
          if (r6) return 0;
          return branch(reg(rs) >= 0);
        case 16: case 17: case 18: case 19:   // BLTZAL, BGEZAL, BLTZALL, BGEZALL
          if (r6) {
            // Only NAL and BAL remain: they link but run no slot the emulator has to follow.
            if ((rt == 16 || rt == 17) && rs == 0) regs->regs[31] = not_taken;
            return 0;
          }
          regs->regs[31] = not_taken;
          return branch((rt & 1) ? reg(rs) >= 0 : reg(rs) < 0);
        default: return 0;
      }
    case kJ: case kJal: case kJalx:
      if (op != kJ) regs->regs[31] = not_taken;
      *contpc = ((b + 4) & 0xF0000000u) | ((insn & 0x03FFFFFFu) << 2);
      return 1;
    case kBeql: case kBnel:
      if (r6) return 0;
      [[fallthrough]];
    case kBeq: case kBne:
      return branch(((op & 1) == 0) == (regs->regs[rs] == regs->regs[rt]));
    case kBlezl: case kBgtzl:
      if (r6) {
        if (rt == 0) return 0;
        *contpc = not_taken;  // BLEZC, BGEZC, BGEC; BGTZC, BLTZC, BLTC
        return 1;
      }
      return branch((op & 1) ? reg(rs) > 0 : reg(rs) <= 0);
    case kBlez: case kBgtz:
      if (r6 && rt != 0) {
        // Compact compare branches; the forms with rs = 0 or rs = rt link.
        if (rs == 0 || rs == rt) regs->regs[31] = b + 4;
        *contpc = not_taken;
        return 1;
      }
      return branch((op & 1) ? reg(rs) > 0 : reg(rs) <= 0);
    case kPop10: case kPop30:
      if (!r6) return 0;
      if (rs == 0 && rt != 0) regs->regs[31] = b + 4;  // BEQZALC, BNEZALC
      *contpc = not_taken;
      return 1;
    case kBc: case kPop66:
      if (!r6) return 0;
      *contpc = not_taken;
      return 1;
    case kBalc:
      if (!r6) return 0;
      regs->regs[31] = b + 4;
      *contpc = not_taken;
      return 1;
    case kPop76:
      if (!r6) return 0;
      if (rs == 0) regs->regs[31] = b + 4;  // JIALC
      *contpc = not_taken;
      return 1;
    case kCop0: case kCop1: case kCop2: case kCop1x:
      if (rs == 8) {  // BC1F, BC1T and the likely forms (bit 17, irrelevant here)
        u32 cc = (insn >> 18) & 7;
        bool set = (branch_fcsr() & fpucondbit[cc]) != 0;
        return branch(set == ((insn >> 16) & 1));
      }
      if (r6 && (op == kCop0 || op == kCop1) && (rs == 9 || rs == 13)) {  // BC1EQZ, BC1NEZ
        bool bit0 = (current->thread.fpu.fpr[rt] & 1) != 0;
        return branch(bit0 == (rs == 13));
      }
      return 0;
    default:
      return 0;
  }
}
