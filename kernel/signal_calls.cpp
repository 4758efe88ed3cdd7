// The calls through which a process manages its own signal state: the blocked mask, the
// pending set, the actions, the alternate stack, waiting for signals, and restarting an
// interrupted call; and the copy of a signal record to user space that they share with the
// frame code.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/hrtimer.h>
#include <vorex/printk.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/time64.h>
#include <vorex/uaccess.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

// Only the full 128-bit set crosses the rt_ calls.
static_assert(sizeof(kernel_sigset_t) == 16);

namespace {

bool sig_handler_ignored(void (*handler)(int), int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

unsigned long user_sp() { return current_pt_regs()->regs[29]; }

bool sp_on_stack(unsigned long sp) {
  const struct task_struct *t = current;
  return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

// The flags an old stack is reported with: its state plus the disarm bit it was set with.
int sas_ss_flags(unsigned long sp) {
  const struct task_struct *t = current;
  if (!t->sas_ss_size) return SS_DISABLE;
  if (t->sas_ss_flags & SS_AUTODISARM) return 0;
  return sp_on_stack(sp) ? SS_ONSTACK : 0;
}

// The common part of sigaltstack and sigreturn's stack restore (ss: the new stack, already in
// kernel memory; oss: where the old one goes, in kernel memory).
int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp) {
  struct task_struct *t = current;
  if (oss) {
    oss->ss_sp = (u32)t->sas_ss_sp;
    oss->ss_size = (u32)t->sas_ss_size;
    oss->ss_flags = (s32)((u32)sas_ss_flags(sp) | (t->sas_ss_flags & SS_FLAG_BITS));
  }
  if (!ss) return 0;
  // A stack in use cannot change under the handler running on it.
  if (!(t->sas_ss_flags & SS_AUTODISARM) && t->sas_ss_size && sp_on_stack(sp)) return -EPERM;
  u32 ss_flags = (u32)ss->ss_flags;
  u32 ss_mode = ss_flags & ~SS_FLAG_BITS;
  if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0) return -EINVAL;
  unsigned long base = ss->ss_sp;
  size_t size = ss->ss_size;
  if (ss_mode == SS_DISABLE) {
    base = 0;
    size = 0;
  } else if (size < MINSIGSTKSZ) {
    return -ENOMEM;
  }
  t->sas_ss_sp = base;
  t->sas_ss_size = size;
  t->sas_ss_flags = ss_flags;
  return 0;
}

}  // namespace

// --- The blocked mask ---------------------------------------------------------------------

int sigprocmask(int how, kernel_sigset_t *set, kernel_sigset_t *oldset) {
  struct task_struct *tsk = current;
  if (oldset) *oldset = tsk->blocked;
  kernel_sigset_t newset;
  switch (how) {
    case SIG_BLOCK: sigorsets(&newset, &tsk->blocked, set); break;
    case SIG_UNBLOCK: sigandnsets(&newset, &tsk->blocked, set); break;
    case SIG_SETMASK: newset = *set; break;
    default: return -EINVAL;
  }
  __set_current_blocked(&newset);
  return 0;
}

extern "C" long sys_rt_sigprocmask(int how, kernel_sigset_t *nset, kernel_sigset_t *oset, size_t sigsetsize) {
  if (sigsetsize != sizeof(kernel_sigset_t)) return -EINVAL;
  kernel_sigset_t old_set = current->blocked;
  if (nset) {
    kernel_sigset_t new_set;
    if (copy_from_user(&new_set, nset, sizeof(new_set))) return -EFAULT;
    sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
    int error = sigprocmask(how, &new_set, nullptr);
    if (error) return error;
  }
  if (oset && copy_to_user(oset, &old_set, sizeof(old_set))) return -EFAULT;
  return 0;
}

// The one-word form: signals 1 to 32; the other words stay as they are.
extern "C" long sys_sigprocmask(int how, u32 *nset, u32 *oset) {
  u32 old_set = (u32)current->blocked.sig[0];
  if (nset) {
    u32 new_set;
    if (copy_from_user(&new_set, nset, sizeof(new_set))) return -EFAULT;
    kernel_sigset_t new_blocked = current->blocked;
    switch (how) {
      case SIG_BLOCK: new_blocked.sig[0] |= new_set; break;
      case SIG_UNBLOCK: new_blocked.sig[0] &= ~new_set; break;
      case SIG_SETMASK: new_blocked.sig[0] = new_set; break;
      default: return -EINVAL;
    }
    set_current_blocked(&new_blocked);
  }
  if (oset && copy_to_user(oset, &old_set, sizeof(old_set))) return -EFAULT;
  return 0;
}

extern "C" long sys_sgetmask() { return (long)(u32)current->blocked.sig[0]; }

extern "C" long sys_ssetmask(int newmask) {
  u32 old = (u32)current->blocked.sig[0];
  kernel_sigset_t newset = {};
  newset.sig[0] = (u32)newmask;
  set_current_blocked(&newset);
  return (long)old;
}

