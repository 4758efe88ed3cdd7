// Delivery of signals on the way back to user mode: taking them off the queues, the default
// actions, job control (group stop and continue), the stops of a traced task, the parent's
// notification of a child's stop, continue and exit, and the hand-over of process-wide signals
// when a thread blocks them or exits.
//
// Lock order: tasklist_lock (read) may be followed by a siglock, never the other way round. So
// every path that reports to a parent first drops the caller's siglock, and get_signal starts
// again from the top after each such drop: a SIGCONT or SIGKILL may have arrived meanwhile.
#include <vorex/bug.h>
#include <vorex/cgroup.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/freezer.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/printk.h>
#include <vorex/ptrace.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/task_work.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace {

struct task_struct *next_thread(const struct task_struct *p) {
  return container_of(READ_ONCE(p->thread_group.next), struct task_struct, thread_group);
}

bool group_exiting(const struct signal_struct *sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}

bool stopped_or_traced(const struct task_struct *t) { return t->state & (TASK_STOPPED | TASK_TRACED); }

// A uid as the receiver of a record sees it: one that does not map reads as the overflow uid.
u32 record_uid(const struct task_struct *t) {
  u32 uid = t->real_cred->uid.val;
  return uid == ~0u ? overflowuid : uid;
}

// The tracer of `child` is not its real parent's process.
bool ptrace_reparented(const struct task_struct *child) {
  return child->real_parent->signal != child->parent->signal;
}

}  // namespace

// --- Choosing and taking a signal ---------------------------------------------------------

int next_signal(const struct sigpending *pending, const kernel_sigset_t *mask) {
  unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
  if (x) {
    // Faults of the running code go before anything else that is classic.
    if (x & SYNCHRONOUS_MASK) x &= SYNCHRONOUS_MASK;
    return __builtin_ctzl(x) + 1;
  }
  for (int i = 1; i < _NSIG_WORDS; i++) {
    x = pending->signal.sig[i] & ~mask->sig[i];
    if (x) return i * _NSIG_BPW + __builtin_ctzl(x) + 1;
  }
  return 0;
}

// Takes the first entry of `sig` off `list` into info (the number stays pending while a second
// entry remains); without an entry the record is made up as sent by kill() from nobody.
static void collect_signal(int sig, struct sigpending *list, struct siginfo *info) {
  struct sigqueue *q, *first = nullptr;
  bool more = false;
  list_for_each_entry(q, &list->list, list) {
    if (q->info.si_signo != sig) continue;
    if (first) {
      more = true;
      break;
    }
    first = q;
  }
  if (!more) sigdelset(&list->signal, sig);
  memset(info, 0, sizeof(*info));
  if (!first) {
    info->si_signo = sig;
    info->si_code = SI_USER;
    return;
  }
  list_del_init(&first->list);
  // A kernel-made record carries only its head and the 20 bytes of its union.
  memcpy(info, &first->info, first->info.si_code < 0 ? sizeof(*info) : 32);
  if (!(first->flags & SIGQUEUE_PREALLOC)) __sigqueue_free(first);
}

static int __dequeue_signal(struct sigpending *pending, const kernel_sigset_t *mask, struct siginfo *info) {
  int sig = next_signal(pending, mask);
  if (sig) collect_signal(sig, pending, info);
  return sig;
}

// A POSIX timer's signal re-arms its periodic timer as it is taken. The timer code takes the
// timer's own lock, which nests outside the siglock (its callback sends under it), so the siglock
// (which the caller of dequeue_signal holds) is dropped around it; interrupts stay off.
static void rearm_posix_timer(struct task_struct *tsk, struct siginfo *info) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock(&tsk->sighand->siglock);
  do_schedule_next_timer(info);
  spin_lock(&tsk->sighand->siglock);
}

