// The fair class: tasks of the normal, batch and idle policies share a CPU by weighted virtual
// run time. Waiting entities sit in a red-black tree ordered by vruntime with the leftmost cached;
// the next, last and skip buddies bend the pick; the tick and wake-ups preempt; forked tasks are
// placed and tasks change class through the hooks at the end.
#include "sched.h"

#include <vorex/bug.h>
#include <vorex/interrupt.h>

// Bits 0, 1, 3, 4, 5, 8, 9, 10, 11, 13 and 15: see sched.h for the names.
const unsigned int sysctl_sched_features = 0xAF3B;

const u32 sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// The normalized_ values are the bases that update_sysctl multiplies by the CPU factor, and the
// three plain sysctl values are overwritten there. Times are in nanoseconds, so 6000000 is 6 ms.
const unsigned int normalized_sysctl_sched_latency = 6000000u;
const unsigned int normalized_sysctl_sched_min_granularity = 750000u;
const unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000u;
unsigned int sysctl_sched_latency = 6000000u;
unsigned int sysctl_sched_min_granularity = 750000u;
unsigned int sysctl_sched_wakeup_granularity = 1000000u;
unsigned int sysctl_sched_tunable_scaling = 1;
int sysctl_sched_child_runs_first;
const unsigned int sysctl_sched_migration_cost = 500000u;

// Beyond this many entities the period grows with the queue.
static const unsigned int sched_nr_latency = 8;

// ---- Scaling with the online CPUs ----

static unsigned int get_update_sysctl_factor() {
  // The CPU count is capped at 8. Mode 0 gives 1, mode 2 gives the count, and any other mode gives
  // 1 plus floor(log2(cpus)): 4 CPUs gives clz 29, 31-29 = 2, factor 3; 8 CPUs gives 4. The zero
  // check keeps clz off a zero argument.
  unsigned int cpus = num_online_cpus();
  if (cpus > 8) cpus = 8;
  switch (sysctl_sched_tunable_scaling) {
    case 0: return 1;
    case 2: return cpus;
    default: return cpus ? 1 + (31 - (unsigned int)__builtin_clz(cpus)) : 0;
  }
}

// With a factor of 4, latency becomes 24 ms, minimum granularity 3 ms and wakeup granularity 4 ms.
// It runs at init and whenever a queue goes on- or offline.
void update_sysctl() {
  unsigned int factor = get_update_sysctl_factor();
  sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
  sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
  sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity() { update_sysctl(); }

// ---- Weights ----

static void update_load_add(struct load_weight *lw, u32 inc) {
  lw->weight += inc;
  // Zeroing marks the cached inverse as stale, so __update_inv_weight recomputes it lazily on the
  // next __calc_delta.
  lw->inv_weight = 0;
}
static void update_load_sub(struct load_weight *lw, u32 dec) {
  lw->weight -= dec;
  lw->inv_weight = 0;
}

static void __update_inv_weight(struct load_weight *lw) {
  // A nonzero inverse is taken as current. A zero weight yields the all-ones inverse instead of a
  // division by zero.
  if (lw->inv_weight) return;
  lw->inv_weight = lw->weight ? 0xFFFFFFFFu / lw->weight : 0xFFFFFFFFu;
}

// Computes delta_exec * weight / lw->weight in fixed point, using inv_weight as 2^32 over the
// weight. With weight 1024, lw 2048, and delta 6000000: inv is 2097151 and fact is 2147482624,
// which fits in 32 bits, so shift stays 32. The result is 6000000*fact>>32 = 2999998, about half.
u64 __calc_delta(u64 delta_exec, u32 weight, struct load_weight *lw) {
  __update_inv_weight(lw);
  u64 fact = (u64)weight * lw->inv_weight;
  int shift = 32;
  // fact is shrunk below 2^32 so that each 32-bit half of delta times fact fits in 64 bits. Every
  // halving costs one bit of the shift.
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  // delta * fact >> shift, in two halves so the product never overflows.
  u64 lo = (u64)(u32)delta_exec * fact;
  u64 res = lo >> shift;
  u32 hi = (u32)(delta_exec >> 32);
  // The high half's product is placed back at 2^32 scale, which is the same as
  // ((hi<<32)*fact)>>shift.
  if (hi) res += ((u64)hi * fact) << (32 - shift);
  return res;
}

static u64 calc_delta_fair(u64 delta, struct sched_entity *se) {
  // Turns real time into virtual time as delta*NICE_0_LOAD/weight. Heavier entities age more
  // slowly. At NICE_0_LOAD the scaling would be identity, so it is skipped.
  if (se->load.weight != NICE_0_LOAD) delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
  return delta;
}

// ---- Virtual time ----

static u64 max_vruntime(u64 max, u64 v) { return (s64)(v - max) > 0 ? v : max; }
// Both helpers compare through a signed difference, so they stay correct across u64 wraparound
// while the values are within 2^63 of each other.
static u64 min_vruntime(u64 min, u64 v) { return (s64)(v - min) < 0 ? v : min; }
static bool entity_before(struct sched_entity *a, struct sched_entity *b) {
  return (s64)(a->vruntime - b->vruntime) < 0;
}

// The candidate is the smaller vruntime of curr and the leftmost waiter. With neither present it
// stays unchanged. The final max means min_vruntime only moves forward.
void update_min_vruntime(struct cfs_rq *cfs_rq) {
  u64 vruntime = cfs_rq->min_vruntime;
  if (cfs_rq->curr) vruntime = cfs_rq->curr->vruntime;
  if (cfs_rq->rb_leftmost) {
    struct sched_entity *se = rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node);
    vruntime = cfs_rq->curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
  }
  cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
  // Writing the value, then a barrier, then the copy lets the lockless reader in
  // migrate_task_rq_fair detect a torn or in-progress update by finding the two unequal.
  sched_wmb();
  cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
}

