// The deadline class: each task declares a runtime, a relative deadline and a period; the queued
// task with the earliest absolute deadline runs, and a constant-bandwidth server throttles a task
// that used up its runtime until a per-task timer replenishes it at its deadline. A root domain
// admits deadline tasks while their summed bandwidth fits; queued tasks are pushed to CPUs whose
// earliest deadline is later, found through the deadline heap.
#include <vorex/rtmutex.h>

#include "sched.h"

#include <vorex/lock_assert.h>

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/irqflags.h>
#include <vorex/printk.h>
#include <vorex/sched_signal.h>
#include <vorex/smp.h>

// Default deadline bandwidth; init_dl_bw holds its lock while it reads the global real-time
// runtime and period.
struct dl_bandwidth def_dl_bandwidth;

// Scratch mask, one per CPU, that cpudl_find fills for find_later_rq. It is reached through
// this_cpu_ptr, so each search uses the mask of the CPU it runs on.
static DEFINE_PER_CPU(cpumask_t, local_cpu_mask_dl);
// Per-CPU heads that queue_balance_callback uses for the push callback and the pull callback.
static DEFINE_PER_CPU(struct balance_callback, dl_push_head);
static DEFINE_PER_CPU(struct balance_callback, dl_pull_head);

static struct task_struct *dl_task_of(struct sched_dl_entity *dl_se) {
  return container_of(dl_se, struct task_struct, dl);
}
// Both helpers use container_of to get back from an embedded member to the structure that holds
// it.
static struct rq *rq_of_dl_rq(struct dl_rq *dl_rq) { return container_of(dl_rq, struct rq, dl); }
// A node is cleared with RB_CLEAR_NODE whenever it leaves the queue, so an empty node means the
// entity is not queued.
static bool on_dl_rq(struct sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }

// Bandwidth as a fixed-point fraction of BW_UNIT. For example, 10 ms of runtime in a 100 ms period
// gives about BW_UNIT/10. An unlimited runtime counts as a full unit, and a zero period gives 0 so
// that nothing is divided by zero.
u64 to_ratio(u64 period, u64 runtime) {
  if (runtime == RUNTIME_INF) return BW_UNIT;
  if (period == 0) return 0;
  return (runtime << BW_SHIFT) / period;
}

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime) {
  raw_spin_lock_init(&dl_b->dl_runtime_lock);
  dl_b->dl_period = period;
  dl_b->dl_runtime = runtime;
}

// Sets the per-CPU limit of a root domain from the global real-time ratio. (u64)-1 means no limit,
// and __dl_overflow tests for that value. No bandwidth is admitted yet.
void init_dl_bw(struct dl_bw *dl_b) {
  raw_spin_lock_init(&dl_b->lock);
  raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
  if (global_rt_runtime() == RUNTIME_INF) dl_b->bw = (u64)-1;
  else dl_b->bw = to_ratio(global_rt_period(), global_rt_runtime());
  raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
  dl_b->total_bw = 0;
}

