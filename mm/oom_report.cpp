// The OOM report and the "panic_on_oom" policy.
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/oom.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/sysctl.h>

#include "oom_internal.h"

// One line per user process with an address space: who holds how much.
static void dump_tasks(struct mem_cgroup *memcg) {
  pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
  rcu_read_lock();
  struct task_struct *p;
  for_each_process(p) {
    if (oom_unkillable_task(p)) continue;
    if (memcg && !task_in_mem_cgroup(p, memcg)) continue;
    struct task_struct *task = find_lock_task_mm(p);
    // Only threads without a space left: nothing to show.
    if (!task) continue;
    vx_lock_word_taken(&task->alloc_lock);
    struct mm_struct *mm = task->mm;
    pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", task->pid,
            (int)rcu_dereference(task->real_cred)->uid.val, task->tgid, mm->total_vm, get_mm_rss(mm),
            atomic_long_read(&mm->nr_ptes), 0l, (unsigned long)get_mm_counter(mm, MM_SWAPENTS),
            task->signal->oom_score_adj, task->comm);
    task_unlock(task);
  }
  rcu_read_unlock();
}

void dump_header(struct oom_control *oc, struct task_struct *p) {
  gfp_t gfp = oc->gfp_mask;
  pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm, gfp, &gfp,
          oc->order, current->signal->oom_score_adj);
  cpuset_print_current_mems_allowed();
  dump_stack();
  if (oc->memcg)
    mem_cgroup_print_oom_info(oc->memcg, p);
  else
    show_mem(SHOW_MEM_FILTER_NODES);
  if (sysctl_oom_dump_tasks) dump_tasks(oc->memcg);
}

void check_panic_on_oom(struct oom_control *oc, int constraint) {
  if (!sysctl_panic_on_oom) return;
  // Policy 1 is for system-wide shortages only; a group at its limit kills within the group.
  if (sysctl_panic_on_oom != 2 && constraint != OOM_CONSTRAINT_NONE) return;
  if (oc->order == -1) return;
  dump_header(oc, nullptr);
  panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}