void update_curr(struct cfs_rq *cfs_rq) {
  struct sched_entity *curr = cfs_rq->curr;
  if (!curr) return;
  u64 now = cfs_rq_clock_task(cfs_rq);
  s64 delta_exec = (s64)(now - curr->exec_start);
  // A clock that has not advanced charges nothing.
  if (delta_exec <= 0) return;
  // Resetting exec_start means the same interval is never charged twice.
  curr->exec_start = now;
  curr->sum_exec_runtime += (u64)delta_exec;
  curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
  update_min_vruntime(cfs_rq);
  account_group_exec_runtime(task_of(curr), (u64)delta_exec);
}

static void update_curr_fair(struct rq *rq) VX_REQUIRES(rq->lock) { update_curr(&rq->cfs); }

// ---- Slices ----

static u64 __sched_period(unsigned long nr_running) {
  // Up to 8 entities share the fixed latency. Beyond that each gets the minimum granularity: 10
  // entities at defaults make a 7.5 ms period instead of 6 ms.
  if (nr_running > sched_nr_latency) return (u32)(nr_running * sysctl_sched_min_granularity);
  return sysctl_sched_latency;
}

u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  // An entity not yet queued is counted, so the slice is what it would get once enqueued.
  u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);
  struct load_weight *load = &cfs_rq->load;
  struct load_weight lw;
  if (!se->on_rq) {
    // As if the entity were queued, on a private copy: the queue's cache is left alone.
    lw = cfs_rq->load;
    update_load_add(&lw, se->load.weight);
    load = &lw;
  }
  // The period is split by weight. Two nice-0 entities, 1024 each out of a queue weight of 2048,
  // get about 3 ms each of a 6 ms period.
  return __calc_delta(slice, se->load.weight, load);
}

// Returns the same slice expressed in the entity's virtual time.
u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &task->se;
  // Returns 0 when no fair load is queued. Otherwise it returns the slice in whole milliseconds.
  if (!rq->cfs.load.weight) return 0;
  return (u32)sched_slice(cfs_rq_of(se), se) / 1000000u;
}

// ---- The tree ----

