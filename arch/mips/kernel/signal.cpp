// Signal frames: building the o32 frame on the user stack when a handler is to run, returning
// from it through the vDSO trampolines (sigreturn, rt_sigreturn), the restart of interrupted
// system calls, the work done on the way back to user mode, and the o32 forms of sigaction and
// sigsuspend.
//
// The frame layouts are a user-space ABI (asm/signal.h, asm/sigcontext.h). Every user access
// here is fault-aware; a frame that cannot be written makes the signal core force SIGSEGV, and a
// sigreturn whose frame cannot be read does the same.
#include <asm/cpu-info.h>
#include <asm/dsemul.h>
#include <asm/fpu_csr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/mm_types.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/task_work.h>
#include <vorex/uaccess.h>

const struct mips_abi mips_abi = {
    .setup_frame = setup_frame,
    .setup_rt_frame = setup_rt_frame,
    .restart_nr = NR_restart_syscall,
    .off_fpregs = __builtin_offsetof(struct sigcontext, sc_fpregs),
    .off_fcsr = __builtin_offsetof(struct sigcontext, sc_fpc_csr),
    .off_fp_state = __builtin_offsetof(struct sigcontext, sc_used_math),
    .vdso = &vdso_image,
};

int (*save_fp_context)(struct sigcontext *sc);
int (*restore_fp_context)(struct sigcontext *sc);

