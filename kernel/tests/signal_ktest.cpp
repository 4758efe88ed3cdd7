// Signal generation and sending on the running system. Each case runs in a subject process of
// its own (a child of the test runner, which is init); its targets are children that sleep
// uninterruptibly, so what is sent stays in their pending sets to be looked at (kernel threads
// never pass the return to user mode that would take it).
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/sprintf.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <asm/thread_info.h>

#include "log_scan.h"
#include "subject.h"
#include "wait_until.h"

namespace {

using ktest_subject::run_in_subject;
using ktest_subject::task_of;

// A target: a process (and `threads` more threads of it) asleep until released.
struct sleeper {
  struct completion go;
  struct completion started;
  pid_t pid;
  struct task_struct *task;
};
int sleeper_fn(void *arg) {
  auto *s = static_cast<sleeper *>(arg);
  complete(&s->started);
  wait_for_completion(&s->go);
  return 0;
}

void start_sleeper(struct ktest_ctx *ctx, sleeper *s) {
  init_completion(&s->go);
  init_completion(&s->started);
  s->pid = kernel_thread(sleeper_fn, s, SIGCHLD);
  KASSERT_TRUE(s->pid > 0);
  wait_for_completion(&s->started);
  s->task = task_of(s->pid);
  KASSERT_TRUE(s->task != nullptr);
}

void stop_sleeper(struct ktest_ctx *ctx, sleeper *s) {
  complete_all(&s->go);
  int status;
  KEXPECT_EQ((long)s->pid, sys_wait4(s->pid, &status, 0, nullptr));
  put_task_struct(s->task);
}

// Blocks (or unblocks) sig in t.
void set_blocked(struct task_struct *t, int sig, bool block) {
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  if (block)
    sigaddset(&t->blocked, sig);
  else
    sigdelset(&t->blocked, sig);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// The entries of a set for sig, in queue order: their records (at most `max`); the count.
int entries_of(struct task_struct *t, struct sigpending *p, int sig, struct siginfo *out = nullptr, int max = 0) {
  unsigned long flags;
  int n = 0;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  struct sigqueue *q;
  list_for_each_entry(q, &p->list, list) {
    if (q->info.si_signo != sig) continue;
    if (n < max) out[n] = q->info;
    n++;
  }
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return n;
}

bool pending_in(struct sigpending *p, int sig) { return sigismember(&p->signal, sig); }

int queued_for_root() { return atomic_read(&root_user.sigpending); }

long queue_with_value(pid_t pid, int sig, int value, int code = SI_QUEUE) {
  struct siginfo info;
  memset(&info, 0, sizeof(info));
  info.si_code = code;
  info._sifields._rt._sigval = value;
  return sys_rt_sigqueueinfo(pid, sig, &info);
}

// ---- Queues -------------------------------------------------------------------------------------

void classic_and_realtime_queues(struct ktest_ctx *ctx) {
  static sleeper s;
  start_sleeper(ctx, &s);
  struct task_struct *t = s.task;
  int base = queued_for_root();

  // Two SIGUSR1 while blocked: one entry, from kill() by this process.
  set_blocked(t, SIGUSR1, true);
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGUSR1));
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGUSR1));
  struct siginfo rec[3];
  KEXPECT_EQ(1, entries_of(t, &t->signal->shared_pending, SIGUSR1, rec, 1));
  KEXPECT_EQ(SI_USER, rec[0].si_code);
  KEXPECT_EQ(task_tgid_vnr(current), rec[0]._sifields._kill._pid);

  // A real-time signal queues every instance with its own record, in order.
  int rt = SIGRTMIN + 1;
  set_blocked(t, rt, true);
  for (int v = 1; v <= 3; v++) KEXPECT_EQ(0l, queue_with_value(s.pid, rt, v));
  KEXPECT_EQ(3, entries_of(t, &t->signal->shared_pending, rt, rec, 3));
  for (int i = 0; i < 3; i++) KEXPECT_EQ(i + 1, rec[i]._sifields._rt._sigval);
  KEXPECT_EQ(base + 4, queued_for_root());

  // At the limit of the target's user, a user record fails, kill() still marks the signal
  // pending (without a record), and a classic signal still gets one.
  t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = (unsigned long)queued_for_root();
  int rt2 = SIGRTMIN + 2;
  set_blocked(t, rt2, true);
  set_blocked(t, SIGUSR2, true);
  int saved_print = print_fatal_signals;
  print_fatal_signals = 1;
  u64 from = log_seq_now();
  KEXPECT_EQ(-(long)EAGAIN, queue_with_value(s.pid, rt2, 9));
  print_fatal_signals = saved_print;
  char line[64];
  snprintf(line, sizeof(line), "/%d: reached RLIMIT_SIGPENDING, dropped signal 34", task_pid_vnr(current));
  KEXPECT_TRUE(log_has(from, line));
  KEXPECT_TRUE(!pending_in(&t->signal->shared_pending, rt2));
  KEXPECT_EQ(0l, sys_kill(s.pid, rt2));
  KEXPECT_TRUE(pending_in(&t->signal->shared_pending, rt2));
  KEXPECT_EQ(0, entries_of(t, &t->signal->shared_pending, rt2));
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGUSR2));
  KEXPECT_EQ(1, entries_of(t, &t->signal->shared_pending, SIGUSR2));
  t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = RLIM_INFINITY;

  // Flushing gives every charge back.
  flush_signals(t);
  KEXPECT_EQ(base, queued_for_root());
  KEXPECT_TRUE(sigisemptyset(&t->signal->shared_pending.signal));
  stop_sleeper(ctx, &s);
}