static void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  struct rb_node **link = &cfs_rq->tasks_timeline.rb_node;
  struct rb_node *parent = nullptr;
  bool leftmost = true;
  // Equal vruntimes descend right, so among ties the earlier-inserted entity stays first.
  while (*link) {
    parent = *link;
    struct sched_entity *entry = rb_entry(parent, struct sched_entity, run_node);
    if (entity_before(se, entry)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  // The node is the new minimum only if the walk never turned right.
  if (leftmost) cfs_rq->rb_leftmost = &se->run_node;
  rb_link_node(&se->run_node, parent, link);
  rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

static void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  // The cache moves to the in-order successor before the erase, while the node is still linked.
  if (cfs_rq->rb_leftmost == &se->run_node) cfs_rq->rb_leftmost = rb_next(&se->run_node);
  rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq) {
  // The first pick is O(1) through the cached leftmost, with no tree walk.
  if (!cfs_rq->rb_leftmost) return nullptr;
  return rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node);
}

static struct sched_entity *__pick_next_entity(struct sched_entity *se) {
  // Returns the waiter with the next larger vruntime, or null if se is the last.
  struct rb_node *next = rb_next(&se->run_node);
  return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

// ---- Placement ----

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial) {
  // Placement is relative to the queue's min_vruntime.
  u64 vruntime = cfs_rq->min_vruntime;
  // With the feature on, a new entity starts one virtual slice right of the minimum, so forking
  // cannot gain an early run.
  if (initial && sched_feat(NEW_TASK_DEBIT)) vruntime += sched_vslice(cfs_rq, se);
  // A waking entity may sit up to the latency, or half of it, left of the minimum. With min 100 ms
  // and half of 6 ms, the floor is 97 ms, and a sleeper at 99 ms keeps 99.
  if (!initial) {
    u64 thresh = sysctl_sched_latency;
    if (sched_feat(HALF_SLEEPER_CREDIT)) thresh >>= 1;
    vruntime -= thresh;
  }
  // A sleeper gets back at most the credit; an entity never moves backwards.
  se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// ---- Enqueue and dequeue ----

static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  // The weight enters both this queue's load and the CPU run queue's load. nr_running counts every
  // queued entity, including the running one, which is not in the tree.
  update_load_add(&cfs_rq->load, se->load.weight);
  struct rq *rq = rq_of(cfs_rq);
  update_load_add(&rq->load, se->load.weight);
  list_add(&se->group_node, &rq->cfs_tasks);
  cfs_rq->nr_running++;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  update_load_sub(&cfs_rq->load, se->load.weight);
  update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);
  list_del_init(&se->group_node);
  cfs_rq->nr_running--;
}

static void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags) {
  // Entities enqueued by anything other than a plain wakeup carry a vruntime relative to a queue.
  // That covers non-sleep dequeue, fork and migration. A sleeper dequeued with DEQUEUE_SLEEP stays
  // absolute and is not adjusted.
  bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
  bool curr = cfs_rq->curr == se;
  // The current entity is made absolute before charging, so update_curr sees a sane vruntime.
  if (renorm && curr) se->vruntime += cfs_rq->min_vruntime;
  update_curr(cfs_rq);
  // Adding min_vruntime after update_curr uses the freshly advanced minimum.
  if (renorm && !curr) se->vruntime += cfs_rq->min_vruntime;
  enqueue_entity_load_avg(cfs_rq, se);
  account_entity_enqueue(cfs_rq, se);
  if (flags & ENQUEUE_WAKEUP) place_entity(cfs_rq, se, 0);
  // The running entity stays out of the tree. put_prev_entity inserts it when it stops running.
  if (!curr) __enqueue_entity(cfs_rq, se);
  se->on_rq = 1;
}

static void __clear_buddies_last(struct sched_entity *se) {
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  if (cfs_rq->last == se) cfs_rq->last = nullptr;
}
static void __clear_buddies_next(struct sched_entity *se) {
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  if (cfs_rq->next == se) cfs_rq->next = nullptr;
}
static void __clear_buddies_skip(struct sched_entity *se) {
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  if (cfs_rq->skip == se) cfs_rq->skip = nullptr;
}

// Each pointer is cleared only when it names se. Buddies pointing at other entities are kept.
void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  if (cfs_rq->last == se) __clear_buddies_last(se);
  if (cfs_rq->next == se) __clear_buddies_next(se);
  if (cfs_rq->skip == se) __clear_buddies_skip(se);
}