// An earliest deadline of 0 means the queue holds none; inc_dl_tasks relies on this.
void init_dl_rq(struct dl_rq *dl_rq) {
  dl_rq->rb_root = RB_ROOT;
  dl_rq->rb_leftmost = nullptr;
  dl_rq->dl_nr_running = 0;
  dl_rq->earliest_dl_curr = dl_rq->earliest_dl_next = 0;
  dl_rq->dl_nr_migratory = 0;
  dl_rq->overloaded = 0;
  dl_rq->pushable_dl_tasks_root = RB_ROOT;
  dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

void __dl_clear_params(struct task_struct *p) {
  struct sched_dl_entity *dl_se = &p->dl;
  dl_se->dl_runtime = 0;
  dl_se->dl_deadline = 0;
  dl_se->dl_period = 0;
  dl_se->flags = 0;
  dl_se->dl_bw = 0;
  dl_se->dl_throttled = 0;
  dl_se->dl_yielded = 0;
}

// ---- Admission ----

static int dl_bw_cpus(struct rq *rq) {
  // Admission capacity scales with the online CPUs in the root domain's span.
  int cpus = 0, i;
  for_each_cpu_and(i, &rq->rd->span, cpu_online_mask) cpus++;
  return cpus;
}

// Does the total, with old_bw swapped for new_bw, exceed bw per CPU times the CPU count? For
// example, with bw at 0.95 unit and 2 CPUs the cap is 1.9. A total of 1.5 where 0.2 is replaced by
// 0.5 gives 1.8, which fits.
static bool __dl_overflow(struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw) {
  return dl_b->bw != (u64)-1 && dl_b->bw * (u64)cpus < dl_b->total_bw - old_bw + new_bw;
}

// Handles three cases under the domain lock: a task becoming deadline adds its bandwidth, a
// deadline task changing parameters swaps its old bandwidth for the new one, and a task leaving
// deadline gives its bandwidth back. Any other outcome returns -EBUSY. A zero period falls back to
// the deadline.
int dl_overflow(struct task_struct *p, int policy, u64 runtime, u64 deadline, u64 period) {
  struct rq *rq = task_rq(p);
  struct dl_bw *dl_b = &rq->rd->dl_bw;
  u64 new_bw = dl_policy((unsigned int)policy) ? to_ratio(period ? period : deadline, runtime) : 0;
  int cpus, err = -1;
  // An unchanged bandwidth needs no test.
  if (new_bw == p->dl.dl_bw && dl_policy(p->policy) && dl_policy((unsigned int)policy)) return 0;
  raw_spin_lock(&dl_b->lock);
  cpus = dl_bw_cpus(rq);
  if (dl_policy((unsigned int)policy) && !dl_task(p) && !__dl_overflow(dl_b, cpus, 0, new_bw)) {
    dl_b->total_bw += new_bw;
    err = 0;
  } else if (dl_policy((unsigned int)policy) && dl_task(p) && !__dl_overflow(dl_b, cpus, p->dl.dl_bw, new_bw)) {
    dl_b->total_bw = dl_b->total_bw - p->dl.dl_bw + new_bw;
    err = 0;
  } else if (!dl_policy((unsigned int)policy) && dl_task(p)) {
    dl_b->total_bw -= p->dl.dl_bw;
    err = 0;
  }
  raw_spin_unlock(&dl_b->lock);
  return err ? -EBUSY : 0;
}

// ---- Replenishment ----

static void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se) {
  struct rq *rq = task_rq(dl_task_of(dl_se));
  VX_ASSERT_HELD(&rq->lock);
  // A zero runtime would make the refill loop below spin forever.
  BUG_ON(pi_se->dl_runtime == 0);
  // A zero relative deadline on dl_se means it has no parameters of its own, as for a task only
  // boosted by a deadline waiter. It then starts from the donor's parameters, measured from now.
  if (dl_se->dl_deadline == 0) {
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = (s64)pi_se->dl_runtime;
  }
  // Zeroing a yielded task's leftover budget makes the loop grant exactly one fresh period.
  if (dl_se->dl_yielded && dl_se->runtime > 0) dl_se->runtime = 0;
  // Adds whole periods until the budget is positive. For example, with a 10 ms runtime and a 100
  // ms period, a runtime of -25 ms takes three passes and ends at 5 ms, with the deadline 300 ms
  // later.
  while (dl_se->runtime <= 0) {
    dl_se->deadline += pi_se->dl_period;
    dl_se->runtime += (s64)pi_se->dl_runtime;
  }
  // If the deadline is still behind the clock after the refills, the task restarts from now. The
  // message is printed only the first time.
  if (dl_time_before(dl_se->deadline, rq->clock)) {
    static bool once;
    if (!once) {
      once = true;
      printk_deferred("sched: DL replenish lagged too much\n");
    }
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = (s64)pi_se->dl_runtime;
  }
  if (dl_se->dl_yielded) dl_se->dl_yielded = 0;
  if (dl_se->dl_throttled) dl_se->dl_throttled = 0;
}

// Would running the remaining budget before the deadline exceed the task's bandwidth?
static bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t) {
  // Compares runtime/(deadline - t) with dl_runtime/dl_period by cross-multiplying. Both sides are
  // shifted right by 10 so the products stay within 64 bits. For example, period 100 and runtime
  // 10 against 8 left with 50 to go gives 800 on the left and 500 on the right, so the task
  // overflows.
  u64 left = (pi_se->dl_period >> 10) * ((u64)dl_se->runtime >> 10);
  u64 right = ((dl_se->deadline - t) >> 10) * (pi_se->dl_runtime >> 10);
  return dl_time_before(right, left);
}

// On wakeup the current deadline and budget are kept unless the deadline has passed or the
// remaining budget would exceed the task's bandwidth. In either of those cases a new period starts
// now with a full budget.
static void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se) {
  struct rq *rq = task_rq(dl_task_of(dl_se));
  VX_ASSERT_HELD(&rq->lock);
  if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, pi_se, rq->clock)) {
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = (s64)pi_se->dl_runtime;
  }
}

// ---- Counting, overload and the heap ----

static void dl_set_overload(struct rq *rq) VX_REQUIRES(rq->lock) {
  // Offline queues are not advertised. The mask bit is written before the count, with a write
  // barrier between them. pull_dl_task reads the count first and then the mask, so a non-zero
  // count it sees comes with the bit.
  if (!rq->online) return;
  cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->dlo_mask);
  sched_wmb();
  atomic_inc(&rq->rd->dlo_count);
}
static void dl_clear_overload(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!rq->online) return;
  // Clearing runs in the reverse order: the count drops before the bit is cleared.
  atomic_dec(&rq->rd->dlo_count);
  cpumask_clear_cpu(rq->cpu, &rq->rd->dlo_mask);
}

