// Every task's CPU state: building it at fork, resetting it at exec, releasing it at exit,
// switching between tasks, lazy FPU ownership and the per-process FP register mode, and the
// stack-unwinding heuristics behind the wait channel.
#include <asm/cpu-info.h>
#include <asm/fpu_csr.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/signal.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/kallsyms.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/printk.h>
#include <vorex/random.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/wait.h>

#define ST0_CU2 0x40000000u
#define ALMASK (~7ul)

namespace {

bool cpu_has_fpu_here() { return current_cpu_data.option_bits & CPU_OPT_FPU; }
bool cpu_has_dsp() { return boot_cpu_data.ase_bits & CPU_ASE_DSP; }

bool is_fpu_owner(struct task_struct *t) { return test_ti_thread_flag(task_thread_info(t), TIF_USEDFPU); }

// Gives up the FPU of this CPU: saves the live registers first when `save`. Also clears CU1 in
// the task's user frame, so its next FP instruction traps again.
void lose_fpu_of(struct task_struct *t, bool save) {
  if (cpu_has_fpu_here()) {
    if (is_fpu_owner(t)) {
      if (save) _save_fp(t);
      write_c0_status(read_c0_status() & ~ST0_CU1);
    } else if (read_c0_status() & ST0_CU1) {
      warn_slowpath_fmt("arch/mips/include/asm/fpu", 184, "Orphaned FPU left enabled");
      write_c0_status(read_c0_status() & ~ST0_CU1);
    }
  }
  task_pt_regs(t)->cp0_status &= ~ST0_CU1;
  clear_ti_thread_flag(task_thread_info(t), TIF_USEDFPU);
}

void save_dsp(struct task_struct *t) {
  u32 *acc = t->thread.dsp.acc;
  __asm__ __volatile__(
      "	.set	push\n	.set	dsp\n"
      "	mfhi	%0, $ac1\n	mflo	%1, $ac1\n	mfhi	%2, $ac2\n	mflo	%3, $ac2\n"
      "	mfhi	%4, $ac3\n	mflo	%5, $ac3\n	rddsp	%6, 0x3f\n"
      "	.set	pop\n"
      : "=r"(acc[0]), "=r"(acc[1]), "=r"(acc[2]), "=r"(acc[3]), "=r"(acc[4]), "=r"(acc[5]),
        "=r"(t->thread.dsp.control));
}

void restore_dsp(struct task_struct *t) {
  const u32 *acc = t->thread.dsp.acc;
  __asm__ __volatile__(
      "	.set	push\n	.set	dsp\n"
      "	mthi	%0, $ac1\n	mtlo	%1, $ac1\n	mthi	%2, $ac2\n	mtlo	%3, $ac2\n"
      "	mthi	%4, $ac3\n	mtlo	%5, $ac3\n	wrdsp	%6, 0x3f\n"
      "	.set	pop\n"
      :
      : "r"(acc[0]), "r"(acc[1]), "r"(acc[2]), "r"(acc[3]), "r"(acc[4]), "r"(acc[5]),
        "r"(t->thread.dsp.control));
}

}  // namespace

// ---- The FPU-owning steps of a CPU with an FPU ----
//
// The image may carry no floating-point instruction (the core has none, and the build rejects
// any), and the CPU probe stops on a CPU that reports an FPU, so these are never reached here.
// VX_STANDIN(arch/mips/kernel): _save_fp, _restore_fp, _init_fpu and the context copies arrive
// with a model that offers its optional FPU.
void _save_fp(struct task_struct *) { BUG(); }
void _restore_fp(struct task_struct *) { BUG(); }
void _init_fpu(u32) { BUG(); }

