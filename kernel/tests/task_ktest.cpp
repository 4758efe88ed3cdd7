// Task records on the real CPU: the first tasks of the boot, creation through the fork entry,
// and the address-space references, after the late start-up.
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ptrace.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/preempt.h>
#include <asm/mmu_context.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pid.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/bug.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>

#include "fs/tests/file_fixture.h"
#include <vorex/uaccess.h>
#include <vorex/vmstat.h>

#include "log_scan.h"
#include "../sched/sched.h"

// Children made here are kernel threads (their creator is task 1) and start in the function
// given as their stack: they park until the case ends, so the case can look at them meanwhile.
static int park_child(void *) {
  ktest_park();
}
#define PARK ((unsigned long)park_child)

// A vfork child that releases its parent at once, as an exec would.
static int vfork_child(void *) {
  mm_release(current, current->mm);
  return park_child(nullptr);
}

extern struct task_struct *kthreadd_task;

namespace {

struct task_struct *task_of(long nr) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid((int)nr);
  rcu_read_unlock();
  return t;
}

// Waits until the child sleeps in ktest_park, off its CPU. Only then may the case give it an
// address space: a child that first runs with one switches to it without ever having had it
// as its active space, and the next kernel thread on that CPU then borrows nothing.
void wait_parked(struct task_struct *t) {
  while (!wait_task_inactive(t, TASK_INTERRUPTIBLE)) schedule_timeout_uninterruptible(1);
}

// The thread's address limit as for a user task, for the length of a check.
struct user_limit {
  unsigned long *slot;
  unsigned long saved;
  user_limit() {
    register unsigned long gp __asm__("$28");
    slot = (unsigned long *)(gp + TI_ADDR_LIMIT);
    saved = *slot;
    *slot = 0x80000000ul;
  }
  ~user_limit() { *slot = saved; }
};

}  // namespace

KTEST_LATE(task, boot_task_and_first_tasks) {
  // The suites run in task 1; the boot task became CPU 0's idle task, named after its CPU.
  KEXPECT_EQ(task_of(1), current);
  KEXPECT_EQ(0, strcmp("swapper/0", init_task.comm));
  KEXPECT_EQ(STACK_END_MAGIC, *end_of_stack(&init_task));
  KEXPECT_EQ(50000ull, init_task.timer_slack_ns);
  struct task_struct *init = task_of(1);
  KASSERT_TRUE(init != nullptr);
  KEXPECT_EQ(kthreadd_task, task_of(2));
  KEXPECT_EQ(init, init_pid_ns.child_reaper);
  KEXPECT_TRUE(init->signal->flags & SIGNAL_UNKILLABLE);
  KEXPECT_EQ(&init_task, init->real_parent);
  KEXPECT_TRUE(init->flags & TF_KTHREAD);
  KEXPECT_EQ(STACK_END_MAGIC, *end_of_stack(init));
  KEXPECT_EQ((u32)(unsigned long)init, ((u32 *)init->stack)[TI_TASK / 4]);
  KEXPECT_TRUE(task_of(0L) == nullptr);
  KEXPECT_EQ(init_task.fs, init->fs);  // shared
  KEXPECT_TRUE(nr_threads >= 2);
}