static void update_dl_migration(struct dl_rq *dl_rq) {
  struct rq *rq = rq_of_dl_rq(dl_rq);
  VX_ASSERT_HELD(&rq->lock);
  // Overloaded means at least one queued task may run elsewhere and more than one is queued. The
  // flag only changes on a transition, so each increment of dlo_count is matched by one decrement.
  if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
    if (!dl_rq->overloaded) {
      dl_set_overload(rq);
      dl_rq->overloaded = 1;
    }
  } else if (dl_rq->overloaded) {
    dl_clear_overload(rq);
    dl_rq->overloaded = 0;
  }
}

static void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq) {
  struct task_struct *p = dl_task_of(dl_se);
  struct rq *rq = rq_of_dl_rq(dl_rq);
  VX_ASSERT_HELD(&rq->lock);
  WARN_ON(!dl_prio(p->prio));
  dl_rq->dl_nr_running++;
  add_nr_running(rq, 1);
  // The heap key moves only when the new deadline is earlier than the queue's current earliest, or
  // when the queue had none.
  if (dl_rq->earliest_dl_curr == 0 || dl_time_before(dl_se->deadline, dl_rq->earliest_dl_curr)) {
    dl_rq->earliest_dl_curr = dl_se->deadline;
    cpudl_set(&rq->rd->cpudl, rq->cpu, dl_se->deadline, 1);
  }
  // dl_nr_migratory counts the queued tasks allowed on more than one CPU.
  if (p->nr_cpus_allowed > 1) dl_rq->dl_nr_migratory++;
  update_dl_migration(dl_rq);
}

static void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq) {
  struct task_struct *p = dl_task_of(dl_se);
  struct rq *rq = rq_of_dl_rq(dl_rq);
  VX_ASSERT_HELD(&rq->lock);
  WARN_ON(!dl_prio(p->prio));
  WARN_ON(!dl_rq->dl_nr_running);
  dl_rq->dl_nr_running--;
  sub_nr_running(rq, 1);
  // The new earliest comes from the leftmost node, so the caller must already have erased the
  // entity (see __dequeue_dl_entity). An empty queue takes this CPU out of the deadline heap.
  if (!dl_rq->dl_nr_running) {
    dl_rq->earliest_dl_curr = dl_rq->earliest_dl_next = 0;
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
  } else {
    struct sched_dl_entity *entry = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
    dl_rq->earliest_dl_curr = entry->deadline;
    cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline, 1);
  }
  if (p->nr_cpus_allowed > 1) dl_rq->dl_nr_migratory--;
  update_dl_migration(dl_rq);
}

