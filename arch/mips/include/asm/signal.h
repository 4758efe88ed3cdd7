// The o32 signal frames the kernel builds on the user stack, the records inside them, and the
// frame code's entry points. User-space ABI: every size and offset is fixed.
#pragma once

#include <asm/sigcontext.h>
#include <asm/traps.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/types.h>

struct pt_regs;

// struct ksignal and stack_t (the alternate stack as user space describes it) are the signal
// core's, in <vorex/signal.h>.

static_assert(sizeof(kernel_sigset_t) == 16);

struct ucontext {
  u32 uc_flags;
  u32 uc_link;
  stack_t uc_stack;
  struct sigcontext uc_mcontext;
  kernel_sigset_t uc_sigmask;
};
static_assert(__builtin_offsetof(struct ucontext, uc_stack) == 8);
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 24);
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 616);

// A frame without siginfo (setup_frame), 632 bytes.
struct sigframe {
  u32 sf_ass[4];  // argument save space of the handler's o32 call (not written)
  u32 sf_pad[2];
  struct sigcontext sf_sc;
  kernel_sigset_t sf_mask;
};
static_assert(sizeof(struct sigframe) == 632);
static_assert(__builtin_offsetof(struct sigframe, sf_sc) == 24);
static_assert(__builtin_offsetof(struct sigframe, sf_mask) == 616);

// A frame with siginfo and ucontext (setup_rt_frame), 784 bytes.
struct rt_sigframe {
  u32 rs_ass[4];
  u32 rs_pad[2];
  struct siginfo rs_info;
  struct ucontext rs_uc;
};
static_assert(sizeof(struct rt_sigframe) == 784);
static_assert(__builtin_offsetof(struct rt_sigframe, rs_info) == 24);
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc) == 152);
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc.uc_stack) == 160);
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc.uc_mcontext) == 176);
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc.uc_sigmask) == 768);

// The old o32 sigaction record (sigaction, 4067): flags, handler, four mask words.
struct sigaction32 {
  u32 sa_flags;
  u32 sa_handler;
  u32 sa_mask[4];
};
static_assert(sizeof(struct sigaction32) == 24);
static_assert(__builtin_offsetof(struct sigaction32, sa_handler) == 4);
static_assert(__builtin_offsetof(struct sigaction32, sa_mask) == 8);

// The signal-frame ABI a task uses (thread_struct's abi): the frame builders, the number of the
// call that continues a call interrupted with a restart block, the FP offsets in the context, and
// the vDSO image whose trampolines the handlers return through.
struct vdso_image;
struct mips_abi {
  int (*setup_frame)(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, kernel_sigset_t *set);
  int (*setup_rt_frame)(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, kernel_sigset_t *set);
  unsigned int restart_nr;
  unsigned int off_fpregs;
  unsigned int off_fcsr;
  unsigned int off_fp_state;
  const struct vdso_image *vdso;
};
extern const struct mips_abi mips_abi;
#define NR_restart_syscall 4253
static_assert(__builtin_offsetof(struct sigcontext, sc_fpregs) == 272 &&
              __builtin_offsetof(struct sigcontext, sc_fpc_csr) == 532 &&
              __builtin_offsetof(struct sigcontext, sc_used_math) == 540);

// The frame code (signal.cpp).
int setup_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, kernel_sigset_t *set);
int setup_rt_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, kernel_sigset_t *set);
// Where a frame of `frame_size` bytes goes for ksig: below the interrupted sp (or at the top of
// the alternate stack), 8-byte aligned.
void *get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size);
// 0, a signal to force on the task (SIGFPE, SIGSYS: restore only), or a negative errno.
int setup_sigcontext(struct pt_regs *regs, struct sigcontext *sc);
int restore_sigcontext(struct pt_regs *regs, struct sigcontext *sc);
// The FP part of a context (user address sc): 0 or a negative errno.
int protected_save_fp_context(struct sigcontext *sc);
int protected_restore_fp_context(struct sigcontext *sc);
int copy_fp_to_sigcontext(struct sigcontext *sc);
int copy_fp_from_sigcontext(struct sigcontext *sc);
int smp_save_fp_context(struct sigcontext *sc);
int smp_restore_fp_context(struct sigcontext *sc);
// The enabled FP exceptions pending in the user's saved FCSR are cleared there: SIGFPE when
// there were any, else 0; or a negative errno.
int fpcsr_pending(u32 *fpcsr);
extern int (*save_fp_context)(struct sigcontext *sc);
extern int (*restore_fp_context)(struct sigcontext *sc);

// Delivers at most one signal on the way back to user mode, and finishes an interrupted system
// call (restarts it, or lets it fail with EINTR).
void do_signal(struct pt_regs *regs);
// The restart decision for a system call interrupted by a signal: ka the handler's action, or
// NULL when no handler runs. Consumes the restart marker regs[0].
void handle_syscall_restart(struct pt_regs *regs, const struct k_sigaction *ka);

extern "C" {
long sys_sigaction(int sig, const struct sigaction32 *act, struct sigaction32 *oact);
long sys_sigsuspend(const kernel_sigset_t *uset);
long sys_sigreturn();
long sys_rt_sigreturn();
}