int dequeue_signal(struct task_struct *tsk, const kernel_sigset_t *mask, struct siginfo *info) {
  int signr = __dequeue_signal(&tsk->pending, mask, info);
  if (!signr) {
    signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
    // A periodic real-time interval timer is re-armed when its signal is taken, not when it
    // fires: a process that never takes SIGALRM is not woken for nothing.
    struct signal_struct *sig = tsk->signal;
    if (signr == SIGALRM && sig->it_real_incr != 0 && !hrtimer_is_queued(&sig->real_timer)) {
      hrtimer_forward(&sig->real_timer, hrtimer_cb_get_time(&sig->real_timer), sig->it_real_incr);
      hrtimer_start_expires(&sig->real_timer, HRTIMER_MODE_ABS);
    }
  }
  recalc_sigpending();
  if (!signr) return 0;
  // A SIGCONT or SIGKILL arriving before the stop completes clears the bit and so cancels it.
  if (sig_kernel_stop(signr)) current->jobctl |= JOBCTL_STOP_DEQUEUED;
  if (((u32)info->si_code & __SI_MASK) == (u32)__SI_TIMER && info->_sifields._timer._sys_private)
    rearm_posix_timer(tsk, info);
  return signr;
}

// --- Group stop ---------------------------------------------------------------------------

// Consumes t's share of a pending group stop; true when that completed the stop (the caller
// then tells the parent). Siglock held.
static bool task_participate_group_stop(struct task_struct *t) {
  struct signal_struct *sig = t->signal;
  bool consume = t->jobctl & JOBCTL_STOP_CONSUME;
  task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
  if (!consume) return false;
  if (!WARN_ON_ONCE(sig->group_stop_count == 0)) sig->group_stop_count--;
  if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
    // Only the stop state changes: init stays unkillable while stopped.
    sig->flags = SIGNAL_STOP_STOPPED | (sig->flags & SIGNAL_UNKILLABLE);
    return true;
  }
  return false;
}

// Starts or joins a group stop. True when the caller stopped (and was woken again), with the
// siglock released; false with it held when no stop applies or the task is traced (which then
// reports through a trap). The analysis cannot follow a release that depends on the answer.
static bool do_signal_stop(int signr) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct signal_struct *sig = current->signal;
  if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
    const unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || group_exiting(sig)) return false;
    // A stop that is already complete keeps the signal it was reported with.
    if (!(sig->flags & SIGNAL_STOP_STOPPED)) sig->group_exit_code = signr;
    sig->group_stop_count = 0;
    if (task_set_jobctl_pending(current, signr | gstop)) sig->group_stop_count++;
    for (struct task_struct *t = next_thread(current); t != current; t = next_thread(t)) {
      if (!(t->state & TASK_STOPPED) && task_set_jobctl_pending(t, signr | gstop)) {
        sig->group_stop_count++;
        if (!(t->ptrace & PT_SEIZED))
          signal_wake_up(t, false);
        else
          ptrace_trap_notify(t);
      }
    }
  }
  if (current->ptrace) {
    task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    return false;
  }
  int notify = task_participate_group_stop(current) ? CLD_STOPPED : 0;
  __set_current_state(TASK_STOPPED | TASK_WAKEKILL);
  spin_unlock_irq(&current->sighand->siglock);
  if (notify) {
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(current, false, notify);
    read_unlock(&tasklist_lock);
  }
  freezable_schedule();
  return true;
}

// --- Traced stops -------------------------------------------------------------------------

void ptrace_stop(int exit_code, int why, int clear_code, struct siginfo *info) {
  bool gstop_done = false;
  set_current_state(TASK_TRACED | TASK_WAKEKILL);
  current->last_siginfo = info;
  current->exit_code = exit_code;
  if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
    gstop_done = task_participate_group_stop(current);
  // The traced state is visible before the trapping bit clears, so a tracer waiting on that bit
  // finds the task traced.
  task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
  if (info && ((info->si_code & 0xffff) >> 8) == PTRACE_EVENT_STOP)
    task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
  task_clear_jobctl_trapping(current);
  spin_unlock_irq(&current->sighand->siglock);

  read_lock(&tasklist_lock);
  // VX_STANDIN(mm): a tracer sharing an address space that is being dumped is not waited for
  // once core dumps exist; none is dumped yet.
  if (current->ptrace) {
    do_notify_parent_cldstop(current, true, why);
    if (gstop_done && ptrace_reparented(current)) do_notify_parent_cldstop(current, false, why);
    read_unlock(&tasklist_lock);
    freezable_schedule();
  } else {
    if (gstop_done) do_notify_parent_cldstop(current, false, why);
    __set_current_state(TASK_RUNNING);
    if (clear_code) current->exit_code = 0;
    read_unlock(&tasklist_lock);
  }

  spin_lock_irq(&current->sighand->siglock);
  current->last_siginfo = nullptr;
  current->jobctl &= ~JOBCTL_LISTENING;
  // Signals that arrived while stopped become visible now.
  recalc_sigpending_tsk(current);
}