namespace {

bool cpu_has_fpu_here() { return current_cpu_data.option_bits & CPU_OPT_FPU; }
bool cpu_has_dsp() { return boot_cpu_data.ase_bits & CPU_ASE_DSP; }
bool thread_flag(int flag) { return test_ti_thread_flag(current_thread_info(), flag); }
bool owns_fpu() { return thread_flag(TIF_USEDFPU); }

// One user store or load: 0, or -EFAULT when it faulted.
template <typename T>
int put(T *uaddr, T v) {
  return __copy_to_user(uaddr, &v, sizeof(T)) ? -EFAULT : 0;
}
template <typename T>
int get(T *v, const T *uaddr) {
  return __copy_from_user(v, uaddr, sizeof(T)) ? -EFAULT : 0;
}

// The FP registers a context carries: every other one with 32-bit FP registers (each 64-bit
// slot then holds an even/odd pair).
int fpr_stride() { return thread_flag(TIF_32BIT_FPREGS) ? 2 : 1; }

// The live DSP accumulators and DSPControl into the context, and back.
int save_dsp_context(struct sigcontext *sc) {
  u32 acc[6], control;
  __asm__ __volatile__(
      "	.set	push\n	.set	dsp\n"
      "	mfhi	%0, $ac1\n	mflo	%1, $ac1\n	mfhi	%2, $ac2\n	mflo	%3, $ac2\n"
      "	mfhi	%4, $ac3\n	mflo	%5, $ac3\n	rddsp	%6, 0x3f\n"
      "	.set	pop\n"
      : "=r"(acc[0]), "=r"(acc[1]), "=r"(acc[2]), "=r"(acc[3]), "=r"(acc[4]), "=r"(acc[5]), "=r"(control));
  int err = put(&sc->sc_hi1, acc[0]) | put(&sc->sc_lo1, acc[1]) | put(&sc->sc_hi2, acc[2]);
  err |= put(&sc->sc_lo2, acc[3]) | put(&sc->sc_hi3, acc[4]) | put(&sc->sc_lo3, acc[5]);
  return err | put(&sc->sc_dsp, control);
}
int restore_dsp_context(struct sigcontext *sc) {
  u32 acc[6], control;
  int err = get(&acc[0], &sc->sc_hi1) | get(&acc[1], &sc->sc_lo1) | get(&acc[2], &sc->sc_hi2);
  err |= get(&acc[3], &sc->sc_lo2) | get(&acc[4], &sc->sc_hi3) | get(&acc[5], &sc->sc_lo3);
  err |= get(&control, &sc->sc_dsp);
  if (err) return err;
  __asm__ __volatile__(
      "	.set	push\n	.set	dsp\n"
      "	mthi	%0, $ac1\n	mtlo	%1, $ac1\n	mthi	%2, $ac2\n	mtlo	%3, $ac2\n"
      "	mthi	%4, $ac3\n	mtlo	%5, $ac3\n	wrdsp	%6, 0x3f\n"
      "	.set	pop\n"
      :
      : "r"(acc[0]), "r"(acc[1]), "r"(acc[2]), "r"(acc[3]), "r"(acc[4]), "r"(acc[5]), "r"(control));
  return 0;
}

// Restarting a call: the number again, the a3 it was first made with, and the SYSCALL again.
void restart_call(struct pt_regs *regs, u32 nr) {
  regs->regs[2] = nr;
  regs->regs[7] = regs->regs[26];
  regs->cp0_epc -= 4;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The FP context.

int copy_fp_to_sigcontext(struct sigcontext *sc) {
  int err = 0;
  if (fpr_stride() == 1) {
    err = __copy_to_user(sc->sc_fpregs, current->thread.fpu.fpr, sizeof(sc->sc_fpregs)) ? -EFAULT : 0;
  } else {
    for (int i = 0; i < 32; i += 2) err |= put(&sc->sc_fpregs[i], current->thread.fpu.fpr[i]);
  }
  return err | put(&sc->sc_fpc_csr, current->thread.fpu.fcsr);
}

int copy_fp_from_sigcontext(struct sigcontext *sc) {
  u64 fpr[32];
  int err = 0;
  if (fpr_stride() == 1) {
    err = __copy_from_user(fpr, sc->sc_fpregs, sizeof(fpr)) ? -EFAULT : 0;
  } else {
    for (int i = 0; i < 32; i += 2) err |= get(&fpr[i], &sc->sc_fpregs[i]);
  }
  u32 fcsr;
  err |= get(&fcsr, &sc->sc_fpc_csr);
  if (err) return err;
  for (int i = 0; i < 32; i += fpr_stride()) current->thread.fpu.fpr[i] = fpr[i];
  current->thread.fpu.fcsr = fcsr;
  return 0;
}

// With an FPU the live registers go through the task's saved copy: saving them there first
// loses nothing (the task keeps the FPU), and loading them back after the copy makes the
// restored values live.
int smp_save_fp_context(struct sigcontext *sc) {
  if (cpu_has_fpu_here()) _save_fp(current);
  return copy_fp_to_sigcontext(sc);
}
int smp_restore_fp_context(struct sigcontext *sc) {
  int err = copy_fp_from_sigcontext(sc);
  if (!err && cpu_has_fpu_here()) _restore_fp(current);
  return err;
}

int protected_save_fp_context(struct sigcontext *sc) {
  u32 used = 0;
  if (current->flags & TF_USED_MATH) {
    used = USED_FP;
    if (!thread_flag(TIF_32BIT_FPREGS)) used |= USED_FR1;
    if (thread_flag(TIF_HYBRID_FPREGS)) used |= USED_HYBRID_FPRS;
  }
  while (used) {
    // The ownership test and the copy must see the same FPU state: no fault may sleep between
    // them. A fault is taken afterwards by touching the context, then the copy is tried again.
    pagefault_disable();
    int err = cpu_has_fpu_here() && owns_fpu() ? save_fp_context(sc) : copy_fp_to_sigcontext(sc);
    pagefault_enable();
    if (!err) break;
    err = put(&sc->sc_fpregs[0], (u64)0) | put(&sc->sc_fpregs[31], (u64)0) | put(&sc->sc_fpc_csr, 0u);
    if (err) return err;
  }
  return put(&sc->sc_used_math, used);
}

int fpcsr_pending(u32 *fpcsr) {
  u32 csr;
  if (get(&csr, fpcsr)) return -EFAULT;
  // The causes whose exception is enabled (enables shifted onto the cause field), and the
  // unimplemented-operation cause, which is always enabled.
  u32 enabled = ((csr & FPU_CSR_ALL_E) << (FPU_CSR_CAUSE_SHIFT - FPU_CSR_ENABLE_SHIFT)) | FPU_CSR_UNI_X;
  if (!(csr & enabled)) return 0;
  return put(fpcsr, csr & ~enabled) ? -EFAULT : SIGFPE;
}

int protected_restore_fp_context(struct sigcontext *sc) {
  for (;;) {
    pagefault_disable();
    int err = cpu_has_fpu_here() && owns_fpu() ? restore_fp_context(sc) : copy_fp_from_sigcontext(sc);
    pagefault_enable();
    if (!err) return 0;
    u64 fpr;
    u32 fcsr;
    err = get(&fpr, &sc->sc_fpregs[0]) | get(&fpr, &sc->sc_fpregs[31]) | get(&fcsr, &sc->sc_fpc_csr);
    if (err) return err;
  }
}

// ---------------------------------------------------------------------------------------------
// The signal context.

int setup_sigcontext(struct pt_regs *regs, struct sigcontext *sc) {
  // pc and the registers are one run of the context, HI and LO another: one store each.
  u64 pc_regs[33];
  pc_regs[0] = regs->cp0_epc;
  pc_regs[1] = 0;
  for (int i = 1; i < 32; i++) pc_regs[1 + i] = regs->regs[i];
  static_assert(__builtin_offsetof(struct sigcontext, sc_regs) == __builtin_offsetof(struct sigcontext, sc_pc) + 8);
  static_assert(__builtin_offsetof(struct sigcontext, sc_mdlo) == __builtin_offsetof(struct sigcontext, sc_mdhi) + 8);
  u64 hilo[2] = {regs->hi, regs->lo};
  int err = __copy_to_user(&sc->sc_pc, pc_regs, sizeof(pc_regs)) ? -EFAULT : 0;
  err |= __copy_to_user(&sc->sc_mdhi, hilo, sizeof(hilo)) ? -EFAULT : 0;
  if (cpu_has_dsp()) err |= save_dsp_context(sc);
  err |= protected_save_fp_context(sc);
  return err;
}

int restore_sigcontext(struct pt_regs *regs, struct sigcontext *sc) {
  // A restart_syscall after a handler's return fails: the block belonged to the interrupted call.
  current_restart_block()->fn = do_no_restart_syscall;

  // Everything up to the FP registers, and HI and LO, in one read each.
  u64 pc_regs[33], hilo[2];
  int err = __copy_from_user(pc_regs, &sc->sc_pc, sizeof(pc_regs)) ? -EFAULT : 0;
  err |= __copy_from_user(hilo, &sc->sc_mdhi, sizeof(hilo)) ? -EFAULT : 0;
  if (!err) {
    regs->cp0_epc = (u32)pc_regs[0];
    for (int i = 1; i < 32; i++) regs->regs[i] = (u32)pc_regs[1 + i];
    regs->hi = (u32)hilo[0];
    regs->lo = (u32)hilo[1];
  }
  if (cpu_has_dsp()) err |= restore_dsp_context(sc);

  u32 used = 0;
  err |= get(&used, &sc->sc_used_math);
  if (!err && (used & USED_FP)) current->flags |= TF_USED_MATH;
  else current->flags &= ~TF_USED_MATH;
  if (err || !(used & USED_FP)) {
    lose_fpu(false);
    return err;
  }

  int sig = fpcsr_pending(&sc->sc_fpc_csr);
  if (sig < 0) return sig;
  err = protected_restore_fp_context(sc);
  if (err) return err;

  if (used & USED_EXTCONTEXT) {
    u32 magic;
    if (get(&magic, (const u32 *)((u8 *)sc + EXTCONTEXT_OFFSET))) return -EFAULT;
    if (magic == MSA_EXTCONTEXT_MAGIC) sig = SIGSYS;
    else if (magic != END_EXTCONTEXT_MAGIC) return -EINVAL;
  }
  return sig;
}

// ---------------------------------------------------------------------------------------------
// The frames.

void *get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size) {
  // The 32 bytes below the interrupted sp may hold the interrupted code's data.
  unsigned long sp = regs->regs[29] - 32;
  if ((ksig->ka.sa_flags & SA_ONSTACK) && current->sas_ss_size &&
      ((current->sas_ss_flags & SS_AUTODISARM) || !on_sig_stack(sp)))
    sp = current->sas_ss_sp + current->sas_ss_size;
  return (void *)((sp - frame_size) & ~7ul);
}

int setup_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, kernel_sigset_t *set) {
  auto *frame = (struct sigframe *)get_sigframe(ksig, regs, sizeof(struct sigframe));
  if (!access_ok(frame, sizeof(*frame))) return -EFAULT;
  int err = setup_sigcontext(regs, &frame->sf_sc);
  if (__copy_to_user(&frame->sf_mask, set, sizeof(*set))) err = -EFAULT;
  if (err) return -EFAULT;

  regs->regs[4] = ksig->sig;
  regs->regs[5] = 0;
  regs->regs[6] = (u32)(unsigned long)&frame->sf_sc;
  regs->regs[29] = (u32)(unsigned long)frame;
  regs->regs[31] = (u32)(unsigned long)sig_return;
  regs->regs[25] = regs->cp0_epc = (u32)(unsigned long)ksig->ka.handler;
  return 0;
}

