// The real-time class: FIFO and round-robin tasks by priority, one run list per priority with a
// bitmap of the busy ones. A global bandwidth limit throttles a CPU's real-time tasks once they
// used their runtime in a period (runtime is lent between the CPUs of a root domain); tasks that
// cannot run here are pushed to CPUs running lower-priority work, and a CPU that drops in
// priority asks overloaded CPUs to push to it.
#include "sched.h"

#include <vorex/lock_assert.h>

#include <vorex/bug.h>
#include <vorex/hrtimer.h>
#include <vorex/irq_work.h>
#include <vorex/jiffies.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched_signal.h>
#include <vorex/smp.h>

// The resource limit on real-time CPU time without a blocking call (microseconds).
#define RLIMIT_RTTIME 15

// Round-robin slice, counted down once per tick in task_tick_rt.
int sched_rr_timeslice = 100;
// The global throttling period and the runtime real-time tasks may use within it. A negative
// runtime turns throttling off.
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
struct rt_bandwidth def_rt_bandwidth;

// Scratch mask that find_lowest_rq hands to cpupri_find. There is one per CPU, so searches on
// different CPUs never share it.
static DEFINE_PER_CPU(cpumask_t, local_cpu_mask);
// Per-CPU heads for queue_balance_callback, one for pushes and one for pulls.
static DEFINE_PER_CPU(struct balance_callback, rt_push_head);
static DEFINE_PER_CPU(struct balance_callback, rt_pull_head);

static struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
static struct task_struct *rt_task_of(struct sched_rt_entity *rt_se) {
  return container_of(rt_se, struct task_struct, rt);
}
static bool on_rt_rq(struct sched_rt_entity *rt_se) { return rt_se->on_rq; }

static void prio_bit_set(struct rt_prio_array *a, int prio) { a->bitmap[prio / 32] |= 1u << (prio % 32); }
static void prio_bit_clear(struct rt_prio_array *a, int prio) { a->bitmap[prio / 32] &= ~(1u << (prio % 32)); }
// Lowest set bit, which is the best busy priority. init_rt_rq sets the MAX_RT_PRIO bit, so an
// empty array yields MAX_RT_PRIO.
static int prio_first_set(const struct rt_prio_array *a) {
  for (int w = 0; w < MAX_RT_PRIO_BITMAP_WORDS; w++)
    if (a->bitmap[w]) return w * 32 + __builtin_ctz(a->bitmap[w]);
  return MAX_RT_PRIO;
}

// ---- Bandwidth ----

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

// The timer stays idle until the first real-time enqueue starts it through start_rt_bandwidth.
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime) {
  rt_b->rt_period = (s64)period;
  rt_b->rt_runtime = runtime;
  raw_spin_lock_init(&rt_b->rt_runtime_lock);
  hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  rt_b->rt_period_timer.function = sched_rt_period_timer;
  rt_b->rt_period_active = 0;
}

