// Process creation: the flag rules, what is shared or copied, and the undo of every step.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "task_fixture.h"
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/fs_struct.h>
#include <vorex/nsproxy.h>
#include <vorex/pid.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>

// What exit and reaping will do with a task, in the amount the tests need to balance counts.
static void release(struct task_struct *p) {
  write_lock_irq(&tasklist_lock);
  bool leader = thread_group_leader(p);
  if (leader) {
    hlist_del_init(&p->pids[PIDTYPE_PGID].node);
    hlist_del_init(&p->pids[PIDTYPE_SID].node);
    list_del(&p->tasks);
    list_del(&p->sibling);
  } else {
    list_del(&p->thread_group);
    list_del(&p->thread_node);
    p->signal->nr_threads--;
    atomic_dec(&p->signal->live);
  }
  detach_pid(p, PIDTYPE_PID);
  nr_threads--;
  write_unlock_irq(&tasklist_lock);
  atomic_dec(&p->real_cred->user->processes);
  exit_files(p);
  exit_fs(p);
  exit_task_namespaces(p);
  __cleanup_sighand(p->sighand);
  p->sighand = nullptr;
  p->exit_state = 16;
  atomic_set(&p->usage, 0);
  __put_task_struct(p);
  fixture::rcu_grace_period();
}

static struct task_struct *task_of(long nr) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid((int)nr);
  rcu_read_unlock();
  return t;
}

struct Counts {
  long live, pages;
  int processes, threads, ns, fs_users, files, sighand, cred_usage;
  // Credentials and pids are freed after a grace period: let one pass first.
  static Counts now() {
    fixture::rcu_grace_period();
    return {fixture::live_allocations(), task_fixture::live_pages(), atomic_read(&root_user.processes),
            nr_threads, atomic_read(&init_nsproxy.count), init_fs.users, atomic_read(&init_files.count),
            atomic_read(&init_sighand.count), atomic_read(&init_cred.usage)};
  }
  bool operator==(const Counts &o) const {
    return live == o.live && pages == o.pages && processes == o.processes && threads == o.threads &&
           ns == o.ns && fs_users == o.fs_users && files == o.files && sighand == o.sighand &&
           cred_usage == o.cred_usage;
  }
};
static std::ostream &operator<<(std::ostream &os, const Counts &c) {
  return os << "live " << c.live << " pages " << c.pages << " procs " << c.processes << " threads " << c.threads
            << " ns " << c.ns << " fs " << c.fs_users << " files " << c.files << " sighand " << c.sighand
            << " cred " << c.cred_usage;
}

TEST(Fork, FlagRulesFailBeforeAnythingIsAllocated) {
  task_fixture::boot();
  Counts before = Counts::now();
  fixture::fail_allocs_after(0);
  task_fixture::fail_pages_after(0);
  static const unsigned long bad[] = {
      CL_THREAD,
      CL_THREAD | CL_SHARE_VM,
      CL_SHARE_SIGHAND,
      CL_NEW_MNT_NS | CL_SHARE_FS,
      CL_NEW_USER_NS | CL_SHARE_FS,
      CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_NEW_PID_NS,
  };
  for (unsigned long f : bad) EXPECT_EQ(-EINVAL, sys_clone(f, 0, nullptr, 0, nullptr)) << std::hex << f;
  EXPECT_EQ(before, Counts::now());
}

TEST(Fork, UnshareRules) {
  task_fixture::boot();
  Counts before = Counts::now();
  EXPECT_EQ(-EINVAL, sys_unshare(CL_NEW_USER_NS));
  EXPECT_EQ(-EINVAL, sys_unshare(CL_VFORK));
  EXPECT_EQ(0, sys_unshare(CL_SHARE_VM));
  EXPECT_EQ(0, sys_unshare(CL_SHARE_FS));  // the only user of its fs record: nothing to copy
  EXPECT_EQ(before, Counts::now());
  EXPECT_EQ(&init_fs, init_task.fs);
  EXPECT_EQ(&init_files, init_task.files);
}