int setup_rt_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, kernel_sigset_t *set) {
  auto *frame = (struct rt_sigframe *)get_sigframe(ksig, regs, sizeof(struct rt_sigframe));
  if (!access_ok(frame, sizeof(*frame))) return -EFAULT;
  int err = copy_siginfo_to_user(&frame->rs_info, &ksig->info);
  err |= put(&frame->rs_uc.uc_flags, 0u) | put(&frame->rs_uc.uc_link, 0u);
  err |= __save_altstack(&frame->rs_uc.uc_stack, regs->regs[29]);
  err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
  if (__copy_to_user(&frame->rs_uc.uc_sigmask, set, sizeof(*set))) err = -EFAULT;
  if (err) return -EFAULT;

  regs->regs[4] = ksig->sig;
  regs->regs[5] = (u32)(unsigned long)&frame->rs_info;
  regs->regs[6] = (u32)(unsigned long)&frame->rs_uc;
  regs->regs[29] = (u32)(unsigned long)frame;
  regs->regs[31] = (u32)(unsigned long)sig_return;
  regs->regs[25] = regs->cp0_epc = (u32)(unsigned long)ksig->ka.handler;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Delivery.

void handle_syscall_restart(struct pt_regs *regs, const struct k_sigaction *ka) {
  if (!regs->regs[0]) return;
  u32 nr = regs->regs[0];
  if (ka) {
    switch (regs->regs[2]) {
      case ERESTARTNOHAND:
      case ERESTART_RESTARTBLOCK:
        regs->regs[2] = EINTR;
        break;
      case ERESTARTSYS:
        if (!(ka->sa_flags & SA_RESTART)) {
          regs->regs[2] = EINTR;
          break;
        }
        [[fallthrough]];
      case ERESTARTNOINTR:
        restart_call(regs, nr);
        break;
    }
  } else {
    switch (regs->regs[2]) {
      case ERESTARTNOHAND:
      case ERESTARTSYS:
      case ERESTARTNOINTR:
        restart_call(regs, nr);
        break;
      case ERESTART_RESTARTBLOCK:
        restart_call(regs, NR_restart_syscall);
        break;
    }
  }
  regs->regs[0] = 0;  // consumed: a later pass must not restart the call again
}

void do_signal(struct pt_regs *regs) {
  struct ksignal ksig;
  // The test image may answer for the signal core (the user-mode fixture's runs).
  long answer;
  bool deliver = fault_point("arch.get_signal", &ksig, &answer) ? answer != 0 : get_signal(&ksig);
  if (deliver) {
    kernel_sigset_t *oldset = thread_flag(TIF_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
    // A thread stopped inside a delay-slot emulation frame goes back to the branch first: the
    // frame's address must not become the context's pc.
    dsemul_thread_rollback(regs);
    handle_syscall_restart(regs, &ksig.ka);

    const struct mips_abi *abi = current->thread.abi ? current->thread.abi : &mips_abi;
    unsigned long vdso = current->mm ? current->mm->context.vdso : 0;
    int ret;
    if (ksig.ka.sa_flags & SA_SIGINFO)
      ret = abi->setup_rt_frame((void *)(vdso + abi->vdso->off_rt_sigreturn), &ksig, regs, oldset);
    else
      ret = abi->setup_frame((void *)(vdso + abi->vdso->off_sigreturn), &ksig, regs, oldset);
    signal_setup_done(ret, &ksig, 0);
    return;
  }

  handle_syscall_restart(regs, nullptr);
  // No handler ran: a mask sigsuspend (or the like) swapped in goes back now.
  if (test_and_clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags))
    set_current_blocked(&current->saved_sigmask);
}

extern "C" void do_notify_resume(struct pt_regs *regs, void *, u32 thread_info_flags) {
  local_irq_enable();
  if (thread_info_flags & (1u << TIF_SIGPENDING)) do_signal(regs);
  if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
    clear_ti_thread_flag(current_thread_info(), TIF_NOTIFY_RESUME);
    task_work_run();
  }
}