// Arms the period timer once. sched_rt_period_timer clears rt_period_active when it stops, so the
// next enqueue arms it again. Unlimited bandwidth never arms it.
static void start_rt_bandwidth(struct rt_bandwidth *rt_b) {
  if (sysctl_sched_rt_runtime < 0 || rt_b->rt_runtime == RUNTIME_INF) return;
  raw_spin_lock(&rt_b->rt_runtime_lock);
  if (!rt_b->rt_period_active) {
    rt_b->rt_period_active = 1;
    // Forwarding first puts the expiry at the next period boundary after now.
    hrtimer_forward_now(&rt_b->rt_period_timer, rt_b->rt_period);
    hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED);
  }
  raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// Time is still accounted while the period timer runs or the default runtime is not used up.
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq) {
  return hrtimer_active(&def_rt_bandwidth.rt_period_timer) || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

static const struct cpumask *sched_rt_period_mask(struct rt_rq *rt_rq) {
  struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
  return rd ? &rd->span : cpu_online_mask;
}

// Borrows spare runtime from the other CPUs of the root domain, up to a whole period.
static void do_balance_runtime(struct rt_rq *rt_rq) {
  struct rt_bandwidth *rt_b = &def_rt_bandwidth;
  struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
  const struct cpumask *span = rd ? &rd->span : cpu_online_mask;
  // The weight counts the borrowing CPU too.
  int weight = (int)cpumask_weight(span);
  u64 rt_period = (u64)rt_b->rt_period;
  raw_spin_lock(&rt_b->rt_runtime_lock);
  int i;
  for_each_cpu(i, span) {
    struct rt_rq *iter = &cpu_rq(i)->rt;
    if (iter == rt_rq) continue;
    raw_spin_lock(&iter->rt_runtime_lock);
    if (iter->rt_runtime != RUNTIME_INF) {
      s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
      if (diff > 0) {
        // Each lender gives a 1/weight share of its unused runtime, cut so the borrower never
        // holds more than one period. With 4 CPUs, a lender at 950000 that used 150000 offers
        // 200000. A borrower at 950000 in a 1000000 period takes only 50000 and stops.
        diff /= weight;
        if (rt_rq->rt_runtime + (u64)diff > rt_period) diff = (s64)(rt_period - rt_rq->rt_runtime);
        iter->rt_runtime -= (u64)diff;
        rt_rq->rt_runtime += (u64)diff;
        if (rt_rq->rt_runtime == rt_period) {
          raw_spin_unlock(&iter->rt_runtime_lock);
          break;
        }
      }
    }
    raw_spin_unlock(&iter->rt_runtime_lock);
  }
  raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// Called with the queue's runtime lock held; drops it while borrowing.
static void balance_runtime(struct rt_rq *rt_rq) VX_REQUIRES(rt_rq->rt_runtime_lock) {
  if (!sched_feat(RT_RUNTIME_SHARING)) return;
  if (rt_rq->rt_time > rt_rq->rt_runtime) {
    // do_balance_runtime takes the global lock and then other queues' locks, the order
    // __disable_runtime also uses. Holding this queue's lock across the call would invert that
    // order.
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    do_balance_runtime(rt_rq);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
  }
}

static void dequeue_top_rt_rq(struct rt_rq *rt_rq);
static void enqueue_top_rt_rq(struct rt_rq *rt_rq);

static int sched_rt_runtime_exceeded(struct rt_rq *rt_rq) VX_REQUIRES(rt_rq->rt_runtime_lock) {
  u64 runtime = rt_rq->rt_runtime;
  if (rt_rq->rt_throttled) return 1;
  // A queue granted a whole period or more can never overrun.
  if (runtime >= (u64)def_rt_bandwidth.rt_period) return 0;
  balance_runtime(rt_rq);
  runtime = rt_rq->rt_runtime;
  if (runtime == RUNTIME_INF) return 0;
  // Still over after borrowing: the queue is throttled, and its tasks leave rq->nr_running through
  // dequeue_top_rt_rq until the period timer refills it.
  if (rt_rq->rt_time > runtime) {
    if (def_rt_bandwidth.rt_runtime != 0) {
      rt_rq->rt_throttled = 1;
      static bool once;
      if (!once) {
        once = true;
        printk_deferred("sched: RT throttling activated\n");
      }
    } else {
      // No runtime at all: nothing can be charged, so nothing is throttled.
      rt_rq->rt_time = 0;
    }
    if (rt_rq->rt_throttled) {
      dequeue_top_rt_rq(rt_rq);
      return 1;
    }
  }
  return 0;
}

// Charges the time since exec_start to the running real-time task and to the queue's budget. It
// asks for a reschedule once the budget is exceeded.
static void update_curr_rt(struct rq *rq) VX_REQUIRES(rq->lock) {
  struct task_struct *curr = rq->curr;
  if (curr->sched_class != &rt_sched_class) return;
  s64 delta_exec = (s64)(rq->clock_task - curr->se.exec_start);
  // A clock that has not advanced charges nothing.
  if (delta_exec <= 0) return;
  curr->se.sum_exec_runtime += (u64)delta_exec;
  account_group_exec_runtime(curr, (u64)delta_exec);
  curr->se.exec_start = rq->clock_task;
  rq->rt_avg += (u64)delta_exec * 1024;
  sched_avg_update(rq);
  if (sysctl_sched_rt_runtime < 0) return;
  struct rt_rq *rt_rq = &rq->rt;
  if (rt_rq->rt_runtime == RUNTIME_INF) return;
  raw_spin_lock(&rt_rq->rt_runtime_lock);
  rt_rq->rt_time += (u64)delta_exec;
  if (sched_rt_runtime_exceeded(rt_rq)) resched_curr(rq);
  raw_spin_unlock(&rt_rq->rt_runtime_lock);
}

// Pays back overrun periods of runtime on each online CPU and releases queues that fall under
// their runtime. Returns 1 when the timer may stop: no CPU has charged time or queued real-time
// tasks, or nothing is throttled and bandwidth is unlimited.
static int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun) {
  int idle = 1, throttled = 0;
  int i;
  for_each_online_cpu(i) {
    struct rq *rq = cpu_rq(i);
    struct rt_rq *rt_rq = &rq->rt;
    int enqueue = 0;
    raw_spin_lock(&rq->lock);
    if (rt_rq->rt_time) {
      raw_spin_lock(&rt_rq->rt_runtime_lock);
      // A throttled queue first tries to borrow, which may raise its runtime.
      if (rt_rq->rt_throttled) balance_runtime(rt_rq);
      u64 runtime = rt_rq->rt_runtime;
      u64 pay = (u64)overrun * runtime;
      // Example: rt_time 1200000, runtime 950000 and one overrun leave 250000. That is below the
      // runtime, so the queue is unthrottled. The payment is clamped so rt_time never wraps.
      rt_rq->rt_time -= rt_rq->rt_time < pay ? rt_rq->rt_time : pay;
      if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
        rt_rq->rt_throttled = 0;
        enqueue = 1;
        // The idle task would skip the clock update of the coming switch: it must not.
        if (rt_rq->rt_nr_running && rq->curr == rq->idle) rq->clock_skip_update &= ~RQCF_ACT_SKIP;
      }
      if (rt_rq->rt_time || rt_rq->rt_nr_running) idle = 0;
      raw_spin_unlock(&rt_rq->rt_runtime_lock);
    } else if (rt_rq->rt_nr_running) {
      idle = 0;
      // Tasks but no charged time: the queue goes back into nr_running unless it is throttled.
      if (!rt_rq->rt_throttled) enqueue = 1;
    }
    if (rt_rq->rt_throttled) throttled = 1;
    if (enqueue && rt_rq->rt_nr_running) {
      enqueue_top_rt_rq(rt_rq);
      resched_curr(rq);
    }
    raw_spin_unlock(&rq->lock);
  }
  if (!throttled && (sysctl_sched_rt_runtime < 0 || rt_b->rt_runtime == RUNTIME_INF)) return 1;
  return idle;
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer) {
  struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
  int idle = 0;
  raw_spin_lock(&rt_b->rt_runtime_lock);
  for (;;) {
    // forward_now returns how many periods have passed and moves the expiry past now. A 0 means
    // the next expiry is still ahead.
    int overrun = (int)hrtimer_forward_now(timer, rt_b->rt_period);
    if (!overrun) break;
    // Dropped because the per-CPU pass takes run-queue locks and, through balance_runtime, this
    // lock again.
    raw_spin_unlock(&rt_b->rt_runtime_lock);
    idle = do_sched_rt_period_timer(rt_b, overrun);
    raw_spin_lock(&rt_b->rt_runtime_lock);
  }
  // With no work found, the flag clears so start_rt_bandwidth can arm the timer again.
  if (idle) rt_b->rt_period_active = 0;
  raw_spin_unlock(&rt_b->rt_runtime_lock);
  return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// ---- Counting and overload ----

static void rt_set_overload(struct rq *rq) VX_REQUIRES(rq->lock) {
  // Offline queues are not published; rq_online_rt publishes them later.
  if (!rq->online) return;
  cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->rto_mask);
  // The mask bit is visible before the count that makes pullers look at it.
  sched_wmb();
  atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!rq->online) return;
  atomic_dec(&rq->rd->rto_count);
  cpumask_clear_cpu(rq->cpu, &rq->rd->rto_mask);
}