void ptrace_do_notify(int signr, int exit_code, int why) {
  struct siginfo info = {};
  info.si_signo = signr;
  info.si_code = exit_code;
  info._sifields._kill._pid = task_pid_vnr(current);
  info._sifields._kill._uid = record_uid(current);
  ptrace_stop(exit_code, why, 1, &info);
}

void ptrace_notify(int exit_code) {
  BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
  if (current->task_works) task_work_run();
  spin_lock_irq(&current->sighand->siglock);
  ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
  spin_unlock_irq(&current->sighand->siglock);
}

void ptrace_trap_notify(struct task_struct *t) {
  WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
  task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
  signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? TASK_TRACED : 0);
}

// The job-control trap of a traced task (siglock held): a seized task reports the group stop
// (or, outside one, a plain trap) as an event stop; an attached one stops with the signal.
static void do_jobctl_trap() VX_REQUIRES(current->sighand->siglock) {
  struct signal_struct *signal = current->signal;
  int signr = current->jobctl & JOBCTL_STOP_SIGMASK;
  if (current->ptrace & PT_SEIZED) {
    if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED)) signr = SIGTRAP;
    WARN_ON_ONCE(!signr);
    ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
  } else {
    WARN_ON_ONCE(!signr);
    ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
    current->exit_code = 0;
  }
}

// A dequeued signal of a traced task goes to the tracer first, which may cancel or replace it.
// Returns the signal to act on, or 0.
static int ptrace_signal(int signr, struct siginfo *info) VX_REQUIRES(current->sighand->siglock) {
  current->jobctl |= JOBCTL_STOP_DEQUEUED;
  ptrace_stop(signr, CLD_TRAPPED, 0, info);
  signr = current->exit_code;
  if (signr == 0) return 0;
  current->exit_code = 0;
  if (signr != info->si_signo) {
    memset(info, 0, sizeof(*info));
    info->si_signo = signr;
    info->si_code = SI_USER;
    rcu_read_lock();
    info->_sifields._kill._pid = __task_pid_nr_ns(current->parent, PIDTYPE_PID, task_active_pid_ns(current));
    info->_sifields._kill._uid = record_uid(current->parent);
    rcu_read_unlock();
  }
  if (sigismember(&current->blocked, signr)) {
    (void)__send_signal(signr, info, current, false);
    return 0;
  }
  return signr;
}

// --- Parent notification ------------------------------------------------------------------

// The common head of a SIGCHLD record about tsk for `parent`.
static void fill_child_record(struct siginfo *info, int sig, struct task_struct *tsk, struct task_struct *parent) {
  memset(info, 0, sizeof(*info));
  info->si_signo = sig;
  rcu_read_lock();
  info->_sifields._kill._pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
  rcu_read_unlock();
  info->_sifields._kill._uid = record_uid(tsk);
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why) {
  struct task_struct *parent;
  if (for_ptracer) {
    parent = tsk->parent;
  } else {
    tsk = tsk->group_leader;
    parent = tsk->real_parent;
  }
  struct siginfo info;
  fill_child_record(&info, SIGCHLD, tsk, parent);
  info.si_code = __SI_CHLD | why;
  info._sifields._sigchld._utime = (long)jiffies_to_clock_t(tsk->utime);
  info._sifields._sigchld._stime = (long)jiffies_to_clock_t(tsk->stime);
  switch (why) {
    case CLD_CONTINUED: info._sifields._sigchld._status = SIGCONT; break;
    case CLD_STOPPED: info._sifields._sigchld._status = tsk->signal->group_exit_code & 0x7f; break;
    default: info._sifields._sigchld._status = tsk->exit_code & 0x7f; break;
  }

  struct sighand_struct *sighand = parent->sighand;
  unsigned long flags = spin_lock_irqsave_raw(&sighand->siglock);
  const struct k_sigaction *act = &sighand->action[SIGCHLD - 1];
  if (act->handler != SIG_IGN && !(act->sa_flags & SA_NOCLDSTOP)) (void)__group_send_sig_info(SIGCHLD, &info, parent);
  // A waiter in wait() wakes whether or not a signal went out.
  __wake_up_parent(tsk, parent);
  spin_unlock_irqrestore(&sighand->siglock, flags);
}