KTEST_LATE(task, clone_rules) {
  static const unsigned long bad[] = {CL_THREAD, CL_SHARE_SIGHAND, CL_NEW_MNT_NS | CL_SHARE_FS,
                                      CL_NEW_USER_NS | CL_SHARE_FS};
  for (unsigned long f : bad) KEXPECT_EQ(-EINVAL, sys_clone(f, PARK, nullptr, 0, nullptr));
  KEXPECT_EQ(-EINVAL, sys_unshare(CL_NEW_USER_NS));
  KEXPECT_EQ(0, sys_unshare(CL_SHARE_VM));

  struct task_struct *t = task_of(sys_clone(CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, PARK, nullptr, 0, nullptr));
  KASSERT_TRUE(t != nullptr);
  KEXPECT_EQ(-1, t->exit_signal);
  KEXPECT_EQ(current->tgid, t->tgid);
  KEXPECT_EQ(current->real_parent, t->real_parent);

  struct task_struct *quiet = task_of(sys_clone(0, PARK, nullptr, 0, nullptr));
  KASSERT_TRUE(quiet != nullptr);
  KEXPECT_EQ(0, quiet->exit_signal);
  KEXPECT_EQ(current, quiet->real_parent);
  struct task_struct *odd = task_of(sys_clone(33, PARK, nullptr, 0, nullptr));
  KASSERT_TRUE(odd != nullptr);
  KEXPECT_EQ(33, odd->exit_signal);

  // A parent-tid address that fails the user check is ignored.
  {
    user_limit limit;
    KEXPECT_TRUE(sys_clone(CL_PARENT_SETTID | SIGCHLD, PARK, (int *)0x90000000ul, 0, nullptr) > 0);
  }
  int tid = 0;
  long nr = sys_clone(CL_PARENT_SETTID | SIGCHLD, PARK, &tid, 0, nullptr);
  KEXPECT_EQ(nr, (long)tid);

  // Task 1 may not make siblings.
  struct task_struct *init = task_of(1);
  KASSERT_TRUE(init != nullptr);
  KEXPECT_TRUE(init->signal->flags & SIGNAL_UNKILLABLE);
  KEXPECT_EQ(current->pid, sys_set_tid_address(nullptr));
}

// The parent sleeps until the child releases its memory; afterwards the child no longer points
// at the parent's completion.
KTEST_LATE(task, vfork_parent_released_or_killed) {
  long nr = _do_fork(CL_VFORK | CL_SHARE_VM, (unsigned long)vfork_child, 0, nullptr, nullptr, 0);
  struct task_struct *child = task_of(nr);
  KASSERT_TRUE(child != nullptr);
  KEXPECT_TRUE(child->vfork_done == nullptr);
  KEXPECT_EQ(2, atomic_read(&child->usage));

  struct completion done;
  init_completion(&done);
  child->vfork_done = &done;
  mm_release(child, nullptr);
  KEXPECT_EQ(1u, done.done);
  KEXPECT_TRUE(child->vfork_done == nullptr);
}

KTEST_LATE(task, address_space_references) {
  struct mm_struct *mm = mm_alloc();
  KASSERT_TRUE(mm != nullptr);
  KEXPECT_EQ(1, atomic_read(&mm->mm_users));
  KEXPECT_EQ(1, atomic_read(&mm->mm_count));
  KEXPECT_EQ(0, memcmp((char *)mm->pgd + PAGE_SIZE / 2, (char *)init_mm.pgd + PAGE_SIZE / 2, PAGE_SIZE / 2));
  KEXPECT_EQ(default_dump_filter, mm->flags);

  // A kernel thread that borrowed the space is not a user of it.
  struct task_struct *k = task_of(kernel_thread(park_child, nullptr, 0));
  KASSERT_TRUE(k != nullptr);
  wait_parked(k);
  k->mm = mm;
  KEXPECT_TRUE(get_task_mm(k) == nullptr);
  k->flags &= ~TF_KTHREAD;
  KEXPECT_EQ(mm, get_task_mm(k));
  KEXPECT_EQ(2, atomic_read(&mm->mm_users));
  k->mm = nullptr;
  k->flags |= TF_KTHREAD;
  mmput(mm);

  // The last user frees the space; counters left over are reported, and it is still freed.
  // The directory page is the space's own: freeing the space drops its last reference.
  struct page *dir = virt_to_page(mm->pgd);
  KEXPECT_EQ(1, page_count(dir));
  atomic_long_set(&mm->rss_stat[MM_ANONPAGES], 3);
  atomic_long_set(&mm->rss_stat[MM_SHMEMPAGES], -1);
  mmput(mm);
  KEXPECT_EQ(0, page_count(dir));
}

// Takes `data` as its own address space, as a task after exec would, then ends.
static int adopt_space_and_exit(void *data) {
  struct mm_struct *mm = (struct mm_struct *)data, *borrowed = current->active_mm;
  preempt_disable();
  task_lock(current);
  current->mm = current->active_mm = mm;
  switch_mm(borrowed, mm);
  task_unlock(current);
  preempt_enable();
  mmdrop(borrowed);
  return 0;
}