TEST(Fork, FirstTaskIsPidOneTheReaperAndCannotMakeSiblings) {
  task_fixture::boot();
  int processes = nr_processes();  // the per-CPU counts keep earlier tests' processes
  long one = kernel_thread(nullptr, nullptr, CL_SHARE_FS);
  long two = kernel_thread(nullptr, nullptr, CL_SHARE_FS | CL_SHARE_FILES);
  EXPECT_EQ(1, one);
  EXPECT_EQ(2, two);
  struct task_struct *init = task_of(1);
  ASSERT_NE(nullptr, init);
  EXPECT_EQ(init, init_pid_ns.child_reaper);
  EXPECT_NE(0u, init->signal->flags & SIGNAL_UNKILLABLE);
  EXPECT_EQ(0u, task_of(2)->signal->flags & SIGNAL_UNKILLABLE);
  EXPECT_EQ(&init_task, init->real_parent);
  EXPECT_EQ(1, init->tgid);
  EXPECT_EQ(STACK_END_MAGIC, *end_of_stack(init));

  EXPECT_EQ(2, atomic_read(&init->usage));
  EXPECT_NE(0u, init->flags & TF_KTHREAD);
  EXPECT_NE(0u, init->flags & TF_FORK_NO_EXEC);
  EXPECT_EQ(2, nr_threads);
  EXPECT_EQ(processes + 2, nr_processes());

  task_fixture::set_current(init);
  EXPECT_EQ(-EINVAL, sys_clone(CL_SAME_PARENT, 0, nullptr, 0, nullptr));
  EXPECT_EQ(1, sys_set_tid_address(nullptr));
  task_fixture::set_current(&init_task);
}

TEST(Fork, ThreadsJoinTheGroupAndExitSignals) {
  task_fixture::boot();
  ASSERT_EQ(1, kernel_thread(nullptr, nullptr, 0));  // pid 1, the reaper, is not the caller here
  long leader_nr = sys_clone(SIGCHLD, 0, nullptr, 0, nullptr);
  struct task_struct *leader = task_of(leader_nr);
  ASSERT_NE(nullptr, leader);
  EXPECT_EQ(SIGCHLD, leader->exit_signal);
  task_fixture::set_current(leader);

  long t = sys_clone(CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 0, nullptr, 0, nullptr);
  struct task_struct *thread = task_of(t);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(-1, thread->exit_signal);
  EXPECT_EQ(leader->tgid, thread->tgid);
  EXPECT_EQ(leader, thread->group_leader);
  EXPECT_EQ(&init_task, thread->real_parent);  // the caller's real parent
  EXPECT_EQ(leader->signal, thread->signal);
  EXPECT_EQ(2, leader->signal->nr_threads);
  EXPECT_EQ(2, atomic_read(&leader->sighand->count));
  EXPECT_EQ(leader->cred, thread->cred);  // shared: no thread keyring

  // Without CL_THREAD the low byte is taken as it is, 0 included.
  struct task_struct *quiet = task_of(sys_clone(0, 0, nullptr, 0, nullptr));
  ASSERT_NE(nullptr, quiet);
  EXPECT_EQ(0, quiet->exit_signal);
  EXPECT_EQ(leader, quiet->real_parent);
  struct task_struct *odd = task_of(sys_clone(33, 0, nullptr, 0, nullptr));
  EXPECT_EQ(33, odd->exit_signal);
  // With CL_SAME_PARENT: the caller's group leader's exit signal and its parent.
  task_fixture::set_current(thread);
  struct task_struct *sib = task_of(sys_clone(CL_SAME_PARENT | 5, 0, nullptr, 0, nullptr));
  ASSERT_NE(nullptr, sib);
  EXPECT_EQ(SIGCHLD, sib->exit_signal);
  EXPECT_EQ(&init_task, sib->real_parent);

  task_fixture::set_current(leader);
  Counts c = Counts::now();
  EXPECT_EQ(-EINVAL, sys_unshare(CL_SHARE_VM));  // not alone in its group
  EXPECT_EQ(c, Counts::now());
  task_fixture::set_current(&init_task);
}