// ---- Creating, resetting and releasing a task's state ----

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, struct task_struct *p) {
  struct thread_info *ti = task_thread_info(p);
  struct pt_regs *childregs = task_pt_regs(p);

  p->set_child_tid = p->clear_child_tid = nullptr;
  // A new thread has no interrupted call to restart, and frames of the one signal ABI.
  p->thread.restart_block.fn = do_no_restart_syscall;
  p->thread.abi = &mips_abi;
  p->thread.saved_status = read_c0_status() & ~(ST0_CU2 | ST0_CU1);

  if (p->flags & TF_KTHREAD) {
    memset(childregs, 0, sizeof(*childregs));
    ti->addr_limit = KERNEL_DS;
    p->thread.saved_ra = (u32)(unsigned long)ret_from_kernel_thread;
    p->thread.saved_s[0] = usp;  // the function
    p->thread.saved_s[1] = kthread_arg;
    p->thread.saved_sp = (u32)(unsigned long)childregs;
    childregs->cp0_status = p->thread.saved_status | ST0_EXL;
    return 0;
  }

  // The parent's frame is whole here: the fork and clone wrappers stored s0-s7 and fp.
  const struct pt_regs *regs = current_pt_regs();
  *childregs = *regs;
  childregs->regs[7] = 0;  // no error
  childregs->regs[2] = 0;  // the child's result
  if (usp) childregs->regs[29] = usp;
  ti->addr_limit = USER_DS;
  p->thread.saved_ra = (u32)(unsigned long)ret_from_fork;
  p->thread.saved_sp = (u32)(unsigned long)childregs;
  childregs->cp0_status &= ~(ST0_CU2 | ST0_CU1);

  // The child does not own the FPU (its copy of the registers is in thread.fpu).
  clear_ti_thread_flag(ti, TIF_USEDFPU);
  clear_ti_thread_flag(ti, TIF_USEDMSA);
  clear_ti_thread_flag(ti, TIF_MSA_CTX_LIVE);
  p->thread.emu_frame = BD_EMUFRAME_NONE;

  if (clone_flags & CLONE_SETTLS) ti->tls_pointer = regs->regs[7];
  return 0;
}

// Reached from the kernel-thread start path when the thread's function returned without starting
// a user program: the thread ends as if the function had called do_exit with its result.
extern "C" [[noreturn]] void kernel_thread_returned(long code) { do_exit(code); }

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src) {
  if (cpu_has_fpu_here() && is_fpu_owner(current)) _save_fp(current);
  if (cpu_has_dsp()) save_dsp(current);
  // Word by word, so no compiler-chosen copy touches anything but the record.
  const u32 *from = (const u32 *)src;
  u32 *to = (u32 *)dst;
  static_assert(sizeof(struct task_struct) % 4 == 0);
  for (unsigned int i = 0; i < sizeof(struct task_struct) / 4; i++) to[i] = from[i];
  return 0;
}

void lose_fpu(bool save) { lose_fpu_of(current, save); }

void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp) {
  u32 status = regs->cp0_status & ~(ST0_CU0 | ST0_CU1 | ST0_FR | ST0_KSU);
  regs->cp0_status = status | ST0_KSU_USER;
  // A new program starts without FP state: the FPU is given up without saving.
  lose_fpu_of(current, false);
  regs->cp0_status &= ~ST0_CU1;
  clear_ti_thread_flag(current_thread_info(), TIF_MSA_CTX_LIVE);
  current->flags &= ~TF_USED_MATH;
  current->thread.emu_frame = BD_EMUFRAME_NONE;
  regs->cp0_epc = pc;
  regs->regs[29] = sp;
}

void exit_thread(struct task_struct *tsk) {
  // Kernel threads never get a delay-slot emulation frame.
  if (!(current->flags & TF_KTHREAD)) dsemul_thread_cleanup(tsk);
}

// ---- The switch ----

struct task_struct *switch_to(struct task_struct *prev, struct task_struct *next) {
  lose_fpu_of(prev, true);
  if (cpu_has_dsp()) {
    save_dsp(prev);
    restore_dsp(next);
  }
  // A link taken by prev must not let next's SC succeed.
  if (cpu_opt(CPU_OPT_RW_LLB))
    __write_c0(17, 0, 0);
  else
    ll_bit = 0;
  if (cpu_opt(CPU_OPT_ULRI)) write_c0_userlocal(task_thread_info(next)->tls_pointer);
  return resume(prev, next, task_thread_info(next));
}

// ---- FPU ownership ----