// ---------------------------------------------------------------------------------------------
// The calls.

namespace {

// A frame sigreturn cannot use: the task dies of SIGSEGV.
long bad_frame() {
  force_sig(SIGSEGV, current);
  return 0;
}

// Back to user mode through the system-call exit, past the code that would store a result over
// the restored v0 and a3.
[[noreturn]] void leave_to_user(struct pt_regs *regs) {
  __asm__ __volatile__("move	$29, %0\n\tj	syscall_exit\n\tnop" : : "r"(regs));
  __builtin_unreachable();
}

// The common part of both returns: the mask, then the context.
void finish_sigreturn(struct pt_regs *regs, const kernel_sigset_t *umask, struct sigcontext *sc,
                      const stack_t *ustack) {
  kernel_sigset_t blocked;
  if (__copy_from_user(&blocked, umask, sizeof(blocked))) {
    bad_frame();
    return;
  }
  set_current_blocked(&blocked);
  int sig = restore_sigcontext(regs, sc);
  if (sig < 0) {
    bad_frame();
    return;
  }
  if (sig > 0) force_sig(sig, current);
  if (ustack && restore_altstack(ustack)) bad_frame();
}

}  // namespace

extern "C" long sys_sigreturn() {
  struct pt_regs *regs = current_pt_regs();
  auto *frame = (struct sigframe *)(unsigned long)regs->regs[29];
  if (!access_ok(frame, sizeof(*frame))) return bad_frame();
  finish_sigreturn(regs, &frame->sf_mask, &frame->sf_sc, nullptr);
  leave_to_user(regs);
}

