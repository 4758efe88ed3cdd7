// Signal delivery, job control and the parent's notifications on the running system, with
// kernel threads as the processes. A thread takes its signals by calling get_signal itself (as
// the way back to user mode does); a "handler" is an address that is never run, which makes
// get_signal hand the signal out. Each case runs in a subject process of its own, a child of the
// test runner (init).
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/hrtimer.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <vorex/timekeeping.h>
#include <asm/thread_info.h>

#include "subject.h"
#include "wait_until.h"

namespace {

void (*const kHandler)(int) = (void (*)(int))0x00400000;

using ktest_subject::run_in_subject;
using ktest_subject::task_of;

void send(struct task_struct *t, int sig, bool group) {
  spin_lock_irq(&t->sighand->siglock);
  (void)__send_signal(sig, SEND_SIG_PRIV, t, group);
  spin_unlock_irq(&t->sighand->siglock);
}

// Marks sig pending in t's own set (or the group's) without the sender's filter: what a forced
// or already queued signal looks like to delivery.
void mark_pending(struct task_struct *t, int sig, bool group) {
  spin_lock_irq(&t->sighand->siglock);
  sigaddset(group ? &t->signal->shared_pending.signal : &t->pending.signal, sig);
  signal_wake_up(t, false);
  spin_unlock_irq(&t->sighand->siglock);
}

void set_action(int sig, void (*handler)(int), unsigned int flags) {
  struct k_sigaction ka = {};
  ka.handler = handler;
  ka.sa_flags = flags;
  (void)do_sigaction(sig, &ka, nullptr);
}

void set_blocked_all(bool all) {
  kernel_sigset_t set = {};
  if (all) signotset(&set);
  set_current_blocked(&set);
}

bool group_pending(struct task_struct *t, int sig) {
  spin_lock_irq(&t->sighand->siglock);
  bool r = sigismember(&t->signal->shared_pending.signal, sig);
  spin_unlock_irq(&t->sighand->siglock);
  return r;
}

void drop_group_pending(struct task_struct *t, int sig) {
  spin_lock_irq(&t->sighand->siglock);
  sigdelset(&t->signal->shared_pending.signal, sig);
  spin_unlock_irq(&t->sighand->siglock);
}

// --- Order, actions and records ---------------------------------------------------------------

void order_and_actions(struct ktest_ctx *ctx) {
  const int rt1 = SIGRTMIN + 1, rt2 = SIGRTMIN + 2;
  for (int sig : (const int[]){SIGINT, SIGSEGV, rt1, rt2}) set_action(sig, kHandler, 0);
  set_action(SIGUSR1, kHandler, SA_RESETHAND);
  set_blocked_all(true);
  for (int sig : (const int[]){rt2, SIGINT, rt1, SIGUSR1, SIGSEGV}) send(current, sig, false);
  set_blocked_all(false);

  // Faults first among the classic signals, every classic one before the real-time ones, and
  // real-time ones by number.
  static const int want[] = {SIGSEGV, SIGINT, SIGUSR1, SIGRTMIN + 1, SIGRTMIN + 2};
  struct ksignal k;
  for (int sig : want) {
    KEXPECT_TRUE(get_signal(&k));
    KEXPECT_EQ(sig, k.sig);
    KEXPECT_EQ(sig, k.info.si_signo);
    KEXPECT_TRUE(k.ka.handler == kHandler);
  }
  KEXPECT_TRUE(!(get_signal(&k)));
  KEXPECT_TRUE(!(signal_pending(current)));
  // The reset-on-delivery handler ran once; the others stay.
  KEXPECT_TRUE(current->sighand->action[SIGUSR1 - 1].handler == SIG_DFL);
  KEXPECT_TRUE(current->sighand->action[SIGINT - 1].handler == kHandler);

  // Ignored by action, ignored by default, and (for init) every default-fatal signal but the
  // two nobody can refuse: taken off the queue with nothing handed out. A blocked one stays.
  set_action(SIGTERM, SIG_IGN, 0);
  set_action(SIGHUP, kHandler, 0);
  kernel_sigset_t hup = {};
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hup, nullptr);
  for (int sig : (const int[]){SIGTERM, SIGCHLD, SIGWINCH, SIGCONT, SIGHUP}) mark_pending(current, sig, false);
  spin_lock_irq(&current->sighand->siglock);
  current->signal->flags |= SIGNAL_UNKILLABLE;
  spin_unlock_irq(&current->sighand->siglock);
  set_action(SIGTERM, SIG_DFL, 0);
  mark_pending(current, SIGUSR2, true);
  mark_pending(current, SIGTERM, false);
  KEXPECT_TRUE(!(get_signal(&k)));
  spin_lock_irq(&current->sighand->siglock);
  current->signal->flags &= ~SIGNAL_UNKILLABLE;
  KEXPECT_EQ(sigmask(SIGHUP), current->pending.signal.sig[0]);
  KEXPECT_EQ(0ul, current->signal->shared_pending.signal.sig[0]);
  sigemptyset(&current->pending.signal);
  spin_unlock_irq(&current->sighand->siglock);
  set_blocked_all(false);
}