namespace {

int fp_mode_wait(atomic_t *) {
  schedule();
  return signal_pending_state(TASK_KILLABLE, current) ? -4 : 0;
}

// A FPU is owned in FR=0 or FRE mode; 64-bit registers without FRE cannot be owned.
bool own_fpu() {
  struct thread_info *ti = current_thread_info();
  u32 status = read_c0_status() | ST0_CU1;
  if (test_ti_thread_flag(ti, TIF_HYBRID_FPREGS)) {
    if (!cpu_opt(CPU_OPT_FRE)) return false;
    __write_c0(16, 5, __read_c0(16, 5) | (1u << 8));
    status |= ST0_FR;
  } else if (test_ti_thread_flag(ti, TIF_32BIT_FPREGS)) {
    if (cpu_opt(CPU_OPT_FRE)) __write_c0(16, 5, __read_c0(16, 5) & ~(1u << 8));
    status &= ~ST0_FR;
  } else {
    return false;
  }
  write_c0_status(status);
  if ((read_c0_status() ^ status) & ST0_FR) {
    write_c0_status(read_c0_status() & ~ST0_CU1);
    return false;
  }
  struct pt_regs *regs = current_pt_regs();
  regs->cp0_status = (regs->cp0_status & ~ST0_FR) | ST0_CU1 | (status & ST0_FR);
  set_ti_thread_flag(ti, TIF_USEDFPU);
  return true;
}

}  // namespace

// Gives the running task the FPU loaded from its saved registers (for code that works on the
// saved image while the task runs): true when it owns the FPU afterwards.
bool own_fpu_with_context() {
  if (!own_fpu()) return false;
  _restore_fp(current);
  return true;
}

void fpu_use_or_emulate(struct pt_regs *regs) {
  struct task_struct *t = current;
  struct mm_struct *mm = current_active_mm();
  if (mm && atomic_read(&mm->context.fp_mode_switching) &&
      out_of_line_wait_on_atomic_t(&mm->context.fp_mode_switching, fp_mode_wait, TASK_KILLABLE))
    return;

  if (!(t->flags & TF_USED_MATH)) {
    if (cpu_has_fpu_here()) {
      if (own_fpu()) {
        if (cpu_opt(CPU_OPT_FRE)) __write_c0(16, 5, __read_c0(16, 5) & ~(1u << 8));
        _init_fpu(t->thread.fpu.fcsr);
        t->flags |= TF_USED_MATH;
        return;
      }
    } else {
      // Both halves of every register hold the signalling-NaN pattern of a fresh context.
      for (u64 &r : t->thread.fpu.fpr) r = 0x7FF800007FF80000ull;
      t->flags |= TF_USED_MATH;
    }
  } else if (cpu_has_fpu_here()) {
    if (is_fpu_owner(t)) return;
    if (own_fpu()) {
      _restore_fp(t);
      return;
    }
  }

  void *fault_addr = nullptr;
  int sig = fpu_emulator_cop1Handler(regs, &t->thread.fpu, 0, &fault_addr);
  // An enabled IEEE exception leaves EPC on the instruction that raised it: its address.
  if (sig == SIGFPE) fault_addr = (void *)(unsigned long)regs->cp0_epc;
  u32 fcr31 = t->thread.fpu.fcsr;
  t->thread.fpu.fcsr &= ~FPU_CSR_ALL_X;
  process_fpemu_return(sig, fault_addr, fcr31);
}

int mips_get_process_fp_mode(struct task_struct *task) {
  struct thread_info *ti = task_thread_info(task);
  int value = 0;
  if (!test_ti_thread_flag(ti, TIF_32BIT_FPREGS)) value |= 1;
  if (test_ti_thread_flag(ti, TIF_HYBRID_FPREGS)) value |= 2;
  return value;
}

void prepare_for_fp_mode_switch(void *mm) {
  if (current->mm == mm) lose_fpu_of(current, true);
}

