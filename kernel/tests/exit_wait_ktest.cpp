// Exit and the wait calls on the running system, with kernel threads as the processes: each
// case runs in a subject of its own (a child of the test runner, which is init), so the subject's
// children are exactly the ones the case makes.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/cred.h>
#include <vorex/delay.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/preempt.h>
#include <vorex/rcupdate.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>

#include "log_scan.h"
#include "subject.h"
#include "wait_until.h"

namespace {

using ktest_subject::run_in_subject;
using ktest_subject::task_of;

// A child that waits to be told, then exits with `code` as do_exit takes it.
struct held_child {
  struct completion go;
  long code;
  int sleep_ms;
};
int held_child_fn(void *arg) {
  auto *h = static_cast<held_child *>(arg);
  wait_for_completion(&h->go);
  if (h->sleep_ms) msleep(h->sleep_ms);
  do_exit(h->code);
}
pid_t spawn_held(held_child *h, long code, unsigned long flags = SIGCHLD) {
  init_completion(&h->go);
  h->code = code;
  h->sleep_ms = 0;
  return kernel_thread(held_child_fn, h, flags);
}

int exit_259(void *) { return (int)sys_exit(259); }

// Spawns a child that ends at once with the raw exit code `code` and waits until it is a zombie.
int exits_with(void *arg) { do_exit((long)arg); }
pid_t spawn_zombie(long code, unsigned long flags = SIGCHLD) {
  pid_t pid = kernel_thread(exits_with, (void *)code, flags);
  struct task_struct *t = task_of(pid);
  if (!t) return -1;
  KWAIT_WITHIN(1000, READ_ONCE(t->exit_state) != 0);
  put_task_struct(t);
  return pid;
}

void status_and_errors(struct ktest_ctx *ctx) {
  // Only the low byte of the exit call's status is kept.
  pid_t pid = kernel_thread(exit_259, nullptr, SIGCHLD);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KEXPECT_EQ(3 << 8, status);

  struct waitid_info info;
  static const struct {
    int which, id, options;
    bool waitid;
    long want;
  } cases[] = {
      {0, -1, WEXITED, false, -EINVAL},              // wait4 may not be given WEXITED
      {0, -1, 0x00001000, false, -EINVAL},           // an unknown bit
      {0, -1, WNOWAIT, false, -EINVAL},              // waitid's own option
      {P_ALL, 0, WNOHANG, true, -EINVAL},            // no kind of event
      {P_PID, 0, WEXITED, true, -EINVAL},            // no process 0
      {P_PGID, -4, WEXITED, true, -EINVAL},
      {3, 1, WEXITED, true, -EINVAL},                // no such id type
      {P_ALL, 0, WEXITED | 0x00000010, true, -EINVAL},
      {0, -1, 0, false, -ECHILD},                    // no children at all
      {0, 1, 0, false, -ECHILD},                     // init is nobody's child here
      {0, 30000, 0, false, -ECHILD},                 // no such process
      {0, (int)0x80000000, 0, false, -ECHILD},       // no such group (and no overflow)
      {P_PID, 1, WEXITED, true, -ECHILD},
  };
  for (const auto &c : cases) {
    long got = c.waitid ? sys_waitid(c.which, c.id, &info, c.options, nullptr) : sys_wait4(c.id, &status, c.options, nullptr);
    if (got != c.want) printk("exit_wait: case which %d id %d options %#x\n", c.which, c.id, c.options);
    KEXPECT_EQ(c.want, got);
  }
}

void nohang_and_records(struct ktest_ctx *ctx) {
  static held_child h;
  pid_t pid = spawn_held(&h, 7 << 8);
  KASSERT_TRUE(pid > 0);
  int status = -1;
  KEXPECT_EQ(0l, sys_wait4(pid, &status, WNOHANG, nullptr));
  KEXPECT_EQ(-1, status);

  // Nothing ready: the six fields are cleared and nothing beyond them is touched.
  u8 rec[128];
  memset(rec, 0xAA, sizeof(rec));
  KEXPECT_EQ(0l, sys_waitid(P_PID, pid, (struct waitid_info *)rec, WEXITED | WNOHANG, nullptr));
  bool cleared = true, kept = true;
  for (int i = 0; i < 24; i++) cleared &= rec[i] == 0;
  for (int i = 24; i < 128; i++) kept &= rec[i] == 0xAA;
  KEXPECT_TRUE(cleared);
  KEXPECT_TRUE(kept);

  complete(&h.go);
  struct waitid_info info;
  memset(&info, 0xAA, sizeof(info));
  KEXPECT_EQ(0l, sys_waitid(P_PID, pid, &info, WEXITED, nullptr));
  KEXPECT_EQ(SIGCHLD, info.si_signo);
  KEXPECT_EQ(0, info.si_errno);
  KEXPECT_EQ(CLD_EXITED, info.si_code);
  KEXPECT_EQ(7, info.si_status);
  KEXPECT_EQ(pid, info.si_pid);
  KEXPECT_EQ((int)current->real_cred->uid.val, info.si_uid);

  // How each kind of end reads in both calls.
  static const struct {
    long code;
    int why, status;
  } ends[] = {
      {5 << 8, CLD_EXITED, 5}, {SIGKILL, CLD_KILLED, SIGKILL}, {0x80 | SIGSEGV, CLD_DUMPED, SIGSEGV}, {0, CLD_EXITED, 0}};
  for (const auto &e : ends) {
    pid = spawn_zombie(e.code);
    memset(&info, 0, sizeof(info));
    KEXPECT_EQ(0l, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr));
    KEXPECT_EQ(e.why, info.si_code);
    KEXPECT_EQ(e.status, info.si_status);
    KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
    KEXPECT_EQ((int)e.code, status);
  }
}