bool do_notify_parent(struct task_struct *tsk, int sig) {
  BUG_ON(sig == -1);
  BUG_ON(stopped_or_traced(tsk));
  BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

  // A parent that has run a new program since the fork does not expect the chosen signal.
  if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id) sig = SIGCHLD;

  struct siginfo info;
  fill_child_record(&info, sig, tsk, tsk->parent);
  info._sifields._sigchld._utime = (long)jiffies_to_clock_t(tsk->utime + tsk->signal->utime);
  info._sifields._sigchld._stime = (long)jiffies_to_clock_t(tsk->stime + tsk->signal->stime);
  if (tsk->exit_code & 0x80) {
    info.si_code = __SI_CHLD | CLD_DUMPED;
    info._sifields._sigchld._status = tsk->exit_code & 0x7f;
  } else if (tsk->exit_code & 0x7f) {
    info.si_code = __SI_CHLD | CLD_KILLED;
    info._sifields._sigchld._status = tsk->exit_code & 0x7f;
  } else {
    info.si_code = __SI_CHLD | CLD_EXITED;
    info._sifields._sigchld._status = tsk->exit_code >> 8;
  }

  bool autoreap = false;
  struct sighand_struct *psig = tsk->parent->sighand;
  unsigned long flags = spin_lock_irqsave_raw(&psig->siglock);
  const struct k_sigaction *act = &psig->action[SIGCHLD - 1];
  if (!tsk->ptrace && sig == SIGCHLD && (act->handler == SIG_IGN || (act->sa_flags & SA_NOCLDWAIT))) {
    // Nobody will wait for this child: it is reaped at once. SA_NOCLDWAIT still sends SIGCHLD.
    autoreap = true;
    if (act->handler == SIG_IGN) sig = 0;
  }
  if (sig > 0 && valid_signal(sig)) (void)__group_send_sig_info(sig, &info, tsk->parent);
  __wake_up_parent(tsk, tsk->parent);
  spin_unlock_irqrestore(&psig->siglock, flags);
  return autoreap;
}

// --- Delivery -----------------------------------------------------------------------------

static void print_fatal_signal(int signr) {
  printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
  show_regs(current_pt_regs());
}

// The siglock is dropped and taken again around every step that may sleep or take the tasklist
// lock, and a group stop releases it only when it stopped: the analysis cannot follow those
// conditional releases through the relock loop.
bool get_signal(struct ksignal *ksig) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct sighand_struct *sighand = current->sighand;
  struct signal_struct *signal = current->signal;
  int signr;

  if (current->task_works) task_work_run();
  try_to_freeze();

relock:
  spin_lock_irq(&sighand->siglock);
  // A stop or continue that the parent has not heard of yet: the first thread through reports it.
  if (signal->flags & SIGNAL_CLD_MASK) {
    int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
    signal->flags &= ~SIGNAL_CLD_MASK;
    spin_unlock_irq(&sighand->siglock);
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(current, false, why);
    struct task_struct *leader = current->group_leader;
    if (leader->ptrace && ptrace_reparented(leader)) do_notify_parent_cldstop(leader, true, why);
    read_unlock(&tasklist_lock);
    goto relock;
  }

  for (;;) {
    if ((current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0)) goto relock;
    if (current->jobctl & JOBCTL_TRAP_MASK) {
      do_jobctl_trap();
      spin_unlock_irq(&sighand->siglock);
      goto relock;
    }

    signr = dequeue_signal(current, &current->blocked, &ksig->info);
    if (!signr) break;
    if (current->ptrace && signr != SIGKILL) {
      signr = ptrace_signal(signr, &ksig->info);
      if (!signr) continue;
    }

    struct k_sigaction *ka = &sighand->action[signr - 1];
    if (ka->handler == SIG_IGN) continue;
    if (ka->handler != SIG_DFL) {
      ksig->ka = *ka;
      if (ka->sa_flags & SA_RESETHAND) ka->handler = SIG_DFL;
      break;
    }

    // The default action.
    if (sig_kernel_ignore(signr)) continue;
    // Init takes only the signals nobody can refuse.
    if ((signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr)) continue;
    if (sig_kernel_stop(signr)) {
      // Terminal stops of an orphaned process group are dropped: nobody could continue it.
      if (signr != SIGSTOP) {
        spin_unlock_irq(&sighand->siglock);
        if (is_current_pgrp_orphaned()) goto relock;
        spin_lock_irq(&sighand->siglock);
      }
      if (do_signal_stop(ksig->info.si_signo)) goto relock;
      continue;  // a SIGCONT came first
    }

    spin_unlock_irq(&sighand->siglock);
    current->flags |= TF_SIGNALED;
    if (sig_kernel_coredump(signr)) {
      if (print_fatal_signals) print_fatal_signal(ksig->info.si_signo);
      // VX_STANDIN(fs): the core dump is written here once core dumps exist; until then the
      // status carries no dump bit.
    }
    do_group_exit(ksig->info.si_signo);
  }
  spin_unlock_irq(&sighand->siglock);
  ksig->sig = signr;
  return signr > 0;
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping) {
  if (failed) {
    force_sigsegv(ksig->sig, current);
    return;
  }
  clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  kernel_sigset_t blocked;
  sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
  if (!(ksig->ka.sa_flags & SA_NODEFER)) sigaddset(&blocked, ksig->sig);
  set_current_blocked(&blocked);
  if (stepping) ptrace_notify(SIGTRAP);
}