static void __enqueue_dl_entity(struct sched_dl_entity *dl_se) {
  struct dl_rq *dl_rq = &task_rq(dl_task_of(dl_se))->dl;
  struct rb_node **link = &dl_rq->rb_root.rb_node, *parent = nullptr;
  bool leftmost = true;
  BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
  while (*link) {
    parent = *link;
    struct sched_dl_entity *entry = rb_entry(parent, struct sched_dl_entity, rb_node);
    // Equal deadlines go right, so tasks with the same deadline run in queue order. The new node
    // is leftmost only if the walk never turned right.
    if (dl_time_before(dl_se->deadline, entry->deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) dl_rq->rb_leftmost = &dl_se->rb_node;
  rb_link_node(&dl_se->rb_node, parent, link);
  rb_insert_color(&dl_se->rb_node, &dl_rq->rb_root);
  inc_dl_tasks(dl_se, dl_rq);
}

static void __dequeue_dl_entity(struct sched_dl_entity *dl_se) {
  struct dl_rq *dl_rq = &task_rq(dl_task_of(dl_se))->dl;
  if (RB_EMPTY_NODE(&dl_se->rb_node)) return;
  // The cached leftmost must advance before the erase, while rb_next can still be taken from this
  // node.
  if (dl_rq->rb_leftmost == &dl_se->rb_node) dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);
  rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
  RB_CLEAR_NODE(&dl_se->rb_node);
  dec_dl_tasks(dl_se, dl_rq);
}

// Tasks that may be pushed to another CPU are kept in a second tree in the same deadline order. A
// new leftmost also sets earliest_dl_next, which pull_dl_task reads without this queue's lock.
static void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  struct dl_rq *dl_rq = &rq->dl;
  struct rb_node **link = &dl_rq->pushable_dl_tasks_root.rb_node, *parent = nullptr;
  bool leftmost = true;
  BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
  while (*link) {
    parent = *link;
    struct task_struct *entry = rb_entry(parent, struct task_struct, pushable_dl_tasks);
    if (dl_time_before(p->dl.deadline, entry->dl.deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) {
    dl_rq->pushable_dl_tasks_leftmost = &p->pushable_dl_tasks;
    dl_rq->earliest_dl_next = p->dl.deadline;
  }
  rb_link_node(&p->pushable_dl_tasks, parent, link);
  rb_insert_color(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
}

static void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  struct dl_rq *dl_rq = &rq->dl;
  if (RB_EMPTY_NODE(&p->pushable_dl_tasks)) return;
  if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks) {
    struct rb_node *next = rb_next(&p->pushable_dl_tasks);
    dl_rq->pushable_dl_tasks_leftmost = next;
    if (next) dl_rq->earliest_dl_next = rb_entry(next, struct task_struct, pushable_dl_tasks)->dl.deadline;
  }
  rb_erase(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
  RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

static bool has_pushable_dl_tasks(struct rq *rq) VX_REQUIRES(rq->lock) {
  return rq->dl.pushable_dl_tasks_leftmost != nullptr;
}

// ---- Enqueue and dequeue ----

static void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags) {
  BUG_ON(on_dl_rq(dl_se));
  // A waking task may get a new deadline, and a throttled one is refilled. Any other enqueue keeps
  // the current parameters.
  if (flags & ENQUEUE_WAKEUP) update_dl_entity(dl_se, pi_se);
  else if (flags & ENQUEUE_REPLENISH) replenish_dl_entity(dl_se, pi_se);
  __enqueue_dl_entity(dl_se);
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock) {
  struct sched_dl_entity *pi_se = &p->dl;
  // A task boosted by a deadline waiter runs on that waiter's parameters; a task that is not a
  // deadline one by itself only comes here boosted, being replenished on its way back out.
  struct task_struct *pi_task = rt_mutex_get_top_task(p);
  if (pi_task && p->dl.dl_boosted && dl_prio(pi_task->normal_prio)) {
    pi_se = &pi_task->dl;
  } else if (!dl_prio(p->normal_prio)) {
    BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
    return;
  }
  // A throttled task comes back through its replenishment timer.
  if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH)) return;
  enqueue_dl_entity(&p->dl, pi_se, flags);
  // The running task and tasks bound to one CPU are never put in the pushable tree.
  if (!task_current(rq, p) && p->nr_cpus_allowed > 1) enqueue_pushable_dl_task(rq, p);
}

static void update_curr_dl(struct rq *rq) VX_REQUIRES(rq->lock);

static void __dequeue_task_dl(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  __dequeue_dl_entity(&p->dl);
  dequeue_pushable_dl_task(rq, p);
}

static void dequeue_task_dl(struct rq *rq, struct task_struct *p, int) VX_REQUIRES(rq->lock) {
  // The current task's run time is charged before it leaves the queue, so its budget is up to
  // date.
  update_curr_dl(rq);
  __dequeue_task_dl(rq, p);
}

// ---- The replenishment timer ----

int start_dl_timer(struct task_struct *p) {
  struct sched_dl_entity *dl_se = &p->dl;
  struct hrtimer *timer = &dl_se->dl_timer;
  struct rq *rq = task_rq(p);
  VX_ASSERT_HELD(&rq->lock);
  // The deadline is in run-queue clock time; the timer runs on the monotonic clock.
  s64 now = hrtimer_cb_get_time(timer);
  // Moves the deadline from run-queue clock time to the timer's clock. For example, with the
  // run-queue clock at 1000, the deadline at 1500 and the timer clock at 9000, the timer fires at
  // 9500.
  s64 act = (s64)dl_se->deadline + (now - (s64)rq->clock);
  // Returns 0 when the deadline is already past, so the caller refills at once. A lag under one
  // microsecond rounds to 0 and still arms the timer.
  if ((act - now) / 1000 < 0) return 0;
  if (!hrtimer_is_queued(timer)) {
    // An armed timer holds a task reference, which dl_task_timer drops. An already queued timer
    // keeps the reference it has.
    get_task_struct(p);
    hrtimer_start(timer, act, HRTIMER_MODE_ABS);
  }
  return 1;
}

static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock);
static void push_dl_task_once(struct rq *rq);