static void update_rt_migration(struct rt_rq *rt_rq) {
  struct rq *rq = rq_of_rt_rq(rt_rq);
  VX_ASSERT_HELD(&rq->lock);
  // Overloaded means more than one real-time task with at least one able to move. The flag makes
  // each set and clear happen once, which keeps rto_count balanced.
  if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
    if (!rt_rq->overloaded) {
      rt_set_overload(rq);
      rt_rq->overloaded = 1;
    }
  } else if (rt_rq->overloaded) {
    rt_clear_overload(rq);
    rt_rq->overloaded = 0;
  }
}

static void inc_rt_prio(struct rt_rq *rt_rq, int prio) {
  int prev_prio = rt_rq->highest_prio_curr;
  // Only a better priority, which is a lower number, changes the level. cpupri records it so other
  // CPUs can find this one.
  if (prio < prev_prio) {
    rt_rq->highest_prio_curr = prio;
    struct rq *rq = rq_of_rt_rq(rt_rq);
    VX_ASSERT_HELD(&rq->lock);
    if (rq->online) cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
  }
}

static void dec_rt_prio(struct rt_rq *rt_rq, int prio) {
  int prev_prio = rt_rq->highest_prio_curr;
  if (rt_rq->rt_nr_running) {
    WARN_ON(prio < prev_prio);
    // Runs after the list removal, so when the top level emptied, a rescan of the bitmap finds the
    // next one. A save without move leaves the bit set and the level unchanged.
    if (prio == prev_prio) rt_rq->highest_prio_curr = prio_first_set(&rt_rq->active);
  } else {
    rt_rq->highest_prio_curr = MAX_RT_PRIO;
  }
  struct rq *rq = rq_of_rt_rq(rt_rq);
  VX_ASSERT_HELD(&rq->lock);
  if (rq->online && rt_rq->highest_prio_curr != prev_prio)
    cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio_curr);
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq) {
  struct task_struct *p = rt_task_of(rt_se);
  int prio = p->prio;
  WARN_ON(!rt_prio(prio));
  rt_rq->rt_nr_running += 1;
  if (p->policy == SCHED_RR) rt_rq->rr_nr_running += 1;
  inc_rt_prio(rt_rq, prio);
  rt_rq->rt_nr_total++;
  if (p->nr_cpus_allowed > 1) rt_rq->rt_nr_migratory++;
  update_rt_migration(rt_rq);
  // Each enqueue makes sure the period timer runs; once the timer is active the call changes
  // nothing.
  start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq) {
  struct task_struct *p = rt_task_of(rt_se);
  WARN_ON(!rt_prio(p->prio));
  WARN_ON(!rt_rq->rt_nr_running);
  rt_rq->rt_nr_running -= 1;
  if (p->policy == SCHED_RR) rt_rq->rr_nr_running -= 1;
  dec_rt_prio(rt_rq, p->prio);
  rt_rq->rt_nr_total--;
  if (p->nr_cpus_allowed > 1) rt_rq->rt_nr_migratory--;
  update_rt_migration(rt_rq);
}