static void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags) {
  // Charging first means the leaving entity's last run counts before its weight and position are
  // removed.
  update_curr(cfs_rq);
  dequeue_entity_load_avg(cfs_rq, se);
  clear_buddies(cfs_rq, se);
  // The running entity is not in the tree, so there is nothing to erase for it.
  if (se != cfs_rq->curr) __dequeue_entity(cfs_rq, se);
  se->on_rq = 0;
  account_entity_dequeue(cfs_rq, se);
  // Off the queue without sleeping (it may move): keep vruntime relative to this queue.
  if (!(flags & DEQUEUE_SLEEP)) se->vruntime -= cfs_rq->min_vruntime;
  // Removing an entity can only raise the minimum, since update_min_vruntime never lowers it.
  update_min_vruntime(cfs_rq);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &p->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  // An already-queued task is neither enqueued nor counted a second time.
  if (!se->on_rq) {
    enqueue_entity(cfs_rq, se, flags);
    cfs_rq->h_nr_running++;
    add_nr_running(rq, 1);
  }
  // The queue size changed, and slices depend on it, so the high-resolution tick is rearmed.
  hrtick_update(rq);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &p->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  // Unlike enqueue, there is no on_rq check, and the counters always drop by one.
  dequeue_entity(cfs_rq, se, flags);
  cfs_rq->h_nr_running--;
  sub_nr_running(rq, 1);
  hrtick_update(rq);
}

// ---- Buddies and the pick ----

static u64 wakeup_gran(struct sched_entity *se) {
  // The granularity is scaled into se's virtual time, so a lighter se gets a larger threshold.
  return calc_delta_fair(sysctl_sched_wakeup_granularity, se);
}

// Returns -1 when se is not behind curr, 1 when it is behind by more than the granularity, and 0
// in between. With a 1 ms granularity and curr at 10 ms, se at 8.5 ms gives 1 and se at 9.5 ms
// gives 0.
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se) {
  s64 vdiff = (s64)(curr->vruntime - se->vruntime);
  if (vdiff <= 0) return -1;
  if (vdiff > (s64)wakeup_gran(se)) return 1;
  return 0;
}

static void set_last_buddy(struct sched_entity *se) {
  // Tasks of the idle policy are never made next or last buddies. The skip buddy has no such
  // check.
  if (task_of(se)->policy == SCHED_IDLE) return;
  cfs_rq_of(se)->last = se;
}
static void set_next_buddy(struct sched_entity *se) {
  if (task_of(se)->policy == SCHED_IDLE) return;
  cfs_rq_of(se)->next = se;
}
static void set_skip_buddy(struct sched_entity *se) { cfs_rq_of(se)->skip = se; }

static struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr) {
  struct sched_entity *left = __pick_first_entity(cfs_rq);
  // The default choice is the smallest vruntime among the leftmost waiter and curr.
  if (!left || (curr && entity_before(curr, left))) left = curr;
  struct sched_entity *se = left;

  if (cfs_rq->skip == se) {
    struct sched_entity *second;
    // When the skipped entity is curr, which is outside the tree, the runner-up is the leftmost
    // waiter. Otherwise it is the successor, or curr if curr is earlier.
    if (se == curr) {
      second = __pick_first_entity(cfs_rq);
    } else {
      second = __pick_next_entity(se);
      if (!second || (curr && entity_before(curr, second))) second = curr;
    }
    // The runner-up replaces the skipped entity only if it lies no more than a wakeup granularity
    // past left.
    if (second && wakeup_preempt_entity(second, left) < 1) se = second;
  }
  if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1) se = cfs_rq->last;
  // The next buddy is checked after last, so next wins when both qualify. Both are measured
  // against left, not against the current choice.
  if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1) se = cfs_rq->next;
  // Clearing the chosen entity's buddy marks means a buddy gets one favoured pick per marking.
  clear_buddies(cfs_rq, se);
  return se;
}

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  if (se->on_rq) {
    // The entity about to run leaves the tree, keeping the invariant that curr is never in it.
    __dequeue_entity(cfs_rq, se);
    update_load_avg(se, 1);
  }
  // exec_start starts the charge from now, and prev_sum_exec_runtime lets check_preempt_tick and
  // hrtick measure only this turn.
  se->exec_start = cfs_rq_clock_task(cfs_rq);
  cfs_rq->curr = se;
  se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev) {
  if (prev->on_rq) {
    // The run is charged before reinsertion, so the tree key includes it. An entity that is no
    // longer queued is not put back.
    update_curr(cfs_rq);
    __enqueue_entity(cfs_rq, prev);
    update_load_avg(prev, 0);
  }
  cfs_rq->curr = nullptr;
}

static struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, void *) VX_REQUIRES(rq->lock) {
  struct cfs_rq *cfs_rq = &rq->cfs;
  for (;;) {
    if (cfs_rq->nr_running) break;
    // A negative result returns RETRY_TASK and zero returns null. A positive result loops to
    // recheck nr_running.
    int new_tasks = idle_balance(rq);
    if (new_tasks < 0) return RETRY_TASK;
    if (new_tasks == 0) return nullptr;
  }
  // The previous task is put back first so it is in the tree and competes. That is why
  // pick_next_entity gets no curr.
  prev->sched_class->put_prev_task(rq, prev);
  struct sched_entity *se = pick_next_entity(cfs_rq, nullptr);
  set_next_entity(cfs_rq, se);
  struct task_struct *p = task_of(se);
  if (hrtick_enabled(rq)) hrtick_start_fair(rq, p);
  return p;
}

static void put_prev_task_fair(struct rq *, struct task_struct *prev) {
  struct sched_entity *se = &prev->se;
  put_prev_entity(cfs_rq_of(se), se);
}

static void set_curr_task_fair(struct rq *rq) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &rq->curr->se;
  set_next_entity(cfs_rq_of(se), se);
}

// ---- Preemption, yield and the high-resolution tick ----

static void check_preempt_tick(struct rq *rq, struct cfs_rq *cfs_rq, struct sched_entity *curr)
    VX_REQUIRES(rq->lock) {
  // Runs only with another entity queued. Both values are truncated to 32 bits.
  u32 ideal_runtime = (u32)sched_slice(cfs_rq, curr);
  u32 delta_exec = (u32)(curr->sum_exec_runtime - curr->prev_sum_exec_runtime);
  // Overrunning the slice ends the turn, and the entity's buddy marks are dropped so the pick does
  // not favour it straight back. With a 3 ms slice, 3.5 ms of running reschedules.
  if (delta_exec > ideal_runtime) {
    resched_curr(rq);
    clear_buddies(cfs_rq, curr);
    return;
  }
  // A short turn is not cut, however far right the task is: it keeps some cache benefit.
  if (delta_exec < sysctl_sched_min_granularity) return;
  struct sched_entity *se = __pick_first_entity(cfs_rq);
  if (!se) return;
  s64 delta = (s64)(curr->vruntime - se->vruntime);
  if (delta < 0) return;
  // The virtual lead over the leftmost is compared with the real slice. With a 3 ms slice, curr at
  // 20 ms and leftmost at 16 ms, the lead of 4 reschedules.
  if (delta > (s64)ideal_runtime) resched_curr(rq);
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &curr->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  update_curr(cfs_rq);
  update_load_avg(se, 1);
  // A queued tick reschedules without the checks.
  if (queued) {
    resched_curr(rq);
    return;
  }
  // With TICK_WITH_HIGHRES off and the high-resolution timer running, the periodic tick leaves
  // preemption to that timer.
  if (!sched_feat(TICK_WITH_HIGHRES) && hrtimer_active(&rq->hrtick_timer)) return;
  if (cfs_rq->nr_running > 1) check_preempt_tick(rq, cfs_rq, se);
}