// Queued entries: a second entry keeps the number pending; a kernel-made record carries only its
// first 32 bytes, one from user space all 128; a number without an entry gets a made-up record.
void queued_records(struct ktest_ctx *ctx) {
  static struct sigqueue q[4];
  const int rt = SIGRTMIN + 1;
  for (int i = 0; i < 4; i++) {
    memset(&q[i], 0, sizeof(q[i]));
    INIT_LIST_HEAD(&q[i].list);
    q[i].flags = SIGQUEUE_PREALLOC;  // ours: delivery must not free them
    q[i].info.si_signo = rt;
    q[i].info.si_code = -1;
    q[i].info._sifields._pad[2] = i + 1;  // the value (offset 20)
    q[i].info._sifields._pad[7] = 0x66;   // offset 40
  }
  q[3].info.si_signo = SIGUSR2;
  q[3].info.si_code = SI_KERNEL;
  set_blocked_all(true);
  struct task_struct *me = current;
  kernel_sigset_t none = {};
  struct siginfo info;
  spin_lock_irq(&me->sighand->siglock);
  for (int i = 0; i < 4; i++) {
    list_add_tail(&q[i].list, &me->pending.list);
    sigaddset(&me->pending.signal, q[i].info.si_signo);
  }
  sigaddset(&me->pending.signal, SIGHUP);
  KEXPECT_EQ(SIGHUP, dequeue_signal(me, &none, &info));
  KEXPECT_EQ(SI_USER, info.si_code);
  KEXPECT_EQ(0, info._sifields._kill._pid);
  KEXPECT_EQ(SIGUSR2, dequeue_signal(me, &none, &info));
  KEXPECT_EQ(SI_KERNEL, info.si_code);
  KEXPECT_EQ(0, info._sifields._pad[7]);
  for (int i = 0; i < 3; i++) {
    KEXPECT_EQ(rt, dequeue_signal(me, &none, &info));
    KEXPECT_EQ(i + 1, info._sifields._pad[2]);
    KEXPECT_EQ(0x66, info._sifields._pad[7]);
    KEXPECT_EQ(i < 2, sigismember(&me->pending.signal, rt));
  }
  KEXPECT_EQ(0, dequeue_signal(me, &none, &info));
  KEXPECT_TRUE(list_empty(&me->pending.list));
  // A dequeued stop signal arms the group stop.
  sigaddset(&me->pending.signal, SIGTTIN);
  KEXPECT_EQ(SIGTTIN, dequeue_signal(me, &none, &info));
  KEXPECT_TRUE(me->jobctl & JOBCTL_STOP_DEQUEUED);
  me->jobctl = 0;
  spin_unlock_irq(&me->sighand->siglock);
  set_blocked_all(false);
}

enum hrtimer_restart alarm_fired(struct hrtimer *) { return HRTIMER_NORESTART; }

// Taking the group's SIGALRM re-arms a periodic interval timer from now, by whole intervals; a
// one-shot timer, or a SIGALRM sent to one thread, leaves it alone.
void alarm_rearm(struct ktest_ctx *ctx) {
  static const struct {
    ktime_t incr;
    bool group, rearmed;
  } cases[] = {{2 * 1000 * 1000, true, true}, {0, true, false}, {2 * 1000 * 1000, false, false}};
  struct task_struct *me = current;
  struct signal_struct *sig = me->signal;
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  sig->real_timer.function = alarm_fired;
  set_blocked_all(true);
  kernel_sigset_t none = {};
  struct siginfo info;
  for (const auto &c : cases) {
    const ktime_t start = ktime_get() - 5 * 1000 * 1000;  // fired 5 ms ago
    hrtimer_set_expires(&sig->real_timer, start);
    sig->it_real_incr = c.incr;
    spin_lock_irq(&me->sighand->siglock);
    sigaddset(c.group ? &sig->shared_pending.signal : &me->pending.signal, SIGALRM);
    const ktime_t now = ktime_get();
    KEXPECT_EQ(SIGALRM, dequeue_signal(me, &none, &info));
    spin_unlock_irq(&me->sighand->siglock);
    KEXPECT_EQ(c.rearmed, hrtimer_is_queued(&sig->real_timer));
    if (c.rearmed) {
      ktime_t next = hrtimer_get_expires(&sig->real_timer);
      KEXPECT_TRUE(next > now);
      KEXPECT_EQ(0ll, (long long)((next - start) % c.incr));
    }
    hrtimer_cancel(&sig->real_timer);
  }
  sig->it_real_incr = 0;
  set_blocked_all(false);
}