// rt_queued records whether rt_nr_running is counted in rq->nr_running. Callers remove the count,
// change the queue and add it back, so nr_running follows every change.
static void dequeue_top_rt_rq(struct rt_rq *rt_rq) {
  struct rq *rq = rq_of_rt_rq(rt_rq);
  VX_ASSERT_HELD(&rq->lock);
  if (!rt_rq->rt_queued) return;
  BUG_ON(!rq->nr_running);
  sub_nr_running(rq, rt_rq->rt_nr_running);
  rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq) {
  struct rq *rq = rq_of_rt_rq(rt_rq);
  VX_ASSERT_HELD(&rq->lock);
  if (rt_rq->rt_queued) return;
  // A throttled or empty queue stays out of nr_running.
  if (rt_rq->rt_throttled || !rt_rq->rt_nr_running) return;
  add_nr_running(rq, rt_rq->rt_nr_running);
  rt_rq->rt_queued = 1;
}

// ---- The priority lists ----

// Flags that keep the entity where it is: a save without a move.
static bool move_entity(int flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, int flags) {
  struct rt_rq *rt_rq = &task_rq(rt_task_of(rt_se))->rt;
  struct rt_prio_array *array = &rt_rq->active;
  int prio = rt_task_of(rt_se)->prio;
  // DEQUEUE_SAVE without DEQUEUE_MOVE, as rt_mutex_setprio passes for an unchanged priority,
  // leaves the list place alone; only the counts and on_rq change.
  if (move_entity(flags)) {
    WARN_ON_ONCE(rt_se->on_list);
    struct list_head *queue = &array->queue[prio];
    // ENQUEUE_HEAD, set by rt_mutex_setprio when the priority falls, puts the task ahead of the
    // others at its new level.
    if (flags & ENQUEUE_HEAD) list_add(&rt_se->run_list, queue);
    else list_add_tail(&rt_se->run_list, queue);
    prio_bit_set(array, prio);
    rt_se->on_list = 1;
  }
  rt_se->on_rq = 1;
  inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se, int flags) {
  struct rt_rq *rt_rq = &task_rq(rt_task_of(rt_se))->rt;
  struct rt_prio_array *array = &rt_rq->active;
  int prio = rt_task_of(rt_se)->prio;
  if (move_entity(flags)) {
    WARN_ON_ONCE(!rt_se->on_list);
    list_del_init(&rt_se->run_list);
    // The bit clears only with the last entity of that priority.
    if (list_empty(&array->queue[prio])) prio_bit_clear(array, prio);
    rt_se->on_list = 0;
  }
  rt_se->on_rq = 0;
  dec_rt_tasks(rt_se, rt_rq);
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // Deleting first lets a task that is already listed be re-sorted under its current priority.
  plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
  plist_node_init(&p->pushable_tasks, p->prio);
  plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
  // highest_prio_next tracks the best pushable task.
  if (p->prio < rq->rt.highest_prio_next) rq->rt.highest_prio_next = p->prio;
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
  if (!plist_head_empty(&rq->rt.pushable_tasks))
    rq->rt.highest_prio_next = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks)->prio;
  else
    rq->rt.highest_prio_next = MAX_RT_PRIO;
}

// A queue's real-time part for a look without its lock: placement and push-chain hints, checked
// again under the lock before a task moves.
static const struct rt_rq *rt_rq_hint(struct rq *rq) { return &rq->rt; }

// Also read as a hint without the lock (the push chain); the push itself takes it.
static bool has_pushable_tasks(struct rq *rq) { return !plist_head_empty(&rt_rq_hint(rq)->pushable_tasks); }

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock) {
  struct sched_rt_entity *rt_se = &p->rt;
  // A wakeup restarts the watchdog's tick count.
  if (flags & ENQUEUE_WAKEUP) rt_se->timeout = 0;
  dequeue_top_rt_rq(&rq->rt);
  __enqueue_rt_entity(rt_se, flags);
  enqueue_top_rt_rq(&rq->rt);
  // The running task is never pushable, nor is a task bound to a single CPU.
  if (!task_current(rq, p) && p->nr_cpus_allowed > 1) enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock) {
  struct sched_rt_entity *rt_se = &p->rt;
  // Charges the running time before the task leaves.
  update_curr_rt(rq);
  dequeue_top_rt_rq(&rq->rt);
  if (on_rt_rq(rt_se)) __dequeue_rt_entity(rt_se, flags);
  enqueue_top_rt_rq(&rq->rt);
  dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head) VX_REQUIRES(rq->lock) {
  struct sched_rt_entity *rt_se = &p->rt;
  if (!on_rt_rq(rt_se)) return;
  struct list_head *queue = &rq->rt.active.queue[p->prio];
  if (head) list_move(&rt_se->run_list, queue);
  else list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq) VX_REQUIRES(rq->lock) { requeue_task_rt(rq, rq->curr, 0); }

// ---- Target search ----

static int find_lowest_rq(struct task_struct *task) {
  struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
  int this_cpu = smp_processor_id();
  int cpu = (int)task_cpu(task);
  if (task->nr_cpus_allowed == 1) return -1;
  if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask)) return -1;
  if (cpumask_test_cpu(cpu, lowest_mask)) return cpu;
  // No scheduling domains are walked: with this topology none shares a cache, so only this CPU
  // and the mask order decide.
  if (cpumask_test_cpu(this_cpu, lowest_mask)) return this_cpu;
  unsigned int first = cpumask_first(lowest_mask);
  return first < nr_cpu_ids ? (int)first : -1;
}

