// Stand-ins for the scheduler's parts that are not built yet. Each goes when its real definition
// lands.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/errno.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/standin.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#include "sched.h"

VX_STANDIN_STEP(kernel/sched, sched_clock_init)
VX_STANDIN_STEP(kernel/sched, allow_all_nodes_and_cpus)

// The scheduler's part of creation: nothing is queued until run queues exist, so a new task is
// created but never runs.

// The scheduling calls arrive with the policy work. Until then every task is a normal one, so
// setting the normal policy means putting the task back to nice 0.
VX_STANDIN(kernel/sched) int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param) {
  if (policy != SCHED_NORMAL || param->sched_priority != 0) return -EINVAL;
  unsigned long flags;
  struct rq *rq = task_rq_lock(p, &flags);
  bool queued = task_on_rq_queued(p);
  if (queued) deactivate_task(rq, p, DEQUEUE_SAVE);
  p->policy = SCHED_NORMAL;
  p->rt_priority = 0;
  p->static_prio = p->normal_prio = p->prio = 120;
  set_load_weight(p);
  if (queued) activate_task(rq, p, ENQUEUE_RESTORE);
  task_rq_unlock(rq, p, flags);
  return 0;
}

// Affinity arrives with the hot-plug work; tasks never move between CPUs until then, so only the
// mask changes.
VX_STANDIN(kernel/sched) void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask) {
  p->sched_class->set_cpus_allowed(p, new_mask);
}

// The page-fault-disabled count belongs to the task; until tasks exist one boot-wide count
// stands for it. Unbalanced enables are reported under the line the warning has always carried.
static int pagefault_disabled_standin;
VX_STANDIN(kernel/sched) void pagefault_disable() {
  pagefault_disabled_standin++;
  barrier();
}
VX_STANDIN(kernel/sched) void pagefault_enable() {
  barrier();
  if (--pagefault_disabled_standin < 0) {
    pagefault_disabled_standin = 0;
    warn_slowpath_null("include/vorex/uaccess.h", 15);
  }
}

VX_STANDIN(kernel/sched) int pagefault_disabled() { return pagefault_disabled_standin != 0; }

// The CPU-time charge, the load average, the scheduler clock per CPU and the real-time and
// deadline classes arrive with the next wave. Until then the real-time and deadline queues stay
// empty and the clock of every CPU is sched_clock.
VX_STANDIN(kernel/sched) void account_process_tick(struct task_struct *, int) {}
VX_STANDIN(kernel/sched) void calc_global_load(unsigned long) {}

// The scheduler's functions are not gathered in their own text section yet: no address is in one.
VX_STANDIN(kernel/sched) bool in_sched_functions(unsigned long) { return false; }
VX_STANDIN(kernel/sched) unsigned long calc_load_update;
VX_STANDIN(kernel/sched) void calc_global_load_tick(struct rq *) {}
VX_STANDIN(kernel/sched) u64 sched_clock_cpu(int) { return sched_clock(); }
// 100 ms in jiffies.
VX_STANDIN(kernel/sched) unsigned int sched_rr_timeslice = 100;
VX_STANDIN(kernel/sched) void init_rt_bandwidth_standin() {}
// 950 ms of every second.
VX_STANDIN(kernel/sched) u64 def_rt_runtime() { return 950000000ull; }

static void enqueue_task_empty(struct rq *, struct task_struct *, int) {}
static void dequeue_task_empty(struct rq *, struct task_struct *, int) {}
static void yield_task_empty(struct rq *) {}
static void check_preempt_curr_empty(struct rq *, struct task_struct *, int) {}
static struct task_struct *pick_next_task_empty(struct rq *, struct task_struct *, void *) { return nullptr; }
static void put_prev_task_empty(struct rq *, struct task_struct *) {}
static int select_task_rq_empty(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }
static void set_curr_task_empty(struct rq *) {}
static void task_tick_empty(struct rq *, struct task_struct *, int) {}
static void switched_to_empty(struct rq *, struct task_struct *) {}
static void prio_changed_empty(struct rq *, struct task_struct *, int) {}
static unsigned int get_rr_interval_empty(struct rq *, struct task_struct *) { return 0; }
static void update_curr_empty(struct rq *) {}
#define EMPTY_CLASS(name, nextc)                                                                   \
  VX_STANDIN(kernel/sched) extern const struct sched_class name = {                                    \
      nextc, enqueue_task_empty, dequeue_task_empty, yield_task_empty, nullptr,                    \
      check_preempt_curr_empty, pick_next_task_empty, put_prev_task_empty, select_task_rq_empty,  \
      nullptr, nullptr, set_cpus_allowed_common, nullptr, nullptr, set_curr_task_empty,           \
      task_tick_empty, nullptr, nullptr, nullptr, switched_to_empty, prio_changed_empty,           \
      get_rr_interval_empty, update_curr_empty}
EMPTY_CLASS(dl_sched_class, &rt_sched_class);
EMPTY_CLASS(rt_sched_class, &fair_sched_class);

// An idle task leaving an offline CPU keeps its borrowed address space until the hot-unplug
// path that gives it back exists.
VX_STANDIN(kernel/sched) void idle_task_exit() {}