static enum hrtimer_restart dl_task_timer(struct hrtimer *timer) {
  struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
  struct task_struct *p = dl_task_of(dl_se);
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  // The task has left the deadline class since the timer was armed, so its parameters are reset
  // here (see switched_from_dl).
  if (!dl_task(p)) {
    __dl_clear_params(p);
    goto unlock;
  }
  // A boosted task was already refilled at throttle time, and a task that is no longer throttled
  // needs nothing.
  if (dl_se->dl_boosted || !dl_se->dl_throttled) goto unlock;
  update_rq_clock(rq);
  if (!task_on_rq_queued(p)) {
    // Asleep while throttled: only the budget is renewed.
    replenish_dl_entity(dl_se, dl_se);
    goto unlock;
  }
  // The refill enqueue puts the task back. It preempts the current task if the current task is not
  // a deadline one or has a later deadline.
  enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
  if (dl_task(rq->curr)) check_preempt_curr_dl(rq, p, 0);
  else resched_curr(rq);
  // With both CPUs always online the queue never goes offline under its task here.
  if (has_pushable_dl_tasks(rq) && rq->dl.overloaded) push_dl_task_once(rq);
unlock:
  task_rq_unlock(rq, p, flags);
  // Drops the reference taken when the timer was armed, on every path through this function.
  put_task_struct(p);
  return HRTIMER_NORESTART;
}

void init_dl_task_timer(struct sched_dl_entity *dl_se) {
  // Set up in relative mode, but start_dl_timer always arms it with an absolute time.
  hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  dl_se->dl_timer.function = dl_task_timer;
}

// ---- Charging ----

static bool dl_runtime_exceeded(struct sched_dl_entity *dl_se) { return dl_se->runtime <= 0; }

static void update_curr_dl(struct rq *rq) VX_REQUIRES(rq->lock) {
  struct task_struct *curr = rq->curr;
  struct sched_dl_entity *dl_se = &curr->dl;
  if (!dl_task(curr) || !on_dl_rq(dl_se)) return;
  // A yielded task is throttled even when no time has passed, so its yield still takes effect.
  s64 delta_exec = (s64)(rq->clock_task - curr->se.exec_start);
  if (delta_exec <= 0) {
    if (!dl_se->dl_yielded) return;
    delta_exec = 0;
  } else {
    curr->se.sum_exec_runtime += (u64)delta_exec;
    account_group_exec_runtime(curr, (u64)delta_exec);
    curr->se.exec_start = rq->clock_task;
    // The run time is added to rt_avg scaled by 1024.
    rq->rt_avg += (u64)delta_exec * 1024;
    sched_avg_update(rq);
    dl_se->runtime -= delta_exec;
  }
  if (dl_runtime_exceeded(dl_se) || dl_se->dl_yielded) {
    dl_se->dl_throttled = 1;
    __dequeue_task_dl(rq, curr);
    // The task leaves the queue throttled. A boosted task, or one whose deadline has already
    // passed so no timer was armed, is refilled and queued again at once.
    if (dl_se->dl_boosted || !start_dl_timer(curr)) enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
    // A reschedule is needed unless the task is still the earliest after being queued again.
    if (!rq->dl.rb_leftmost || rq->dl.rb_leftmost != &dl_se->rb_node) resched_curr(rq);
  }
  // Deadline tasks use up the real-time bandwidth too.
  if (sysctl_sched_rt_runtime >= 0) {
    struct rt_rq *rt_rq = &rq->rt;
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    if (sched_rt_bandwidth_account(rt_rq)) rt_rq->rt_time += (u64)delta_exec;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
  }
}

// Marks the task yielded so that update_curr_dl throttles it, and replenish_dl_entity later zeroes
// whatever budget is left. The clock was just updated here, so RQCF_REQ_SKIP is set as well.
static void yield_task_dl(struct rq *rq) VX_REQUIRES(rq->lock) {
  rq->curr->dl.dl_yielded = 1;
  update_rq_clock(rq);
  update_curr_dl(rq);
  rq->clock_skip_update |= RQCF_REQ_SKIP;
}

// ---- Target search, push and pull ----

static int find_later_rq(struct task_struct *task) {
  struct cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
  int this_cpu = smp_processor_id();
  int cpu = (int)task_cpu(task);
  // A task bound to one CPU has nowhere to go.
  if (task->nr_cpus_allowed == 1) return -1;
  int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
  if (best_cpu == -1) return -1;
  // Among the suitable CPUs, the task's own CPU is preferred, then the CPU running this code, then
  // the lowest-numbered one.
  if (cpumask_test_cpu(cpu, later_mask)) return cpu;
  // No scheduling domains are walked: none shares a cache with this topology.
  if (cpumask_test_cpu(this_cpu, later_mask)) return this_cpu;
  unsigned int first = cpumask_first(later_mask);
  return first < nr_cpu_ids ? (int)first : -1;
}


// Upper bound on find_lock_later_rq's search-and-lock attempts before it gives up.
#define DL_MAX_TRIES 3

