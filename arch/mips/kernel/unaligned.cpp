// Address errors: a load or store to an address that is not a multiple of its size, an
// instruction fetch from such an address, or a user access to kernel space.
//
// do_ade decides between a signal and emulation. The halfword and word loads and stores are
// emulated byte by byte (little-endian), the floating-point ones go to the SoC's hook and the
// coprocessor-2 ones to the coprocessor-2 notifier chain. Every byte goes through the
// fault-tolerant user-access routines under the thread's address limit (the kernel one for a
// kernel frame), so a bad address ends on the fault path, never in a second oops.
#include <asm/branch.h>
#include <asm/current.h>
#include <asm/debug.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlmips-core.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vorex/debugfs.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/notifier.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>

#include "kernel_limit.h"

u32 unaligned_action = UNALIGNED_ACTION_QUIET;
u32 unaligned_instructions;

static_assert(UNALIGNED_ACTION_QUIET == 0 && UNALIGNED_ACTION_SIGNAL == 1 && UNALIGNED_ACTION_SHOW == 2);
static_assert(TIF_FIXADE == 20, "sysmips(MIPS_FIXADE) sets this bit");

namespace {

// Major opcodes (bits 31..26) by what an address error on them means.
enum : u32 {
  OP_COP1X = 19,
  OP_LH = 33, OP_LW = 35, OP_LHU = 37, OP_SH = 41, OP_SW = 43,
  OP_LWC1 = 49, OP_LDC1 = 53, OP_SWC1 = 57, OP_SDC1 = 61,
  OP_LWC2 = 50, OP_LDC2 = 54, OP_SWC2 = 58, OP_SDC2 = 62,
};
static_assert(OP_LH == 0x21 && OP_LW == 0x23 && OP_LHU == 0x25 && OP_SH == 0x29 && OP_SW == 0x2B);
static_assert(OP_COP1X == 0x13 && OP_LWC1 == 0x31 && OP_LDC1 == 0x35 && OP_SWC1 == 0x39 && OP_SDC1 == 0x3D);
static_assert(OP_LWC2 == 0x32 && OP_LDC2 == 0x36 && OP_SWC2 == 0x3A && OP_SDC2 == 0x3E);

// Byte and unaligned-capable accesses (LDL, LDR, LB, LWL, LBU, LWR, SB, SWL, SDL, SDR, SWR, LL, LLD,
// SC, SCD): they cannot be misaligned, so their address error is an access the address limit
// forbids.
constexpr u32 sigbus_opcodes[] = {26, 27, 32, 34, 36, 38, 40, 42, 44, 45, 46, 48, 52, 56, 60};
constexpr bool is_sigbus_opcode(u32 op) {
  for (u32 o : sigbus_opcodes)
    if (o == op) return true;
  return false;
}
static_assert(sizeof(sigbus_opcodes) / sizeof(sigbus_opcodes[0]) == 15);
static_assert(is_sigbus_opcode(32) && is_sigbus_opcode(56) && !is_sigbus_opcode(OP_LW) && !is_sigbus_opcode(39));

// What the emulation came to; acted on once the address limit is back.
enum class outcome { done, fault, sigbus, sigill };

constexpr u32 opcode(u32 insn) { return insn >> 26; }
constexpr u32 rt_of(u32 insn) { return (insn >> 16) & 31; }

// [addr, addr + size) against the thread's address limit.
bool range_ok(unsigned long addr, unsigned long size) {
  return ((addr | (addr + size)) & current_addr_limit()) == 0;
}

// Reads `size` bytes at addr, least significant first; false when one of them faulted.
bool read_bytes(unsigned long addr, unsigned int size, u32 *value) {
  u32 v = 0;
  for (unsigned int i = 0; i < size; i++) {
    u8 b;
    if (__copy_from_user(&b, (const void *)(addr + i), 1)) return false;
    v |= (u32)b << (8 * i);
  }
  *value = v;
  return true;
}

// Writes the low `size` bytes of value at addr, low byte first; false when one faulted.
bool write_bytes(unsigned long addr, unsigned int size, u32 value) {
  for (unsigned int i = 0; i < size; i++) {
    u8 b = (u8)(value >> (8 * i));
    if (__copy_to_user((void *)(addr + i), &b, 1)) return false;
  }
  return true;
}

void set_rt(struct pt_regs *regs, u32 insn, u32 value) {
  if (rt_of(insn)) regs->regs[rt_of(insn)] = value;
}

// Emulates the instruction at pc for the access at addr. A load advances EPC after its bytes
// were read; a store advances it before writing. A failed EPC advance has already signalled.
outcome emulate(struct pt_regs *regs, unsigned long pc, unsigned long addr) {
  u32 insn = 0;
  if (!access_ok((const void *)pc, 4) || __copy_from_user(&insn, (const void *)pc, 4)) insn = 0;

  u32 op = opcode(insn), value;
  switch (op) {
    case OP_LH:
    case OP_LW:
    case OP_LHU: {
      unsigned int size = op == OP_LW ? 4 : 2;
      if (!range_ok(addr, size)) return outcome::sigbus;
      if (!read_bytes(addr, size, &value)) return outcome::fault;
      if (op == OP_LH) value = (u32)(s32)(s16)value;
      if (compute_return_epc(regs) < 0) return outcome::done;
      set_rt(regs, insn, value);
      break;
    }
    case OP_SH:
    case OP_SW: {
      unsigned int size = op == OP_SW ? 4 : 2;
      if (!range_ok(addr, size)) return outcome::sigbus;
      value = regs->regs[rt_of(insn)];
      if (compute_return_epc(regs) < 0) return outcome::done;
      if (!write_bytes(addr, size, value)) return outcome::fault;
      break;
    }
    case OP_COP1X:
    case OP_LWC1:
    case OP_LDC1:
    case OP_SWC1:
    case OP_SDC1:
      switch (tlmd_unaligned_fp(addr, &insn)) {
        case 0:
          if (compute_return_epc(regs) < 0) return outcome::done;
          break;
        case -EFAULT:
          return outcome::fault;
        default:
          return outcome::sigbus;
      }
      break;
    case OP_LWC2:
      cu2_notifier_call_chain(CU2_LWC2_OP, regs);
      break;
    case OP_LDC2:
      cu2_notifier_call_chain(CU2_LDC2_OP, regs);
      break;
    case OP_SWC2:
      cu2_notifier_call_chain(CU2_SWC2_OP, regs);
      break;
    case OP_SDC2:
      cu2_notifier_call_chain(CU2_SDC2_OP, regs);
      break;
    default:
      return is_sigbus_opcode(op) ? outcome::sigbus : outcome::sigill;
  }
  unaligned_instructions++;  // a plain increment: a count lost to a race is harmless
  return outcome::done;
}

[[noreturn]] void die_kernel_fetch(struct pt_regs *regs) { die("Kernel unaligned instruction access", regs); }

}  // namespace

