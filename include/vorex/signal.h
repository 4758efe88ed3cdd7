// Signals.
#pragma once

#include <vorex/types.h>

struct task_struct;

// MIPS signal numbers.
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGEMT 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGSTOP 23
#define SIGCONT 25

// Signal-action handlers and the flags the exit and wait code reads.
#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00010000u

// si_code values of the fault signals.
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define BUS_ADRERR 2
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define TRAP_BRKPT 1
#define TRAP_HWBKPT 4

// The o32 signal information record (MIPS order: number, code, error number), 128 bytes.
struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  union {
    int _pad[29];
    struct {
      void *_addr;  // the faulting address of SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP
    } _sigfault;
  } _sifields;
};
#define si_addr _sifields._sigfault._addr
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct siginfo) == 128);
static_assert(__builtin_offsetof(struct siginfo, si_code) == 4);
static_assert(__builtin_offsetof(struct siginfo, _sifields) == 12);
#endif

void signals_init();

// Queue a signal to `t` even when it is blocked or ignored.
void force_sig(int sig, struct task_struct *t);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);

// Print a report for fatal signals the task does not handle (0 off).
extern int show_unhandled_signals;
// True when sig would take its default action in t (no handler).
bool unhandled_signal(struct task_struct *t, int sig);

// Sets every signal of the task to be ignored (kernel threads that must not be signalled).
void ignore_signals(struct task_struct *t);

// Ends the calling task; does not return.
[[noreturn]] void do_exit(long code);

// The signal side of exit. exit_signals marks the task exiting (TF_EXITING) and hands its share
// of pending group work to the other threads. do_notify_parent tells tsk's parent that tsk ended
// with `sig` and wakes the parent's waiters; true when nobody wants the status (the parent
// ignores SIGCHLD or set SA_NOCLDWAIT), so the caller releases tsk at once. The caller holds
// tasklist_lock for writing. zap_other_threads kills every other thread of the caller's group
// (the caller holds its siglock); __kill_pgrp_info sends sig to every member of a process group
// (tasklist_lock held); group_send_sig_info sends sig to a thread group with no record (info 0)
// or a kernel one.
struct pid;
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV ((struct siginfo *)1)
void exit_signals(struct task_struct *tsk);
bool do_notify_parent(struct task_struct *tsk, int sig);
int zap_other_threads(struct task_struct *p);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);

// VX_STANDIN(kernel): until signal delivery exists, the last forced signal and the number of
// them are recorded here.
extern struct siginfo standin_forced_signal;
extern int standin_forced_count;

// Whether a signal is pending for the task (its thread flag), and recomputing that flag for the
// current task from its pending sets.
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);
void recalc_sigpending();

// ---------------------------------------------------------------------------------------------
// Delivery as the architecture's frame code sees it.

// Action flags and alternate-stack flags the frame code reads.
#ifndef SA_SIGINFO
#define SA_SIGINFO 0x00000008u
#endif
#ifndef SA_ONSTACK
#define SA_ONSTACK 0x08000000u
#endif
#ifndef SA_RESTART
#define SA_RESTART 0x10000000u
#endif
#ifndef SS_AUTODISARM
#define SS_AUTODISARM (1u << 31)
#endif

struct k_sigaction;
struct restart_block;

// What get_signal hands the frame code (the action to run, the signal's record and its number):
// <asm/signal.h>.
struct ksignal;

// Dequeues the next signal to deliver, acting on stops and default actions itself: true with
// ksig filled when a handler must run.
bool get_signal(struct ksignal *ksig);
// After the frame code tried to build the frame: failed forces SIGSEGV, else the action's mask
// is blocked.
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
// Reads and changes a signal's action: 0 or -EINVAL.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
// Writes the 128-byte record to user space: 0 or -EFAULT.
int copy_siginfo_to_user(struct siginfo *to, const struct siginfo *from);
// The restart function of a call that must not be restarted: -EINTR.
long do_no_restart_syscall(struct restart_block *rb);