// --- Group stop and continue --------------------------------------------------------------

struct stop_group {
  int done;
  struct completion ready;
  struct task_struct *threads[3];
  bool orphan;  // the leader starts a session of its own first
  bool own_group;
};
stop_group sg;

// Each thread takes its signals until told to end.
int take_signals(void *arg) {
  auto *g = static_cast<stop_group *>(arg);
  while (!READ_ONCE(g->done)) {
    if (signal_pending(current)) {
      struct ksignal k;
      (void)get_signal(&k);
      continue;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    if (!signal_pending(current) && !READ_ONCE(g->done)) schedule_timeout(1);
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}
int stop_group_leader(void *arg) {
  auto *g = static_cast<stop_group *>(arg);
  if (g->orphan) (void)sys_setsid();
  if (g->own_group) (void)sys_setpgid(0, 0);
  g->threads[0] = current;
  for (int i = 1; i < 3; i++) {
    pid_t tid = kernel_thread(take_signals, g, CL_THREAD | CL_SHARE_SIGHAND);
    g->threads[i] = task_of(tid);
  }
  complete(&g->ready);
  return take_signals(g);
}
pid_t start_stop_group(int nthreads_unused, bool orphan, bool own_group) {
  (void)nthreads_unused;
  memset(&sg, 0, sizeof(sg));
  init_completion(&sg.ready);
  sg.orphan = orphan;
  sg.own_group = own_group;
  pid_t pid = kernel_thread(stop_group_leader, &sg, SIGCHLD);
  wait_for_completion(&sg.ready);
  return pid;
}
void end_stop_group(struct ktest_ctx *ctx, pid_t pid) {
  WRITE_ONCE(sg.done, 1);
  for (int i = 1; i < 3; i++) {
    if (sg.threads[i]) {
      wake_up_process(sg.threads[i]);
      put_task_struct(sg.threads[i]);
    }
  }
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KEXPECT_EQ(0, status);
}
bool all_stopped() {
  for (auto *t : sg.threads)
    if (!(READ_ONCE(t->state) & TASK_STOPPED)) return false;
  return true;
}
bool none_stopped() {
  for (auto *t : sg.threads)
    if (READ_ONCE(t->state) & TASK_STOPPED) return false;
  return true;
}

// SIGSTOP stops all three threads and the parent hears once; SIGCONT continues them and the
// parent hears once more. With SA_NOCLDSTOP no signal comes, but wait() still wakes.
void stop_and_continue(struct ktest_ctx *ctx) {
  static const struct {
    unsigned int flags;
    bool unkillable;  // init's group: the stop and the continue leave it unkillable
  } cases[] = {{0, false}, {SA_NOCLDSTOP, false}, {0, true}};
  struct task_struct *me = current;
  kernel_sigset_t chld = {};
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);  // the waits below are not to be interrupted
  for (const auto &c : cases) {
    set_action(SIGCHLD, kHandler, c.flags);
    const bool signalled = !(c.flags & SA_NOCLDSTOP);
    pid_t pid = start_stop_group(3, false, false);
    struct task_struct *leader = sg.threads[0];
    if (c.unkillable) {
      spin_lock_irq(&leader->sighand->siglock);
      leader->signal->flags |= SIGNAL_UNKILLABLE;
      spin_unlock_irq(&leader->sighand->siglock);
      mark_pending(leader, SIGSTOP, true);  // init refuses a sent one: as if forced
    } else {
      send(leader, SIGSTOP, true);
    }

    struct waitid_info info = {};
    KEXPECT_EQ(0l, sys_waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT, nullptr));
    KEXPECT_EQ(CLD_STOPPED, info.si_code);
    KEXPECT_EQ(SIGSTOP, info.si_status);
    KEXPECT_WITHIN(1000, all_stopped());
    int status = -1;
    KEXPECT_EQ((long)pid, sys_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr));
    KEXPECT_EQ(0x177f, status);
    KEXPECT_EQ(0u, (unsigned int)leader->signal->group_stop_count);
    KEXPECT_EQ(SIGNAL_STOP_STOPPED | (c.unkillable ? SIGNAL_UNKILLABLE : 0u), leader->signal->flags);
    KEXPECT_EQ(signalled, group_pending(me, SIGCHLD));
    drop_group_pending(me, SIGCHLD);

    send(leader, SIGCONT, true);
    KEXPECT_EQ(0l, sys_waitid(P_PID, pid, &info, WCONTINUED | WNOWAIT, nullptr));
    KEXPECT_EQ(CLD_CONTINUED, info.si_code);
    KEXPECT_EQ(SIGCONT, info.si_status);
    KEXPECT_EQ((long)pid, sys_wait4(pid, &status, WCONTINUED | WNOHANG, nullptr));
    KEXPECT_EQ(0xffff, status);
    KEXPECT_WITHIN(1000, none_stopped());
    // The first thread through delivery reports the continue.
    KEXPECT_WITHIN(1000, !(READ_ONCE(leader->signal->flags) & SIGNAL_CLD_MASK));
    KEXPECT_EQ(c.unkillable ? SIGNAL_UNKILLABLE : 0u, leader->signal->flags & SIGNAL_UNKILLABLE);
    KEXPECT_EQ(signalled, group_pending(me, SIGCHLD));
    drop_group_pending(me, SIGCHLD);
    spin_lock_irq(&leader->sighand->siglock);
    leader->signal->flags &= ~SIGNAL_UNKILLABLE;
    spin_unlock_irq(&leader->sighand->siglock);
    end_stop_group(ctx, pid);
    drop_group_pending(me, SIGCHLD);  // the exit's
  }
  set_action(SIGCHLD, SIG_DFL, 0);
  set_blocked_all(false);
}