// Called by handle_adel and handle_ades with the frame (BadVAddr saved, interrupts as in the
// interrupted context); may be entered from kernel code that disabled page faults.
extern "C" void do_ade(struct pt_regs *regs) {
  const bool user = user_mode(regs);
  const unsigned long addr = regs->cp0_badvaddr;

  if (addr == regs->cp0_epc) {  // the instruction fetch itself
    if (!user) die_kernel_fetch(regs);
    force_sig(SIGBUS, current);
    return;
  }
  if (user && !(*current_thread_info_word(TI_FLAGS) & (1u << TIF_FIXADE))) {
    force_sig(SIGBUS, current);
    return;
  }
  const u32 action = __atomic_load_n(&unaligned_action, __ATOMIC_RELAXED);
  if (action == UNALIGNED_ACTION_SIGNAL) {
    if (!user) die_kernel_fetch(regs);
    force_sig(SIGBUS, current);
    return;
  }
  if (action == UNALIGNED_ACTION_SHOW) show_registers(regs);

  // What the fault path puts back: a branch's link and EPC advance must not survive a fault.
  const unsigned long origpc = regs->cp0_epc, orig31 = regs->regs[31];
  const unsigned long pc = origpc + ((regs->cp0_cause & CAUSEF_BD) ? 4 : 0);
  outcome out;
  {
    kernel_limit_if limit(!user);
    out = emulate(regs, pc, addr);
  }

  switch (out) {
    case outcome::done:
      return;
    case outcome::fault:
      regs->cp0_epc = origpc;
      regs->regs[31] = orig31;
      if (fixup_exception(regs)) return;
      if (!user) die("Unhandled kernel unaligned access", regs);
      force_sig(SIGSEGV, current);
      return;
    case outcome::sigbus:
      if (!user) die("Unhandled kernel unaligned access", regs);
      force_sig(SIGBUS, current);
      return;
    case outcome::sigill:
      if (!user) die("Unhandled kernel unaligned access or invalid instruction", regs);
      force_sig(SIGILL, current);
      return;
  }
}

static bool made(struct dentry *d) { return d && !IS_ERR(d); }

// Not __init: the tests call it again after boot.
int debugfs_unaligned() {
  if (!mips_debugfs_dir) return -ENODEV;
  if (!made(debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions)))
    return -ENOMEM;
  if (!made(debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action))) return -ENOMEM;
  return 0;
}
arch_initcall(debugfs_unaligned);