// Only wakeups and forks choose a CPU here. Another CPU is sought when the target runs a real-time
// task that cannot move away or is at least as important. That CPU is taken only if its highest
// priority is worse than the task's.
static int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int) {
  if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK) return cpu;
  struct rq *rq = cpu_rq(cpu);
  // Read without the lock, as a hint.
  struct task_struct *curr = READ_ONCE(rq->curr);
  if (curr && rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
    int target = find_lowest_rq(p);
    if (target != -1 && p->prio < rt_rq_hint(cpu_rq(target))->highest_prio_curr) cpu = target;
  }
  return cpu;
}

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // Nothing is gained when the running task is bound or cpupri has no CPU for it. A woken task
  // that can go elsewhere is left to be pushed.
  if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr)) return;
  if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr)) return;
  // The woken task cannot move but the running one can: run the woken one, push the other.
  requeue_task_rt(rq, p, 1);
  resched_curr(rq);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int) VX_REQUIRES(rq->lock) {
  // A strictly better priority preempts at once. An equal one is weighed only when no reschedule
  // is pending.
  if (p->prio < rq->curr->prio) {
    resched_curr(rq);
    return;
  }
  if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr)) check_preempt_equal_prio(rq, p);
}

// ---- Push and pull ----

static struct task_struct *pick_next_pushable_task(struct rq *rq) VX_REQUIRES(rq->lock) {
  // The plist head is the best pushable task. The checks restate what enqueue_pushable_task and
  // set_curr_task_rt keep.
  if (!has_pushable_tasks(rq)) return nullptr;
  struct task_struct *p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
  BUG_ON(rq->cpu != (int)task_cpu(p));
  BUG_ON(task_current(rq, p));
  BUG_ON(p->nr_cpus_allowed <= 1);
  BUG_ON(!task_on_rq_queued(p));
  BUG_ON(!rt_task(p));
  return p;
}


#define RT_MAX_TRIES 3

// Returns the lowest queue locked (with rq's lock still held), or null: the analysis cannot follow
// a lock through a return value, so the caller asserts it.
static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq) VX_REQUIRES(rq->lock)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rq *lowest_rq = nullptr;
  // Several tries are allowed, since the chosen CPU may gain a better task while the locks are
  // taken.
  for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
    int cpu = find_lowest_rq(task);
    if (cpu == -1 || cpu == rq->cpu) break;
    lowest_rq = cpu_rq(cpu);
    if (lowest_rq->rt.highest_prio_curr <= task->prio) {
      lowest_rq = nullptr;
      break;
    }
    // A nonzero return means rq's lock may have been released to take both locks. The task may
    // then have moved, changed affinity, started running, left the class or been dequeued, and any
    // of these ends the search.
    if (double_lock_balance(rq, lowest_rq)) {
      if (task_rq(task) != rq || !cpumask_test_cpu(lowest_rq->cpu, &task->cpus_allowed) ||
          task_running(rq, task) || !rt_task(task) || !task_on_rq_queued(task)) {
        double_unlock_balance(rq, lowest_rq);
        lowest_rq = nullptr;
        break;
      }
    }
    // Still lower with both locks held: it is returned locked.
    if (lowest_rq->rt.highest_prio_curr > task->prio) break;
    double_unlock_balance(rq, lowest_rq);
    lowest_rq = nullptr;
  }
  return lowest_rq;
}

static int push_rt_task(struct rq *rq) VX_REQUIRES(rq->lock) {
  // Only an overloaded queue pushes.
  if (!rq->rt.overloaded) return 0;
  struct task_struct *next_task = pick_next_pushable_task(rq);
  if (!next_task) return 0;
  int ret = 0;
retry:
  if (WARN_ON(next_task == rq->curr)) return 0;
  // A pushable task better than the running one should run here instead.
  if (next_task->prio < rq->curr->prio) {
    resched_curr(rq);
    return 0;
  }
  // The reference keeps the task valid while find_lock_lowest_rq may drop rq's lock.
  get_task_struct(next_task);
  {
    struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
    if (!lowest_rq) {
      struct task_struct *task = pick_next_pushable_task(rq);
      // The same task is still first and still here, so no CPU fits it and the push stops. A
      // different first task gets a fresh try.
      if (task_cpu(next_task) == (unsigned int)rq->cpu && task == next_task) goto out;
      if (!task) goto out;
      put_task_struct(next_task);
      next_task = task;
      goto retry;
    }
    VX_ASSERT_HELD(&lowest_rq->lock);
    // Moved with both locks held; the target reschedules to run it.
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, (unsigned int)lowest_rq->cpu);
    activate_task(lowest_rq, next_task, 0);
    ret = 1;
    resched_curr(lowest_rq);
    double_unlock_balance(rq, lowest_rq);
  }
out:
  put_task_struct(next_task);
  return ret;
}

