// Signal generation: the pending sets of threads and processes, the queue entries charged to the
// receiving user, the filter that drops, coalesces or queues a new signal, the side effects of
// stop signals and SIGCONT, the choice of the thread that takes a process signal and the group
// exit of a default-fatal one. Every pending set, blocked set, job-control word and action table
// of a thread group is guarded by its sighand's siglock, taken with interrupts off because
// timers and drivers send from interrupt context.
#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/list.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/wait.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>

#include "signal_internal.h"

int show_unhandled_signals = 1;

// ---- Pending flag and wake-up ---------------------------------------------------------------------

int signal_pending(struct task_struct *p) { return test_ti_thread_flag(task_thread_info(p), TIF_SIGPENDING); }

int fatal_signal_pending(struct task_struct *p) {
  return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}

static bool has_pending_signals(const kernel_sigset_t *signal, const kernel_sigset_t *blocked) {
  unsigned long ready = 0;
  for (int i = 0; i < 4; i++) ready |= signal->sig[i] & ~blocked->sig[i];
  return ready != 0;
}

bool recalc_sigpending_tsk(struct task_struct *t) {
  if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
      has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
    set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
    return true;
  }
  // Never cleared here: a sender may have set the flag for a reason this test does not see.
  return false;
}

void recalc_sigpending() {
  if (!recalc_sigpending_tsk(current) && !freezing(current))
    clear_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(struct task_struct *t) {
  if (recalc_sigpending_tsk(t)) signal_wake_up(t, false);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state) {
  set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  // A task that was not asleep but runs on the other CPU must pass its return-to-user check
  // soon: the reschedule interrupt makes it.
  if (!wake_up_state(t, state | TASK_INTERRUPTIBLE)) kick_process(t);
}

// ---- Locking ------------------------------------------------------------------------------------

// The lock is returned held, which the analysis cannot follow through the retry loop.
struct sighand_struct *__lock_task_sighand(struct task_struct *t, unsigned long *flags) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    rcu_read_lock();
    struct sighand_struct *sighand = READ_ONCE(t->sighand);
    if (!sighand) {
      rcu_read_unlock();
      return nullptr;
    }
    *flags = spin_lock_irqsave_raw(&sighand->siglock);
    // Exit may have taken the table away (or exec swapped it) between the read and the lock.
    if (sighand == READ_ONCE(t->sighand)) {
      rcu_read_unlock();
      return sighand;
    }
    spin_unlock_irqrestore(&sighand->siglock, *flags);
    rcu_read_unlock();
  }
}

void unlock_task_sighand(struct task_struct *t, unsigned long *flags) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock_irqrestore(&t->sighand->siglock, *flags);
}

// ---- Queue entries ------------------------------------------------------------------------------

static void print_dropped_signal(int sig) {
  static DEFINE_RATELIMIT_STATE(limit, 5 * HZ, 10);
  if (!print_fatal_signals) return;
  if (!__ratelimit(&limit)) return;
  pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, task_pid_nr(current), sig);
}

// Charges the entry to the user of t's real credentials; refused beyond t's RLIMIT_SIGPENDING
// unless override_rlimit.
static struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, bool override_rlimit) {
  rcu_read_lock();
  struct user_struct *user = get_uid(READ_ONCE(t->real_cred)->user);
  rcu_read_unlock();
  unsigned long queued = (unsigned long)atomic_inc_return(&user->sigpending);
  struct sigqueue *q = nullptr;
  if (override_rlimit || queued <= task_rlimit(t, RLIMIT_SIGPENDING))
    q = static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, gfp));
  else
    print_dropped_signal(sig);
  if (!q) {
    atomic_dec(&user->sigpending);
    free_uid(user);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->list);
  q->flags = 0;
  q->user = user;
  return q;
}

