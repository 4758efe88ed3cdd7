// Signals.
#pragma once

#include <vorex/sched.h>
#include <vorex/types.h>

struct task_struct;
struct pid;
struct cred;
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV ((struct siginfo *)1)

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
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGPWR 19
#define SIGSTOP 23
#define SIGCONT 25
#define SIGVTALRM 28
#define SIGPROF 29

// Signal-action handlers and the flags the exit and wait code reads.
#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00010000u
#define SA_SIGINFO 0x00000008u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u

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

// The o32 signal information record (MIPS order: number, code, error number), 128 bytes. The
// union's member is chosen by the class the kernel keeps in the upper 16 bits of si_code.
struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  union {
    int _pad[29];
    struct {  // kill(), tkill()
      pid_t _pid;
      u32 _uid;
    } _kill;
    struct {  // POSIX timers
      int _tid;
      int _overrun;
      int _sigval;  // an int or a pointer (4 bytes either way)
      int _sys_private;  // the timer code's own word
    } _timer;
    struct {  // sigqueue()
      pid_t _pid;
      u32 _uid;
      int _sigval;  // an int or a pointer (4 bytes either way)
    } _rt;
    struct {  // SIGCHLD
      pid_t _pid;
      u32 _uid;
      int _status;
      long _utime;
      long _stime;
    } _sigchld;
    struct {
      void *_addr;  // the faulting address of SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP
    } _sigfault;
    struct {  // SIGIO and the signal a file owner chose (F_SETSIG)
      long _band;
      int _fd;
    } _sigpoll;
  } _sifields;
};
// (Only the fault address has a short name: the others would clash with the wait records' fields.)
#define si_addr _sifields._sigfault._addr
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct siginfo) == 128);
static_assert(__builtin_offsetof(struct siginfo, si_code) == 4);
static_assert(__builtin_offsetof(struct siginfo, _sifields) == 12);
static_assert(__builtin_offsetof(struct siginfo, _sifields._kill._pid) == 12 && __builtin_offsetof(struct siginfo, _sifields._kill._uid) == 16);
static_assert(__builtin_offsetof(struct siginfo, _sifields._timer._tid) == 12 && __builtin_offsetof(struct siginfo, _sifields._timer._overrun) == 16 &&
              __builtin_offsetof(struct siginfo, _sifields._timer._sigval) == 20 &&
              __builtin_offsetof(struct siginfo, _sifields._timer._sys_private) == 24);
static_assert(__builtin_offsetof(struct siginfo, _sifields._rt._sigval) == 20);
static_assert(__builtin_offsetof(struct siginfo, _sifields._sigpoll._band) == 12 &&
              __builtin_offsetof(struct siginfo, _sifields._sigpoll._fd) == 16);
static_assert(__builtin_offsetof(struct siginfo, _sifields._sigchld._pid) == 12 &&
              __builtin_offsetof(struct siginfo, _sifields._sigchld._uid) == 16 &&
              __builtin_offsetof(struct siginfo, _sifields._sigchld._status) == 20 && __builtin_offsetof(struct siginfo, _sifields._sigchld._utime) == 24 &&
              __builtin_offsetof(struct siginfo, _sifields._sigchld._stime) == 28);
#endif

// ---- Generation, queues and sending ---------------------------------------------------------

#define SIGWINCH 20
#define SIGURG 21
#define SIGTSTP 24
#define SIGTTIN 26
#define SIGTTOU 27
#define SIGXCPU 30
#define SIGXFSZ 31
#define SIGRTMIN 32
#define SIG_KERNEL_ONLY_MASK 0x00400100ul     // SIGKILL, SIGSTOP
#define SIG_KERNEL_STOP_MASK 0x06c00000ul     // SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU
#define SIG_KERNEL_IGNORE_MASK 0x011a0000ul   // SIGCHLD, SIGWINCH, SIGURG, SIGCONT
#define SIG_KERNEL_COREDUMP_MASK 0x60000efcul
#define SYNCHRONOUS_MASK 0x00000e98ul         // SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS

// Membership of the fixed sets (none holds a real-time signal).
static inline bool sig_in_mask(int sig, unsigned long mask) { return sig >= 1 && sig < 32 && ((mask >> (sig - 1)) & 1); }
static inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool valid_signal(unsigned long sig) { return sig <= 128; }

// si_code values (the upper 16 bits of a kernel-made code carry the class of its union).
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TKILL -6
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_SYS (7 << 16)
#define __SI_MASK 0xffff0000u
#define SI_TIMER (__SI_TIMER | (-3 & 0xffff))  // 0x1fffd; user space sees -3