// Stop signals and SIGCONT cancel each other at generation, blocked or not; a default-ignored
// signal is dropped unless blocked.
void stop_continue_and_ignored(struct ktest_ctx *ctx) {
  static sleeper s;
  start_sleeper(ctx, &s);
  struct task_struct *t = s.task;
  struct sigpending *shared = &t->signal->shared_pending;

  set_blocked(t, SIGCONT, true);
  set_blocked(t, SIGTSTP, true);
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCONT));
  KEXPECT_TRUE(pending_in(shared, SIGCONT));
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGSTOP));
  KEXPECT_TRUE(!pending_in(shared, SIGCONT));
  KEXPECT_EQ(0, entries_of(t, shared, SIGCONT));
  KEXPECT_TRUE(pending_in(shared, SIGSTOP));
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGTSTP));
  // A completed group stop is reported as continued.
  t->signal->flags = SIGNAL_STOP_STOPPED;
  t->signal->group_exit_code = SIGSTOP;
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCONT));
  KEXPECT_TRUE(!pending_in(shared, SIGSTOP) && !pending_in(shared, SIGTSTP));
  KEXPECT_EQ(0, entries_of(t, shared, SIGTSTP));
  KEXPECT_TRUE(pending_in(shared, SIGCONT));
  KEXPECT_EQ(SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED, t->signal->flags);
  KEXPECT_EQ(0, t->signal->group_exit_code);
  // A stop in progress is reported as stopped.
  t->signal->flags = 0;
  t->signal->group_stop_count = 1;
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCONT));
  KEXPECT_EQ(SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED, t->signal->flags);
  KEXPECT_EQ(0u, t->signal->group_stop_count);
  t->signal->flags = 0;

  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCHLD));
  KEXPECT_TRUE(!pending_in(shared, SIGCHLD));
  set_blocked(t, SIGCHLD, true);
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCHLD));
  KEXPECT_TRUE(pending_in(shared, SIGCHLD));
  flush_signals(t);
  stop_sleeper(ctx, &s);
}

