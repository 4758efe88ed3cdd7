// The out-of-memory killer: scoring, the victim scan, the kill and the victim marks.
//
// Entered from the page allocator (out_of_memory, with oom_lock taken by a try-lock), from a
// page fault (pagefault_out_of_memory) and from a memory cgroup at its limit
// (mem_cgroup_out_of_memory). While a marked victim is alive and its space not reaped, scans
// that meet it abort: at most one kill is in flight among the tasks a scan covers.
#include <asm/bitops.h>
#include <asm/thread_info.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/freezer.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/notifier.h>
#include <vorex/oom.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/swap.h>
#include <vorex/sysctl.h>
#include <vorex/timer.h>
#include <vorex/wait.h>

#include "oom_internal.h"

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

struct mutex oom_lock = __MUTEX_INITIALIZER(oom_lock);
bool oom_killer_disabled;

static atomic_t oom_victims = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

// ---- small predicates ----

bool oom_unkillable_task(const struct task_struct *p) { return p->tgid == 1 || (p->flags & TF_KTHREAD); }

bool oom_mm_flag(struct mm_struct *mm, int bit) { return test_bit(bit, (const volatile u32 *)&mm->flags); }
bool oom_set_mm_flag(struct mm_struct *mm, int bit) { return test_and_set_bit(bit, (volatile u32 *)&mm->flags); }

static bool task_is_victim(struct task_struct *t) { return test_ti_thread_flag(task_thread_info(t), TIF_OOM_VICTIM); }

bool current_oom_victim() { return task_is_victim(current); }

int oom_victims_count() { return atomic_read(&oom_victims); }

struct task_struct *find_lock_task_mm(struct task_struct *p) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct task_struct *found = nullptr;
  rcu_read_lock();
  struct task_struct *t;
  list_for_each_entry(t, &p->signal->thread_head, thread_node) {
    task_lock(t);
    if (t->mm) {
      found = t;
      break;
    }
    task_unlock(t);
  }
  rcu_read_unlock();
  return found;
}

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm) {
  struct task_struct *t;
  list_for_each_entry(t, &p->signal->thread_head, thread_node) {
    struct mm_struct *t_mm = READ_ONCE(t->mm);
    if (t_mm) return t_mm == mm;
  }
  return false;
}

// The group is on its way out by itself: exiting as a whole, or its only thread exiting; a core
// dump keeps it alive as long as it likes.
static bool task_will_free_mem_alone(struct task_struct *task) {
  struct signal_struct *sig = task->signal;
  if (sig->flags & SIGNAL_GROUP_COREDUMP) return false;
  if (sig->flags & SIGNAL_GROUP_EXIT) return true;
  return sig->nr_threads == 1 && (task->flags & PF_EXITING);
}

bool task_will_free_mem(struct task_struct *task) {
  struct mm_struct *mm = task->mm;
  if (!mm) return false;
  if (!task_will_free_mem_alone(task)) return false;
  if (oom_mm_flag(mm, MMFLAG_REAPED)) return false;
  if (atomic_read(&mm->mm_users) <= 1) return true;
  // Every other process on the space must be going as well, or its memory stays.
  bool ret = true;
  rcu_read_lock();
  struct task_struct *p;
  for_each_process(p) {
    if (!process_shares_mm(p, mm)) continue;
    if (p->signal == task->signal) continue;
    ret = task_will_free_mem_alone(p);
    if (!ret) break;
  }
  rcu_read_unlock();
  return ret;
}

// ---- victim marks ----

void mark_oom_victim(struct task_struct *tsk) {
  WARN_ON(oom_killer_disabled);
  if (test_and_set_bit(TIF_OOM_VICTIM, &task_thread_info(tsk)->flags)) return;
  atomic_inc(&tsk->signal->oom_victims);
  // A frozen victim could never exit.
  __thaw_task(tsk);
  atomic_inc(&oom_victims);
}

void exit_oom_victim(struct task_struct *tsk) {
  if (!test_and_clear_bit(TIF_OOM_VICTIM, &task_thread_info(tsk)->flags)) return;
  atomic_dec(&tsk->signal->oom_victims);
  if (atomic_dec_and_test(&oom_victims)) wake_up_all(&oom_victims_wait);
}

// ---- scoring ----