void __sigqueue_free(struct sigqueue *q) {
  if (q->flags & SIGQUEUE_PREALLOC) return;
  atomic_dec(&q->user->sigpending);
  free_uid(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(struct sigpending *pending) {
  sigemptyset(&pending->signal);
  while (!list_empty(&pending->list)) {
    struct sigqueue *q = list_first_entry(&pending->list, struct sigqueue, list);
    list_del_init(&q->list);
    __sigqueue_free(q);
  }
}

void flush_signals(struct task_struct *t) {
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  clear_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  flush_sigqueue(&t->signal->shared_pending);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// Drops the timer entries of one set; a number stays pending while any other entry holds it.
static void __flush_itimer_signals(struct sigpending *pending) {
  kernel_sigset_t signal = pending->signal, retain;
  sigemptyset(&retain);
  struct sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &pending->list, list) {
    int sig = q->info.si_signo;
    if (q->info.si_code != SI_TIMER) {
      sigaddset(&retain, sig);
    } else {
      sigdelset(&signal, sig);
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  for (int i = 0; i < 4; i++) pending->signal.sig[i] = signal.sig[i] | retain.sig[i];
}

void flush_itimer_signals() {
  struct task_struct *tsk = current;
  unsigned long flags;
  spin_lock_irqsave(&tsk->sighand->siglock, flags);
  __flush_itimer_signals(&tsk->pending);
  __flush_itimer_signals(&tsk->signal->shared_pending);
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void flush_sigqueue_mask(const kernel_sigset_t *mask, struct sigpending *s) {
  kernel_sigset_t hit;
  for (int i = 0; i < 4; i++) hit.sig[i] = mask->sig[i] & s->signal.sig[i];
  if (sigisemptyset(&hit)) return;
  for (int i = 0; i < 4; i++) s->signal.sig[i] &= ~mask->sig[i];
  struct sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &s->list, list) {
    if (sigismember(mask, q->info.si_signo)) {
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
}

void ignore_signals(struct task_struct *t) {
  for (auto &a : t->sighand->action) a.handler = SIG_IGN;
  flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, bool force_default) {
  for (auto &a : t->sighand->action) {
    if (force_default || a.handler != SIG_IGN) a.handler = SIG_DFL;
    a.sa_flags = 0;
    sigemptyset(&a.sa_mask);
  }
}

void kernel_sigaction(int sig, void (*handler)(int)) {
  struct task_struct *tsk = current;
  unsigned long flags;
  spin_lock_irqsave(&tsk->sighand->siglock, flags);
  tsk->sighand->action[sig - 1].handler = handler;
  if (handler == SIG_IGN) {
    kernel_sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    flush_sigqueue_mask(&mask, &tsk->signal->shared_pending);
    flush_sigqueue_mask(&mask, &tsk->pending);
    recalc_sigpending();
  }
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

bool unhandled_signal(struct task_struct *tsk, int sig) {
  void (*handler)(int) = tsk->sighand->action[sig - 1].handler;
  if (tsk->tgid == 1) return true;
  if (handler != SIG_IGN && handler != SIG_DFL) return false;
  // A tracer may still handle it.
  return !tsk->ptrace;
}

// ---- Job-control bits ---------------------------------------------------------------------------

bool task_set_jobctl_pending(struct task_struct *t, unsigned long mask) {
  BUG_ON(mask & ~(JOBCTL_STOP_SIGMASK | JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_TRAPPING));
  BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
  if (fatal_signal_pending(t) || (t->flags & TF_EXITING)) return false;
  if (mask & JOBCTL_STOP_SIGMASK) t->jobctl &= ~JOBCTL_STOP_SIGMASK;
  t->jobctl |= mask;
  return true;
}

void task_clear_jobctl_trapping(struct task_struct *t) {
  if (t->jobctl & JOBCTL_TRAPPING) {
    t->jobctl &= ~JOBCTL_TRAPPING;
    // The tracer tests the bit after waking: it must see it clear.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(&t->jobctl, JOBCTL_TRAPPING_BIT);
  }
}

void task_clear_jobctl_pending(struct task_struct *t, unsigned long mask) {
  BUG_ON(mask & ~JOBCTL_PENDING_MASK);
  if (mask & JOBCTL_STOP_PENDING) mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
  t->jobctl &= ~mask;
  if (!(t->jobctl & JOBCTL_PENDING_MASK)) task_clear_jobctl_trapping(t);
}

// ---- The generation filter ----------------------------------------------------------------------

static inline void (*sig_handler(struct task_struct *t, int sig))(int) { return t->sighand->action[sig - 1].handler; }

static bool sig_handler_ignored(void (*handler)(int), int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool sig_task_ignored(struct task_struct *t, int sig, bool force) {
  void (*handler)(int) = sig_handler(t, sig);
  // Init takes no default action it did not ask for, unless the kernel forces it.
  if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force) return true;
  return sig_handler_ignored(handler, sig);
}

static bool sig_ignored(struct task_struct *t, int sig, bool force) {
  // A blocked signal stays: the handler may change before it is unblocked, and rt_sigtimedwait
  // collects what its real-blocked set holds.
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
  if (!sig_task_ignored(t, sig, force)) return false;
  // A tracer sees even ignored signals.
  return !t->ptrace;
}

bool sig_fatal(struct task_struct *t, int sig) {
  return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && sig_handler(t, sig) == SIG_DFL;
}

bool prepare_signal(int sig, struct task_struct *p, bool force) {
  struct signal_struct *signal = p->signal;
  kernel_sigset_t flush;
  sigemptyset(&flush);
  if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
    // A dump in progress takes nothing but SIGKILL; an exiting group no job control.
    if (!(signal->flags & SIGNAL_GROUP_EXIT)) return sig == SIGKILL;
  } else if (sig_kernel_stop(sig)) {
    sigaddset(&flush, SIGCONT);
    flush_sigqueue_mask(&flush, &signal->shared_pending);
    struct task_struct *t;
    for_each_thread(p, t) flush_sigqueue_mask(&flush, &t->pending);
  } else if (sig == SIGCONT) {
    flush.sig[0] = SIG_KERNEL_STOP_MASK;
    flush_sigqueue_mask(&flush, &signal->shared_pending);
    struct task_struct *t;
    for_each_thread(p, t) {
      flush_sigqueue_mask(&flush, &t->pending);
      task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
      if (!(t->ptrace & PT_SEIZED))
        wake_up_state(t, TASK_STOPPED);
      else
        ptrace_trap_notify(t);
    }
    // The parent hears of it from the first thread through the delivery path.
    unsigned int why = 0;
    if (signal->flags & SIGNAL_STOP_STOPPED)
      why = SIGNAL_CLD_CONTINUED;
    else if (signal->group_stop_count)
      why = SIGNAL_CLD_STOPPED;
    if (why) {
      // The group's other state goes, but init's group stays unkillable.
      signal->flags = why | SIGNAL_STOP_CONTINUED | (signal->flags & SIGNAL_UNKILLABLE);
      signal->group_stop_count = 0;
      signal->group_exit_code = 0;
    }
  }
  return !sig_ignored(p, sig, force);
}

// ---- Choosing the thread, group exit ------------------------------------------------------------

static bool wants_signal(int sig, struct task_struct *p) {
  if (sigismember(&p->blocked, sig)) return false;
  if (p->flags & TF_EXITING) return false;
  if (sig == SIGKILL) return true;
  if (p->state & (TASK_STOPPED | TASK_TRACED)) return false;
  return task_curr(p) || !signal_pending(p);
}

static void complete_signal(int sig, struct task_struct *p, bool group) {
  struct signal_struct *signal = p->signal;
  struct task_struct *t;
  if (wants_signal(sig, p)) {
    t = p;
  } else if (!group || thread_group_empty(p)) {
    // The one thread that can take it finds it before it next returns to user mode.
    return;
  } else {
    t = signal->curr_target;
    while (!wants_signal(sig, t)) {
      t = next_thread(t);
      if (t == signal->curr_target) return;
    }
    // The next search starts here, which spreads process signals over the threads.
    signal->curr_target = t;
  }

  if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
      !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
    // Nothing can catch it: start the group exit now, without waiting for a thread to dequeue.
    signal->flags = SIGNAL_GROUP_EXIT;
    signal->group_exit_code = sig;
    signal->group_stop_count = 0;
    t = p;
    do {
      task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
      sigaddset(&t->pending.signal, SIGKILL);
      signal_wake_up(t, true);
    } while ((t = next_thread(t)) != p);
    return;
  }
  signal_wake_up(t, sig == SIGKILL);
}

// ---- Sending ------------------------------------------------------------------------------------

static void signalfd_notify(struct task_struct *t) {
  if (waitqueue_active(&t->sighand->signalfd_wqh)) __wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
}

u32 siginfo_uid(kuid_t uid) { return uid.val == 0xffffffffu ? overflowuid : uid.val; }

// A caller's record: all of it when user space made it, else the head and the first 20 bytes of
// the union, which is all a kernel-made record of any class fills.
static void copy_siginfo(struct siginfo *to, const struct siginfo *from) {
  if (from->si_code < 0) {
    memcpy(to, from, sizeof(*to));
  } else {
    memset(to, 0, sizeof(*to));
    memcpy(to, from, 32);
  }
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, bool group) {
  BUG_ON(!spin_is_locked(&t->sighand->siglock));
  if (!prepare_signal(sig, t, info == SEND_SIG_FORCED)) return 0;

  struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  // A classic signal is pending at most once per set: the new record is lost.
  if (sig < SIGRTMIN && sigismember(&pending->signal, sig)) return 0;

  if (info != SEND_SIG_FORCED) {
    // Classic signals from the kernel or kill() get through even over the limit; what user
    // space queues with a record of its own is limited.
    bool override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
    struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
    if (q) {
      list_add_tail(&q->list, &pending->list);
      if (info == SEND_SIG_NOINFO) {
        memset(&q->info, 0, sizeof(q->info));
        q->info.si_signo = sig;
        q->info.si_code = SI_USER;
        rcu_read_lock();
        q->info._sifields._kill._pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
        q->info._sifields._kill._uid = siginfo_uid(current_cred()->uid);
        rcu_read_unlock();
      } else if (info == SEND_SIG_PRIV) {
        memset(&q->info, 0, sizeof(q->info));
        q->info.si_signo = sig;
        q->info.si_code = SI_KERNEL;
      } else {
        copy_siginfo(&q->info, info);
      }
    } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
      // A queued real-time signal without its record would be a lie to the receiver.
      return -EAGAIN;
    }
  }
  signalfd_notify(t);
  sigaddset(&pending->signal, sig);
  complete_signal(sig, t, group);
  return 0;
}

int send_signal(int sig, struct siginfo *info, struct task_struct *t, bool group) {
  return __send_signal(sig, info, t, group);
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group) {
  unsigned long flags;
  if (!__lock_task_sighand(p, &flags)) return -ESRCH;
  int ret = send_signal(sig, info, p, group);
  unlock_task_sighand(p, &flags);
  return ret;
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p) {
  return send_signal(sig, info, p, true);
}

// ---- Preallocated entries -----------------------------------------------------------------------

struct sigqueue *sigqueue_alloc() {
  struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, false);
  if (q) q->flags |= SIGQUEUE_PREALLOC;
  return q;
}

void sigqueue_free(struct sigqueue *q) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  spinlock_t *lock = &current->sighand->siglock;
  unsigned long flags;
  spin_lock_irqsave(lock, flags);
  q->flags &= ~SIGQUEUE_PREALLOC;
  // Still queued: whoever dequeues it frees it.
  bool queued = !list_empty(&q->list);
  spin_unlock_irqrestore(lock, flags);
  if (!queued) __sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, bool group) {
  int sig = q->info.si_signo;
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  unsigned long flags;
  if (!__lock_task_sighand(t, &flags)) return -1;
  int ret = 1;
  if (prepare_signal(sig, t, false)) {
    ret = 0;
    if (!list_empty(&q->list)) {
      // The last expiry is not taken yet: count this one on it.
      BUG_ON(q->info.si_code != SI_TIMER);
      q->info._sifields._timer._overrun++;
    } else {
      q->info._sifields._timer._overrun = 0;
      signalfd_notify(t);
      struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
      list_add_tail(&q->list, &pending->list);
      sigaddset(&pending->signal, sig);
      complete_signal(sig, t, group);
    }
  }
  unlock_task_sighand(t, &flags);
  return ret;
}