static void push_rt_tasks(struct rq *rq) VX_REQUIRES(rq->lock) {
  // Pushes until an attempt moves nothing.
  while (push_rt_task(rq)) {
  }
}

// EXECUTING marks a running push chain for this source queue. RESTART asks that chain to begin
// again at the source.
#define RT_PUSH_IPI_EXECUTING 1
#define RT_PUSH_IPI_RESTART 2

// The next overloaded CPU after push_cpu whose waiting tasks beat the source's best; the walk
// wraps once and ends at the source.
static int rto_next_cpu(struct rq *rq) VX_REQUIRES(rq->lock) {
  int prev_cpu = rq->rt.push_cpu;
  int cpu = (int)cpumask_next(prev_cpu, &rq->rd->rto_mask);
  if (prev_cpu < rq->cpu) {
    // Example: source CPU 3 with mask {1, 5, 7} visits 5 and 7, wraps to 1, and ends at the next
    // pick, 5, which is past the source.
    if (cpu >= rq->cpu) return (int)nr_cpu_ids;
  } else if ((unsigned int)cpu >= nr_cpu_ids) {
    cpu = (int)cpumask_first(&rq->rd->rto_mask);
    if (cpu >= rq->cpu) return (int)nr_cpu_ids;
  }
  return cpu;
}

// Called with the queue's lock or its push lock held. Reads other queues' priorities without
// their locks: a CPU sent the push work checks again under its own lock.
static int find_next_push_cpu(struct rq *rq) VX_NO_THREAD_SAFETY_ANALYSIS {
  int cpu;
  for (;;) {
    cpu = rto_next_cpu(rq);
    if ((unsigned int)cpu >= nr_cpu_ids) break;
    struct rq *next_rq = cpu_rq(cpu);
    if (next_rq->rt.highest_prio_next < rq->rt.highest_prio_curr) break;
    // Skipped CPUs move push_cpu forward so the next walk starts after them.
    rq->rt.push_cpu = cpu;
  }
  if ((unsigned int)cpu < nr_cpu_ids) rq->rt.push_cpu = cpu;
  return cpu;
}

// Asks overloaded CPUs, one at a time through irq work, to push to lower-priority CPUs. A running
// chain is flagged to restart rather than a second one starting. The flag is checked again under
// push_lock because the chain clears EXECUTING there.
static void tell_cpu_to_push(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
    raw_spin_lock(&rq->rt.push_lock);
    if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
      // The running chain starts over from this CPU when it comes back here.
      rq->rt.push_flags |= RT_PUSH_IPI_RESTART;
      raw_spin_unlock(&rq->rt.push_lock);
      return;
    }
    raw_spin_unlock(&rq->rt.push_lock);
  }
  // A new chain starts its walk at this CPU.
  rq->rt.push_cpu = rq->cpu;
  int cpu = find_next_push_cpu(rq);
  if ((unsigned int)cpu >= nr_cpu_ids) return;
  rq->rt.push_flags = RT_PUSH_IPI_EXECUTING;
  irq_work_queue_on(&rq->rt.push_work, cpu);
}

// One step of the chain on this CPU: push from here, then pass the work to the next CPU found or
// end the chain. When the next CPU is this one, the loop runs again here instead of queueing work
// to itself.
static void try_to_push_tasks(struct rt_rq *rt_rq) {
  struct rq *rq = rq_of_rt_rq(rt_rq);
  int this_cpu = smp_processor_id();
  int src_cpu = rq->cpu;
  for (;;) {
    struct rq *here = cpu_rq(this_cpu);
    if (has_pushable_tasks(here)) {
      raw_spin_lock(&here->lock);
      push_rt_task(here);
      raw_spin_unlock(&here->lock);
    }
    raw_spin_lock(&rt_rq->push_lock);
    if (rt_rq->push_flags & RT_PUSH_IPI_RESTART) {
      rt_rq->push_flags &= ~RT_PUSH_IPI_RESTART;
      rt_rq->push_cpu = src_cpu;
    }
    int cpu = find_next_push_cpu(rq);
    // The chain ends, so the flag clears under the lock that tell_cpu_to_push checks.
    if ((unsigned int)cpu >= nr_cpu_ids) rt_rq->push_flags &= ~RT_PUSH_IPI_EXECUTING;
    raw_spin_unlock(&rt_rq->push_lock);
    if ((unsigned int)cpu >= nr_cpu_ids) return;
    if (cpu != this_cpu) {
      irq_work_queue_on(&rt_rq->push_work, cpu);
      return;
    }
  }
}

static void push_irq_work_func(struct irq_work *work) {
  struct rt_rq *rt_rq = container_of(work, struct rt_rq, push_work);
  BUG_ON(!in_irq());
  try_to_push_tasks(rt_rq);
}

static void pull_rt_task(struct rq *this_rq) VX_REQUIRES(this_rq->lock) {
  // No CPU is overloaded, so there is nothing to ask for.
  if (!atomic_read(&this_rq->rd->rto_count)) return;
  // The count is read before the mask the overloaded CPUs set first.
  sched_rmb();
  // Pulling happens only as pushes started by IPI, and only with that feature on.
  if (sched_feat(RT_PUSH_BY_IPI)) tell_cpu_to_push(this_rq);
}