void nowait_repeats(struct ktest_ctx *ctx) {
  pid_t pid = spawn_zombie(5 << 8);
  struct waitid_info info;
  for (int i = 0; i < 2; i++) {
    memset(&info, 0, sizeof(info));
    KEXPECT_EQ(0l, sys_waitid(P_ALL, 0, &info, WEXITED | WNOWAIT, nullptr));
    KEXPECT_EQ(pid, info.si_pid);
  }
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(-1, &status, 0, nullptr));
  KEXPECT_EQ(5 << 8, status);
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(-1, &status, 0, nullptr));
}

void clone_children(struct ktest_ctx *ctx) {
  // A clone child's exit signal would stay pending (a kernel thread never takes its signals),
  // and a fork fails while a signal is pending.
  kernel_sigset_t usr1 = {};
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  pid_t clone_child = spawn_zombie(1 << 8, SIGUSR1);
  pid_t plain_child = spawn_zombie(2 << 8, SIGCHLD);
  int status = -1;
  // Without __WCLONE the clone child is not there at all; with it the plain child is not.
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(clone_child, &status, WNOHANG, nullptr));
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(plain_child, &status, WNOHANG | __WCLONE, nullptr));
  KEXPECT_EQ((long)clone_child, sys_wait4(-1, &status, __WCLONE, nullptr));
  KEXPECT_EQ(1 << 8, status);
  KEXPECT_EQ((long)plain_child, sys_wait4(-1, &status, 0, nullptr));
  KEXPECT_EQ(2 << 8, status);
  // __WALL sees both kinds; a child with no exit signal at all is a clone child too.
  pid_t a = spawn_zombie(3 << 8, SIGUSR1), b = spawn_zombie(4 << 8, 0);
  long first = sys_wait4(-1, &status, __WALL, nullptr), second = sys_wait4(-1, &status, __WALL, nullptr);
  KEXPECT_TRUE((first == a && second == b) || (first == b && second == a));
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(-1, &status, __WALL | WNOHANG, nullptr));
}