// Returns the later queue locked (with rq's lock still held), or null: the analysis cannot follow
// a lock through a return value, so the caller asserts it.
static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq) VX_REQUIRES(rq->lock)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rq *later_rq = nullptr;
  for (int tries = 0; tries < DL_MAX_TRIES; tries++) {
    int cpu = find_later_rq(task);
    // Gives up when nothing is found or the best CPU is this one.
    if (cpu == -1 || cpu == rq->cpu) break;
    later_rq = cpu_rq(cpu);
    // An unlocked look: a target whose earliest deadline is not later than the task's would not be
    // preempted.
    if (later_rq->dl.dl_nr_running && !dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl_curr)) {
      later_rq = nullptr;
      break;
    }
    // A non-zero return means rq's lock was dropped to take both locks in order. The task may then
    // have moved, changed affinity, started running or left the class, so it is checked again.
    if (double_lock_balance(rq, later_rq)) {
      if (task_rq(task) != rq || !cpumask_test_cpu(later_rq->cpu, &task->cpus_allowed) ||
          task_running(rq, task) || !dl_task(task) || !task_on_rq_queued(task)) {
        double_unlock_balance(rq, later_rq);
        later_rq = nullptr;
        break;
      }
    }
    // Checked again under both locks. If the target now has an earlier task, it is unlocked and
    // the search repeats.
    if (!later_rq->dl.dl_nr_running || dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl_curr)) break;
    double_unlock_balance(rq, later_rq);
    later_rq = nullptr;
  }
  return later_rq;
}

static struct task_struct *pick_next_pushable_dl_task(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!has_pushable_dl_tasks(rq)) return nullptr;
  // The leftmost pushable task has the earliest deadline among the tasks that may leave.
  struct task_struct *p = rb_entry(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_tasks);
  BUG_ON(rq->cpu != (int)task_cpu(p));
  BUG_ON(task_current(rq, p));
  BUG_ON(p->nr_cpus_allowed <= 1);
  BUG_ON(!task_on_rq_queued(p));
  BUG_ON(!dl_task(p));
  return p;
}

static int push_dl_task(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (!rq->dl.overloaded) return 0;
  struct task_struct *next_task = pick_next_pushable_dl_task(rq);
  if (!next_task) return 0;
  int ret = 0;
retry:
  if (WARN_ON(next_task == rq->curr)) return 0;
  // If the pushable task would preempt a current task that can itself move, rescheduling here is
  // chosen over pushing.
  if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
      rq->curr->nr_cpus_allowed > 1) {
    resched_curr(rq);
    return 0;
  }
  // The reference keeps next_task alive while find_lock_later_rq may drop rq's lock.
  get_task_struct(next_task);
  {
    struct rq *later_rq = find_lock_later_rq(next_task, rq);
    if (!later_rq) {
      struct task_struct *task = pick_next_pushable_dl_task(rq);
      // No target was found. If the same task is still first on this CPU, the push stops. If
      // another task became first, the search is repeated for that task.
      if (task_cpu(next_task) == (unsigned int)rq->cpu && task == next_task) goto out;
      if (!task) goto out;
      put_task_struct(next_task);
      next_task = task;
      goto retry;
    }
    VX_ASSERT_HELD(&later_rq->lock);
    // With both locks held, the task moves across and the target CPU is told to reschedule.
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, (unsigned int)later_rq->cpu);
    activate_task(later_rq, next_task, 0);
    ret = 1;
    resched_curr(later_rq);
    double_unlock_balance(rq, later_rq);
  }
out:
  put_task_struct(next_task);
  return ret;
}

static void push_dl_task_once(struct rq *rq) VX_REQUIRES(rq->lock) { push_dl_task(rq); }

static void push_dl_tasks(struct rq *rq) VX_REQUIRES(rq->lock) {
  // Keeps pushing while each push succeeds and the queue is still overloaded.
  while (push_dl_task(rq) && rq->dl.overloaded) {
  }
}

static struct task_struct *pick_earliest_pushable_dl_task(struct rq *rq, int cpu) VX_REQUIRES(rq->lock) {
  // Walks the pushable tasks in deadline order and takes the first that is not running and may run
  // on cpu.
  for (struct rb_node *n = rq->dl.pushable_dl_tasks_leftmost; n; n = rb_next(n)) {
    struct task_struct *p = rb_entry(n, struct task_struct, pushable_dl_tasks);
    if (!task_running(rq, p) && cpumask_test_cpu(cpu, &p->cpus_allowed)) return p;
  }
  return nullptr;
}

// Another queue's deadline state for a look without its lock: placement and pull hints, checked
// again under the lock before a task moves.
static const struct dl_rq *dl_rq_hint(struct rq *rq) { return &rq->dl; }