static void push_rt_tasks_cb(struct rq *rq) VX_REQUIRES(rq->lock) { push_rt_tasks(rq); }
static void pull_rt_task_cb(struct rq *rq) VX_REQUIRES(rq->lock) { pull_rt_task(rq); }

static void queue_push_tasks(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!has_pushable_tasks(rq)) return;
  queue_balance_callback(rq, this_cpu_ptr(&rt_push_head), push_rt_tasks_cb);
}
static void queue_pull_task(struct rq *rq) VX_REQUIRES(rq->lock) {
  queue_balance_callback(rq, this_cpu_ptr(&rt_pull_head), pull_rt_task_cb);
}

// ---- Pick and put ----

static struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev, void *) VX_REQUIRES(rq->lock) {
  if (rq->rt.highest_prio_curr > prev->prio) {
    // This CPU is about to drop in priority: ask the overloaded ones for work first.
    pull_rt_task(rq);
    // The pull may leave higher classes with work; RETRY_TASK restarts the pick from the top.
    if (rq->stop && task_on_rq_queued(rq->stop)) return RETRY_TASK;
    if (rq->dl.dl_nr_running) return RETRY_TASK;
  }
  if (prev->sched_class == &rt_sched_class) update_curr_rt(rq);
  // Throttled or empty: the next class picks.
  if (!rq->rt.rt_queued) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  int idx = prio_first_set(&rq->rt.active);
  BUG_ON(idx >= MAX_RT_PRIO);
  struct list_head *queue = &rq->rt.active.queue[idx];
  BUG_ON(list_empty(queue));
  // The head of the best list, so tasks of one priority run in FIFO order.
  struct sched_rt_entity *rt_se = list_entry(queue->next, struct sched_rt_entity, run_list);
  struct task_struct *p = rt_task_of(rt_se);
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_task(rq, p);
  // The tasks left here may now be pushed elsewhere.
  queue_push_tasks(rq);
  return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  update_curr_rt(rq);
  // A task still queued and able to move becomes pushable once it stops running.
  if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1) enqueue_pushable_task(rq, p);
}

static void set_curr_task_rt(struct rq *rq) VX_REQUIRES(rq->lock) {
  struct task_struct *p = rq->curr;
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_task(rq, p);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // A woken task that will not run soon is pushed. That is when it is not running, no reschedule
  // is pending, it can move, and the running deadline or real-time task is bound or at least as
  // important.
  if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 &&
      (dl_task(rq->curr) || rt_task(rq->curr)) &&
      (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
    push_rt_tasks(rq);
}

// ---- Online and offline ----

static void __enable_runtime(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!scheduler_running) return;
  struct rt_rq *rt_rq = &rq->rt;
  raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
  raw_spin_lock(&rt_rq->rt_runtime_lock);
  // An online queue restarts with the global runtime, nothing charged and not throttled.
  rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
  rt_rq->rt_time = 0;
  rt_rq->rt_throttled = 0;
  raw_spin_unlock(&rt_rq->rt_runtime_lock);
  raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

// Gives back what this queue borrowed or lent, then runs it unlimited while it is offline.
static void __disable_runtime(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!scheduler_running) return;
  struct rt_rq *rt_rq = &rq->rt;
  struct rt_bandwidth *rt_b = &def_rt_bandwidth;
  const struct cpumask *span = sched_rt_period_mask(rt_rq);
  raw_spin_lock(&rt_b->rt_runtime_lock);
  raw_spin_lock(&rt_rq->rt_runtime_lock);
  if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != rt_b->rt_runtime) {
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    // want is what the other queues owe back (positive, this queue lent) or are owed (negative, it
    // borrowed). With a global 950000, a queue at 900000 takes up to 50000 from the others; at
    // 1000000, the first other queue gains 50000.
    s64 want = (s64)(rt_b->rt_runtime - rt_rq->rt_runtime);
    int i;
    for_each_cpu(i, span) {
      struct rt_rq *iter = &cpu_rq(i)->rt;
      if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF) continue;
      raw_spin_lock(&iter->rt_runtime_lock);
      s64 diff;
      if (want > 0) {
        diff = (s64)iter->rt_runtime < want ? (s64)iter->rt_runtime : want;
        iter->rt_runtime -= (u64)diff;
        want -= diff;
      } else {
        iter->rt_runtime -= (u64)want;
        want = 0;
      }
      raw_spin_unlock(&iter->rt_runtime_lock);
      if (!want) break;
    }
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    // The whole difference must have been settled.
    BUG_ON(want);
  }
  rt_rq->rt_runtime = RUNTIME_INF;
  rt_rq->rt_throttled = 0;
  raw_spin_unlock(&rt_rq->rt_runtime_lock);
  raw_spin_unlock(&rt_b->rt_runtime_lock);
  if (rt_rq->rt_nr_running) {
    // Unthrottled tasks are counted back into nr_running and get the CPU.
    enqueue_top_rt_rq(rt_rq);
    resched_curr(rq);
  }
}

static void rq_online_rt(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (rq->rt.overloaded) {
    // Republished in the same mask-then-count order that rt_set_overload uses.
    cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->rto_mask);
    sched_wmb();
    atomic_inc(&rq->rd->rto_count);
  }
  __enable_runtime(rq);
  // cpupri learns this CPU's level again.
  cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio_curr);
}