// A child nobody wants is released at exit: no zombie, and nothing left to wait for.
void parent_ignores_sigchld(struct ktest_ctx *ctx) {
  static const struct {
    void (*handler)(int);
    unsigned int flags;
  } actions[] = {{SIG_IGN, 0}, {SIG_DFL, SA_NOCLDWAIT}};
  struct k_sigaction *act = &current->sighand->action[SIGCHLD - 1];
  for (const auto &a : actions) {
    act->handler = a.handler;
    act->sa_flags = a.flags;
    pid_t pid = kernel_thread(exits_with, (void *)(1l << 8), SIGCHLD);
    struct task_struct *t = task_of(pid);
    KASSERT_TRUE(t != nullptr);
    KEXPECT_WITHIN(1000, READ_ONCE(t->exit_state) == EXIT_DEAD);
    put_task_struct(t);
    int status;
    KEXPECT_EQ(-(long)ECHILD, sys_wait4(pid, &status, WNOHANG, nullptr));
  }
  act->handler = SIG_DFL;
  act->sa_flags = 0;
}

// Stops and continues come from job control; here the group's flags are set by hand the way the
// signal code sets them. Each is reported once.
void stopped_and_continued(struct ktest_ctx *ctx) {
  static held_child h;
  pid_t pid = spawn_held(&h, 0);
  struct task_struct *t = task_of(pid);
  KASSERT_TRUE(t != nullptr);
  int status = -1;
  KEXPECT_EQ(0l, sys_wait4(pid, &status, WNOHANG | WUNTRACED, nullptr));  // not stopped
  spin_lock_irq(&t->sighand->siglock);
  t->signal->flags |= SIGNAL_STOP_STOPPED;
  t->signal->group_exit_code = SIGSTOP;
  spin_unlock_irq(&t->sighand->siglock);
  KEXPECT_EQ(0l, sys_wait4(pid, &status, WNOHANG, nullptr));  // stops need WUNTRACED
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, WNOHANG | WUNTRACED, nullptr));
  KEXPECT_EQ((SIGSTOP << 8) | 0x7f, status);
  KEXPECT_EQ(0l, sys_wait4(pid, &status, WNOHANG | WUNTRACED, nullptr));  // consumed

  spin_lock_irq(&t->sighand->siglock);
  t->signal->flags = SIGNAL_STOP_CONTINUED;
  spin_unlock_irq(&t->sighand->siglock);
  struct waitid_info info = {};
  KEXPECT_EQ(0l, sys_waitid(P_PID, pid, &info, WCONTINUED | WNOWAIT, nullptr));
  KEXPECT_EQ(CLD_CONTINUED, info.si_code);
  KEXPECT_EQ(SIGCONT, info.si_status);
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, WNOHANG | WCONTINUED, nullptr));
  KEXPECT_EQ(0xffff, status);
  KEXPECT_EQ(0l, sys_wait4(pid, &status, WNOHANG | WCONTINUED, nullptr));

  complete(&h.go);
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  put_task_struct(t);
}

// A pending signal ends the sleep with the restart code; a fault writing the status after the
// child is consumed loses the status, not the reap.
void interrupted_and_faulting(struct ktest_ctx *ctx) {
  static held_child h;
  pid_t pid = spawn_held(&h, 0);
  int status;
  u32 *flags = current_thread_info_word(TI_FLAGS);
  __atomic_fetch_or(flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST);
  KEXPECT_EQ(-(long)ERESTARTSYS, sys_wait4(pid, &status, 0, nullptr));
  __atomic_fetch_and(flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST);
  complete(&h.go);
  struct task_struct *t = task_of(pid);
  KASSERT_TRUE(t != nullptr);
  KWAIT_WITHIN(1000, READ_ONCE(t->exit_state) == EXIT_ZOMBIE);
  put_task_struct(t);
  KEXPECT_EQ(-(long)EFAULT, sys_wait4(pid, (int *)0x10, 0, nullptr));
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(pid, &status, WNOHANG, nullptr));
}

// Two threads of one process wait for its one child: one reaps it, the other finds nothing.
struct two_waiters {
  pid_t child;
  long result;
  struct completion done;
};
int second_waiter(void *arg) {
  auto *w = static_cast<two_waiters *>(arg);
  int status;
  w->result = sys_wait4(w->child, &status, 0, nullptr);
  complete(&w->done);
  return (int)sys_exit(0);
}
void one_of_two_waiters(struct ktest_ctx *ctx) {
  static held_child h;
  static two_waiters w;
  init_completion(&w.done);
  w.child = spawn_held(&h, 9 << 8);
  h.sleep_ms = 20;  // both waiters are asleep by the time it ends
  KASSERT_TRUE(kernel_thread(second_waiter, &w, CL_THREAD | CL_SHARE_SIGHAND) > 0);
  complete(&h.go);
  int status;
  long mine = sys_wait4(w.child, &status, 0, nullptr);
  wait_for_completion(&w.done);
  KEXPECT_TRUE((mine == w.child && w.result == -ECHILD) || (mine == -ECHILD && w.result == w.child));
  KEXPECT_WITHIN(1000, thread_group_empty(current));
}