// The special records passed instead of a siginfo.
#define SEND_SIG_FORCED ((struct siginfo *)2)
static inline bool is_si_special(const struct siginfo *info) { return (unsigned long)info <= 2; }
// Whether a record counts as sent by a user (kill or a user-made code) rather than the kernel.
static inline bool si_fromuser(const struct siginfo *info) {
  return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// A queue entry: the record and the user it is charged to. SIGQUEUE_PREALLOC entries belong to
// a POSIX timer and survive being dequeued.
#define SIGQUEUE_PREALLOC 1
struct user_struct;
struct sigqueue {
  struct list_head list;
  int flags;
  struct siginfo info;
  struct user_struct *user;
};

// Job-control word of a task.
#define JOBCTL_STOP_SIGMASK 0xffffu
#define JOBCTL_STOP_DEQUEUED (1u << 16)
#define JOBCTL_STOP_PENDING (1u << 17)
#define JOBCTL_STOP_CONSUME (1u << 18)
#define JOBCTL_TRAP_STOP (1u << 19)
#define JOBCTL_TRAP_NOTIFY (1u << 20)
#define JOBCTL_TRAPPING (1u << 21)
#define JOBCTL_LISTENING (1u << 22)
#define JOBCTL_TRAPPING_BIT 21
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)
#define PT_SEIZED 0x00010000u

// Boot set-up of the "sigqueue" cache (panics on failure).
void signals_init();
struct kmem_cache;
extern struct kmem_cache *sigqueue_cachep;

// The "exception-trace" switch: report user faults that end in a signal (1 by default).
extern int show_unhandled_signals;
// True when sig would take its default action in t: always for init, never with a user handler,
// otherwise unless t is traced.
bool unhandled_signal(struct task_struct *t, int sig);

// Signal sets.
static inline void sigaddset(kernel_sigset_t *set, int sig) { set->sig[(sig - 1) / 32] |= 1ul << ((sig - 1) % 32); }
static inline void sigdelset(kernel_sigset_t *set, int sig) { set->sig[(sig - 1) / 32] &= ~(1ul << ((sig - 1) % 32)); }
static inline bool sigismember(const kernel_sigset_t *set, int sig) {
  return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}
static inline bool sigisemptyset(const kernel_sigset_t *set) { return !(set->sig[0] | set->sig[1] | set->sig[2] | set->sig[3]); }
static inline void sigemptyset(kernel_sigset_t *set) { set->sig[0] = set->sig[1] = set->sig[2] = set->sig[3] = 0; }
static inline void init_sigpending(struct sigpending *p) {
  sigemptyset(&p->signal);
  p->list.next = p->list.prev = &p->list;
}

// The pending flag of a task (its thread flag), and whether SIGKILL is pending for it.
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);

// Recomputing the pending flag: recalc_sigpending_tsk sets it (never clears it) when t has
// something due and says so; recalc_sigpending also clears the current task's flag when nothing
// is due; recalc_sigpending_and_wake wakes t when something is due. The siglock is held.
bool recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending();
void recalc_sigpending_and_wake(struct task_struct *t);
// Sets t's pending flag and wakes it from an interruptible sleep or one of `state`; a task
// running on the other CPU is sent a reschedule interrupt. The siglock is held.
void signal_wake_up_state(struct task_struct *t, unsigned int state);
static inline void signal_wake_up(struct task_struct *t, bool fatal) { signal_wake_up_state(t, fatal ? TASK_WAKEKILL : 0); }

// Locks t's sighand with interrupts off (the old state in *flags) and returns it, or returns
// null when t has lost it (exit).
struct sighand_struct *__lock_task_sighand(struct task_struct *t, unsigned long *flags);
void unlock_task_sighand(struct task_struct *t, unsigned long *flags);

// The generation filter: false when sig is dropped for t (ignored, or cancelled by a group exit
// or dump); applies the side effects of stop signals and SIGCONT. The siglock is held.
bool prepare_signal(int sig, struct task_struct *t, bool force);
// Queues sig for t (group: on the shared set) and wakes a thread to take it. 0, or -EAGAIN when
// a real-time signal with a user record cannot be queued. The siglock is held.
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, bool group);
int send_signal(int sig, struct siginfo *info, struct task_struct *t, bool group);
// Locks t's sighand and sends; -ESRCH when t has lost it.
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *t, bool group);
// A group send with the siglock held.
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);

// Queue entries of POSIX timers. sigqueue_alloc may sleep; null when the user is over its
// RLIMIT_SIGPENDING. send_sigqueue returns 0 (queued, or an overrun counted on a still queued
// entry), 1 (the signal is ignored) or -1 (t is gone).
struct sigqueue *sigqueue_alloc();
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, bool group);
// Frees a non-preallocated entry and drops its charge.
void __sigqueue_free(struct sigqueue *q);