// --- The pending set ----------------------------------------------------------------------

// Pending and blocked: what a handler could not take yet.
static void do_sigpending(kernel_sigset_t *set) {
  spin_lock_irq(&current->sighand->siglock);
  sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
  spin_unlock_irq(&current->sighand->siglock);
  sigandsets(set, &current->blocked, set);
}

extern "C" long sys_rt_sigpending(kernel_sigset_t *uset, size_t sigsetsize) {
  if (sigsetsize > sizeof(kernel_sigset_t)) return -EINVAL;
  kernel_sigset_t set;
  do_sigpending(&set);
  return copy_to_user(uset, &set, sigsetsize) ? -EFAULT : 0;
}

extern "C" long sys_sigpending(u32 *uset) {
  kernel_sigset_t set;
  do_sigpending(&set);
  u32 word = (u32)set.sig[0];
  return copy_to_user(uset, &word, sizeof(word)) ? -EFAULT : 0;
}

// --- Actions ------------------------------------------------------------------------------

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact) {
  if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig))) return -EINVAL;
  struct task_struct *p = current;
  struct k_sigaction *k = &p->sighand->action[sig - 1];
  spin_lock_irq(&p->sighand->siglock);
  if (oact) *oact = *k;
  if (act) {
    sigdelsetmask(&act->sa_mask, SIG_KERNEL_ONLY_MASK);
    *k = *act;
    // POSIX: setting an action that ignores a pending signal discards it, blocked or not.
    if (sig_handler_ignored(k->handler, sig)) {
      kernel_sigset_t mask = {};
      sigaddset(&mask, sig);
      flush_sigqueue_mask(&mask, &p->signal->shared_pending);
      struct task_struct *t = p;
      do {
        flush_sigqueue_mask(&mask, &t->pending);
        t = container_of(t->thread_group.next, struct task_struct, thread_group);
      } while (t != p);
    }
  }
  spin_unlock_irq(&p->sighand->siglock);
  return 0;
}

extern "C" long sys_rt_sigaction(int sig, const struct k_sigaction *act, struct k_sigaction *oact, size_t sigsetsize) {
  if (sigsetsize != sizeof(kernel_sigset_t)) return -EINVAL;
  struct k_sigaction new_ka, old_ka;
  if (act && copy_from_user(&new_ka, act, sizeof(new_ka))) return -EFAULT;
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact && copy_to_user(oact, &old_ka, sizeof(old_ka))) return -EFAULT;
  return ret;
}

// --- The alternate stack ------------------------------------------------------------------

bool on_sig_stack(unsigned long sp) {
  if (current->sas_ss_flags & SS_AUTODISARM) return false;
  return sp_on_stack(sp);
}

extern "C" long sys_sigaltstack(const stack_t *uss, stack_t *uoss) {
  stack_t new_ss, old_ss;
  if (uss && copy_from_user(&new_ss, uss, sizeof(new_ss))) return -EFAULT;
  int err = do_sigaltstack(uss ? &new_ss : nullptr, &old_ss, user_sp());
  if (err) return err;
  if (uoss && copy_to_user(uoss, &old_ss, sizeof(old_ss))) return -EFAULT;
  return 0;
}

int restore_altstack(const stack_t *uss) {
  stack_t new_ss;
  if (copy_from_user(&new_ss, uss, sizeof(new_ss))) return -EFAULT;
  // Only a bad address counts: a record a handler changed into nonsense just keeps the stack.
  (void)do_sigaltstack(&new_ss, nullptr, user_sp());
  return 0;
}

int __save_altstack(stack_t *uss, unsigned long) {
  struct task_struct *t = current;
  stack_t ss;
  ss.ss_sp = (u32)t->sas_ss_sp;
  ss.ss_flags = (s32)t->sas_ss_flags;  // as stored: sigreturn gives it back as it was
  ss.ss_size = (u32)t->sas_ss_size;
  if (copy_to_user(uss, &ss, sizeof(ss))) return -EFAULT;
  // A handler on a disarmed stack may itself take signals on it: they start afresh.
  if (t->sas_ss_flags & SS_AUTODISARM) {
    t->sas_ss_sp = 0;
    t->sas_ss_size = 0;
    t->sas_ss_flags = SS_DISABLE;
  }
  return 0;
}

// --- Records to user space ----------------------------------------------------------------