static void rq_offline_rt(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (rq->rt.overloaded) rt_clear_overload(rq);
  __disable_runtime(rq);
  // An invalid level keeps cpupri from choosing this CPU.
  cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// ---- Class changes and the tick ----

static void switched_from_rt(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // Pulls only when the task left the class while queued and no real-time task remains here.
  if (!task_on_rq_queued(p) || rq->rt.rt_nr_running) return;
  queue_pull_task(rq);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  if (task_on_rq_queued(p) && rq->curr != p) {
    // A waiting task that can move, on an overloaded queue, is pushed.
    if (p->nr_cpus_allowed > 1 && rq->rt.overloaded) queue_push_tasks(rq);
  }
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio) VX_REQUIRES(rq->lock) {
  if (!task_on_rq_queued(p)) return;
  if (rq->curr == p) {
    // The running task lost priority. Another CPU may have better work to pull, and a better
    // waiting task here takes over.
    if (oldprio < p->prio) queue_pull_task(rq);
    if (p->prio > rq->rt.highest_prio_curr) resched_curr(rq);
  } else if (p->prio < rq->curr->prio) {
    resched_curr(rq);
  }
}

// Counts the distinct ticks the task has run since its last wakeup. Once that count passes the
// lower of the soft and hard RLIMIT_RTTIME limits, it sets the expiry to the runtime already used.
static void watchdog(struct rq *, struct task_struct *p) {
  if (!p->signal) return;
  unsigned long soft = p->signal->rlim[RLIMIT_RTTIME].rlim_cur;
  unsigned long hard = p->signal->rlim[RLIMIT_RTTIME].rlim_max;
  if (soft == RLIM_INFINITY) return;
  // A tick is counted only once, however often the task is seen in it.
  if (p->rt.watchdog_stamp != jiffies) {
    p->rt.timeout++;
    p->rt.watchdog_stamp = jiffies;
  }
  unsigned long limit = soft < hard ? soft : hard;
  // Example: a 2500 microsecond limit gives 3 ticks, so the expiry is set on the fourth counted
  // tick.
  unsigned long next = (limit + 999) / 1000;  // microseconds to ticks, rounded up
  // The CPU-timer code sends the signal once the expiry is reached.
  if (p->rt.timeout > next) p->cputime_expires.sum_exec_runtime = p->se.sum_exec_runtime;
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int) VX_REQUIRES(rq->lock) {
  update_curr_rt(rq);
  watchdog(rq, p);
  // FIFO tasks have no slice.
  if (p->policy != SCHED_RR) return;
  if (--p->rt.time_slice) return;
  p->rt.time_slice = (unsigned int)sched_rr_timeslice;
  // Alone at its priority, a round-robin task simply keeps the CPU.
  if (p->rt.run_list.prev != p->rt.run_list.next) {
    // The task goes behind the equal-priority tasks, and the CPU switches.
    requeue_task_rt(rq, p, 0);
    resched_curr(rq);
  }
}

static unsigned int get_rr_interval_rt(struct rq *, struct task_struct *task) {
  // A 0 tells callers the policy has no slice.
  return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

// ---- Set-up ----

void init_rt_rq(struct rt_rq *rt_rq) {
  struct rt_prio_array *array = &rt_rq->active;
  for (int i = 0; i < MAX_RT_PRIO; i++) INIT_LIST_HEAD(&array->queue[i]);
  for (auto &w : array->bitmap) w = 0;
  // The sentinel bit past the last priority makes prio_first_set return MAX_RT_PRIO for an empty
  // array.
  prio_bit_set(array, MAX_RT_PRIO);
  rt_rq->rt_nr_running = 0;
  rt_rq->rr_nr_running = 0;
  rt_rq->highest_prio_curr = MAX_RT_PRIO;
  rt_rq->highest_prio_next = MAX_RT_PRIO;
  rt_rq->rt_nr_migratory = 0;
  rt_rq->rt_nr_total = 0;
  rt_rq->overloaded = 0;
  plist_head_init(&rt_rq->pushable_tasks);
  rt_rq->push_flags = 0;
  // nr_cpu_ids means no push walk is under way.
  rt_rq->push_cpu = (int)nr_cpu_ids;
  raw_spin_lock_init(&rt_rq->push_lock);
  init_irq_work(&rt_rq->push_work, push_irq_work_func);
  rt_rq->rt_queued = 0;
  rt_rq->rt_time = 0;
  rt_rq->rt_throttled = 0;
  // Zero until __enable_runtime sets the global runtime when the queue goes online.
  rt_rq->rt_runtime = 0;
  raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

void init_sched_rt_class() {
  for (unsigned int i = 0; i < nr_cpu_ids; i++) cpumask_clear(&per_cpu(local_cpu_mask, i));
}

// There are no task groups: the group hooks succeed and hold nothing.
int alloc_rt_sched_group(void *, void *) { return 1; }
void free_rt_sched_group(void *) {}

// pick_next_task falls through to the fair class when this one returns null.
const struct sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .migrate_task_rq = nullptr,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};