// A terminal stop of a process group that nobody outside could continue is dropped; SIGSTOP
// still stops it. A group whose parent sits in another group of the session stops on either.
void orphaned_group(struct ktest_ctx *ctx) {
  static const struct {
    bool orphan;
    int sig;
    bool stops;
  } cases[] = {{true, SIGTSTP, false}, {true, SIGSTOP, true}, {false, SIGTSTP, true}};
  for (const auto &c : cases) {
    pid_t pid = start_stop_group(3, c.orphan, !c.orphan);
    struct task_struct *leader = sg.threads[0];
    send(leader, c.sig, true);
    if (c.stops) {
      KEXPECT_WITHIN(1000, all_stopped());
      send(leader, SIGCONT, true);
      KEXPECT_WITHIN(1000, none_stopped());
    } else {
      // Taken and dropped: nothing pending, nobody stopped.
      KEXPECT_WITHIN(1000, !group_pending(leader, c.sig) && !signal_pending(leader));
      KEXPECT_TRUE(none_stopped());
      KEXPECT_EQ(0u, leader->signal->flags & (SIGNAL_STOP_STOPPED | SIGNAL_CLD_MASK));
    }
    end_stop_group(ctx, pid);
  }
}

// --- Exit notification and hand-over ------------------------------------------------------

int exits_with(void *arg) { do_exit((long)arg); }

// A parent that ignores SIGCHLD gets its children reaped and no signal; SA_NOCLDWAIT reaps and
// signals; otherwise the child waits to be reaped and the parent is signalled.
void exit_notification(struct ktest_ctx *ctx) {
  static const struct {
    void (*handler)(int);
    unsigned int flags;
    bool reaped, signalled;
  } cases[] = {
      {SIG_IGN, 0, true, false},
      {kHandler, SA_NOCLDWAIT, true, true},
      {kHandler, 0, false, true},
  };
  kernel_sigset_t chld = {};
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  for (const auto &c : cases) {
    set_action(SIGCHLD, c.handler, c.flags);
    pid_t pid = kernel_thread(exits_with, (void *)(long)(7 << 8), SIGCHLD);
    int status = -1;
    long got = sys_wait4(pid, &status, 0, nullptr);
    if (c.reaped) {
      KEXPECT_EQ(-(long)ECHILD, got);
    } else {
      KEXPECT_EQ((long)pid, got);
      KEXPECT_EQ(7 << 8, status);
    }
    KEXPECT_EQ(c.signalled, group_pending(current, SIGCHLD));
    drop_group_pending(current, SIGCHLD);
  }
  set_action(SIGCHLD, SIG_DFL, 0);
  set_blocked_all(false);
}