TEST(Fork, ParentSettidWithABadAddressStillSucceeds) {
  task_fixture::boot();
  int tid = -1, bad_tid = -1;
  long nr = sys_clone(CL_PARENT_SETTID | SIGCHLD, 0, &tid, 0, nullptr);
  EXPECT_EQ(1, nr);
  EXPECT_EQ(1, tid);
  fixture::user_bad = &bad_tid;
  fixture::user_bad_len = sizeof(bad_tid);
  EXPECT_EQ(2, sys_clone(CL_PARENT_SETTID | SIGCHLD, 0, &bad_tid, 0, nullptr));
  EXPECT_EQ(-1, bad_tid);
  EXPECT_EQ(3, sys_clone(CL_PARENT_SETTID | SIGCHLD, 0, (int *)(1ul << 63), 0, nullptr));
  fixture::user_bad = nullptr;
  int ctid;
  struct task_struct *c = task_of(sys_clone(CL_CHILD_SETTID | CL_CHILD_CLEARTID, 0, nullptr, 0, &ctid));
  EXPECT_EQ(&ctid, c->set_child_tid);
  EXPECT_EQ(&ctid, c->clear_child_tid);
}

// An allocation failure at each allocating step in turn fails the call with ENOMEM and leaves
// every count as it was; so does every other failing step with its own error.
TEST(Fork, EveryFailureUndoesEveryCompletedStep) {
  task_fixture::boot();
  // Task 1 stays, as it does in a running system: a namespace whose last pid goes stops handing
  // out new ones.
  ASSERT_EQ(1, kernel_thread(nullptr, nullptr, CL_SHARE_FS | CL_SHARE_FILES));
  const Counts before = Counts::now();
  int failures = 0;
  for (long n = 0;; n++) {
    fixture::fail_allocs_after(n);
    long r = _do_fork(0, 0, 0, nullptr, nullptr, 0);
    fixture::fail_allocs_after(-1);
    if (r > 0) {
      release(task_of(r));
      EXPECT_EQ(before, Counts::now());
      break;
    }
    EXPECT_EQ(-ENOMEM, r) << n;
    EXPECT_EQ(before, Counts::now()) << "allocation " << n;
    failures++;
  }
  // Record, credentials, files, fs, signal actions, signal record, pid.
  EXPECT_EQ(7, failures);

  task_fixture::fail_pages_after(0);  // the stack
  EXPECT_EQ(-ENOMEM, _do_fork(0, 0, 0, nullptr, nullptr, 0));
  task_fixture::fail_pages_after(-1);
  EXPECT_EQ(before, Counts::now());

  struct {
    int *knob;
    int value;
    long want;
    int exit_thread_calls;
  } cases[] = {
      {&task_fixture::sched_fork_result, -EINVAL, -EINVAL, 0},
      {&task_fixture::copy_thread_result, -ENOMEM, -ENOMEM, 0},
      {&task_fixture::cgroup_can_fork_result, -EAGAIN, -EAGAIN, 1},
  };
  for (auto &c : cases) {
    int calls = task_fixture::exit_thread_calls;
    *c.knob = c.value;
    EXPECT_EQ(c.want, _do_fork(0, 0, 0, nullptr, nullptr, 0));
    *c.knob = 0;
    EXPECT_EQ(before, Counts::now());
    EXPECT_EQ(c.exit_thread_calls, task_fixture::exit_thread_calls - calls);
  }
  task_fixture::pending_signal = true;
  EXPECT_EQ(-ERESTARTNOINTR, _do_fork(0, 0, 0, nullptr, nullptr, 0));
  task_fixture::pending_signal = false;
  EXPECT_EQ(before, Counts::now());

  // Shared resources are only counted, and uncounted again on failure.
  fixture::fail_allocs_after(1);
  EXPECT_EQ(-ENOMEM, _do_fork(CL_SHARE_FS | CL_SHARE_FILES, 0, 0, nullptr, nullptr, 0));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(before, Counts::now());
  // The freed pid numbers are reused: nothing leaked in the map either.
  long r = _do_fork(0, 0, 0, nullptr, nullptr, 0);
  EXPECT_GT(r, 0);
}

