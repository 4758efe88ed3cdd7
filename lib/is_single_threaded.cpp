// Is the calling task alone with its resources: the only live thread of its group, and no
// other process using its address space?
#include <vorex/sched.h>

#if !defined(VOREX_NATIVE)
#include <vorex/mm_types.h>
#include <vorex/sched_signal.h>

bool current_is_single_threaded() {
  struct task_struct *task = current;
  struct mm_struct *mm = task->mm;
  if (atomic_read(&task->signal->live) != 1) return false;
  if (!mm || atomic_read(&mm->mm_users) == 1) return true;

  bool ret = false;
  struct task_struct *p;
  rcu_read_lock();
  for_each_process(p) {
    if (p->flags & TF_KTHREAD) continue;
    if (p->signal == task->signal) continue;
    // The first thread with an address space tells which one the whole group uses.
    struct task_struct *t = p;
    do {
      if (unlikely(t->mm == mm)) goto found;
      if (likely(t->mm)) break;
      t = container_of(READ_ONCE(t->thread_group.next), struct task_struct, thread_group);
    } while (t != p);
  }
  ret = true;
found:
  rcu_read_unlock();
  return ret;
}
#endif