int mips_set_process_fp_mode(struct task_struct *task, unsigned int value) {
  constexpr unsigned int FR = 1, FRE = 2;
  if (value > (FR | FRE)) return -EOPNOTSUPP;
  if (cpu_has_fpu_here()) {
    if ((value & FR) && !(current_cpu_data.fir & (1u << 22))) return -EOPNOTSUPP;
    if ((value & FRE) && !cpu_opt(CPU_OPT_FRE)) return -EOPNOTSUPP;
    if (!(value & FR) && (current_cpu_data.isa_bits & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)))
      return -EOPNOTSUPP;
  }

  if (task->signal == current->signal) lose_fpu_of(current, true);
  struct mm_struct *mm = task->mm;
  if (mm) atomic_set(&mm->context.fp_mode_switching, 1);
  smp_mb();

  // Every CPU running this address space gives up its live FP context. The user count of the
  // address space is not tracked yet, so every other online CPU is asked.
  if (mm && num_online_cpus() > 1) {
    unsigned int self = smp_processor_id();
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpu != self && cpu_online(cpu)) smp_call_function_single(cpu, prepare_for_fp_mode_switch, mm, 1);
  }

  struct task_struct *t = task;
  do {
    struct thread_info *ti = task_thread_info(t);
    if (value & FR) {
      clear_ti_thread_flag(ti, TIF_32BIT_FPREGS);
    } else {
      set_ti_thread_flag(ti, TIF_32BIT_FPREGS);
      clear_ti_thread_flag(ti, TIF_MSA_CTX_LIVE);
    }
    if (value & FRE) set_ti_thread_flag(ti, TIF_HYBRID_FPREGS);
    else clear_ti_thread_flag(ti, TIF_HYBRID_FPREGS);
    t = list_entry(t->thread_group.next, struct task_struct, thread_group);
  } while (t != task);

  if (mm) {
    atomic_set(&mm->context.fp_mode_switching, 0);
    wake_up_atomic_t(&mm->context.fp_mode_switching);
  }
  return 0;
}

// ---- Stack unwinding ----

namespace {

struct mips_frame_info schedule_mfi;

constexpr u32 op(u32 insn) { return insn >> 26; }
constexpr u32 rs(u32 insn) { return (insn >> 21) & 31; }
constexpr u32 rt(u32 insn) { return (insn >> 16) & 31; }
constexpr s32 simm(u32 insn) { return (s16)(insn & 0xFFFF); }

bool is_ra_save_ins(u32 insn) { return (op(insn) == 43 || op(insn) == 63) && rs(insn) == 29 && rt(insn) == 31; }
bool is_jump_ins(u32 insn) {
  if (op(insn) == 2 || op(insn) == 3) return true;
  return op(insn) == 0 && ((insn & 0x3F) == 8 || (insn & 0x3F) == 9);
}
bool is_sp_move_ins(u32 insn) { return (op(insn) == 9 || op(insn) == 25) && rs(insn) == 29 && rt(insn) == 29; }

bool kernel_text(unsigned long addr) { return addr >= (unsigned long)_text && addr < (unsigned long)_etext; }

}  // namespace

int get_frame_info(struct mips_frame_info *info) {
  const u32 *ip = (const u32 *)info->func;
  if (!ip) {
    info->frame_size = 0;
    info->pc_offset = -1;
    return -1;
  }
  unsigned int max_insns = info->func_size / 4;
  if (max_insns == 0 || max_insns > 128) max_insns = 128;
  info->frame_size = 0;
  info->pc_offset = -1;
  for (unsigned int i = 0; i < max_insns; i++, ip++) {
    u32 insn = *ip;
    if (is_jump_ins(insn)) break;
    if (!info->frame_size) {
      if (is_sp_move_ins(insn)) info->frame_size = -simm(insn);
      continue;
    }
    if (info->pc_offset == -1 && is_ra_save_ins(insn)) {
      info->pc_offset = simm(insn) / 4;
      break;
    }
  }
  if (info->frame_size && info->pc_offset >= 0) return 0;
  if (info->pc_offset < 0) return 1;  // a leaf
  return -1;
}