// A process whose thread exits goes on; a leader that exits first stays an unseen zombie until
// its last thread has gone.
struct group {
  struct completion thread_started, thread_go, thread_gone;
  bool leader_first;
};
int group_thread(void *arg) {
  auto *g = static_cast<group *>(arg);
  complete(&g->thread_started);
  if (g->leader_first) wait_for_completion(&g->thread_go);
  complete(&g->thread_gone);
  return (int)sys_exit(0);
}
int group_leader(void *arg) {
  auto *g = static_cast<group *>(arg);
  if (kernel_thread(group_thread, g, CL_THREAD | CL_SHARE_SIGHAND) <= 0) return 1;
  wait_for_completion(&g->thread_started);
  if (g->leader_first) return (int)sys_exit(4);
  wait_for_completion(&g->thread_gone);
  // Still here once the thread is gone, and alone in the group.
  for (int i = 0; i < 1000 && !thread_group_empty(current); i++) msleep(1);
  return (int)sys_exit(thread_group_empty(current) ? 6 : 1);
}
void threads_and_leaders(struct ktest_ctx *ctx) {
  static group g;
  int status = -1;
  for (int round = 0; round < 2; round++) {
    bool leader_first = round == 1;
    init_completion(&g.thread_started);
    init_completion(&g.thread_go);
    init_completion(&g.thread_gone);
    g.leader_first = leader_first;
    pid_t pid = kernel_thread(group_leader, &g, SIGCHLD);
    KASSERT_TRUE(pid > 0);
    if (leader_first) {
      struct task_struct *t = task_of(pid);
      KASSERT_TRUE(t != nullptr);
      KEXPECT_WITHIN(1000, READ_ONCE(t->exit_state) == EXIT_ZOMBIE);
      msleep(5);
      KEXPECT_EQ(0l, sys_wait4(pid, &status, WNOHANG, nullptr));
      KEXPECT_EQ(EXIT_ZOMBIE, (int)READ_ONCE(t->exit_state));
      put_task_struct(t);
      complete(&g.thread_go);
    }
    KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
    KEXPECT_EQ((leader_first ? 4 : 6) << 8, status);
  }
}

// An orphan goes to init.
struct orphan {
  struct completion go;
  pid_t grandchild;
  pid_t parent_seen;
};
int orphan_fn(void *arg) {
  auto *o = static_cast<orphan *>(arg);
  wait_for_completion(&o->go);
  rcu_read_lock();
  o->parent_seen = current->real_parent->tgid;
  rcu_read_unlock();
  return (int)sys_exit(8);
}
int orphan_parent(void *arg) {
  auto *o = static_cast<orphan *>(arg);
  o->grandchild = kernel_thread(orphan_fn, o, SIGCHLD);
  return 0;
}
orphan the_orphan;
void orphan_to_init(struct ktest_ctx *ctx) {
  init_completion(&the_orphan.go);
  pid_t pid = kernel_thread(orphan_parent, &the_orphan, SIGCHLD);
  int status;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KASSERT_TRUE(the_orphan.grandchild > 0);
  complete(&the_orphan.go);
}

