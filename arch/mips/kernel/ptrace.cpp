// The MIPS side of process tracing: the user area of PEEKUSR and POKEUSR, the whole-set
// requests, the register sets, and the stops of a traced system call.
#include <asm/cpu-info.h>
#include <asm/fpu_csr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/ptrace_user.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vorex/elf.h>
#include <vorex/errno.h>
#include <vorex/ptrace.h>
#include <vorex/regset.h>
#include <vorex/sched.h>
#include <vorex/seccomp.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

namespace {

// DSP accumulators and the DSP control word are offered to the user area only when the boot CPU
// reports the DSP extension; without it those addresses fall through to -EIO in both peekusr and
// pokeusr.
bool has_dsp() { return boot_cpu_data.ase_bits & CPU_ASE_DSP; }

// The live FPU belongs to the caller only when it is the child itself, which a tracer never is;
// the store keeps the rule explicit should that change.
void save_live_fp(struct task_struct *child) {
  if (child == current && (boot_cpu_data.option_bits & CPU_OPT_FPU) &&
      test_ti_thread_flag(task_thread_info(child), TIF_USEDFPU))
    _save_fp(child);
}

// A child that never used the FPU gets a context of all ones, as a fresh FPU would show.
void init_fp_ctx(struct task_struct *child) {
  // Filling is done once: TF_USED_MATH marks the context as owned, so a later call keeps whatever
  // a debugger or the task stored.
  if (child->flags & TF_USED_MATH) return;
  memset(child->thread.fpu.fpr, 0xff, sizeof(child->thread.fpu.fpr));
  child->flags |= TF_USED_MATH;
}

// FCSR as a debugger writes it: no cause bits, and the bits the CPU fixes keep their value.
u32 ptrace_fcsr(u32 old, u32 value) {
  // Example: if the read-only mask covers bit 24 and the old value has it set, a write of 0 still
  // returns bit 24 set, while the cause bits are cleared whatever was written.
  u32 ro = boot_cpu_data.fcsr_ro_mask;
  value &= ~FPU_CSR_ALL_X;
  return (value & ~ro) | (old & ro);
}

// The split layout is chosen by the flag of the calling thread, not by the child's.
bool fr32(void) { return test_ti_thread_flag(current_thread_info(), TIF_32BIT_FPREGS); }

// Reads one 32-bit user-area word: indices below 32 are general registers, the following indices
// up to PC are FP registers, and then come named special registers; the word is copied to the user
// pointer in data.
long peekusr(struct task_struct *child, unsigned long addr, unsigned long data) {
  struct pt_regs *regs = task_pt_regs(child);
  u32 tmp;
  if (addr < 32) {
    tmp = regs->regs[addr];
  } else if (addr < PC) {
    if (!(child->flags & TF_USED_MATH)) {
      // Matches the all-ones fill that init_fp_ctx would give, so a never-used FPU reads the same
      // before and after a first write.
      tmp = 0xffffffffu;
    } else {
      save_live_fp(child);
      unsigned int i = addr - FPR_BASE;
      const u64 *fpr = child->thread.fpu.fpr;
      // With 32-bit FP registers, pairs share one 64-bit slot: even i is the low half and odd i
      // the high half, so i = 5 reads fpr[4] >> 32.
      tmp = fr32() ? (u32)(fpr[i & ~1u] >> (32 * (i & 1))) : (u32)fpr[i];
    }
  } else if (addr == PC) {
    tmp = regs->cp0_epc;
  } else if (addr == CAUSE) {
    tmp = regs->cp0_cause;
  } else if (addr == BADVADDR) {
    tmp = regs->cp0_badvaddr;
  } else if (addr == MMHI) {
    tmp = regs->hi;
  } else if (addr == MMLO) {
    tmp = regs->lo;
  } else if (addr == FPC_CSR) {
    tmp = child->thread.fpu.fcsr;
  } else if (addr == FPC_EIR) {
    tmp = boot_cpu_data.fir;
  } else if (addr >= DSP_BASE && addr <= DSP_CONTROL && has_dsp()) {
    tmp = addr == DSP_CONTROL ? child->thread.dsp.control : child->thread.dsp.acc[addr - DSP_BASE];
  } else {
    return -EIO;
  }
  if (!access_ok((void *)data, sizeof(u32))) return -EFAULT;
  return copy_to_user((void *)data, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The value is already truncated to 32 bits by arch_ptrace; only the registers a task may change
// are writable here.
long pokeusr(struct task_struct *child, unsigned long addr, u32 data) {
  struct pt_regs *regs = task_pt_regs(child);
  if (addr < 32) {
    regs->regs[addr] = data;
  } else if (addr < PC) {
    // The context is filled before saving so that a first write to one FP register leaves the
    // others as all ones rather than as stale contents.
    init_fp_ctx(child);
    save_live_fp(child);
    unsigned int i = addr - FPR_BASE;
    u64 *fpr = child->thread.fpu.fpr;
    if (fr32()) {
      unsigned int shift = 32 * (i & 1);
      // Only the addressed half changes: for i = 5 the shift is 32, the low word of fpr[4] is kept
      // and data becomes the high word.
      fpr[i & ~1u] = (fpr[i & ~1u] & ~(0xffffffffull << shift)) | ((u64)data << shift);
    } else {
      fpr[i] = data;
    }
  } else if (addr == PC) {
    regs->cp0_epc = data;
  } else if (addr == MMHI) {
    regs->hi = data;
  } else if (addr == MMLO) {
    regs->lo = data;
  } else if (addr == FPC_CSR) {
    init_fp_ctx(child);
    child->thread.fpu.fcsr = ptrace_fcsr(child->thread.fpu.fcsr, data);
  } else if (addr >= DSP_BASE && addr < DSP_CONTROL && has_dsp()) {
    child->thread.dsp.acc[addr - DSP_BASE] = data;
  } else if (addr == DSP_CONTROL && has_dsp()) {
    child->thread.dsp.control = data;
  } else {
    return -EIO;  // Cause, BadVAddr, FIR and everything past the user area
  }
  return 0;
}

// Fills the 64-bit user layout: each 32-bit register is sign-extended, so 0x80000000 becomes
// 0xffffffff80000000.
long ptrace_getregs(struct task_struct *child, void *data) {
  if (!access_ok(data, sizeof(struct user_pt_regs))) return -EIO;
  const struct pt_regs *regs = task_pt_regs(child);
  struct user_pt_regs out;
  for (int i = 0; i < 32; i++) out.regs[i] = (u64)(s64)(s32)regs->regs[i];
  out.lo = (u64)(s64)(s32)regs->lo;
  out.hi = (u64)(s64)(s32)regs->hi;
  out.cp0_epc = (u64)(s64)(s32)regs->cp0_epc;
  out.cp0_badvaddr = (u64)(s64)(s32)regs->cp0_badvaddr;
  out.cp0_status = (u64)(s64)(s32)regs->cp0_status;
  out.cp0_cause = (u64)(s64)(s32)regs->cp0_cause;
  return copy_to_user(data, &out, sizeof(out)) ? -EIO : 0;
}

// Only the general registers, lo, hi and EPC are taken from the buffer, each truncated to its low
// 32 bits; the Status, Cause and BadVAddr fields of the input are ignored.
long ptrace_setregs(struct task_struct *child, const void *data) {
  struct user_pt_regs in;
  if (!access_ok(data, sizeof(in)) || copy_from_user(&in, data, sizeof(in))) return -EIO;
  struct pt_regs *regs = task_pt_regs(child);
  for (int i = 0; i < 32; i++) regs->regs[i] = (u32)in.regs[i];
  regs->lo = (u32)in.lo;
  regs->hi = (u32)in.hi;
  regs->cp0_epc = (u32)in.cp0_epc;
  return 0;
}

long ptrace_getfpregs(struct task_struct *child, void *data) {
  if (!access_ok(data, sizeof(struct user_fp_regs))) return -EIO;
  struct user_fp_regs out;
  // Reading never creates an FP context: a child without TF_USED_MATH is shown all ones but stays
  // marked unused.
  if (child->flags & TF_USED_MATH) {
    save_live_fp(child);
    memcpy(out.fpr, child->thread.fpu.fpr, sizeof(out.fpr));
  } else {
    memset(out.fpr, 0xff, sizeof(out.fpr));
  }
  out.fcsr = child->thread.fpu.fcsr;
  out.fir = boot_cpu_data.fir;
  return copy_to_user(data, &out, sizeof(out)) ? -EIO : 0;
}

long ptrace_setfpregs(struct task_struct *child, const void *data) {
  struct user_fp_regs in;
  if (!access_ok(data, sizeof(in)) || copy_from_user(&in, data, sizeof(in))) return -EIO;
  init_fp_ctx(child);
  save_live_fp(child);
  memcpy(child->thread.fpu.fpr, in.fpr, sizeof(in.fpr));
  // The control word goes through ptrace_fcsr, so cause bits are dropped and read-only bits keep
  // their old value.
  child->thread.fpu.fcsr = ptrace_fcsr(child->thread.fpu.fcsr, in.fcsr);
  return 0;
}

long ptrace_get_watch_regs(struct task_struct *child, void *addr) {
  // Both the CPU check and the buffer check give -EIO, so a caller cannot tell them apart.
  if (!watch_regs_usable(&boot_cpu_data) || !access_ok(addr, sizeof(struct pt_watch_regs))) return -EIO;
  struct pt_watch_regs out;
  watch_regs_fill(&boot_cpu_data, &child->thread.watch, &out);
  return copy_to_user(addr, &out, sizeof(out)) ? -EIO : 0;
}

// The context switch does not load watch settings into the CPU, so a stored watchpoint would
// never fire: after the checks, setting them is refused rather than reported as done.
constexpr bool watch_settings_take_effect = false;

long ptrace_set_watch_regs(struct task_struct *child, const void *addr) {
  struct pt_watch_regs in;
  if (!watch_regs_usable(&boot_cpu_data) || !access_ok(addr, sizeof(in)) || copy_from_user(&in, addr, sizeof(in)))
    return -EIO;
  // The values are checked before the refusal below, so bad settings still get their specific
  // error.
  int err = watch_regs_check(&boot_cpu_data, &in);
  if (err) return err;
  if (!watch_settings_take_effect) return -EIO;
  if (watch_regs_store(&boot_cpu_data, &in, &child->thread.watch))
    set_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH);
  else
    clear_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH);
  return 0;
}

// ---- Register sets ----------------------------------------------------------------------------

int gpr32_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
              void *kbuf) {
  const struct pt_regs *regs = task_pt_regs(target);
  u32 uregs[ELF_NGREG] = {};
  // Index 0 is skipped and the array starts zeroed, so the r0 slot always reads 0.
  for (int i = 1; i < 32; i++) uregs[MIPS32_EF_R0 + i] = regs->regs[i];
  uregs[MIPS32_EF_R26] = 0;  // k0 and k1 belong to the kernel's entry code
  uregs[MIPS32_EF_R27] = 0;
  uregs[MIPS32_EF_LO] = regs->lo;
  uregs[MIPS32_EF_HI] = regs->hi;
  uregs[MIPS32_EF_CP0_EPC] = regs->cp0_epc;
  uregs[MIPS32_EF_CP0_BADVADDR] = regs->cp0_badvaddr;
  uregs[MIPS32_EF_CP0_STATUS] = regs->cp0_status;
  uregs[MIPS32_EF_CP0_CAUSE] = regs->cp0_cause;
  // Written as two comparisons so pos + count cannot wrap; a range ending exactly at the end of
  // the array is accepted.
  if (pos > sizeof(uregs) || count > sizeof(uregs) - pos) return -EIO;
  memcpy(kbuf, (const u8 *)uregs + pos, count);
  return 0;
}