// The job-control word: what may be set and when, what a clear takes along; SIGCONT cancels a
// pending stop. The handler-table operations of kernel threads and exec.
void jobctl_and_handlers(struct ktest_ctx *ctx) {
  static sleeper s;
  start_sleeper(ctx, &s);
  struct task_struct *t = s.task;
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  KEXPECT_TRUE(task_set_jobctl_pending(t, SIGTSTP | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME));
  KEXPECT_TRUE(task_set_jobctl_pending(t, SIGSTOP | JOBCTL_TRAP_STOP | JOBCTL_TRAPPING));
  t->jobctl |= JOBCTL_STOP_DEQUEUED;
  KEXPECT_EQ((unsigned long)(SIGSTOP | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_TRAP_STOP | JOBCTL_TRAPPING |
                             JOBCTL_STOP_DEQUEUED),
             t->jobctl);
  task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
  KEXPECT_EQ((unsigned long)(SIGSTOP | JOBCTL_TRAP_STOP | JOBCTL_TRAPPING), t->jobctl);
  task_clear_jobctl_pending(t, JOBCTL_TRAP_STOP);
  KEXPECT_EQ((unsigned long)SIGSTOP, t->jobctl);  // no pending bit left: not trapping either
  // A task being killed or exiting takes no new job-control work.
  sigaddset(&t->pending.signal, SIGKILL);
  set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  KEXPECT_TRUE(!task_set_jobctl_pending(t, JOBCTL_STOP_PENDING));
  sigdelset(&t->pending.signal, SIGKILL);
  t->flags |= TF_EXITING;
  KEXPECT_TRUE(!task_set_jobctl_pending(t, JOBCTL_STOP_PENDING));
  t->flags &= ~TF_EXITING;
  t->jobctl = SIGSTOP | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCONT));
  KEXPECT_EQ((unsigned long)SIGSTOP, t->jobctl);

  // Exec keeps SIG_IGN unless told otherwise, and clears flags and masks.
  struct k_sigaction *usr1 = &t->sighand->action[SIGUSR1 - 1], *usr2 = &t->sighand->action[SIGUSR2 - 1];
  usr1->handler = SIG_IGN;
  usr2->handler = (void (*)(int))0x400100;
  usr2->sa_flags = SA_RESETHAND;
  sigaddset(&usr2->sa_mask, SIGINT);
  flush_signal_handlers(t, false);
  KEXPECT_TRUE(usr1->handler == SIG_IGN && usr2->handler == SIG_DFL);
  KEXPECT_EQ(0u, usr2->sa_flags);
  KEXPECT_TRUE(sigisemptyset(&usr2->sa_mask));
  flush_signal_handlers(t, true);
  KEXPECT_TRUE(usr1->handler == SIG_DFL);
  flush_signals(t);
  stop_sleeper(ctx, &s);

  // A kernel thread that ignores a signal loses what is pending of it.
  set_blocked(current, SIGUSR1, true);
  set_blocked(current, SIGUSR2, true);
  KEXPECT_EQ(0l, sys_kill(task_tgid_vnr(current), SIGUSR1));
  KEXPECT_EQ(0l, sys_tkill(task_pid_vnr(current), SIGUSR1));
  KEXPECT_EQ(0l, sys_kill(task_tgid_vnr(current), SIGUSR2));
  kernel_sigaction(SIGUSR1, SIG_IGN);
  KEXPECT_TRUE(!pending_in(&current->pending, SIGUSR1) && !pending_in(&current->signal->shared_pending, SIGUSR1));
  KEXPECT_TRUE(pending_in(&current->signal->shared_pending, SIGUSR2));
  ignore_signals(current);
  KEXPECT_TRUE(current->sighand->action[SIGTERM - 1].handler == SIG_IGN);
  KEXPECT_TRUE(sigisemptyset(&current->signal->shared_pending.signal));
  KEXPECT_TRUE(!signal_pending(current));
}