void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags) VX_REQUIRES(rq->lock) {
  struct task_struct *curr = rq->curr;
  struct sched_entity *se = &curr->se, *pse = &p->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  // Buddy marking applies only with at least 8 queued entities.
  bool scale = cfs_rq->nr_running >= sched_nr_latency;
  bool next_buddy_marked = false;

  if (se == pse) return;
  // With the feature on, the wakee becomes next buddy even when no preemption follows. Forks are
  // excluded.
  if (sched_feat(WAKEE_NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
    set_next_buddy(pse);
    next_buddy_marked = true;
  }
  // A reschedule already pending needs no second decision.
  if (test_tsk_need_resched(curr)) return;
  // An idle-policy current task is preempted by any waking task not of the idle policy.
  if (curr->policy == SCHED_IDLE) {
    if (p->policy == SCHED_IDLE) return;
    goto preempt;
  }
  // Batch and idle tasks are preempted only by the tick.
  if (p->policy != SCHED_NORMAL || !sched_feat(WAKEUP_PREEMPT)) return;
  // curr's vruntime is brought up to date before the comparison.
  update_curr(cfs_rq);
  // Preempts only when curr leads the wakee by more than the wakee's wakeup granularity.
  if (wakeup_preempt_entity(se, pse) == 1) {
    if (!next_buddy_marked) set_next_buddy(pse);
    goto preempt;
  }
  return;

preempt:
  resched_curr(rq);
  // The preempted task becomes the last buddy, so the CPU comes back to it (cache).
  if (!se->on_rq || curr == rq->idle) return;
  if (sched_feat(PREEMPTED_LAST_BUDDY) && scale) set_last_buddy(se);
}

void yield_task_fair(struct rq *rq) VX_REQUIRES(rq->lock) {
  struct task_struct *curr = rq->curr;
  struct cfs_rq *cfs_rq = cfs_rq_of(&curr->se);
  struct sched_entity *se = &curr->se;
  // With a single runnable task there is nothing to yield to.
  if (rq->nr_running == 1) return;
  clear_buddies(cfs_rq, se);
  // Batch tasks skip the clock update and the charge before marking.
  if (curr->policy != SCHED_BATCH) {
    update_rq_clock(rq);
    update_curr(cfs_rq);
    // The coming schedule must not update the clock again.
    rq->clock_skip_update |= RQCF_REQ_SKIP;
  }
  // The skip buddy makes the next pick pass over this task once, if a runner-up lies within a
  // granularity.
  set_skip_buddy(se);
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &p->se;
  // Only a queued target can be preferred. The last argument is ignored.
  if (!se->on_rq) return false;
  set_next_buddy(se);
  yield_task_fair(rq);
  return true;
}

void hrtick_start_fair(struct rq *rq, struct task_struct *p) {
  struct sched_entity *se = &p->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  WARN_ON(task_rq(p) != rq);
  // With one entity there is no slice to enforce and no timer is started.
  if (cfs_rq->nr_running > 1) {
    u64 slice = sched_slice(cfs_rq, se);
    u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
    // The timer fires when the slice is used up. A 3 ms slice after 1 ms of running arms 2 ms. An
    // overrun reschedules only if p is the running task.
    s64 delta = (s64)(slice - ran);
    if (delta < 0) {
      if (rq->curr == p) resched_curr(rq);
      return;
    }
    hrtick_start(rq, (u64)delta);
  }
}

void hrtick_update(struct rq *rq) {
  struct task_struct *curr = rq->curr;
  // Only a current task of this class gets the timer.
  if (!curr || !hrtick_enabled(rq) || curr->sched_class != &fair_sched_class) return;
  // The timer is refreshed only below 8 queued entities.
  if (cfs_rq_of(&curr->se)->nr_running < sched_nr_latency) hrtick_start_fair(rq, curr);
}

// ---- Fork, class changes and priority changes ----

void task_fork_fair(struct task_struct *p) {
  struct rq *rq = this_rq();
  raw_spin_lock(&rq->lock);
  update_rq_clock(rq);
  // The child is placed against the forking task's queue.
  struct cfs_rq *cfs_rq = &task_rq(current)->cfs;
  struct sched_entity *se = &p->se, *curr = cfs_rq->curr;
  if (curr) {
    update_curr(cfs_rq);
    // The child inherits the parent's charged vruntime. The max in place_entity then keeps it at
    // least one virtual slice past the minimum.
    se->vruntime = curr->vruntime;
  }
  place_entity(cfs_rq, se, 1);
  // With child-runs-first set and the parent earlier, the two vruntimes are swapped and the parent
  // is rescheduled.
  if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
    u64 v = curr->vruntime;
    curr->vruntime = se->vruntime;
    se->vruntime = v;
    resched_curr(rq);
  }
  // Relative until the first enqueue adds the min_vruntime of the queue it lands on.
  se->vruntime -= cfs_rq->min_vruntime;
  raw_spin_unlock(&rq->lock);
}