// A child's time counts for its parent's children only once the child is reaped.
int spin_50ms(void *) {
  unsigned long end = jiffies + 50 * HZ / 1000;
  while (time_before(jiffies, end)) barrier();
  return 0;
}
void children_usage(struct ktest_ctx *ctx) {
  struct rusage before, zombie, after, child;
  getrusage(current, RUSAGE_CHILDREN, &before);
  pid_t pid = kernel_thread(spin_50ms, nullptr, SIGCHLD);
  struct task_struct *t = task_of(pid);
  KASSERT_TRUE(t != nullptr);
  KWAIT_WITHIN(1000, READ_ONCE(t->exit_state) == EXIT_ZOMBIE);
  put_task_struct(t);
  getrusage(current, RUSAGE_CHILDREN, &zombie);
  KEXPECT_EQ(0, memcmp(&before, &zombie, sizeof(before)));
  int status;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, &child));
  getrusage(current, RUSAGE_CHILDREN, &after);
  auto ms = [](const struct rusage &r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
  };
  KEXPECT_TRUE(ms(after) - ms(before) >= 40);
  KEXPECT_TRUE(ms(child) >= 40);
}

// Selecting by process group: the caller's own (0), another one (-pgid, P_PGID).
void process_groups(struct ktest_ctx *ctx) {
  static held_child h;
  pid_t own_group = spawn_held(&h, 2 << 8);
  struct task_struct *t = task_of(own_group);
  KASSERT_TRUE(t != nullptr);
  // The child leads a group of its own, as after setpgid(0, 0).
  write_lock_irq(&tasklist_lock);
  change_pid(t, PIDTYPE_PGID, task_pid(t));
  write_unlock_irq(&tasklist_lock);
  put_task_struct(t);
  complete(&h.go);
  pid_t same_group = spawn_zombie(3 << 8);
  int status = -1;
  struct waitid_info info = {};
  KEXPECT_EQ(0l, sys_waitid(P_PGID, own_group, &info, WEXITED | WNOWAIT, nullptr));
  KEXPECT_EQ(own_group, info.si_pid);
  KEXPECT_EQ((long)own_group, sys_wait4(-own_group, &status, 0, nullptr));
  KEXPECT_EQ(2 << 8, status);
  KEXPECT_EQ((long)same_group, sys_wait4(0, &status, 0, nullptr));
  KEXPECT_EQ(3 << 8, status);
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(0, &status, WNOHANG, nullptr));
}

// A child of another thread of the group: seen by every thread, unless __WNOTHREAD.
struct thread_parent {
  struct completion child_made, done;
  pid_t child;
};
int thread_with_child(void *arg) {
  auto *tp = static_cast<thread_parent *>(arg);
  tp->child = kernel_thread(exits_with, (void *)(5l << 8), SIGCHLD);
  complete(&tp->child_made);
  wait_for_completion(&tp->done);
  return (int)sys_exit(0);
}
void other_threads_children(struct ktest_ctx *ctx) {
  static thread_parent tp;
  init_completion(&tp.child_made);
  init_completion(&tp.done);
  KASSERT_TRUE(kernel_thread(thread_with_child, &tp, CL_THREAD | CL_SHARE_SIGHAND) > 0);
  wait_for_completion(&tp.child_made);
  struct task_struct *t = task_of(tp.child);
  KASSERT_TRUE(t != nullptr);
  KWAIT_WITHIN(1000, READ_ONCE(t->exit_state) == EXIT_ZOMBIE);
  put_task_struct(t);
  int status = -1;
  KEXPECT_EQ(-(long)ECHILD, sys_wait4(tp.child, &status, WNOHANG | __WNOTHREAD, nullptr));
  KEXPECT_EQ((long)tp.child, sys_wait4(tp.child, &status, 0, nullptr));
  KEXPECT_EQ(5 << 8, status);
  complete(&tp.done);
  KEXPECT_WITHIN(1000, thread_group_empty(current));
}

// An orphan below a sub-reaper goes to the sub-reaper, not to init.
void subreaper_adopts(struct ktest_ctx *ctx) {
  current->signal->is_child_subreaper = 1;  // as the process-control call sets it
  init_completion(&the_orphan.go);
  the_orphan.grandchild = 0;
  pid_t pid = kernel_thread(orphan_parent, &the_orphan, SIGCHLD);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KASSERT_TRUE(the_orphan.grandchild > 0);
  complete(&the_orphan.go);
  KEXPECT_EQ((long)the_orphan.grandchild, sys_wait4(the_orphan.grandchild, &status, 0, nullptr));
  KEXPECT_EQ(8 << 8, status);
  KEXPECT_EQ(current->tgid, the_orphan.parent_seen);
}