// --- Hand-over of process-wide signals ----------------------------------------------------

// Gives the group's pending signals in `which` to other threads that do not block them.
// Siglock held.
static void retarget_shared_pending(struct task_struct *tsk, kernel_sigset_t *which) {
  kernel_sigset_t retarget;
  sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
  if (sigisemptyset(&retarget)) return;
  for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
    if (t->flags & TF_EXITING) continue;
    kernel_sigset_t takes;
    sigandnsets(&takes, &retarget, &t->blocked);
    if (sigisemptyset(&takes)) continue;
    sigandnsets(&retarget, &retarget, &takes);
    if (!test_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING)) signal_wake_up(t, false);
    if (sigisemptyset(&retarget)) break;
  }
}

void exit_signals(struct task_struct *tsk) {
  cgroup_threadgroup_change_begin(tsk);
  if (thread_group_empty(tsk) || group_exiting(tsk->signal)) {
    tsk->flags |= TF_EXITING;
    cgroup_threadgroup_change_end(tsk);
    return;
  }
  spin_lock_irq(&tsk->sighand->siglock);
  // From here on this thread is no candidate for process-wide signals.
  tsk->flags |= TF_EXITING;
  cgroup_threadgroup_change_end(tsk);
  int group_stop = 0;
  if (test_ti_thread_flag(task_thread_info(tsk), TIF_SIGPENDING)) {
    kernel_sigset_t unblocked = tsk->blocked;
    signotset(&unblocked);
    retarget_shared_pending(tsk, &unblocked);
    if ((tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk)) group_stop = CLD_STOPPED;
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (group_stop) {
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(tsk, false, group_stop);
    read_unlock(&tasklist_lock);
  }
}

static void __set_task_blocked(struct task_struct *tsk, const kernel_sigset_t *newset) {
  if (test_ti_thread_flag(task_thread_info(tsk), TIF_SIGPENDING) && !thread_group_empty(tsk)) {
    kernel_sigset_t newblocked;
    sigandnsets(&newblocked, newset, &tsk->blocked);
    retarget_shared_pending(tsk, &newblocked);
  }
  tsk->blocked = *newset;
  recalc_sigpending();
}

void __set_current_blocked(const kernel_sigset_t *newset) {
  struct task_struct *tsk = current;
  bool same = true;
  for (int i = 0; i < _NSIG_WORDS; i++) same &= tsk->blocked.sig[i] == newset->sig[i];
  if (same) return;
  spin_lock_irq(&tsk->sighand->siglock);
  __set_task_blocked(tsk, newset);
  spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(kernel_sigset_t *newset) {
  sigdelsetmask(newset, SIG_KERNEL_ONLY_MASK);
  __set_current_blocked(newset);
}

void set_restore_sigmask() {
  set_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  // The mask comes back only on the way through delivery, which needs a pending signal.
  WARN_ON(!test_ti_thread_flag(current_thread_info(), TIF_SIGPENDING));
}

const char *arch_vma_name(struct vm_area_struct *) { return nullptr; }