// Is the task's vruntime already relative to its queue?
static bool vruntime_normalized(struct task_struct *p) {
  // Returns true for a queued task, a task that has never run (left relative by task_fork_fair),
  // and a waking task (made relative by migrate_task_rq_fair). Only other sleepers are still
  // absolute.
  if (p->on_rq) return true;
  if (!p->se.sum_exec_runtime) return true;
  if (p->state == TASK_WAKING) return true;
  return false;
}

static void switched_from_fair(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &p->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  if (!vruntime_normalized(p)) {
    // A task sleeping in another class collects no more than the sleeper credit.
    place_entity(cfs_rq, se, 0);
    se->vruntime -= cfs_rq->min_vruntime;
  }
  // The queue's average is brought up to date before the entity's share is detached from it.
  update_cfs_rq_load_avg(rq->clock_task, cfs_rq);
  detach_entity_load_avg(cfs_rq, se);
}

static void switched_to_fair(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock) {
  struct sched_entity *se = &p->se;
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  update_cfs_rq_load_avg(rq->clock_task, cfs_rq);
  attach_entity_load_avg(cfs_rq, se);
  // A sleeper's relative vruntime is made absolute against this queue.
  if (!vruntime_normalized(p)) se->vruntime += cfs_rq->min_vruntime;
  if (task_on_rq_queued(p)) {
    // A running task reschedules so the fair pick runs. A waiting one is checked for preempting
    // the current task.
    if (rq->curr == p) resched_curr(rq);
    else check_preempt_curr(rq, p, 0);
  }
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio) VX_REQUIRES(rq->lock) {
  if (!task_on_rq_queued(p)) return;
  if (rq->curr == p) {
    // A higher prio number means a weaker task, so the running task reschedules. A waiting task
    // may now preempt.
    if (p->prio > oldprio) resched_curr(rq);
  } else {
    check_preempt_curr(rq, p, 0);
  }
}

// A change in online CPUs can change the factor in update_sysctl.
static void rq_online_fair(struct rq *) { update_sysctl(); }
static void rq_offline_fair(struct rq *) { update_sysctl(); }

// A task about to change CPU: a waking task's vruntime becomes relative to the old queue
// (read without its lock), and its load leaves the old queue through the removed counters.
static void migrate_task_rq_fair(struct task_struct *p) {
  if (p->state == TASK_WAKING) {
    struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
    u64 min_vruntime, copy;
    // The copy is read first, then the barrier, then the value. This is the reverse of
    // update_min_vruntime's writes, and it retries until the two match.
    do {
      copy = *(volatile u64 *)&cfs_rq->min_vruntime_copy;
      sched_rmb();
      min_vruntime = *(volatile u64 *)&cfs_rq->min_vruntime;
    } while (min_vruntime != copy);
    p->se.vruntime -= min_vruntime;
  }
  remove_entity_load_avg(&p->se);
  // Both timestamps are cleared so nothing timed on the old queue carries over.
  p->se.avg.last_update_time = 0;
  p->se.exec_start = 0;
}
static void task_dead_fair(struct task_struct *p) { remove_entity_load_avg(&p->se); }

void init_sched_fair_class() { open_softirq(SCHED_SOFTIRQ, run_rebalance_domains); }

// Group scheduling is not built: the task-group hooks do nothing.
void init_cfs_bandwidth(void *) {}
int alloc_fair_sched_group(void *, void *) { return 1; }
void free_fair_sched_group(void *) {}
void online_fair_sched_group(void *) {}
void unregister_fair_sched_group(void *) {}

void init_cfs_rq(struct cfs_rq *cfs_rq) {
  cfs_rq->tasks_timeline = RB_ROOT;
  cfs_rq->rb_leftmost = nullptr;
  // Starts 2^20 below the u64 wrap, so the minimum wraps after about 1 ms of virtual time. The
  // signed comparisons handle that. The copy is set equal so the lockless reader's loop ends.
  cfs_rq->min_vruntime = (u64)-(1LL << 20);
  cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
  atomic_set(&cfs_rq->removed_load_avg, 0);
  atomic_set(&cfs_rq->removed_util_avg, 0);
}

const struct sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = task_dead_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};