// A thread that ends with preemption still disabled is named and its count reset, so that its
// last switch away works.
int ends_preempt_disabled(void *) {
  preempt_disable();
  return 0;
}
void preempt_count_at_exit(struct ktest_ctx *ctx) {
  u64 seq = log_seq_now();
  pid_t pid = kernel_thread(ends_preempt_disabled, nullptr, SIGCHLD);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KEXPECT_EQ(0, status);
  char line[48];
  snprintf(line, sizeof(line), "[%d] exited with preempt_count 1", pid);
  KEXPECT_EQ(1, log_count(seq, line));
}

}  // namespace

KTEST_LATE(exit_wait, status_and_errors) { run_in_subject(ctx, status_and_errors); }
KTEST_LATE(exit_wait, nohang_and_records) { run_in_subject(ctx, nohang_and_records); }
KTEST_LATE(exit_wait, nowait_repeats) { run_in_subject(ctx, nowait_repeats); }
KTEST_LATE(exit_wait, clone_children) { run_in_subject(ctx, clone_children); }
KTEST_LATE(exit_wait, parent_ignores_sigchld) { run_in_subject(ctx, parent_ignores_sigchld); }
KTEST_LATE(exit_wait, stopped_and_continued) { run_in_subject(ctx, stopped_and_continued); }
KTEST_LATE(exit_wait, interrupted_and_faulting) { run_in_subject(ctx, interrupted_and_faulting); }
KTEST_LATE(exit_wait, one_of_two_waiters) { run_in_subject(ctx, one_of_two_waiters); }
KTEST_LATE(exit_wait, threads_and_leaders) { run_in_subject(ctx, threads_and_leaders); }
KTEST_LATE(exit_wait, children_usage) { run_in_subject(ctx, children_usage); }
KTEST_LATE(exit_wait, process_groups) { run_in_subject(ctx, process_groups); }
KTEST_LATE(exit_wait, preempt_count_at_exit) { run_in_subject(ctx, preempt_count_at_exit); }
KTEST_LATE(exit_wait, other_threads_children) { run_in_subject(ctx, other_threads_children); }
KTEST_LATE(exit_wait, subreaper_adopts) { run_in_subject(ctx, subreaper_adopts); }

// The orphan's parent is gone before it looks: it is init's now, and init reaps it.
KTEST_LATE(exit_wait, orphan_to_init) {
  run_in_subject(ctx, orphan_to_init);
  int status = -1;
  KEXPECT_EQ((long)the_orphan.grandchild, sys_wait4(the_orphan.grandchild, &status, 0, nullptr));
  KEXPECT_EQ(8 << 8, status);
  KEXPECT_EQ(1, the_orphan.parent_seen);
}

// Run by name only: the runner is init, and its exit ends the system.
KTEST_ALONE(exit_init, last_init_thread_panics) { do_exit(1 << 8); }

// Benchmarks (make bench), in emulated instructions: Count runs at half the instruction rate, and
// everything runs on CPU 0, which never idles meanwhile (the parent sleeps only while its child
// runs), so two instructions per Count step.
namespace {
constexpr u32 kBenchRuns = 200;
int ends_at_once(void *) { return 0; }
}  // namespace

KTEST_ALONE(bench_exit, fork_exit_wait_and_getrusage) {
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));  // children are forked on this CPU
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kBenchRuns; i++) {
    pid_t pid = kernel_thread(ends_at_once, nullptr, SIGCHLD);
    KASSERT_TRUE(pid > 0);
    int status;
    KASSERT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  }
  u32 n = (read_c0_count() - c0) * 2;
  printk("ktest: bench fork, exit and wait %u instructions per child\n", n / kBenchRuns);

  struct rusage ru;
  c0 = read_c0_count();
  for (u32 i = 0; i < kBenchRuns; i++) getrusage(current, RUSAGE_SELF, &ru);
  n = (read_c0_count() - c0) * 2;
  printk("ktest: bench getrusage %u instructions per call\n", n / kBenchRuns);
  (void)set_cpus_allowed_ptr(current, &saved);
}