static bool is_vfork_child_on_parent_mm(struct task_struct *p) {
  if (!p->vfork_done) return false;
  struct task_struct *parent = READ_ONCE(p->real_parent);
  return parent && parent->mm == p->mm;
}

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const void *,
                          unsigned long totalpages) {
  if (oom_unkillable_task(p)) return 0;
  if (memcg && !task_in_mem_cgroup(p, memcg)) return 0;
  struct task_struct *t = find_lock_task_mm(p);
  if (!t) return 0;
  vx_lock_word_taken(&t->alloc_lock);
  short adj = t->signal->oom_score_adj;
  struct mm_struct *mm = t->mm;
  if (adj == OOM_ADJ_NEVER_KILL || oom_mm_flag(mm, MMFLAG_REAPED) || is_vfork_child_on_parent_mm(t)) {
    task_unlock(t);
    return 0;
  }
  long footprint = (long)get_mm_rss(mm) + get_mm_counter(mm, MM_SWAPENTS) + atomic_long_read(&mm->nr_ptes);
  task_unlock(t);
  return oom_points(footprint, adj, totalpages, has_capability_noaudit(p, CAP_SYS_ADMIN));
}

enum oom_scan_t oom_scan_process_thread(struct oom_control *oc, struct task_struct *task) {
  if (oom_unkillable_task(task)) return SCAN_SKIP;
  // A victim still alive: wait for it, unless its space is already emptied.
  if (oc->order != -1 && atomic_read(&task->signal->oom_victims) > 0) {
    struct task_struct *t = find_lock_task_mm(task);
    if (!t) return SCAN_ABORT;
    vx_lock_word_taken(&t->alloc_lock);
    bool reaped = oom_mm_flag(t->mm, MMFLAG_REAPED);
    task_unlock(t);
    return reaped ? SCAN_SKIP : SCAN_ABORT;
  }
  if (task->signal->oom_first_choice) return SCAN_SELECT;
  return SCAN_SCORE;
}

// ---- the kill ----

DEFINE_RATELIMIT_STATE(oom_rs, OOM_REPORT_INTERVAL_MS, OOM_REPORT_BURST);

static bool is_sysrq_oom(const struct oom_control *oc) { return oc->order == -1; }

// A child of the victim's threads with its own space and the strictly highest score, or null.
static struct task_struct *sacrifice_child(struct oom_control *oc, struct task_struct *p, unsigned long totalpages) {
  struct task_struct *victim = nullptr;
  unsigned long victim_points = 0;
  read_lock(&tasklist_lock);
  struct task_struct *t;
  list_for_each_entry(t, &p->signal->thread_head, thread_node) {
    struct task_struct *child;
    list_for_each_entry(child, &t->children, sibling) {
      if (process_shares_mm(child, p->mm)) continue;
      unsigned long child_points = oom_badness(child, oc->memcg, oc->nodemask, totalpages);
      if (child_points > victim_points) {
        victim = child;
        victim_points = child_points;
      }
    }
  }
  if (victim) get_task_struct(victim);
  read_unlock(&tasklist_lock);
  return victim;
}

static unsigned long kb(long pages) { return (unsigned long)pages * (PAGE_SIZE / 1024); }

void oom_kill_process(struct oom_control *oc, struct task_struct *p, unsigned int points,
                      unsigned long totalpages, const char *message) {
  // Already on its way out: let it have the reserves, nothing to announce.
  task_lock(p);
  if (task_will_free_mem(p)) {
    mark_oom_victim(p);
    wake_oom_reaper(p);
    task_unlock(p);
    put_task_struct(p);
    return;
  }
  task_unlock(p);

  if (__ratelimit(&oom_rs)) dump_header(oc, p);
  pr_err("%s: Kill process %d (%s) score %u or sacrifice child\n", message, task_pid_nr(p), p->comm, points);

  struct task_struct *victim = p;
  struct task_struct *child = sacrifice_child(oc, p, totalpages);
  if (child) {
    put_task_struct(p);
    victim = child;
  }

  p = find_lock_task_mm(victim);
  if (!p) {
    put_task_struct(victim);
    return;
  }
  vx_lock_word_taken(&p->alloc_lock);
  if (p != victim) {
    get_task_struct(p);
    put_task_struct(victim);
    victim = p;
  }
  struct mm_struct *mm = victim->mm;
  mmgrab(mm);
  // The signal first: a marked victim must already be dying when it reaches the reserves.
  do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
  mark_oom_victim(victim);
  pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
         task_pid_nr(victim), victim->comm, kb((long)mm->total_vm), kb(get_mm_counter(mm, MM_ANONPAGES)),
         kb(get_mm_counter(mm, MM_FILEPAGES)), kb(get_mm_counter(mm, MM_SHMEMPAGES)));
  task_unlock(p);  // p is the victim here

  // Everything else on the space dies too, or the memory would stay. A kernel thread or init
  // on it pins it: the reaper must not empty a space they use.
  bool can_reap = true;
  rcu_read_lock();
  for_each_process(p) {
    if (!process_shares_mm(p, mm)) continue;
    if (p->signal == victim->signal) continue;
    if (oom_unkillable_task(p)) {
      can_reap = false;
      oom_set_mm_flag(mm, MMFLAG_REAPED);
      pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", task_pid_nr(victim), victim->comm,
              task_pid_nr(p), p->comm);
      continue;
    }
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
  }
  rcu_read_unlock();

  if (can_reap) wake_oom_reaper(victim);
  mmdrop(mm);
  put_task_struct(victim);
}