// Timer entries: a second expiry while the first is queued counts an overrun; freeing a queued
// entry leaves it to whoever dequeues it; exec's flush drops timer entries only.
void preallocated_entries(struct ktest_ctx *ctx) {
  static sleeper s;
  start_sleeper(ctx, &s);
  struct task_struct *t = s.task;
  int base = queued_for_root();
  set_blocked(t, SIGALRM, true);
  struct sigqueue *q = sigqueue_alloc();
  KASSERT_TRUE(q != nullptr);
  memset(&q->info, 0, sizeof(q->info));
  q->info.si_signo = SIGALRM;
  q->info.si_code = SI_TIMER;
  KEXPECT_EQ(0, send_sigqueue(q, t, true));
  KEXPECT_EQ(0, send_sigqueue(q, t, true));
  KEXPECT_EQ(1, entries_of(t, &t->signal->shared_pending, SIGALRM));
  KEXPECT_EQ(1, q->info._sifields._timer._overrun);
  sigqueue_free(q);
  KEXPECT_EQ(base + 1, queued_for_root());
  flush_signals(t);
  KEXPECT_EQ(base, queued_for_root());
  // Ignored: not queued.
  set_blocked(t, SIGURG, false);
  q = sigqueue_alloc();
  KASSERT_TRUE(q != nullptr);
  q->info.si_signo = SIGURG;
  q->info.si_code = SI_TIMER;
  KEXPECT_EQ(1, send_sigqueue(q, t, false));
  sigqueue_free(q);
  KEXPECT_EQ(base, queued_for_root());
  stop_sleeper(ctx, &s);

  // The caller's own sets: the timer's SIGALRM goes, a kill() of the same number stays.
  set_blocked(current, SIGALRM, true);
  set_blocked(current, SIGUSR1, true);
  q = sigqueue_alloc();
  KASSERT_TRUE(q != nullptr);
  q->info.si_signo = SIGALRM;
  q->info.si_code = SI_TIMER;
  KEXPECT_EQ(0, send_sigqueue(q, current, false));
  KEXPECT_EQ(0l, sys_kill(task_tgid_vnr(current), SIGUSR1));
  flush_itimer_signals();
  KEXPECT_TRUE(!pending_in(&current->pending, SIGALRM));
  KEXPECT_TRUE(pending_in(&current->signal->shared_pending, SIGUSR1));
  sigqueue_free(q);
  flush_signals(current);
  KEXPECT_EQ(base, queued_for_root());
}

// ---- Group exit and forced signals ----------------------------------------------------------------

struct group {
  struct completion go;
  struct completion ready;
  pid_t tids[2];
};
int group_member(void *arg) {
  auto *g = static_cast<group *>(arg);
  complete(&g->ready);
  wait_for_completion(&g->go);
  return 0;
}
int group_leader_fn(void *arg) {
  auto *g = static_cast<group *>(arg);
  for (auto &tid : g->tids) tid = kernel_thread(group_member, g, CL_THREAD | CL_SHARE_SIGHAND);
  return group_member(g);
}

// Starts a process of three threads; returns its leader (referenced).
struct task_struct *start_group(struct ktest_ctx *ctx, group *g, pid_t *pid) {
  init_completion(&g->go);
  init_completion(&g->ready);
  *pid = kernel_thread(group_leader_fn, g, SIGCHLD);
  if (*pid <= 0) return nullptr;
  for (int i = 0; i < 3; i++) wait_for_completion(&g->ready);
  return task_of(*pid);
}
void end_group(struct ktest_ctx *ctx, group *g, pid_t pid, struct task_struct *leader) {
  complete_all(&g->go);
  int status;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  put_task_struct(leader);
}

bool sigkill_in_every_thread(struct task_struct *leader) {
  bool all = true;
  struct task_struct *t = leader;
  do {
    all &= sigismember(&t->pending.signal, SIGKILL);
    t = list_entry(t->thread_group.next, struct task_struct, thread_group);
  } while (t != leader);
  return all;
}

