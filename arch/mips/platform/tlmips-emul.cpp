// What the TLMIPSC core leaves to software for user programs: the thread-pointer read and the
// processor identification (from the reserved-instruction handler), unaligned floating-point
// loads and stores (from the address-error handler), and the module section hook.
#include <asm/cpu-info.h>
#include <asm/current.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <asm/tlmips-core.h>
#include <asm/traps.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/uaccess.h>

atomic_t tlmd_rdhwr_count;
atomic_t tlmd_unaligned_fp_count;
module_frob_sections_t module_frob_sections;

// Called by do_ri for a user instruction the core refused, before the generic RDHWR emulation.
int tlmd_simulate_opcode(struct pt_regs *regs, u32 insn) {
  u32 rt = (insn >> 16) & 31;
  if (tlmd_is_rdhwr_tp(insn)) {
    if (rt) regs->regs[rt] = *current_thread_info_word(TI_TP_VALUE);
    atomic_inc(&tlmd_rdhwr_count);
    return 0;
  }
  if (tlmd_is_mfc0_prid(insn)) {
    if (rt) regs->regs[rt] = read_c0_prid();
    return 0;
  }
  return -1;
}

namespace {

bool cpu_has_fpu_here() { return current_cpu_data.option_bits & CPU_OPT_FPU; }

}  // namespace

// The access works on the task's saved register image. With an FPU, the live registers are
// saved into it first (or the task is given the FPU, loaded from it), and reloaded after a load.
// A load collects its bytes first and writes the image only when all of them were read, so a
// fault leaves the register as it was, as the instruction would.
int tlmd_unaligned_fp(unsigned long addr, const u32 *insn) {
  struct tlmd_fp_access a = {};
  if (tlmd_fp_decode(*insn, &a) < 0) return -EINVAL;
  struct task_struct *t = current;
  bool live = false;
  if (cpu_has_fpu_here()) {
    if (test_ti_thread_flag(task_thread_info(t), TIF_USEDFPU)) {
      _save_fp(t);
      live = true;
    } else {
      live = own_fpu_with_context();
    }
  }
  if (!tlmd_fp_range_ok((u32)addr, a.size, (u32)current_addr_limit())) return -EINVAL;

  u8 *reg = (u8 *)&t->thread.fpu.fpr[a.slot] + a.offset;
  const u8 *user = (const u8 *)addr;
  if (a.load) {
    u8 bytes[8];
    for (u32 i = 0; i < a.size; i++)
      if (__copy_from_user(&bytes[i], user + i, 1)) return -EFAULT;
    for (u32 i = 0; i < a.size; i++) reg[i] = bytes[i];
    if (live) _restore_fp(t);
  } else {
    for (u32 i = 0; i < a.size; i++)
      if (__copy_to_user((void *)(user + i), &reg[i], 1)) return -EFAULT;
  }
  atomic_inc(&tlmd_unaligned_fp_count);
  return 0;
}

// The module loader's call before layout: a hook's error stands, a positive answer is success.
int module_frob_arch_sections(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs, char *secstrings,
                              struct module *mod) {
  module_frob_sections_t hook = module_frob_sections;
  if (!hook) return 0;
  int ret = hook(hdr, sechdrs, secstrings, mod);
  return ret > 0 ? 0 : ret;
}