// ---- the entries ----

static bool oom_notifiers_freed() {
  unsigned long freed = 0;
  blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
  return freed > 0;
}

bool oom_select_process(struct oom_control *oc, unsigned long totalpages, struct task_struct **chosen_out,
                        unsigned long *points_out) {
  struct task_struct *chosen = nullptr;
  unsigned long chosen_points = 0;
  rcu_read_lock();
  struct task_struct *p;
  for_each_process(p) {
    switch (oom_scan_process_thread(oc, p)) {
      case SCAN_SELECT:
        chosen = p;
        chosen_points = ULONG_MAX;
        continue;
      case SCAN_SKIP:
        continue;
      case SCAN_ABORT:
        rcu_read_unlock();
        return false;
      case SCAN_SCORE:
        break;
    }
    unsigned long points = oom_badness(p, nullptr, nullptr, totalpages);
    // An equal score replaces the earlier one: the last process with the top score wins.
    if (!points || points < chosen_points) continue;
    chosen = p;
    chosen_points = points;
  }
  if (chosen) get_task_struct(chosen);
  rcu_read_unlock();
  *chosen_out = chosen;
  *points_out = chosen_points;
  return true;
}

// The steps after the notifiers: shared by the allocator's entry and the page-fault one.
static bool out_of_memory_kill(struct oom_control *oc) {
  // The caller is dying already: let it use the reserves and exit.
  if (task_will_free_mem(current)) {
    mark_oom_victim(current);
    wake_oom_reaper(current);
    return true;
  }
  // A request that may not enter the file system cannot be helped by a kill it would wait on;
  // it must not count as progress either, or the allocator would retry it for ever. It fails
  // after its retries instead.
  if (oc->gfp_mask && !(oc->gfp_mask & (__GFP_FS | __GFP_NOFAIL))) return false;

  oc->nodemask = nullptr;
  unsigned long totalpages = totalram_pages + (unsigned long)total_swap_pages;
  if (!is_sysrq_oom(oc)) check_panic_on_oom(oc, OOM_CONSTRAINT_NONE);

  struct task_struct *cur = current;
  if (sysctl_oom_kill_allocating_task && cur->mm && !oom_unkillable_task(cur) &&
      cur->signal->oom_score_adj != OOM_ADJ_NEVER_KILL) {
    get_task_struct(cur);
    oom_kill_process(oc, cur, 0, totalpages, "Out of memory (oom_kill_allocating_task)");
    return true;
  }

  struct task_struct *chosen;
  unsigned long chosen_points;
  if (!oom_select_process(oc, totalpages, &chosen, &chosen_points)) return true;
  if (!chosen) {
    if (is_sysrq_oom(oc)) return true;
    dump_header(oc, nullptr);
    panic("Out of memory and no killable processes...\n");
  }
  // Shown per mille of memory, in 32 bits as the report always did.
  unsigned int shown = (unsigned int)((u32)chosen_points * 1000u / (u32)totalpages);
  oom_kill_process(oc, chosen, shown, totalpages, "Out of memory");
  // Give the victim a moment to run and die.
  schedule_timeout_killable(1);
  return true;
}

bool out_of_memory(struct oom_control *oc) {
  if (oom_killer_disabled) return false;
  if (oom_notifiers_freed()) return true;
  return out_of_memory_kill(oc);
}

void pagefault_out_of_memory() {
  if (mem_cgroup_oom_synchronize(true)) return;
  // Another CPU is killing: the fault is simply retried.
  if (!mutex_trylock(&oom_lock)) return;
  struct oom_control oc = {};
  if (oom_killer_disabled) {
    WARN_ON(current_oom_victim());
  } else if (!oom_notifiers_freed()) {
    out_of_memory_kill(&oc);
  }
  mutex_unlock(&oom_lock);
}

bool oom_killer_disable() {
  if (mutex_lock_killable(&oom_lock)) return false;
  oom_killer_disabled = true;
  mutex_unlock(&oom_lock);
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&oom_victims_wait, &wait, TASK_UNINTERRUPTIBLE);
    if (!atomic_read(&oom_victims)) break;
    schedule();
  }
  finish_wait(&oom_victims_wait, &wait);
  return true;
}

void oom_killer_enable() { oom_killer_disabled = false; }

int register_oom_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}