TEST(Fork, ThreadAndProcessLimits) {
  task_fixture::boot();
  const Counts before = Counts::now();
  nr_threads = max_threads;
  EXPECT_EQ(-EAGAIN, sys_fork());
  nr_threads = before.threads;
  EXPECT_EQ(before, Counts::now());

  // A user at its process limit without capabilities 24 and 21.
  struct cred *c = prepare_creds();
  c->uid = c->euid = {1000};
  free_uid(c->user);
  c->user = alloc_uid({1000});
  c->cap_effective = {{0, 0}};
  ASSERT_EQ(0, commit_creds(c));
  EXPECT_EQ(1, atomic_read(&c->user->processes));
  unsigned long saved = init_signals.rlim[RLIMIT_NPROC].rlim_cur;
  init_signals.rlim[RLIMIT_NPROC].rlim_cur = 1;
  init_task.flags |= TF_NPROC_EXCEEDED;
  long live = fixture::live_allocations();
  EXPECT_EQ(-EAGAIN, sys_fork());
  EXPECT_EQ(live, fixture::live_allocations());
  EXPECT_NE(0u, init_task.flags & TF_NPROC_EXCEEDED);  // failures leave the parent as it was
  // With capability 24 the limit does not apply.
  c = prepare_creds();
  c->cap_effective = {{1u << 24, 0}};
  ASSERT_EQ(0, commit_creds(c));
  long nr = sys_fork();
  EXPECT_GT(nr, 0);
  EXPECT_EQ(0u, init_task.flags & TF_NPROC_EXCEEDED);
  EXPECT_EQ(2, atomic_read(&c->user->processes));
  init_signals.rlim[RLIMIT_NPROC].rlim_cur = saved;
}

// A secondary CPU's idle task: pid 0 on every link, linked nowhere, counted only in total_forks.
TEST(Fork, IdleTaskIsPidZeroAndUnlinked) {
  task_fixture::boot();
  unsigned long forks = total_forks;
  struct task_struct *idle = fork_idle(1);
  ASSERT_FALSE(IS_ERR(idle));
  EXPECT_EQ(0, idle->pid);
  for (int type = 0; type < PIDTYPE_MAX; type++) {
    EXPECT_EQ(&init_struct_pid, idle->pids[type].pid);
    EXPECT_TRUE(hlist_unhashed(&idle->pids[type].node));
  }
  EXPECT_EQ(0, nr_threads);
  EXPECT_EQ(forks + 1, total_forks);
  EXPECT_TRUE(list_empty(&init_task.children));
  EXPECT_EQ(0, init_pid_ns.last_pid);  // no number taken
}

TEST(Fork, UnshareFilesCopiesOnlyASharedTable) {
  task_fixture::boot();
  struct files_struct *old = nullptr;
  EXPECT_EQ(0, unshare_files(&old));
  EXPECT_EQ(nullptr, old);  // one user: nothing to do
  atomic_inc(&init_files.count);
  EXPECT_EQ(0, unshare_files(&old));
  EXPECT_EQ(&init_files, old);
  EXPECT_NE(&init_files, init_task.files);
  put_files_struct(init_task.files);
  init_task.files = &init_files;
  put_files_struct(old);
  EXPECT_EQ(1, atomic_read(&init_files.count));
}