static void pull_dl_task(struct rq *this_rq) VX_REQUIRES(this_rq->lock) {
  int this_cpu = this_rq->cpu, cpu;
  bool resched = false;
  u64 dmin = (u64)-1;
  bool have_dmin = false;
  // The count is read before the mask, pairing with the write barrier in dl_set_overload.
  if (!atomic_read(&this_rq->rd->dlo_count)) return;
  sched_rmb();
  for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
    if (cpu == this_cpu) continue;
    struct rq *src_rq = cpu_rq(cpu);
    // Skips a source whose next deadline is not earlier than this queue's earliest, since nothing
    // there would run first here.
    if (this_rq->dl.dl_nr_running && dl_time_before(this_rq->dl.earliest_dl_curr, dl_rq_hint(src_rq)->earliest_dl_next))
      continue;
    double_lock_balance(this_rq, src_rq);
    // A source with one task is running it, so there is nothing to pull.
    if (src_rq->dl.dl_nr_running <= 1) goto skip;
    {
      struct task_struct *p = pick_earliest_pushable_dl_task(src_rq, this_cpu);
      // dmin keeps later pulls on earlier deadlines than the last task pulled. For example, after
      // pulling a task with deadline 50, a candidate with deadline 60 from the next source is
      // left.
      if (p && (!have_dmin || dl_time_before(p->dl.deadline, dmin)) &&
          (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl_curr))) {
        WARN_ON(p == src_rq->curr);
        WARN_ON(!task_on_rq_queued(p));
        // It would preempt the task running there: leave it.
        if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline)) goto skip;
        resched = true;
        deactivate_task(src_rq, p, 0);
        set_task_cpu(p, (unsigned int)this_cpu);
        activate_task(this_rq, p, 0);
        dmin = p->dl.deadline;
        have_dmin = true;
      }
    }
  skip:
    double_unlock_balance(this_rq, src_rq);
  }
  if (resched) resched_curr(this_rq);
}

static void push_dl_tasks_cb(struct rq *rq) VX_REQUIRES(rq->lock) { push_dl_tasks(rq); }
static void pull_dl_task_cb(struct rq *rq) VX_REQUIRES(rq->lock) { pull_dl_task(rq); }
static void queue_push_tasks(struct rq *rq) VX_REQUIRES(rq->lock) {
  // A push callback is queued only if there are tasks to push.
  if (!has_pushable_dl_tasks(rq)) return;
  queue_balance_callback(rq, this_cpu_ptr(&dl_push_head), push_dl_tasks_cb);
}
static void queue_pull_task(struct rq *rq) VX_REQUIRES(rq->lock) {
  queue_balance_callback(rq, this_cpu_ptr(&dl_pull_head), pull_dl_task_cb);
}

// ---- Class slots ----

static void check_preempt_equal_dl(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // On equal deadlines a reschedule is worth it only if the current task could move to another CPU
  // while the woken task could not.
  if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1) return;
  if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1) return;
  resched_curr(rq);
}

static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int) VX_REQUIRES(rq->lock) {
  if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
    resched_curr(rq);
    return;
  }
  // On equal deadlines this applies only when no reschedule is already pending.
  if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
    check_preempt_equal_dl(rq, p);
}

static struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev, void *) VX_REQUIRES(rq->lock) {
  if (prev->sched_class == &dl_sched_class) {
    // The previous deadline task may have been the last one here, so earlier tasks are pulled
    // first. Pulling can drop the lock, so a stop task queued meanwhile makes the pick start over.
    pull_dl_task(rq);
    if (rq->stop && task_on_rq_queued(rq->stop)) return RETRY_TASK;
  }
  if (prev->sched_class == &dl_sched_class) update_curr_dl(rq);
  if (!rq->dl.dl_nr_running) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  BUG_ON(!rq->dl.rb_leftmost);
  // The leftmost entity has the earliest deadline and runs next.
  struct sched_dl_entity *dl_se = rb_entry(rq->dl.rb_leftmost, struct sched_dl_entity, rb_node);
  struct task_struct *p = dl_task_of(dl_se);
  p->se.exec_start = rq->clock_task;
  // The chosen task leaves the pushable tree while it runs, and the rest may now be pushed
  // elsewhere.
  dequeue_pushable_dl_task(rq, p);
  queue_push_tasks(rq);
  return p;
}

static void put_prev_task_dl(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  update_curr_dl(rq);
  // The task becomes pushable again only if it is still queued and may run elsewhere.
  if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1) enqueue_pushable_dl_task(rq, p);
}

static void set_curr_task_dl(struct rq *rq) VX_REQUIRES(rq->lock) {
  struct task_struct *p = rq->curr;
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_dl_task(rq, p);
}

static void task_tick_dl(struct rq *rq, struct task_struct *, int) VX_REQUIRES(rq->lock) { update_curr_dl(rq); }
static void task_fork_dl(struct task_struct *) {}