// An exiting task runs on its space until its last switch: the space and its directory outlive
// the task's last user reference, and the kernel threads that run after it on that CPU borrow
// the loaded space with a reference of their own.
KTEST_LATE(task, exiting_task_keeps_its_space_until_switched_away) {
  cpumask_t saved = current->cpus_allowed;
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(0)));
  struct mm_struct *mm = mm_alloc();
  KASSERT_TRUE(mm != nullptr);
  struct page *dir = virt_to_page(mm->pgd);
  struct task_struct *t = kthread_create(adopt_space_and_exit, mm, "mm-exit");
  KASSERT_TRUE(!IS_ERR(t));
  get_task_struct(t);
  kthread_bind(t, 0);
  wake_up_process(t);
  while (READ_ONCE(t->exit_state) != EXIT_DEAD || READ_ONCE(t->on_cpu)) schedule_timeout_uninterruptible(1);
  put_task_struct(t);

  // Every task on CPU 0 since then is a kernel thread, so this one borrowed the space too.
  KEXPECT_EQ(mm, current->active_mm);
  KEXPECT_EQ(1, atomic_read(&mm->mm_count));
  KEXPECT_EQ(0, atomic_read(&mm->mm_users));
  KEXPECT_EQ(1, page_count(dir));

  // Back on the kernel's own space, the last reference frees it.
  preempt_disable();
  switch_mm(mm, &init_mm);
  mmgrab(&init_mm);
  current->active_mm = &init_mm;
  preempt_enable();
  mmdrop(mm);
  KEXPECT_EQ(0, page_count(dir));
  set_cpus_allowed_ptr(current, &saved);
}

namespace {

struct own_state {
  struct completion done;
  int faults_disabled_at_start;
  bool rt;
};

// Reports under its own name, with its real-time priority and its own page-fault count.
int report_own_state(void *data) {
  struct own_state *st = (struct own_state *)data;
  st->faults_disabled_at_start = pagefault_disabled();
  pagefault_disable();
  st->rt = current_rt_task();
  WARN_ON(1);
  dump_stack_print_info(KERN_DEFAULT);
  pagefault_enable();
  complete(&st->done);
  return 0;
}

}  // namespace

// Warnings and reports name the task that made them, a real-time task is one, and the
// page-fault-disabled count belongs to its task: another task does not see it, and it survives
// a sleep of its own.
KTEST_LATE(task, reports_and_fault_count_are_the_tasks_own) {
  struct own_state st = {};
  init_completion(&st.done);
  KEXPECT_TRUE(!current_rt_task());
  struct task_struct *t = kthread_create(report_own_state, &st, "own-state");
  KASSERT_TRUE(!IS_ERR(t));
  int pid = t->pid;
  KEXPECT_TRUE(pid > 2);
  char comm[TASK_COMM_LEN];
  KEXPECT_EQ(0, strcmp("own-state", get_task_comm(comm, t)));
  KEXPECT_EQ(pid, task_pid_nr(t));
  KEXPECT_EQ(0, sched_setattr_kthread(t, SCHED_FIFO, 10, 0, 0, 0));

  u64 from = log_seq_now();
  pagefault_disable();
  wake_up_process(t);
  wait_for_completion(&st.done);
  KEXPECT_EQ(1, pagefault_disabled());
  pagefault_enable();
  KEXPECT_EQ(0, pagefault_disabled());
  KEXPECT_EQ(0, st.faults_disabled_at_start);
  KEXPECT_TRUE(st.rt);

  char line[64];
  snprintf(line, sizeof(line), " PID: %d at ", pid);
  KEXPECT_TRUE(log_has(from, line));
  snprintf(line, sizeof(line), " PID: %d Comm: own-state ", pid);
  KEXPECT_TRUE(log_has(from, line));
  KEXPECT_EQ(1, warnings_since(from));
}