namespace {

// The scheduler's frame description: that of the function that calls the register switch, so
// that a sleeping task's saved sp finds its return address. Without a symbol of that name
// schedule itself is analysed, with its size when the symbol table knows it (else 128 words).
int frame_info_init() {
  unsigned long size = 0, ofs;
  unsigned long addr = kallsyms_lookup_name("__schedule");
  if (!addr) addr = (unsigned long)&schedule;
  if (!kallsyms_lookup_size_offset(addr, &size, &ofs)) size = 0;
  void *func = (void *)addr;
  schedule_mfi.func = func;
  schedule_mfi.func_size = size;
  get_frame_info(&schedule_mfi);
  if (schedule_mfi.pc_offset < 0) printk("Can't analyze schedule() prologue at %p\n", func);
  return 0;
}
arch_initcall(frame_info_init);

}  // namespace

unsigned long thread_saved_pc(struct task_struct *tsk) {
  const struct thread_struct *t = &tsk->thread;
  if (t->saved_ra == (u32)(unsigned long)ret_from_fork) return t->saved_ra;
  if (schedule_mfi.pc_offset < 0) return 0;
  return ((const unsigned long *)(unsigned long)t->saved_sp)[schedule_mfi.pc_offset];
}

unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra) {
  if (!stack_page) return 0;
  unsigned long top = stack_page + THREAD_SIZE - 32;

  if (pc == (unsigned long)ret_from_irq || pc == (unsigned long)ret_from_exception) {
    // An exception frame: continue in the interrupted kernel code, never into user mode.
    if (*sp >= top || *sp + PT_SIZE > top) return 0;
    const struct pt_regs *regs = (const struct pt_regs *)*sp;
    if ((regs->cp0_status & ST0_KSU) == ST0_KSU_USER) return 0;
    unsigned long epc = regs->cp0_epc;
    pc = kernel_text(epc) ? epc : 0;
    *sp = regs->regs[29];
    *ra = regs->regs[31];
    return pc;
  }

  unsigned long size, ofs;
  if (!kallsyms_lookup_size_offset(pc, &size, &ofs)) return 0;
  if (ofs == 0) {
    // At a function's first instruction nothing is on the stack yet.
    pc = *ra;
    *ra = 0;
    return pc;
  }
  struct mips_frame_info info = {(void *)(pc - ofs), ofs, 0, -1};
  int leaf = get_frame_info(&info);
  if (leaf < 0) return 0;
  if (*sp < stack_page || *sp + info.frame_size > top) return 0;
  if (leaf) {
    // A leaf keeps its return address in ra; ra == pc would loop.
    pc = (pc == *ra) ? 0 : *ra;
  } else {
    pc = ((const unsigned long *)*sp)[info.pc_offset];
  }
  *sp += info.frame_size;
  *ra = 0;
  return kernel_text(pc) ? pc : 0;
}

unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra) {
  return unwind_stack_by_address((unsigned long)task->stack, sp, pc, ra);
}

unsigned long get_wchan(struct task_struct *task) {
  if (!task || task == current || task->state == TASK_RUNNING || !task->stack) return 0;
  unsigned long pc = thread_saved_pc(task);
  unsigned long sp = task->thread.saved_sp + schedule_mfi.frame_size;
  unsigned long ra = 0;
  while (in_sched_functions(pc)) pc = unwind_stack(task, &sp, pc, &ra);
  // A wait channel is a place in the kernel's code. The saved-pc slot comes from the scheduler's
  // frame description; when that does not fit the frame (no symbol found the switching function)
  // the word read is not code, and no wait channel is better than a stack word.
  return kernel_text(pc) ? pc : 0;
}

unsigned long arch_align_stack(unsigned long sp) {
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) sp -= get_random_int() & 0xFFF;
  return sp & ALMASK;
}

// ---- Stacks of all CPUs, and a CPU going offline ----

namespace {

void arch_dump_stack(void *) {
  struct pt_regs *regs = current_thread_info()->frame;
  if (regs) show_regs(regs);
  dump_stack();
}

}  // namespace

void arch_trigger_all_cpu_backtrace() {
  unsigned int self = smp_processor_id();
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu != self && cpu_online(cpu)) smp_call_function_single(cpu, arch_dump_stack, nullptr, 1);
}

void arch_cpu_idle_dead() {
  if (!cpumask_test_cpu(smp_processor_id(), &cpu_callin_map)) play_dead();
}
