// The OOM killer for a memory cgroup at its limit: the victim comes from the group and its
// descendants, scored against what the group may hold, and a "panic_on_oom" of 1 does not apply.
#include <vorex/cgroup.h>
#include <vorex/memcontrol.h>
#include <vorex/mutex.h>
#include <vorex/oom.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/swap.h>

static unsigned long memcg_total_pages(struct mem_cgroup *memcg) {
  struct mem_cgroup_limits limits;
  mem_cgroup_get_limits(memcg, &limits);
  return oom_memcg_pages(limits.memory, limits.swap, limits.memsw, limits.swaps, (unsigned long)total_swap_pages);
}

// Holds a reference on the new choice and drops the old one.
static void choose(struct task_struct **chosen, struct task_struct *task) {
  get_task_struct(task);
  if (*chosen) put_task_struct(*chosen);
  *chosen = task;
}

// Walks every thread of the group and its descendants. False when a victim of an earlier kill is
// still alive: nothing may be chosen then.
static bool memcg_choose(struct oom_control *oc, unsigned long totalpages, struct task_struct **chosen,
                         unsigned long *chosen_points) {
  struct mem_cgroup *root = oc->memcg;
  for (struct mem_cgroup *iter = mem_cgroup_iter(root, nullptr, nullptr); iter;
       iter = mem_cgroup_iter(root, iter, nullptr)) {
    struct css_task_iter it;
    css_task_iter_start(mem_cgroup_css(iter), &it);
    struct task_struct *task;
    while ((task = css_task_iter_next(&it))) {
      switch (oom_scan_process_thread(oc, task)) {
        case SCAN_SELECT:
          choose(chosen, task);
          *chosen_points = ULONG_MAX;
          continue;
        case SCAN_SKIP:
          continue;
        case SCAN_ABORT:
          css_task_iter_end(&it);
          mem_cgroup_iter_break(root, iter);
          return false;
        case SCAN_SCORE:
          break;
      }
      unsigned long points = oom_badness(task, root, nullptr, totalpages);
      if (!points || points < *chosen_points) continue;
      // Threads are walked here: on a tie a chosen leader stays, a chosen thread gives way.
      if (points == *chosen_points && thread_group_leader(*chosen)) continue;
      choose(chosen, task);
      *chosen_points = points;
    }
    css_task_iter_end(&it);
  }
  return true;
}

bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order) {
  struct oom_control oc = {nullptr, nullptr, memcg, gfp_mask, order};
  mutex_guard guard(&oom_lock);
  // The caller is dying already: its charges go with it.
  if (task_will_free_mem(current)) {
    mark_oom_victim(current);
    wake_oom_reaper(current);
    return false;
  }
  check_panic_on_oom(&oc, OOM_CONSTRAINT_MEMCG);
  unsigned long totalpages = memcg_total_pages(memcg);
  struct task_struct *chosen = nullptr;
  unsigned long chosen_points = 0;
  if (!memcg_choose(&oc, totalpages, &chosen, &chosen_points)) {
    if (chosen) put_task_struct(chosen);
    return true;
  }
  if (!chosen) return false;
  oom_kill_process(&oc, chosen, (unsigned int)(chosen_points * 1000 / totalpages), totalpages,
                   "Memory cgroup out of memory");
  return true;
}