int gpr32_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
              const void *kbuf) {
  u32 uregs[ELF_NGREG];
  // Rejects a range that would run past the ELF_NGREG words of uregs before the copy into it.
  if (pos / 4 + count / 4 > ELF_NGREG) return -EIO;
  memcpy((u8 *)uregs + pos, kbuf, count);
  struct pt_regs *regs = task_pt_regs(target);
  // The loop visits word indices pos/4 up to (pos+count)/4; e.g. pos 8 and count 16 visits words 2
  // to 5.
  for (unsigned int i = pos / 4; i < (pos + count) / 4; i++) {
    if ((i >= MIPS32_EF_R1 && i <= MIPS32_EF_R0 + 25) || (i >= MIPS32_EF_R0 + 28 && i <= MIPS32_EF_R31))
      regs->regs[i - MIPS32_EF_R0] = uregs[i];
    else if (i == MIPS32_EF_LO)
      regs->lo = uregs[i];
    else if (i == MIPS32_EF_HI)
      regs->hi = uregs[i];
    else if (i == MIPS32_EF_CP0_EPC)
      regs->cp0_epc = uregs[i];
    // r0, k0, k1, BadVAddr, Status, Cause and the padding stay as they are.
  }
  return 0;
}

int fpr_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
            void *kbuf) {
  // The FPU record must match the user layout byte for byte, because pos and count index the
  // thread's record directly.
  static_assert(sizeof(target->thread.fpu) == sizeof(struct user_fp_regs));
  save_live_fp(target);
  if (pos > sizeof(target->thread.fpu) || count > sizeof(target->thread.fpu) - pos) return -EIO;
  memcpy(kbuf, (const u8 *)&target->thread.fpu + pos, count);
  return 0;
}