// Flushing: every entry of a set (preallocated ones only unlinked); a task's private and shared
// sets; the timer signals of the current task (exec); the numbers of mask in a set.
void flush_sigqueue(struct sigpending *pending);
void flush_signals(struct task_struct *t);
void flush_itimer_signals();
void flush_sigqueue_mask(const kernel_sigset_t *mask, struct sigpending *s);
// Kernel threads: every handler SIG_IGN, nothing pending.
void ignore_signals(struct task_struct *t);
// Exec: every handler SIG_DFL (SIG_IGN kept unless force_default), no flags, empty masks.
void flush_signal_handlers(struct task_struct *t, bool force_default);
// A kernel thread's choice for one signal (SIG_IGN drops what is pending of it).
void kernel_sigaction(int sig, void (*handler)(int));

// Job-control bits (the siglock is held). task_set_jobctl_pending refuses (false) a task that is
// being killed or is exiting.
bool task_set_jobctl_pending(struct task_struct *t, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *t, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *t);

// Sending. send_sig_info: a private send (-EINVAL for a number above 128); send_sig the same with
// a kernel record when priv, else as from the caller.
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
// Permission: 0, -EINVAL or -EPERM for the caller sending sig with info to t.
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
// The permission check, then (sig non-zero) a group send.
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_proc_info(int sig, struct siginfo *info, pid_t nr);
// Every member of a process group (tasklist_lock held for reading); kill_pgrp takes it.
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pgrp, int sig, int priv);
// Sends with saved credentials (asynchronous I/O completion): the uid rule without capabilities.
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred);

// Forced signals of faults and kernel-detected errors: unblocked, reset to SIG_DFL when ignored
// or blocked, and deadly even to init.
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
// A fault while setting up the handler of sig: SIGSEGV, with a SIGSEGV handler reset first.
int force_sigsegv(int sig, struct task_struct *t);
// Kills every other thread of p's group (SIGKILL, woken killable); the siglock is held. Returns
// the number of other threads.
int zap_other_threads(struct task_struct *p);

extern "C" long sys_kill(pid_t pid, int sig);
extern "C" long sys_tkill(pid_t pid, int sig);
extern "C" long sys_tgkill(pid_t tgid, pid_t pid, int sig);
extern "C" long sys_rt_sigqueueinfo(pid_t pid, int sig, struct siginfo *uinfo);
extern "C" long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct siginfo *uinfo);

// ---- The signal side of exit ----------------------------------------------------------------

// exit_signals marks the task exiting (TF_EXITING) and hands its share of pending group work to
// the other threads. do_notify_parent tells tsk's parent that tsk ended with `sig` and wakes the
// parent's waiters; true when nobody wants the status (the parent ignores SIGCHLD or set
// SA_NOCLDWAIT), so the caller releases tsk at once. The caller holds tasklist_lock for writing.
void exit_signals(struct task_struct *tsk);
bool do_notify_parent(struct task_struct *tsk, int sig);

// Ends the calling task; does not return.
[[noreturn]] void do_exit(long code);

#if !defined(VOREX_NATIVE)
// ---- Delivery, job control, and the mask, action, stack and wait calls.
#include <vorex/sched_signal.h>