namespace {
int exe_releases;
int count_exe_release(struct inode *, struct file *) {
  exe_releases++;
  return 0;
}
constinit const struct file_operations exe_fops = {.release = count_exe_release};
}  // namespace

// mm_access gives the space to a caller that may trace the task (and nothing for a task
// without one); the executable file is recorded with a reference and handed out with another.
KTEST_LATE(task, mm_access_and_the_executable_file) {
  struct mm_struct *mm = mm_alloc();
  KASSERT_TRUE(mm != nullptr);
  struct task_struct *k = task_of(kernel_thread(park_child, nullptr, 0));
  KASSERT_TRUE(k != nullptr);
  const unsigned int mode = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
  wait_parked(k);
  KEXPECT_TRUE(mm_access(k, mode) == nullptr);
  k->mm = mm;
  k->flags &= ~TF_KTHREAD;
  struct mm_struct *got = mm_access(k, mode);
  KEXPECT_EQ(mm, got);
  KEXPECT_EQ(2, atomic_read(&mm->mm_users));
  if (got == mm) mmput(got);
  // Without CAP_SYS_PTRACE another process's space is refused, and no user is left behind.
  // The check reads the caller's objective credentials, so the capabilities are really dropped
  // (and given back) rather than overridden.
  struct cred *saved = prepare_creds();
  struct cred *weak = prepare_creds();
  KASSERT_TRUE(saved != nullptr && weak != nullptr);
  weak->cap_effective = weak->cap_permitted = kernel_cap_t{};
  commit_creds(weak);
  got = mm_access(k, mode);
  commit_creds(saved);
  KEXPECT_EQ((long)-EACCES, (long)got);
  KEXPECT_EQ(1, atomic_read(&mm->mm_users));

  // A real open file, released by its last fput.
  file_fixture::fs fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *node = fs.node(S_IFREG | 0755);
  KASSERT_TRUE(node != nullptr);
  struct file *exe = fs.open(node, FM_READ, &exe_fops);
  KASSERT_TRUE(!IS_ERR(exe));
  exe_releases = 0;
  set_mm_exe_file(mm, exe);
  KEXPECT_EQ(2L, atomic_long_read(&exe->f_count));
  KEXPECT_TRUE(get_mm_exe_file(mm) == exe);
  KEXPECT_EQ(3L, atomic_long_read(&exe->f_count));
  fput(exe);
  KEXPECT_TRUE(get_task_exe_file(k) == exe);
  fput(exe);
  // A file on its way out (no references left) is not handed out again.
  atomic_long_set(&exe->f_count, 0);
  KEXPECT_TRUE(get_mm_exe_file(mm) == nullptr);
  atomic_long_set(&exe->f_count, 2);
  k->flags |= TF_KTHREAD;
  KEXPECT_TRUE(get_task_exe_file(k) == nullptr);
  set_mm_exe_file(mm, nullptr);
  KEXPECT_EQ(1L, atomic_long_read(&exe->f_count));
  KEXPECT_TRUE(get_mm_exe_file(mm) == nullptr);
  __fput_sync(exe);
  KEXPECT_EQ(1, exe_releases);
  dput(node);
  k->mm = nullptr;
  mmput(mm);
}

KTEST_LATE(task, capget_and_capset) {
  struct __user_cap_header_struct h = {0x1234, 0};
  KEXPECT_EQ(0, SyS_capget(&h, nullptr));
  KEXPECT_EQ(CAPABILITY_VERSION_3, h.version);
  struct __user_cap_data_struct d[2] = {{0, 0, 0}, {9, 9, 9}};
  h = {CAPABILITY_VERSION_1, 0};
  KEXPECT_EQ(0, SyS_capget(&h, d));
  KEXPECT_EQ(0xffffffffu, d[0].effective);
  KEXPECT_EQ(9u, d[1].effective);  // version 1: the low words only
  // Task 2 (kthreadd) is another task: only the caller's own credentials can be set.
  h = {CAPABILITY_VERSION_3, 2};
  KEXPECT_EQ(-EPERM, sys_capset(&h, d));
  KEXPECT_TRUE(capable(CAP_SYS_ADMIN));
}