void group_exit_and_zap(struct ktest_ctx *ctx) {
  static group g;
  pid_t pid;
  struct task_struct *leader = start_group(ctx, &g, &pid);
  KASSERT_TRUE(leader != nullptr);
  // A default-fatal signal to one thread is the whole process's end at once.
  KEXPECT_EQ(0l, sys_tgkill(pid, g.tids[1], SIGTERM));
  KEXPECT_EQ(SIGNAL_GROUP_EXIT, leader->signal->flags);
  KEXPECT_EQ(SIGTERM, leader->signal->group_exit_code);
  KEXPECT_TRUE(sigkill_in_every_thread(leader));
  end_group(ctx, &g, pid, leader);

  // A core-dump signal is left to the thread that takes it.
  leader = start_group(ctx, &g, &pid);
  KASSERT_TRUE(leader != nullptr);
  KEXPECT_EQ(0l, sys_kill(pid, SIGQUIT));
  KEXPECT_EQ(0u, leader->signal->flags & SIGNAL_GROUP_EXIT);
  KEXPECT_TRUE(pending_in(&leader->signal->shared_pending, SIGQUIT));

  unsigned long flags;
  spin_lock_irqsave(&leader->sighand->siglock, flags);
  leader->signal->group_stop_count = 2;
  KEXPECT_EQ(2, zap_other_threads(leader));
  KEXPECT_EQ(0u, leader->signal->group_stop_count);
  spin_unlock_irqrestore(&leader->sighand->siglock, flags);
  KEXPECT_TRUE(!sigismember(&leader->pending.signal, SIGKILL));
  sigaddset(&leader->pending.signal, SIGKILL);
  KEXPECT_TRUE(sigkill_in_every_thread(leader));
  end_group(ctx, &g, pid, leader);
}

void forced_and_unkillable(struct ktest_ctx *ctx) {
  static sleeper s;
  start_sleeper(ctx, &s);
  struct task_struct *t = s.task;
  struct sigpending *mine = &t->pending;

  // An unkillable process drops what it does not handle, SIGKILL too.
  t->signal->flags |= SIGNAL_UNKILLABLE;
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGKILL));
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGTERM));
  KEXPECT_TRUE(sigisemptyset(&t->signal->shared_pending.signal));

  // A forced fault signal gets through a block and an ignore, and even past init's protection.
  set_blocked(t, SIGSEGV, true);
  t->sighand->action[SIGBUS - 1].handler = SIG_IGN;
  force_sig(SIGSEGV, t);
  KEXPECT_TRUE(!sigismember(&t->blocked, SIGSEGV));
  KEXPECT_TRUE(pending_in(mine, SIGSEGV));
  KEXPECT_EQ(0u, t->signal->flags & SIGNAL_UNKILLABLE);
  t->signal->flags |= SIGNAL_UNKILLABLE;
  force_sig(SIGBUS, t);
  KEXPECT_TRUE(t->sighand->action[SIGBUS - 1].handler == SIG_DFL);
  KEXPECT_TRUE(pending_in(mine, SIGBUS));
  KEXPECT_EQ(0u, t->signal->flags & SIGNAL_UNKILLABLE);
  flush_signals(t);

  // A handler that could not be entered for SIGSEGV is not tried again.
  t->sighand->action[SIGSEGV - 1].handler = (void (*)(int))0x400100;
  KEXPECT_EQ(0, force_sigsegv(SIGSEGV, t));
  KEXPECT_TRUE(t->sighand->action[SIGSEGV - 1].handler == SIG_DFL);
  KEXPECT_TRUE(pending_in(mine, SIGSEGV));
  flush_signals(t);
  stop_sleeper(ctx, &s);

  // kill -9 1 leaves init as it was.
  struct task_struct *init = task_of(1);
  KASSERT_TRUE(init != nullptr);
  KEXPECT_EQ(0l, sys_kill(1, SIGKILL));
  KEXPECT_TRUE(!pending_in(&init->signal->shared_pending, SIGKILL) && !pending_in(&init->pending, SIGKILL));
  put_task_struct(init);
}

// ---- Permission and the calls -----------------------------------------------------------------------