// Set operations over all four words (signal n is bit (n-1) % 32 of word (n-1) / 32).
#define _NSIG_BPW 32
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)
static_assert(sizeof(kernel_sigset_t) == 16);
static inline unsigned long sigmask(int sig) { return 1ul << ((sig - 1) % _NSIG_BPW); }
static inline void sigaddsetmask(kernel_sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(kernel_sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline void sigorsets(kernel_sigset_t *r, const kernel_sigset_t *a, const kernel_sigset_t *b) {
  for (int i = 0; i < _NSIG_WORDS; i++) r->sig[i] = a->sig[i] | b->sig[i];
}
static inline void sigandsets(kernel_sigset_t *r, const kernel_sigset_t *a, const kernel_sigset_t *b) {
  for (int i = 0; i < _NSIG_WORDS; i++) r->sig[i] = a->sig[i] & b->sig[i];
}
static inline void sigandnsets(kernel_sigset_t *r, const kernel_sigset_t *a, const kernel_sigset_t *b) {
  for (int i = 0; i < _NSIG_WORDS; i++) r->sig[i] = a->sig[i] & ~b->sig[i];
}
static inline void signotset(kernel_sigset_t *set) {
  for (auto &w : set->sig) w = ~w;
}

// What get_signal hands the frame code: the action to run (a copy), the record, the number.
struct ksignal {
  struct k_sigaction ka;
  struct siginfo info;
  int sig;
};

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM 0x80000000u
#define SS_FLAG_BITS SS_AUTODISARM
#define MINSIGSTKSZ 2048
#define PTRACE_EVENT_STOP 0x80

// The alternate signal stack as user space sees it.
struct sigaltstack_user {
  u32 ss_sp;
  u32 ss_size;
  s32 ss_flags;
};
typedef struct sigaltstack_user stack_t;
static_assert(sizeof(stack_t) == 12 && __builtin_offsetof(stack_t, ss_size) == 4 && __builtin_offsetof(stack_t, ss_flags) == 8);
static_assert(sizeof(struct k_sigaction) == 24 && __builtin_offsetof(struct k_sigaction, sa_mask) == 8);

// Delivery on the way back to user mode: true with ksig filled when a handler must run; false
// when nothing is left. Does not return when the signal ends the group. May sleep (stops).
bool get_signal(struct ksignal *ksig);
// The next signal of `pending` outside `mask` (synchronous ones first among the classic
// signals, then the lowest real-time one), or 0.
int next_signal(const struct sigpending *pending, const kernel_sigset_t *mask);
// Takes the next signal outside `mask` off tsk's queues (private first, then the group's),
// filling `info`; the number or 0. The caller holds tsk's siglock; tsk is the current task.
int dequeue_signal(struct task_struct *tsk, const kernel_sigset_t *mask, struct siginfo *info);
// Called by the frame code once it tried to build the frame: a failure forces SIGSEGV, success
// blocks the action's mask (and the signal itself unless SA_NODEFER).
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
// Tells the parent that tsk stopped or continued (or the tracer, when for_ptracer).
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
// Traced stops (ptrace_notify is in <vorex/ptrace.h>): ptrace_stop and ptrace_do_notify are entered with the siglock held and return with it held;
// ptrace_trap_notify (siglock held) asks a seized task to report a group-stop change.
void ptrace_stop(int exit_code, int why, int clear_code, struct siginfo *info) VX_REQUIRES(current->sighand->siglock);
void ptrace_do_notify(int signr, int exit_code, int why) VX_REQUIRES(current->sighand->siglock);
void ptrace_trap_notify(struct task_struct *t);
// Changes the current task's blocked set (the caller's siglock is taken here); the first form
// drops SIGKILL and SIGSTOP from it. Signals newly blocked that other threads could take are
// handed to them.
void set_current_blocked(kernel_sigset_t *newset);
void __set_current_blocked(const kernel_sigset_t *newset);
// Marks the current task to get its saved mask back after the next handler (or on the way
// back to user mode when none runs).
void set_restore_sigmask();
// The signal mask of pselect6, ppoll and epoll_pwait (fs/select.cpp): installs the user's mask
// (sigsetsize must be its size; SIGKILL and SIGSTOP stay unblocked), saving the old one; -EINVAL
// or -EFAULT. The restore puts the saved mask back, after an interrupted call only once the
// signal is delivered.
int set_user_sigmask(const void *usigmask, size_t sigsetsize, kernel_sigset_t *saved);
void restore_user_sigmask(bool interrupted, kernel_sigset_t *saved);
struct vm_area_struct;
const char *arch_vma_name(struct vm_area_struct *vma);

// The calls' internal forms (0 or a negative errno).
int sigprocmask(int how, kernel_sigset_t *set, kernel_sigset_t *oldset);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
struct timespec;
int do_sigtimedwait(const kernel_sigset_t *which, struct siginfo *info, const struct timespec *ts);
int copy_siginfo_to_user(struct siginfo *to, const struct siginfo *from);
int __save_altstack(stack_t *uss, unsigned long sp);
int restore_altstack(const stack_t *uss);
// Whether sp lies on the current task's alternate stack.
bool on_sig_stack(unsigned long sp);

extern "C" long sys_rt_sigprocmask(int how, kernel_sigset_t *nset, kernel_sigset_t *oset, size_t sigsetsize);
extern "C" long sys_sigprocmask(int how, u32 *nset, u32 *oset);
extern "C" long sys_rt_sigpending(kernel_sigset_t *uset, size_t sigsetsize);
extern "C" long sys_sigpending(u32 *uset);
extern "C" long sys_rt_sigaction(int sig, const struct k_sigaction *act, struct k_sigaction *oact, size_t sigsetsize);
extern "C" long sys_sgetmask();
extern "C" long sys_ssetmask(int newmask);
extern "C" long sys_sigaltstack(const stack_t *uss, stack_t *uoss);
extern "C" long sys_rt_sigtimedwait(const kernel_sigset_t *uthese, struct siginfo *uinfo,
                                    const struct timespec *uts, size_t sigsetsize);
extern "C" long sys_rt_sigsuspend(kernel_sigset_t *unewset, size_t sigsetsize);
extern "C" long sys_pause();
extern "C" long sys_restart_syscall();
#endif  // !VOREX_NATIVE