int copy_siginfo_to_user(struct siginfo *to, const struct siginfo *from) {
  if (!access_ok(to, sizeof(*to))) return -EFAULT;
  // A record made by user space goes back whole.
  if (from->si_code < 0) return copy_to_user(to, from, sizeof(*from)) ? -EFAULT : 0;

  const auto *w = reinterpret_cast<const s32 *>(from);
  auto put = [&](unsigned int off) { return copy_to_user((char *)to + off, (const char *)w + off, 4) != 0; };
  bool bad = false;
  s32 code = (s16)(from->si_code & 0xffff);
  bad |= put(0);
  bad |= put(8);
  bad |= copy_to_user((char *)to + 4, &code, 4) != 0;
  switch ((u32)from->si_code & 0xffff0000u) {  // the class
    case __SI_TIMER:
    case __SI_RT:
    case __SI_MESGQ:
    case __SI_SYS:
      bad |= put(12) | put(16) | put(20);
      break;
    case __SI_FAULT:
      bad |= put(12);
      if (from->si_signo == SIGBUS && ((from->si_code & 0xffff) == 4 || (from->si_code & 0xffff) == 5)) {
        u16 lsb = *reinterpret_cast<const u16 *>((const char *)from + 16);
        bad |= copy_to_user((char *)to + 16, &lsb, 2) != 0;
      } else if (from->si_signo == SIGSEGV && (from->si_code & 0xffff) == 3) {
        bad |= put(20) | put(24);
      } else if (from->si_signo == SIGSEGV && (from->si_code & 0xffff) == 4) {
        bad |= put(20);
      }
      break;
    case __SI_CHLD:
      bad |= put(12) | put(16) | put(20) | put(24) | put(28);
      break;
    default:  // kill, poll and the rest: pid and uid, or band and fd
      bad |= put(12) | put(16);
      break;
  }
  return bad ? -EFAULT : 0;
}

// --- Waiting for signals ------------------------------------------------------------------

int do_sigtimedwait(const kernel_sigset_t *which, struct siginfo *info, const struct timespec *ts) {
  ktime_t to = KTIME_MAX;
  if (ts) {
    if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    to = (ktime_t)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
  }
  struct task_struct *tsk = current;
  kernel_sigset_t mask = *which;
  sigdelsetmask(&mask, SIG_KERNEL_ONLY_MASK);
  signotset(&mask);  // dequeue_signal takes what is outside its mask

  spin_lock_irq(&tsk->sighand->siglock);
  int sig = dequeue_signal(tsk, &mask, info);
  int ret = 0;
  if (!sig && to != 0) {
    // Let the wanted signals in while asleep; the saved mask comes back afterwards.
    tsk->real_blocked = tsk->blocked;
    sigandsets(&tsk->blocked, &tsk->blocked, &mask);
    recalc_sigpending();
    spin_unlock_irq(&tsk->sighand->siglock);

    __set_current_state(TASK_INTERRUPTIBLE);
    ktime_t *expires = nullptr;
    if (ts) expires = &to;
    ret = schedule_hrtimeout_range(expires, tsk->timer_slack_ns, HRTIMER_MODE_REL);
    try_to_freeze();

    spin_lock_irq(&tsk->sighand->siglock);
    __set_current_state(TASK_RUNNING);
    kernel_sigset_t restored = tsk->real_blocked;
    spin_unlock_irq(&tsk->sighand->siglock);
    __set_current_blocked(&restored);
    spin_lock_irq(&tsk->sighand->siglock);
    sigemptyset(&tsk->real_blocked);
    sig = dequeue_signal(tsk, &mask, info);
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (sig) return sig;
  return ret ? -EINTR : -EAGAIN;
}

extern "C" long sys_rt_sigtimedwait(const kernel_sigset_t *uthese, struct siginfo *uinfo,
                                    const struct timespec *uts, size_t sigsetsize) {
  if (sigsetsize != sizeof(kernel_sigset_t)) return -EINVAL;
  kernel_sigset_t these;
  struct timespec ts;
  if (copy_from_user(&these, uthese, sizeof(these))) return -EFAULT;
  if (uts && copy_from_user(&ts, uts, sizeof(ts))) return -EFAULT;
  struct siginfo info;
  int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
  if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info)) ret = -EFAULT;
  return ret;
}

// Sleeps until a signal is pending; the caller then returns ERESTARTNOHAND.
static void sleep_for_signal() {
  while (!signal_pending(current)) {
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
}

extern "C" long sys_pause() {
  sleep_for_signal();
  return -ERESTARTNOHAND;
}

extern "C" long sys_rt_sigsuspend(kernel_sigset_t *unewset, size_t sigsetsize) {
  if (sigsetsize != sizeof(kernel_sigset_t)) return -EINVAL;
  kernel_sigset_t newset;
  if (copy_from_user(&newset, unewset, sizeof(newset))) return -EFAULT;
  current->saved_sigmask = current->blocked;
  set_current_blocked(&newset);
  sleep_for_signal();
  set_restore_sigmask();
  return -ERESTARTNOHAND;
}

long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

extern "C" long sys_restart_syscall() {
  struct restart_block *restart = current_restart_block();
  // No call was interrupted (or the record was never set): nothing to restart.
  if (!restart->fn) return do_no_restart_syscall(restart);
  return restart->fn(restart);
}