static void task_dead_dl(struct task_struct *p) {
  struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
  unsigned long flags;
  raw_spin_lock_irqsave(&dl_b->lock, flags);
  // Returns the dead task's bandwidth to its root domain.
  dl_b->total_bw -= p->dl.dl_bw;
  raw_spin_unlock_irqrestore(&dl_b->lock, flags);
}

static int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int) {
  // Only wakeups look for another CPU.
  if (sd_flag != SD_BALANCE_WAKE) return cpu;
  struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
  // Looks elsewhere when that CPU runs a deadline task that cannot move or has a deadline no later
  // than p's. A found CPU is taken if p would preempt its earliest task or it has no deadline
  // tasks.
  if (curr && dl_task(curr) && (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)) &&
      p->nr_cpus_allowed > 1) {
    int target = find_later_rq(p);
    if (target != -1 && (dl_time_before(p->dl.deadline, dl_rq_hint(cpu_rq(target))->earliest_dl_curr) ||
                         dl_rq_hint(cpu_rq(target))->dl_nr_running == 0))
      cpu = target;
  }
  return cpu;
}

static void task_woken_dl(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // Pushes only when the woken task cannot preempt a current deadline task that itself cannot move
  // or runs an earlier-or-equal deadline, and no reschedule is pending.
  if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
      (rq->curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, rq->curr->dl.deadline)))
    push_dl_tasks(rq);
}

static void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask) {
  BUG_ON(!dl_task(p));
  struct root_domain *src_rd = task_rq(p)->rd;
  // A mask outside the current root domain's span takes the task's bandwidth out of that domain.
  if (!cpumask_intersects(&src_rd->span, new_mask)) {
    raw_spin_lock(&src_rd->dl_bw.lock);
    src_rd->dl_bw.total_bw -= p->dl.dl_bw;
    raw_spin_unlock(&src_rd->dl_bw.lock);
  }
  set_cpus_allowed_common(p, new_mask);
}

static void rq_online_dl(struct rq *rq) VX_REQUIRES(rq->lock) {
  // Re-advertises overload in the order dl_set_overload uses. The CPU is marked free first;
  // cpudl_set clears that mark again when it inserts the CPU into the heap.
  if (rq->dl.overloaded) {
    cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->dlo_mask);
    sched_wmb();
    atomic_inc(&rq->rd->dlo_count);
  }
  cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
  if (rq->dl.dl_nr_running > 0) cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl_curr, 1);
}

static void rq_offline_dl(struct rq *rq) VX_REQUIRES(rq->lock) {
  if (rq->dl.overloaded) dl_clear_overload(rq);
  // An offline CPU leaves both the heap and the free mask, so cpudl_find no longer offers it.
  cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
  cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

static void switched_from_dl(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // The timer resets the parameters once the current deadline has passed.
  if (!start_dl_timer(p)) __dl_clear_params(p);
  // A queue with no deadline tasks left tries to pull some.
  if (!task_on_rq_queued(p) || rq->dl.dl_nr_running) return;
  queue_pull_task(rq);
}

static void switched_to_dl(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  // A task entering the class with its deadline already passed starts a new period now, unless it
  // is throttled and waiting for its timer.
  if (dl_time_before(p->dl.deadline, rq->clock)) {
    WARN_ON(p->dl.dl_boosted);
    if (!p->dl.dl_throttled) {
      p->dl.deadline = rq->clock + p->dl.dl_deadline;
      p->dl.runtime = (s64)p->dl.dl_runtime;
    }
  }
  if (task_on_rq_queued(p) && rq->curr != p) {
    // Pushing is queued only if the task could run elsewhere and this queue is overloaded.
    if (p->nr_cpus_allowed > 1 && rq->dl.overloaded) queue_push_tasks(rq);
  }
}

static void prio_changed_dl(struct rq *rq, struct task_struct *p, int) VX_REQUIRES(rq->lock) {
  // Nothing to do if the task is neither queued nor running.
  if (!task_on_rq_queued(p) && rq->curr != p) return;
  if (!rq->dl.overloaded) queue_pull_task(rq);
  // A task whose deadline is later than the queue's earliest reschedules so that the earlier one
  // runs.
  if (dl_time_before(rq->dl.earliest_dl_curr, p->dl.deadline)) resched_curr(rq);
}

void init_sched_dl_class() {
  // Starts every CPU's search mask empty.
  for (unsigned int i = 0; i < nr_cpu_ids; i++) cpumask_clear(&per_cpu(local_cpu_mask_dl, i));
}

// Deadline class operations. The next class, real-time, is consulted when this class has nothing
// to run.
const struct sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .select_task_rq = select_task_rq_dl,
    .migrate_task_rq = nullptr,
    .task_woken = task_woken_dl,
    .set_cpus_allowed = set_cpus_allowed_dl,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .task_dead = task_dead_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_dl,
};