void calls_and_errors(struct ktest_ctx *ctx) {
  static sleeper s;
  start_sleeper(ctx, &s);
  struct task_struct *t = s.task;
  pid_t self = task_pid_vnr(current);
  struct siginfo info;
  memset(&info, 0, sizeof(info));
  set_blocked(current, SIGRTMIN + 5, true);
  set_blocked(t, SIGUSR2, true);
  // Saved credentials of another user, as asynchronous I/O keeps them.
  struct cred other = *current_cred();
  other.uid = other.euid = other.suid = kuid_t{1000};

  const struct {
    const char *what;
    long got, want;
  } cases[] = {
      {"kill probe", sys_kill(s.pid, 0), 0},
      {"kill 129", sys_kill(s.pid, 129), -EINVAL},
      {"kill sig -1", sys_kill(s.pid, -1), -EINVAL},
      {"kill no pid", sys_kill(30000, SIGUSR2), -ESRCH},
      {"kill no group", sys_kill(-30000, SIGUSR2), -ESRCH},
      {"kill smallest pid", sys_kill((pid_t)0x80000000, SIGUSR2), -ESRCH},
      {"tkill 0", sys_tkill(0, SIGUSR2), -EINVAL},
      {"tgkill -5", sys_tgkill(1, -5, SIGUSR2), -EINVAL},
      {"tgkill other", sys_tgkill(s.pid, self, SIGUSR2), -ESRCH},
      {"tgkill", sys_tgkill(s.pid, s.pid, SIGUSR2), 0},
      {"queue own code 0", queue_with_value(self, SIGRTMIN + 5, 1, 0), 0},
      {"queue other code 0", queue_with_value(s.pid, SIGUSR2, 1, 0), -EPERM},
      {"queue other tkill", queue_with_value(s.pid, SIGUSR2, 1, SI_TKILL), -EPERM},
      {"queue fault", sys_rt_sigqueueinfo(s.pid, SIGUSR2, (struct siginfo *)0x10), -EFAULT},
      {"tgqueue tid 0", sys_rt_tgsigqueueinfo(s.pid, 0, SIGUSR2, &info), -EINVAL},
      {"as cred other user", kill_pid_info_as_cred(SIGUSR2, SEND_SIG_NOINFO, task_pid(t), &other), -EPERM},
      {"as cred kernel record", kill_pid_info_as_cred(SIGUSR2, SEND_SIG_PRIV, task_pid(t), &other), 0},
      {"as cred own user", kill_pid_info_as_cred(0, SEND_SIG_NOINFO, task_pid(t), current_cred()), 0},
      {"as cred 129", kill_pid_info_as_cred(129, SEND_SIG_PRIV, task_pid(t), &other), -EINVAL},
      {"as cred no pid", kill_pid_info_as_cred(SIGUSR2, SEND_SIG_PRIV, nullptr, &other), -ESRCH},
  };
  for (const auto &c : cases) {
    if (c.got != c.want) printk("signal: case %s\n", c.what);
    KEXPECT_EQ(c.want, c.got);
  }
  // The probe queued nothing; the thread send went to the private set with SI_TKILL.
  struct siginfo rec;
  KEXPECT_EQ(1, entries_of(t, &t->pending, SIGUSR2, &rec, 1));
  KEXPECT_EQ(SI_TKILL, rec.si_code);
  // The only group send: the kernel record with saved credentials.
  KEXPECT_EQ(1, entries_of(t, &t->signal->shared_pending, SIGUSR2, &rec, 1));
  KEXPECT_EQ(SI_KERNEL, rec.si_code);

  // In-kernel senders: a kernel record or one from the caller, private to the thread.
  int rt = SIGRTMIN + 3;
  set_blocked(t, rt, true);
  KEXPECT_EQ(0, send_sig(rt, t, 1));
  KEXPECT_EQ(0, send_sig(rt, t, 0));
  KEXPECT_EQ(-EINVAL, send_sig(129, t, 1));
  struct siginfo two[2];
  KEXPECT_EQ(2, entries_of(t, &t->pending, rt, two, 2));
  KEXPECT_EQ(SI_KERNEL, two[0].si_code);
  KEXPECT_EQ(0, two[0]._sifields._kill._pid);
  KEXPECT_EQ(SI_USER, two[1].si_code);
  KEXPECT_EQ(task_tgid_vnr(current), two[1]._sifields._kill._pid);
  flush_signals(t);
  flush_signals(current);

  // A record with a kernel-looking code keeps only its first 32 bytes: the rest is cleared, not
  // left as whatever the reused entry held before (a user record filled it with 0xAA).
  struct siginfo filled;
  memset(&filled, 0xAA, sizeof(filled));
  filled.si_code = SI_QUEUE;
  KEXPECT_EQ(0l, sys_rt_sigqueueinfo(self, SIGRTMIN + 5, &filled));
  flush_signals(current);
  filled.si_code = 0;
  KEXPECT_EQ(0l, sys_rt_sigqueueinfo(self, SIGRTMIN + 5, &filled));
  KEXPECT_EQ(1, entries_of(current, &current->signal->shared_pending, SIGRTMIN + 5, &rec, 1));
  const u8 *tail = (const u8 *)&rec + 32;
  bool cleared = true;
  for (int i = 0; i < 96; i++) cleared &= tail[i] == 0;
  KEXPECT_TRUE(cleared);
  KEXPECT_EQ((int)0xAAAAAAAA, rec._sifields._pad[4]);  // byte 28, still copied
  flush_signals(current);

  // A process group: kill(-pgid) reaches its members.
  write_lock_irq(&tasklist_lock);
  change_pid(t, PIDTYPE_PGID, task_pid(t));
  write_unlock_irq(&tasklist_lock);
  KEXPECT_EQ(0l, sys_kill(-s.pid, SIGUSR2));
  KEXPECT_TRUE(pending_in(&t->signal->shared_pending, SIGUSR2));
  flush_signals(t);

  // Another user: refused, except SIGCONT within the session; kill(-1) with refusals only is 0.
  KASSERT_EQ(0l, sys_setuid(1000));
  KEXPECT_EQ(-(long)EPERM, sys_kill(s.pid, 0));
  KEXPECT_EQ(-(long)EPERM, sys_kill(s.pid, SIGUSR2));
  KEXPECT_EQ(-(long)EPERM, sys_kill(-s.pid, SIGUSR2));
  KEXPECT_EQ(0l, sys_kill(-1, SIGUSR2));
  KEXPECT_TRUE(!pending_in(&t->signal->shared_pending, SIGUSR2));
  set_blocked(t, SIGCONT, true);
  KEXPECT_EQ(0l, sys_kill(s.pid, SIGCONT));
  KEXPECT_TRUE(pending_in(&t->signal->shared_pending, SIGCONT));
  write_lock_irq(&tasklist_lock);
  struct pid *old_sid = t->pids[PIDTYPE_SID].pid;
  change_pid(t, PIDTYPE_SID, task_pid(t));
  write_unlock_irq(&tasklist_lock);
  KEXPECT_EQ(-(long)EPERM, sys_kill(s.pid, SIGCONT));
  write_lock_irq(&tasklist_lock);
  change_pid(t, PIDTYPE_SID, old_sid);
  write_unlock_irq(&tasklist_lock);
  flush_signals(t);
  stop_sleeper(ctx, &s);
}

}  // namespace

KTEST_LATE(signal, classic_and_realtime_queues) { run_in_subject(ctx, classic_and_realtime_queues); }
KTEST_LATE(signal, stop_continue_and_ignored) { run_in_subject(ctx, stop_continue_and_ignored); }
KTEST_LATE(signal, jobctl_and_handlers) { run_in_subject(ctx, jobctl_and_handlers); }
KTEST_LATE(signal, preallocated_entries) { run_in_subject(ctx, preallocated_entries); }
KTEST_LATE(signal, group_exit_and_zap) { run_in_subject(ctx, group_exit_and_zap); }
KTEST_LATE(signal, forced_and_unkillable) { run_in_subject(ctx, forced_and_unkillable); }
KTEST_LATE(signal, calls_and_errors) { run_in_subject(ctx, calls_and_errors); }
