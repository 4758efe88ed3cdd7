// The mask, action, stack and wait calls, called the way the system-call table calls them, from a
// kernel thread (whose address limit lets kernel buffers stand in for user ones). Each case runs
// in a subject process of its own.
#include <vorex/completion.h>
#include <vorex/delay.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/hrtimer.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

#include "subject.h"
#include "wait_until.h"

namespace {

void (*const kHandler)(int) = (void (*)(int))0x00400000;
constexpr size_t kSetSize = sizeof(kernel_sigset_t);
void *const kBadAddr = (void *)0x10;  // never mapped

using ktest_subject::run_in_subject;

template <typename... Sigs>
kernel_sigset_t set_of(Sigs... sigs) {
  kernel_sigset_t s = {};
  (sigaddset(&s, sigs), ...);
  return s;
}
bool same_set(const kernel_sigset_t &a, const kernel_sigset_t &b) { return !memcmp(&a, &b, sizeof(a)); }

void mark_pending(int sig, bool group) {
  spin_lock_irq(&current->sighand->siglock);
  sigaddset(group ? &current->signal->shared_pending.signal : &current->pending.signal, sig);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
}

kernel_sigset_t pending_now(struct ktest_ctx *ctx) {
  kernel_sigset_t p;
  memset(&p, 0xaa, sizeof(p));
  KEXPECT_EQ(0l, sys_rt_sigpending(&p, kSetSize));
  return p;
}

void mask_calls(struct ktest_ctx *ctx) {
  kernel_sigset_t old, want;
  kernel_sigset_t set = set_of(SIGKILL, SIGSTOP, SIGUSR1, SIGRTMIN + 3);
  // SIGKILL and SIGSTOP never enter the mask.
  KEXPECT_EQ(0l, sys_rt_sigprocmask(SIG_BLOCK, &set, nullptr, kSetSize));
  KEXPECT_EQ(0l, sys_rt_sigprocmask(SIG_BLOCK, nullptr, &old, kSetSize));
  want = set_of(SIGUSR1, SIGRTMIN + 3);
  KEXPECT_TRUE(same_set(want, old));

  // Bad operation, size or pointer: an error and no change.
  static const struct {
    int how;
    size_t size;
    bool bad_ptr;
    long want;
  } errors[] = {
      {4, kSetSize, false, -EINVAL},
      {0, kSetSize, false, -EINVAL},
      {SIG_SETMASK, 8, false, -EINVAL},
      {SIG_SETMASK, 32, false, -EINVAL},
      {SIG_SETMASK, kSetSize, true, -EFAULT},
  };
  kernel_sigset_t all = {};
  signotset(&all);
  for (const auto &e : errors) {
    KEXPECT_EQ(e.want, sys_rt_sigprocmask(e.how, e.bad_ptr ? (kernel_sigset_t *)kBadAddr : &all, nullptr, e.size));
    KEXPECT_TRUE(same_set(want, current->blocked));
  }
  u32 word = 0;
  KEXPECT_EQ(-(long)EINVAL, sys_sigprocmask(4, &word, nullptr));
  KEXPECT_TRUE(same_set(want, current->blocked));

  // The one-word call changes signals 1-32 only and reports the first word.
  word = sigmask(SIGHUP) | sigmask(SIGKILL);
  u32 old_word = 0;
  KEXPECT_EQ(0l, sys_sigprocmask(SIG_SETMASK, &word, &old_word));
  KEXPECT_EQ(sigmask(SIGUSR1), (unsigned long)old_word);
  want = set_of(SIGHUP, SIGRTMIN + 3);
  KEXPECT_TRUE(same_set(want, current->blocked));
  KEXPECT_EQ((long)sigmask(SIGHUP), sys_sgetmask());

  // ssetmask replaces the whole mask: real-time signals are unblocked too.
  KEXPECT_EQ((long)sigmask(SIGHUP), sys_ssetmask(0));
  kernel_sigset_t none = {};
  KEXPECT_TRUE(same_set(none, current->blocked));

  // The pending calls report what is pending and blocked, from both sets.
  set = set_of(SIGUSR2, SIGRTMIN + 5, SIGTERM);
  KEXPECT_EQ(0l, sys_rt_sigprocmask(SIG_SETMASK, &set, nullptr, kSetSize));
  mark_pending(SIGUSR2, false);
  mark_pending(SIGRTMIN + 5, true);
  mark_pending(SIGINT, false);  // not blocked: not reported (and the handler never runs here)
  kernel_sigset_t p = pending_now(ctx);
  want = set_of(SIGUSR2, SIGRTMIN + 5);
  KEXPECT_TRUE(same_set(want, p));
  u32 pword = 0;
  KEXPECT_EQ(0l, sys_sigpending(&pword));
  KEXPECT_EQ(sigmask(SIGUSR2), (unsigned long)pword);
  KEXPECT_EQ(-(long)EINVAL, sys_rt_sigpending(&p, kSetSize + 1));
  KEXPECT_EQ(-(long)EFAULT, sys_rt_sigpending((kernel_sigset_t *)kBadAddr, kSetSize));
  // A shorter set is accepted and only its bytes are written.
  memset(&p, 0xaa, sizeof(p));
  KEXPECT_EQ(0l, sys_rt_sigpending(&p, 4));
  KEXPECT_EQ(sigmask(SIGUSR2), p.sig[0]);
  KEXPECT_EQ(0xaaaaaaaaul, p.sig[1]);

  spin_lock_irq(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  flush_sigqueue(&current->signal->shared_pending);
  spin_unlock_irq(&current->sighand->siglock);
  sys_ssetmask(0);
}

void action_calls(struct ktest_ctx *ctx) {
  struct k_sigaction act = {}, old;
  act.handler = kHandler;
  act.sa_flags = SA_RESETHAND;
  act.sa_mask = set_of(SIGKILL, SIGSTOP, SIGUSR2);
  static const struct {
    int sig;
    bool with_act;
    size_t size;
    long want;
  } cases[] = {
      {SIGKILL, true, kSetSize, -EINVAL},
      {SIGSTOP, true, kSetSize, -EINVAL},
      {SIGKILL, false, kSetSize, 0},  // reading is allowed
      {0, false, kSetSize, -EINVAL},
      {129, true, kSetSize, -EINVAL},
      {-1, true, kSetSize, -EINVAL},
      {SIGUSR1, true, 8, -EINVAL},
      {SIGUSR1, true, kSetSize, 0},
      {_NSIG, true, kSetSize, 0},
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_rt_sigaction(c.sig, c.with_act ? &act : nullptr, &old, c.size));
  // Read back: the mask lost the two signals nobody can block.
  KEXPECT_EQ(0l, sys_rt_sigaction(SIGUSR1, nullptr, &old, kSetSize));
  KEXPECT_TRUE(old.handler == kHandler);
  KEXPECT_EQ(SA_RESETHAND, old.sa_flags);
  kernel_sigset_t want = set_of(SIGUSR2);
  KEXPECT_TRUE(same_set(want, old.sa_mask));
  KEXPECT_EQ(-(long)EFAULT, sys_rt_sigaction(SIGUSR1, (struct k_sigaction *)kBadAddr, nullptr, kSetSize));
  KEXPECT_EQ(-(long)EFAULT, sys_rt_sigaction(SIGUSR1, nullptr, (struct k_sigaction *)kBadAddr, kSetSize));

  // An action that ignores a pending signal discards it, blocked or not, in every set; one that
  // handles it keeps it.
  kernel_sigset_t blocked = set_of(SIGCHLD, SIGUSR1, SIGUSR2, SIGWINCH);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  act = {};
  act.handler = kHandler;
  KEXPECT_EQ(0l, sys_rt_sigaction(SIGCHLD, &act, nullptr, kSetSize));
  for (int sig : (const int[]){SIGCHLD, SIGUSR1, SIGUSR2, SIGWINCH}) {
    mark_pending(sig, false);
    mark_pending(sig, true);
  }
  static const struct {
    int sig;
    void (*handler)(int);
    bool kept;
  } ignores[] = {
      {SIGCHLD, SIG_DFL, false},  // ignored by default
      {SIGUSR1, SIG_IGN, false},
      {SIGUSR2, SIG_DFL, true},  // fatal by default: stays pending
      {SIGWINCH, kHandler, true},
  };
  for (const auto &c : ignores) {
    act.handler = c.handler;
    KEXPECT_EQ(0l, sys_rt_sigaction(c.sig, &act, nullptr, kSetSize));
  }
  kernel_sigset_t p = pending_now(ctx);
  for (const auto &c : ignores) {
    KEXPECT_EQ(c.kept, sigismember(&p, c.sig));
    KEXPECT_EQ(c.kept, sigismember(&current->pending.signal, c.sig));
  }
  spin_lock_irq(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  flush_sigqueue(&current->signal->shared_pending);
  spin_unlock_irq(&current->sighand->siglock);
  sys_ssetmask(0);
  flush_signal_handlers(current, 1);
}

// The alternate stack, against the stack pointer of the (pretended) user frame.
void altstack(struct ktest_ctx *ctx) {
  u32 *sp = &current_pt_regs()->regs[29];
  const u32 saved_sp = *sp;
  const u32 base = 0x00500000;
  *sp = 0x7fff0000;
  stack_t ss, old;
  static const struct {
    u32 flags, size;
    long want;
  } sets[] = {
      {0, MINSIGSTKSZ - 1, -ENOMEM},
      {3, 8192, -EINVAL},
      {SS_AUTODISARM | 4, 8192, -EINVAL},
      {SS_DISABLE, 5, 0},
      {0, MINSIGSTKSZ, 0},
      {SS_ONSTACK, 8192, 0},
  };
  for (const auto &c : sets) {
    ss = {base, c.size, (s32)c.flags};
    KEXPECT_EQ(c.want, sys_sigaltstack(&ss, nullptr));
  }
  KEXPECT_EQ(0l, sys_sigaltstack(nullptr, &old));
  KEXPECT_EQ(base, old.ss_sp);
  KEXPECT_EQ(8192u, old.ss_size);
  KEXPECT_EQ(0, old.ss_flags);

  // Running on it: reported, and it cannot change.
  *sp = base + 100;
  KEXPECT_EQ(0l, sys_sigaltstack(nullptr, &old));
  KEXPECT_EQ(SS_ONSTACK, old.ss_flags);
  ss = {0, 0, SS_DISABLE};
  KEXPECT_EQ(-(long)EPERM, sys_sigaltstack(&ss, nullptr));
  KEXPECT_TRUE(on_sig_stack(*sp));

  // Disabled with any size: it reports size 0.
  *sp = 0x7fff0000;
  ss = {base, 12345, SS_DISABLE};
  KEXPECT_EQ(0l, sys_sigaltstack(&ss, nullptr));
  KEXPECT_EQ(0l, sys_sigaltstack(nullptr, &old));
  KEXPECT_EQ(0u, old.ss_size);
  KEXPECT_EQ(SS_DISABLE, old.ss_flags);

  // Auto-disarm: reported with its bit, changeable even while on it, and the frame's copy
  // disarms it so a nested signal goes to the normal stack.
  ss = {base, 8192, (s32)SS_AUTODISARM};
  KEXPECT_EQ(0l, sys_sigaltstack(&ss, nullptr));
  *sp = base + 100;
  KEXPECT_TRUE(!on_sig_stack(*sp));
  KEXPECT_EQ(0l, sys_sigaltstack(nullptr, &old));
  KEXPECT_EQ((s32)SS_AUTODISARM, old.ss_flags);
  stack_t saved;
  KEXPECT_EQ(0, __save_altstack(&saved, *sp));
  KEXPECT_EQ(base, saved.ss_sp);
  KEXPECT_EQ(8192u, saved.ss_size);
  KEXPECT_EQ((s32)SS_AUTODISARM, saved.ss_flags);
  KEXPECT_EQ(0l, sys_sigaltstack(nullptr, &old));
  KEXPECT_EQ(SS_DISABLE, old.ss_flags);
  KEXPECT_EQ(0u, old.ss_size);
  // sigreturn puts it back from the frame's copy; only a bad address is an error.
  *sp = 0x7fff0000;
  KEXPECT_EQ(0, restore_altstack(&saved));
  KEXPECT_EQ(base, (u32)current->sas_ss_sp);
  KEXPECT_EQ(-(long)EFAULT, (long)restore_altstack((stack_t *)kBadAddr));
  KEXPECT_EQ(-(long)EFAULT, sys_sigaltstack((stack_t *)kBadAddr, nullptr));
  KEXPECT_EQ(-(long)EFAULT, sys_sigaltstack(nullptr, (stack_t *)kBadAddr));
  *sp = saved_sp;
}

// What copy_siginfo_to_user writes, by class: the bytes it does not write keep their contents.
void siginfo_copy(struct ktest_ctx *ctx) {
  static const struct {
    int signo, code;
    int written_words;  // bitmask of the 4-byte words written
  } cases[] = {
      {SIGUSR1, SI_USER, 0x1f},                    // kill: head, pid, uid (20 bytes)
      {SIGCHLD, __SI_CHLD | CLD_EXITED, 0xff},     // child: up to the system time
      {SIGSEGV, __SI_FAULT | 3, 0x6f},             // bounds at 20 and 24, not 16
      {SIGSEGV, __SI_FAULT | 1, 0x0f},             // the address only
      {SIGALRM, SI_TIMER, 0x3f},                   // id, overrun, value
      {SIGRTMIN, -1, -1},                          // from user space: all of it
  };
  static struct siginfo from, to;
  for (const auto &c : cases) {
    memset(&from, 0x11, sizeof(from));
    from.si_signo = c.signo;
    from.si_code = c.code;
    from.si_errno = 0;
    memset(&to, 0xee, sizeof(to));
    KEXPECT_EQ(0, copy_siginfo_to_user(&to, &from));
    const u32 *t = (const u32 *)&to;
    for (int w = 0; w < 32; w++) {
      bool written = c.written_words == -1 || (w < 31 && (c.written_words >> w) & 1);
      if (w == 0) KEXPECT_EQ((u32)c.signo, t[w]);
      else if (w == 1) KEXPECT_EQ((u32)(s32)(s16)(c.code & 0xffff), t[w]);
      else if (w == 2) KEXPECT_EQ(0u, t[w]);
      else KEXPECT_EQ(written ? 0x11111111u : 0xeeeeeeeeu, t[w]);
    }
  }
  KEXPECT_EQ(-(long)EFAULT, (long)copy_siginfo_to_user((struct siginfo *)kBadAddr, &from));
}

// A helper that sends a signal to `target` after `ms` milliseconds.
struct later_send {
  struct task_struct *target;
  int sig, ms;
};
later_send ls;
int send_later(void *) {
  msleep(ls.ms);
  spin_lock_irq(&ls.target->sighand->siglock);
  (void)__send_signal(ls.sig, SEND_SIG_PRIV, ls.target, false);
  spin_unlock_irq(&ls.target->sighand->siglock);
  return 0;
}
void send_after(int sig, int ms) {
  // Handled, so that the signal is not fatal to the group when it is sent.
  struct k_sigaction act = {};
  act.handler = kHandler;
  (void)do_sigaction(sig, &act, nullptr);
  ls = {current, sig, ms};
  (void)kernel_thread(send_later, nullptr, CL_THREAD | CL_SHARE_SIGHAND);
}

void timed_wait(struct ktest_ctx *ctx) {
  kernel_sigset_t these = set_of(SIGUSR1, SIGKILL);
  struct timespec ts;
  static struct siginfo info;
  static const struct {
    s32 sec;
    long nsec;
    long want;
  } limits[] = {
      {0, 1000000000, -EINVAL},
      {-1, 0, -EINVAL},
      {0, -1, -EINVAL},
      {0, 0, -EAGAIN},  // at once
  };
  for (const auto &l : limits) {
    ts = {l.sec, l.nsec};
    ktime_t before = ktime_get();
    KEXPECT_EQ(l.want, sys_rt_sigtimedwait(&these, &info, &ts, kSetSize));
    KEXPECT_TRUE(ktime_get() - before < 1000 * 1000);  // no sleep
  }
  KEXPECT_EQ(-(long)EINVAL, sys_rt_sigtimedwait(&these, &info, &ts, 8));
  KEXPECT_EQ(-(long)EFAULT, sys_rt_sigtimedwait((kernel_sigset_t *)kBadAddr, &info, &ts, kSetSize));

  // 20 ms with nothing coming: EAGAIN after 20 ms; the mask is as before.
  kernel_sigset_t blocked = set_of(SIGUSR1, SIGHUP);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  ts = {0, 20 * 1000 * 1000};
  ktime_t t0 = ktime_get();
  KEXPECT_EQ(-(long)EAGAIN, sys_rt_sigtimedwait(&these, &info, &ts, kSetSize));
  KEXPECT_TRUE(ktime_get() - t0 >= 20 * 1000 * 1000);
  KEXPECT_TRUE(same_set(blocked, current->blocked));
  kernel_sigset_t none = {};
  KEXPECT_TRUE(same_set(none, current->real_blocked));

  // Already pending: taken at once, with its record; a signal outside the set stays.
  mark_pending(SIGHUP, false);
  mark_pending(SIGUSR1, false);
  memset(&info, 0xee, sizeof(info));
  KEXPECT_EQ((long)SIGUSR1, sys_rt_sigtimedwait(&these, &info, nullptr, kSetSize));
  KEXPECT_EQ(SIGUSR1, info.si_signo);
  KEXPECT_EQ(SI_USER, info.si_code);
  KEXPECT_EQ((s32)0xeeeeeeee, info._sifields._pad[2]);  // bytes past the kill fields untouched
  KEXPECT_TRUE(sigismember(&current->pending.signal, SIGHUP));
  // A record that cannot be written makes the result EFAULT (the signal is taken).
  mark_pending(SIGUSR1, false);
  KEXPECT_EQ(-(long)EFAULT, sys_rt_sigtimedwait(&these, (struct siginfo *)kBadAddr, nullptr, kSetSize));

  // One arriving while asleep (blocked outside the wait) ends it.
  send_after(SIGUSR1, 10);
  ts = {5, 0};
  t0 = ktime_get();
  KEXPECT_EQ((long)SIGUSR1, sys_rt_sigtimedwait(&these, &info, &ts, kSetSize));
  KEXPECT_TRUE(ktime_get() - t0 < 2ll * NSEC_PER_SEC);
  KEXPECT_TRUE(same_set(blocked, current->blocked));
  // Another signal (not waited for, unblocked) ends the sleep with EINTR.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  send_after(SIGUSR2, 10);
  KEXPECT_EQ(-(long)EINTR, sys_rt_sigtimedwait(&these, &info, &ts, kSetSize));
  KWAIT_WITHIN(1000, thread_group_empty(current));

  spin_lock_irq(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
}

// rt_sigsuspend and pause sleep until a signal is pending and return the restart code that
// becomes EINTR once a handler runs; rt_sigsuspend's mask is in force meanwhile and the old one
// is kept to be restored after the handler.
void suspend_and_pause(struct ktest_ctx *ctx) {
  kernel_sigset_t blocked = set_of(SIGUSR1, SIGUSR2);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  kernel_sigset_t during = set_of(SIGUSR2, SIGKILL);
  KEXPECT_EQ(-(long)EINVAL, sys_rt_sigsuspend(&during, 8));
  KEXPECT_EQ(-(long)EFAULT, sys_rt_sigsuspend((kernel_sigset_t *)kBadAddr, kSetSize));
  KEXPECT_TRUE(same_set(blocked, current->blocked));

  send_after(SIGUSR1, 10);
  KEXPECT_EQ(-(long)ERESTARTNOHAND, sys_rt_sigsuspend(&during, kSetSize));
  kernel_sigset_t want = set_of(SIGUSR2);
  KEXPECT_TRUE(same_set(want, current->blocked));
  KEXPECT_TRUE(same_set(blocked, current->saved_sigmask));
  KEXPECT_TRUE(test_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK));
  KEXPECT_TRUE(sigismember(&current->pending.signal, SIGUSR1));
  clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  KWAIT_WITHIN(1000, thread_group_empty(current));

  spin_lock_irq(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  send_after(SIGHUP, 10);
  KEXPECT_EQ(-(long)ERESTARTNOHAND, sys_pause());
  KEXPECT_TRUE(signal_pending(current));
  KWAIT_WITHIN(1000, thread_group_empty(current));
  spin_lock_irq(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
  sys_ssetmask(0);
}

long restart_seen;
long restart_fn(struct restart_block *rb) {
  restart_seen = rb->nanosleep.clockid;
  return 77;
}

// restart_syscall runs the stored function with its record; with nothing stored, EINTR.
void restart_call(struct ktest_ctx *ctx) {
  struct restart_block *rb = current_restart_block();
  struct restart_block saved = *rb;
  rb->fn = nullptr;
  KEXPECT_EQ(-(long)EINTR, sys_restart_syscall());
  rb->fn = do_no_restart_syscall;
  KEXPECT_EQ(-(long)EINTR, sys_restart_syscall());
  rb->fn = restart_fn;
  rb->nanosleep.clockid = 5;
  KEXPECT_EQ(77l, sys_restart_syscall());
  KEXPECT_EQ(5l, restart_seen);
  *rb = saved;
}

}  // namespace

KTEST_LATE(signal_calls, mask_calls) { run_in_subject(ctx, mask_calls); }
KTEST_LATE(signal_calls, action_calls) { run_in_subject(ctx, action_calls); }
KTEST_LATE(signal_calls, altstack) { run_in_subject(ctx, altstack); }
KTEST_LATE(signal_calls, siginfo_copy) { run_in_subject(ctx, siginfo_copy); }
KTEST_LATE(signal_calls, timed_wait) { run_in_subject(ctx, timed_wait); }
KTEST_LATE(signal_calls, suspend_and_pause) { run_in_subject(ctx, suspend_and_pause); }
KTEST_LATE(signal_calls, restart_call) { run_in_subject(ctx, restart_call); }