int fpr_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
            const void *kbuf) {
  // Same bounds check as fpr_get, done before the context is touched so a rejected write leaves
  // the child unchanged.
  if (pos > sizeof(target->thread.fpu) || count > sizeof(target->thread.fpu) - pos) return -EIO;
  init_fp_ctx(target);
  save_live_fp(target);
  memcpy((u8 *)&target->thread.fpu + pos, kbuf, count);
  return 0;
}

// The general set is ELF_NGREG words of four bytes, the FP set 33 slots of eight bytes.
const struct user_regset mips_regsets[] = {
    {NT_PRSTATUS, ELF_NGREG, sizeof(u32), gpr32_get, gpr32_set},
    {NT_PRFPREG, 33, sizeof(u64), fpr_get, fpr_set},
};

// The count 2 is the number of entries in mips_regsets.
const struct user_regset_view user_mips_view = {"mips", mips_regsets, 2, EM_MIPS};

}  // namespace

// Every task is given the same view, whatever the argument.
const struct user_regset_view *task_user_regset_view(struct task_struct *) { return &user_mips_view; }

// Clearing the flag on detach stops any stored watch settings from being loaded for the child.
void ptrace_disable(struct task_struct *child) { clear_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH); }

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data) {
  switch (request) {
    // For the user-area requests addr is the register index; data is the user pointer for a peek
    // and the value for a poke.
    case PTRACE_PEEKUSR:
      return peekusr(child, addr, data);
    case PTRACE_POKEUSR:
      return pokeusr(child, addr, (u32)data);
    case PTRACE_GETREGS:
      return ptrace_getregs(child, (void *)data);
    case PTRACE_SETREGS:
      return ptrace_setregs(child, (const void *)data);
    case PTRACE_GETFPREGS:
      return ptrace_getfpregs(child, (void *)data);
    case PTRACE_SETFPREGS:
      return ptrace_setfpregs(child, (const void *)data);
    case PTRACE_GET_THREAD_AREA: {
      // The thread pointer is reported as its low 32 bits.
      u32 tls = (u32)task_thread_info(child)->tls_pointer;
      if (!access_ok((void *)data, sizeof(tls))) return -EFAULT;
      return copy_to_user((void *)data, &tls, sizeof(tls)) ? -EFAULT : 0;
    }
    // The watch requests take their user buffer from addr, not from data.
    case PTRACE_GET_WATCH_REGS:
      return ptrace_get_watch_regs(child, (void *)addr);
    case PTRACE_SET_WATCH_REGS:
      return ptrace_set_watch_regs(child, (const void *)addr);
    default:
      // Every request not handled above goes to the generic code.
      return ptrace_request(child, request, addr, data);
  }
}

