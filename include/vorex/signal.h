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
#define SIGCHLD 18
#define SIGSTOP 23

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

// VX_STANDIN(kernel): until signal delivery exists, the last forced signal and the number of
// them are recorded here, and do_exit calls standin_exit_hook (a test harness's way out).
extern struct siginfo standin_forced_signal;
extern int standin_forced_count;
extern void (*standin_exit_hook)(long code);

// Whether a signal is pending for the task (its thread flag), and recomputing that flag for the
// current task from its pending sets.
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);
void recalc_sigpending();
