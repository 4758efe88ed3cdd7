// Task exit: the task releases what it holds, hands its children to the reaper and switches
// away for the last time.
#include <vorex/fs_struct.h>
#include <vorex/ipc_task.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/nsproxy.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/cred.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>

// VX_STANDIN(kernel): no exit signal, no zombie and no wait yet; only kernel threads end, and
// nobody waits for them (kthreadd ignores SIGCHLD, so its children are reaped at once).
// An exit goes first to the hook a test harness set; otherwise the task releases what it holds,
// wakes a waiter on its exit completion (mm_release), leaves the task list and its pids, gives
// back its user's process count and switches away for the last time as dead: the scheduler drops
// the switch's reference and RCU the release reference.
void (*standin_exit_hook)(long code);

namespace {
void delayed_put_task_struct(struct rcu_head *rhp) {
  put_task_struct(container_of(rhp, struct task_struct, rcu));
}
}  // namespace

[[noreturn]] void do_exit(long code) {
  // A test harness that runs user code ends it through its own hook.
  if (standin_exit_hook) standin_exit_hook(code);
  struct task_struct *tsk = current;
  if (is_idle_task(tsk)) panic("Attempted to kill the idle task!");
  if (tsk == init_pid_ns.child_reaper) panic("Attempted to kill init! exitcode=0x%08lx", (unsigned long)code);

  tsk->flags |= TF_EXITING;
  tsk->exit_code = (int)code;
  struct mm_struct *mm = tsk->mm;
  mm_release(tsk, mm);
  if (mm) {
    // The switch away still uses the space as the active one: keep it until then.
    mmgrab(mm);
    task_lock(tsk);
    tsk->mm = nullptr;
    task_unlock(tsk);
    mmput(mm);
  }
  exit_sem(tsk);
  exit_files(tsk);
  exit_fs(tsk);
  exit_task_namespaces(tsk);
  exit_thread(tsk);

  struct task_struct *reaper = init_pid_ns.child_reaper;
  write_lock_irq(&tasklist_lock);
  while (!list_empty(&tsk->children)) {
    struct task_struct *child = list_first_entry(&tsk->children, struct task_struct, sibling);
    child->real_parent = child->parent = reaper;
    list_move_tail(&child->sibling, &reaper->children);
  }
  if (thread_group_leader(tsk)) {
    detach_pid(tsk, PIDTYPE_PGID);
    detach_pid(tsk, PIDTYPE_SID);
    __list_del_entry(&tsk->tasks);  // keeps its links for readers walking the list
    list_del_init(&tsk->sibling);
  } else {
    tsk->signal->nr_threads--;
    atomic_dec(&tsk->signal->live);
    __list_del_entry(&tsk->thread_group);
    list_del_init(&tsk->thread_node);
  }
  detach_pid(tsk, PIDTYPE_PID);
  nr_threads--;
  tsk->exit_state = EXIT_DEAD;
  struct sighand_struct *sighand = tsk->sighand;
  spin_lock(&sighand->siglock);
  tsk->sighand = nullptr;
  spin_unlock(&sighand->siglock);
  write_unlock_irq(&tasklist_lock);
  __cleanup_sighand(sighand);
  atomic_dec(&tsk->real_cred->user->processes);
  call_rcu_sched(&tsk->rcu, delayed_put_task_struct);

  __set_current_state(TASK_DEAD);
  schedule();
  panic("STANDIN: a dead task %d ran again", tsk->pid);
}