struct handover {
  int done;
  int seen;  // the helper found a signal pending
  struct completion ready;
};
handover ho;
int handover_helper(void *) {
  complete(&ho.ready);
  while (!READ_ONCE(ho.done)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current)) WRITE_ONCE(ho.seen, 1);
    if (!READ_ONCE(ho.done)) schedule_timeout(1);
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}
int exits_with_pending(void *) {
  // Leaves a group signal that only this thread was told about.
  spin_lock_irq(&current->sighand->siglock);
  sigaddset(&current->signal->shared_pending.signal, SIGUSR2);
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  spin_unlock_irq(&current->sighand->siglock);
  return 0;
}

// A group signal pending for a thread that blocks it, or exits, goes to a thread that can take it.
void block_and_exit_hand_over(struct ktest_ctx *ctx) {
  memset(&ho, 0, sizeof(ho));
  init_completion(&ho.ready);
  pid_t tid = kernel_thread(handover_helper, nullptr, CL_THREAD | CL_SHARE_SIGHAND);
  KASSERT_TRUE(tid > 0);
  wait_for_completion(&ho.ready);
  set_blocked_all(false);
  spin_lock_irq(&current->sighand->siglock);
  sigaddset(&current->signal->shared_pending.signal, SIGUSR1);
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  spin_unlock_irq(&current->sighand->siglock);
  KEXPECT_EQ(0, READ_ONCE(ho.seen));
  kernel_sigset_t usr1 = {};
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  KEXPECT_WITHIN(1000, READ_ONCE(ho.seen));
  KEXPECT_TRUE(!(signal_pending(current)));  // blocked now: nothing for this thread
  WRITE_ONCE(ho.done, 1);
  drop_group_pending(current, SIGUSR1);
  set_blocked_all(false);
  KWAIT_WITHIN(1000, thread_group_empty(current));  // only this thread may take the next one

  // The exiting thread's SIGUSR2 reaches this one.
  KASSERT_TRUE(kernel_thread(exits_with_pending, nullptr, CL_THREAD | CL_SHARE_SIGHAND) > 0);
  KEXPECT_WITHIN(1000, signal_pending(current));
  KEXPECT_TRUE(group_pending(current, SIGUSR2));
  drop_group_pending(current, SIGUSR2);
  spin_lock_irq(&current->sighand->siglock);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
  KWAIT_WITHIN(1000, thread_group_empty(current));
}

// A frame that could not be built forces SIGSEGV, and a SIGSEGV handler is reset first so the
// second fault kills; a built one blocks the action's mask and, unless SA_NODEFER, the signal.
void setup_done(struct ktest_ctx *ctx) {
  static const struct {
    unsigned int flags;
    bool self_blocked;
  } cases[] = {{0, true}, {SA_NODEFER, false}};
  for (const auto &c : cases) {
    set_blocked_all(false);
    struct ksignal k = {};
    k.sig = SIGUSR1;
    k.ka.handler = kHandler;
    k.ka.sa_flags = c.flags;
    sigaddset(&k.ka.sa_mask, SIGUSR2);
    sigaddset(&k.ka.sa_mask, SIGKILL);
    set_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
    signal_setup_done(0, &k, 0);
    KEXPECT_TRUE(sigismember(&current->blocked, SIGUSR2));
    KEXPECT_TRUE(!(sigismember(&current->blocked, SIGKILL)));
    KEXPECT_EQ(c.self_blocked, sigismember(&current->blocked, SIGUSR1));
    KEXPECT_TRUE(!(test_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK)));
  }
  set_blocked_all(false);
  set_action(SIGSEGV, kHandler, 0);
  struct ksignal k = {};
  k.sig = SIGSEGV;
  signal_setup_done(1, &k, 0);
  KEXPECT_TRUE(signal_pending(current));
  KEXPECT_TRUE(current->sighand->action[SIGSEGV - 1].handler == SIG_DFL);
  spin_lock_irq(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
}

}  // namespace

KTEST_LATE(signal_delivery, order_and_actions) { run_in_subject(ctx, order_and_actions); }
KTEST_LATE(signal_delivery, queued_records) { run_in_subject(ctx, queued_records); }
KTEST_LATE(signal_delivery, alarm_rearm) { run_in_subject(ctx, alarm_rearm); }
KTEST_LATE(signal_delivery, stop_and_continue) { run_in_subject(ctx, stop_and_continue); }
KTEST_LATE(signal_delivery, orphaned_group) { run_in_subject(ctx, orphaned_group); }
KTEST_LATE(signal_delivery, exit_notification) { run_in_subject(ctx, exit_notification); }
KTEST_LATE(signal_delivery, block_and_exit_hand_over) { run_in_subject(ctx, block_and_exit_hand_over); }
KTEST_LATE(signal_delivery, setup_done) { run_in_subject(ctx, setup_done); }
