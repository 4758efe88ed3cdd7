/*
 * The signal ABI from user space: glibc's view of the signal frame's records, the flags and the
 * call numbers, against the numbers the kernel builds its frames with. Checked when it builds;
 * run, it prints the one line "signal-abi: ok".
 */
#define _DEFAULT_SOURCE
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>

/* siginfo: 128 bytes; kill (pid, uid), child (pid, uid, status, utime, stime), timer (tid,
 * overrun, value). */
_Static_assert(sizeof(siginfo_t) == 128, "siginfo size");
_Static_assert(offsetof(siginfo_t, si_signo) == 0 && offsetof(siginfo_t, si_code) == 4 &&
                   offsetof(siginfo_t, si_errno) == 8, "siginfo head (MIPS order)");
_Static_assert(offsetof(siginfo_t, si_pid) == 12 && offsetof(siginfo_t, si_uid) == 16, "kill");
_Static_assert(offsetof(siginfo_t, si_status) == 20 && offsetof(siginfo_t, si_utime) == 24 &&
                   offsetof(siginfo_t, si_stime) == 28, "child");
_Static_assert(offsetof(siginfo_t, si_timerid) == 12 && offsetof(siginfo_t, si_overrun) == 16 &&
                   offsetof(siginfo_t, si_value) == 20, "timer");

/* stack_t: base, size, flags. */
_Static_assert(sizeof(stack_t) == 12 && offsetof(stack_t, ss_sp) == 0 && offsetof(stack_t, ss_size) == 4 &&
                   offsetof(stack_t, ss_flags) == 8, "stack_t");

/* The signal context (mcontext_t), field for field. */
_Static_assert(sizeof(mcontext_t) == 592, "mcontext size");
_Static_assert(offsetof(mcontext_t, pc) == 8, "pc");
_Static_assert(offsetof(mcontext_t, gregs) == 16, "regs");
_Static_assert(offsetof(mcontext_t, fpregs) == 272, "fp_regs");
_Static_assert(offsetof(mcontext_t, fpc_csr) == 532, "fcsr");
_Static_assert(offsetof(mcontext_t, used_math) == 540, "fp_state");
_Static_assert(offsetof(mcontext_t, dsp) == 544, "dsp");
_Static_assert(offsetof(mcontext_t, mdhi) == 552 && offsetof(mcontext_t, mdlo) == 560, "hi, lo");
_Static_assert(offsetof(mcontext_t, hi1) == 568 && offsetof(mcontext_t, lo3) == 588, "accumulators");

/* ucontext: the stack at 8, the context at 24 (frame offsets 160 and 176 from its 152). */
_Static_assert(offsetof(ucontext_t, uc_stack) == 8 && offsetof(ucontext_t, uc_mcontext) == 24, "ucontext");

/* Flags. */
_Static_assert(SA_NOCLDSTOP == 1 && SA_NOCLDWAIT == 0x10000 && SA_NODEFER == 0x40000000 &&
                   SA_RESETHAND == 0x80000000u && SA_RESTART == 0x10000000 && SA_SIGINFO == 8 &&
                   SA_ONSTACK == 0x08000000, "action flags");
_Static_assert(SS_ONSTACK == 1 && SS_DISABLE == 2 && MINSIGSTKSZ == 2048, "stack flags");

/* The calls the frame code and its trampolines use. */
_Static_assert(SYS_restart_syscall == 4253 && SYS_sigreturn == 4119 && SYS_rt_sigreturn == 4193 &&
                   SYS_sigaction == 4067 && SYS_sigsuspend == 4072, "call numbers");

int main(void) {
  puts("signal-abi: ok");
  return 0;
}