extern "C" long sys_rt_sigreturn() {
  struct pt_regs *regs = current_pt_regs();
  auto *frame = (struct rt_sigframe *)(unsigned long)regs->regs[29];
  if (!access_ok(frame, sizeof(*frame))) return bad_frame();
  finish_sigreturn(regs, &frame->rs_uc.uc_sigmask, &frame->rs_uc.uc_mcontext, &frame->rs_uc.uc_stack);
  leave_to_user(regs);
}

extern "C" long sys_sigaction(int sig, const struct sigaction32 *act, struct sigaction32 *oact) {
  struct k_sigaction new_ka, old_ka;
  if (act) {
    if (!access_ok(act, sizeof(*act))) return -EFAULT;
    u32 handler, flags, mask0;
    if (get(&handler, &act->sa_handler) | get(&flags, &act->sa_flags) | get(&mask0, &act->sa_mask[0]))
      return -EFAULT;
    memset(&new_ka, 0, sizeof(new_ka));
    new_ka.handler = (void (*)(int))(unsigned long)handler;
    new_ka.sa_flags = flags;
    new_ka.sa_mask.sig[0] = mask0;  // the old record carries only the first word
  }
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact) {
    if (!access_ok(oact, sizeof(*oact))) return -EFAULT;
    int err = put(&oact->sa_flags, old_ka.sa_flags);
    err |= put(&oact->sa_handler, (u32)(unsigned long)old_ka.handler);
    err |= put(&oact->sa_mask[0], (u32)old_ka.sa_mask.sig[0]);
    err |= put(&oact->sa_mask[1], 0u) | put(&oact->sa_mask[2], 0u) | put(&oact->sa_mask[3], 0u);
    if (err) return -EFAULT;
  }
  return ret;
}

extern "C" long sys_sigsuspend(const kernel_sigset_t *uset) {
  return sys_rt_sigsuspend(const_cast<kernel_sigset_t *>(uset), sizeof(kernel_sigset_t));
}

// The restart record of the running thread: in its own thread record, so that a call that
// sleeps and is preempted or moves keeps it.
struct restart_block *current_restart_block() { return &current->thread.restart_block; }

static int signal_setup() {
  save_fp_context = smp_save_fp_context;
  restore_fp_context = smp_restore_fp_context;
  return 0;
}
arch_initcall(signal_setup);