// ---- Traced system calls ----------------------------------------------------------------------

// The entry or exit stop: SIGTRAP, with 0x80 when the tracer asked to tell system-call stops from
// others; a signal the tracer leaves in the exit code is sent to the task.
static void syscall_stop() {
  // When the stop returns, exit_code holds the signal the tracer chose when resuming, or zero.
  ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
  if (current->exit_code) {
    send_sig(current->exit_code, current, 1);
    current->exit_code = 0;
  }
}

static bool traced_syscall() {
  // Both the per-thread flag and the tracing state are required, so a set flag alone does not stop
  // the task.
  return test_ti_thread_flag(current_thread_info(), TIF_SYSCALL_TRACE) && (current->ptrace & PT_PTRACED);
}

extern "C" long syscall_trace_enter(struct pt_regs *, long syscall) {
  // The number is stored before the stop so the tracer can read it while the task is stopped.
  current_thread_info()->syscall_nr = (s32)syscall;
  if (traced_syscall()) {
    syscall_stop();
    // Killed while stopped: the call does not run.
    if (test_ti_thread_flag(current_thread_info(), TIF_SIGPENDING) && sigismember(&current->pending.signal, SIGKILL))
      return -1;
  }
  // The seccomp check runs after the tracer stop and is given the number as it was passed in; -1
  // means the call is skipped, otherwise the number is returned.
  if (test_ti_thread_flag(current_thread_info(), TIF_SECCOMP) && __secure_computing((int)syscall) == -1) return -1;
  return syscall;
}

extern "C" void syscall_trace_leave(struct pt_regs *) {
  // On the way out only the tracer stop happens; seccomp is consulted at entry alone.
  if (traced_syscall()) syscall_stop();
}
