// The fair balancer's arithmetic: CPU loads and capacities, balance intervals, the group
// statistics that find the busiest group and queue, the imbalance to move, and the filter and
// detach step over the source CPU's task list. Loads are 32-bit as on the target; orders are
// taken by cross-multiplication.
#include "sched.h"

#include <vorex/bug.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/math64.h>
#include <vorex/string.h>

// Upper bound, in jiffies, that clamp_interval puts on every balance interval; update_max_interval
// rescales it to HZ times the online CPU count over 10, so four CPUs allow up to 400 ms.
unsigned int max_load_balance_interval = HZ / 10;

// Half the real-time averaging period, in ns: the window the real-time average covers.
static const u64 sched_avg_period_ns = 1000ull * 1000000ull / 2;

#define MAX_PINNED_INTERVAL 512u

// The balancer sizes up other CPUs' fair queues without their locks: a stale figure only makes
// one pass less exact, and the pass that moves tasks locks both queues and checks again. This is
// the one way it reads them so.
static const struct cfs_rq *cfs_rq_estimate(int cpu) { return &cpu_rq(cpu)->cfs; }

// The current runnable load of the CPU's fair queue, read through the unlocked estimate; every
// load figure below starts from this value.
u32 weighted_cpuload(int cpu) { return cfs_rq_estimate(cpu)->runnable_load_avg; }
static unsigned int cfs_nr_running_of(int cpu) { return cfs_rq_estimate(cpu)->h_nr_running; }

// A CPU's load biased low (as a source) or high (as a target) by its load history.
u32 source_load(int cpu, int type) {
  u32 total = weighted_cpuload(cpu);
  if (type == 0 || !sched_feat(BALANCE_LOAD_BIAS)) return total;
  // Entry type-1 of the load history is compared with the current load, so with history 300 and
  // current 500 a source reads 300 and a target reads 500: each side is judged in the light least
  // favourable to moving work.
  return min(cpu_rq(cpu)->cpu_load[type - 1], total);
}

u32 target_load(int cpu, int type) {
  u32 total = weighted_cpuload(cpu);
  if (type == 0 || !sched_feat(BALANCE_LOAD_BIAS)) return total;
  return max(cpu_rq(cpu)->cpu_load[type - 1], total);
}

static u32 capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }

static u32 cpu_util(int cpu) {
  u32 util = cfs_rq_estimate(cpu)->avg.util_avg;
  u32 cap = cpu_rq(cpu)->cpu_capacity_orig;
  // Utilisation is capped at the CPU's original capacity, so group_util never credits a CPU with
  // more than it can hold.
  return util >= cap ? cap : util;
}

static u32 cpu_avg_load_per_task(int cpu) {
  unsigned int nr = cfs_nr_running_of(cpu);
  // An empty fair queue gives 0 rather than dividing by zero.
  return nr ? weighted_cpuload(cpu) / nr : 0;
}

// ---- Intervals and capacity ----

static unsigned long clamp_interval(unsigned long interval) {
  // The result is kept within 1 and max_load_balance_interval.
  if (interval < 1) interval = 1;
  if (interval > max_load_balance_interval) interval = max_load_balance_interval;
  return interval;
}

unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy) {
  unsigned long interval = sd->balance_interval;
  if (cpu_busy) interval *= sd->busy_factor;
  // balance_interval is in milliseconds and is stretched by busy_factor when the CPU is busy. For
  // example, 8 ms times 32 gives 256 ms, which is then converted to jiffies and clamped.
  return clamp_interval(__msecs_to_jiffies((unsigned int)interval));
}

void update_max_interval() { max_load_balance_interval = HZ * num_online_cpus() / 10; }

// What real-time work leaves of a CPU, on the 1024 scale; at least 1.
// An estimate as above, from the real-time average and clock of the CPU's queue.
static u32 scale_rt_capacity(int cpu) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rq *rq = cpu_rq(cpu);
  u64 age = READ_ONCE(rq->age_stamp);
  u64 avg = READ_ONCE(rq->rt_avg);
  // The clock can read behind age_stamp, so a negative age counts as 0 instead of wrapping to a
  // huge unsigned value.
  s64 delta = (s64)(rq->clock - age);
  if (delta < 0) delta = 0;
  u64 total = sched_avg_period_ns + (u64)delta;
  // rt_avg divided by the window gives the real-time share on the 1024 scale. For example, a
  // window of 500000000 ns with rt_avg 128000000000 gives 256 used, so 768 is left.
  u64 used = div64_u64(avg, total);
  if (used < SCHED_CAPACITY_SCALE) return SCHED_CAPACITY_SCALE - (u32)used;
  return 1;
}

static void update_cpu_capacity(struct sched_domain *sd, int cpu) {
  u32 capacity = SCHED_CAPACITY_SCALE;
  // When CPUs share one core's capacity, smt_gain is split evenly among them, so 1178 over two
  // CPUs gives each 589.
  if ((sd->flags & SDF_SHARE_CPUCAPACITY) && sd->span_weight > 1) capacity = sd->smt_gain / sd->span_weight;
  cpu_rq(cpu)->cpu_capacity_orig = capacity;
  // The original capacity is scaled by what real-time work leaves, so 589 with 768 left becomes
  // 441. The floor of 1 keeps later divisions by capacity defined.
  capacity = capacity * scale_rt_capacity(cpu) / SCHED_CAPACITY_SCALE;
  if (!capacity) capacity = 1;
  cpu_rq(cpu)->cpu_capacity = capacity;
  // At the base level the group's capacity is the CPU's own, which is why parents can sum either
  // figure.
  sd->groups->sgc->capacity = capacity;
}

void update_group_capacity(struct sched_domain *sd, int cpu) {
  struct sched_domain *child = sd->child;
  struct sched_group *sdg = sd->groups;
  // The next refresh time is set before computing; update_sd_lb_stats skips newly idle refreshes
  // until this time passes.
  sdg->sgc->next_update = jiffies + clamp_interval(__msecs_to_jiffies(sd->balance_interval));
  if (!child) {
    update_cpu_capacity(sd, cpu);
    return;
  }
  u32 capacity = 0;
  if (child->flags & SDF_OVERLAP) {
    // Overlapping child groups would count CPUs twice: sum each CPU's own capacity.
    unsigned int i;
    for_each_cpu(i, sched_group_cpus(sdg)) {
      // A CPU not yet attached to any domain falls back to its run queue's capacity.
      struct sched_domain *base = READ_ONCE(cpu_rq(i)->sd);
      capacity += base ? base->groups->sgc->capacity : capacity_of((int)i);
    }
  } else {
    struct sched_group *group = child->groups;
    // The child's groups form a circular list, so each group is summed exactly once before the
    // walk returns to the head.
    do {
      capacity += group->sgc->capacity;
      group = group->next;
    } while (group != child->groups);
  }
  sdg->sgc->capacity = capacity;
}

// ---- Moving tasks ----

static int task_hot(struct task_struct *p, struct balance_env *env) VX_REQUIRES(env->src_rq->lock) {
  // Only fair tasks can be cache-hot, and SCHED_IDLE tasks never are.
  if (p->sched_class != &fair_sched_class) return 0;
  if (p->policy == SCHED_IDLE) return 0;
  struct cfs_rq *cfs_rq = &env->src_rq->cfs;
  // A next or last buddy counts as hot while the destination has work of its own.
  if (sched_feat(BUDDY_CACHE_HOT) && env->dst_rq->nr_running && (&p->se == cfs_rq->next || &p->se == cfs_rq->last))
    return 1;
  s64 delta = (s64)(env->src_rq->clock_task - p->se.exec_start);
  // The task is hot if it last started within the migration cost. With a cost of 500000 ns, a task
  // that started 200000 ns ago is hot.
  return delta < (s64)sysctl_sched_migration_cost;
}

int can_migrate_task(struct task_struct *p, struct balance_env *env) {
  if (!cpumask_test_cpu((unsigned int)env->dst_cpu, &p->cpus_allowed)) {
    env->flags |= BALANCE_SOME_PINNED;
    // Pinning is always a refusal. The search below only records a substitute destination, and
    // only the first one, once per pass.
    if (!env->dst_grpmask || (env->flags & BALANCE_DST_PINNED)) return 0;
    // Another CPU of the destination group may take it instead.
    unsigned int cpu;
    for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
      if (cpumask_test_cpu(cpu, &p->cpus_allowed)) {
        env->flags |= BALANCE_DST_PINNED;
        env->new_dst_cpu = (int)cpu;
        break;
      }
    }
    return 0;
  }
  // At least one task could go to dst_cpu, so the pass is not wholly pinned.
  env->flags &= ~BALANCE_ALL_PINNED;
  if (task_running(env->src_rq, p)) return 0;
  // A cache-hot task moves only once passes have failed often enough.
  return !task_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries;
}

void detach_task(struct task_struct *p, struct balance_env *env) {
  // The task stays marked as migrating from here until attach_task marks it queued on the
  // destination.
  p->on_rq = TASK_ON_RQ_MIGRATING;
  deactivate_task(env->src_rq, p, 0);
  set_task_cpu(p, (unsigned int)env->dst_cpu);
}

int detach_tasks(struct balance_env *env) {
  struct list_head *tasks = &env->src_rq->cfs_tasks;
  int detached = 0;
  // A non-positive imbalance has nothing left to move.
  if (env->imbalance <= 0) return 0;
  while (!list_empty(tasks)) {
    // An idle or newly idle pass never takes a CPU's last task.
    if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1) break;
    struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
    env->loop++;
    // Skipped tasks are rotated to the tail, so if every task is skipped the list never empties;
    // loop_max is what ends the scan.
    if (env->loop > env->loop_max) break;
    if (env->loop > env->loop_break) {
      // The scan stops to drop the lock. loop_break is raised by BALANCE_NR_MIGRATE so that a
      // resumed pass can go further.
      env->loop_break += BALANCE_NR_MIGRATE;
      env->flags |= BALANCE_NEED_BREAK;
      break;
    }
    u32 load = p->se.avg.load_avg;
    bool skip = !can_migrate_task(p, env) ||
                (sched_feat(BALANCE_MIN_LOAD) && load < 16 && !env->sd->nr_balance_failed) ||
                (s64)(load / 2) > (s64)env->imbalance;
    if (skip) {
      list_move_tail(&p->se.group_node, tasks);
      continue;
    }
    detach_task(p, env);
    list_add(&p->se.group_node, &env->tasks);
    detached++;
    env->imbalance -= (s32)load;
    if (env->imbalance <= 0) break;
  }
  return detached;
}

void attach_task(struct rq *rq, struct task_struct *p) {
  // detach_task must already have moved the task to this CPU with set_task_cpu.
  BUG_ON(task_rq(p) != rq);
  activate_task(rq, p, 0);
  p->on_rq = TASK_ON_RQ_QUEUED;
  check_preempt_curr(rq, p, 0);
}

// ---- Group statistics ----

static int get_sd_load_idx(struct sched_domain *sd, int idle) {
  // Picks the load-history index that source_load and target_load use, chosen by how idle the pass
  // is.
  if (idle == CPU_NEWLY_IDLE) return (int)sd->newidle_idx;
  if (idle == CPU_NOT_IDLE) return (int)sd->busy_idx;
  return (int)sd->idle_idx;
}

static bool group_has_capacity(struct balance_env *env, struct group_balance_stats *sgs) {
  if (sgs->sum_nr_running < sgs->group_weight) return true;
  // A group with fewer tasks than CPUs has room. Otherwise it needs capacity times 100 above util
  // times imbalance_pct: 2048 capacity with 1800 util at pct 125 gives 204800 against 225000, so
  // there is no room.
  return sgs->group_capacity * 100 > sgs->group_util * env->sd->imbalance_pct;
}

static bool group_is_overloaded(struct balance_env *env, struct group_balance_stats *sgs) {
  if (sgs->sum_nr_running <= sgs->group_weight) return false;
  // This needs more tasks than CPUs as well as too much utilisation, so a group can have neither
  // room nor overload.
  return sgs->group_capacity * 100 < sgs->group_util * env->sd->imbalance_pct;
}

static int group_classify(struct sched_group *group, struct group_balance_stats *sgs) {
  // update_sd_pick_busiest ranks types with >, so the check order here and the values of these
  // constants decide precedence.
  if (sgs->group_no_capacity) return GROUP_OVERLOADED;
  if (group->sgc->imbalance) return GROUP_IMBALANCED;
  return GROUP_OTHER;
}

static void update_sg_lb_stats(struct balance_env *env, struct sched_group *group, int load_idx, bool local_group,
                               struct group_balance_stats *sgs, bool *overload) {
  memset(sgs, 0, sizeof(*sgs));
  unsigned int i;
  for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
    struct rq *rq = cpu_rq(i);
    // The local group's load is biased high and the others' low, which keeps the gap between them
    // conservative.
    u32 load = local_group ? target_load((int)i, load_idx) : source_load((int)i, load_idx);
    sgs->group_load += load;
    sgs->group_util += cpu_util((int)i);
    sgs->sum_nr_running += cfs_nr_running_of((int)i);
    // This flag counts tasks of every class, not just fair ones.
    if (rq->nr_running > 1) *overload = true;
    sgs->sum_weighted_load += weighted_cpuload((int)i);
    if (!rq->nr_running && idle_cpu((int)i)) sgs->idle_cpus++;
  }
  sgs->group_capacity = group->sgc->capacity;
  // This scales the load to the 1024 scale: a load of 1536 on a capacity of 2048 gives 768.
  sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
  // load_per_task stays 0 in a group with no fair tasks.
  if (sgs->sum_nr_running) sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
  sgs->group_weight = group->group_weight;
  sgs->group_no_capacity = group_is_overloaded(env, sgs);
  sgs->group_type = group_classify(group, sgs);
}

static bool update_sd_pick_busiest(struct balance_env *env, struct domain_balance_stats *sds, struct sched_group *sg,
                                   struct group_balance_stats *sgs) {
  struct group_balance_stats *busiest = &sds->busiest_stat;
  // A more severe type wins outright. An equal type needs a strictly higher avg_load.
  if (sgs->group_type > busiest->group_type) return true;
  if (sgs->group_type < busiest->group_type) return false;
  if (sgs->avg_load <= busiest->avg_load) return false;
  if (!(env->sd->flags & SDF_ASYM_PACKING)) return true;
  if (env->idle == CPU_NOT_IDLE) return true;
  // Packing: prefer moving work from higher-numbered CPUs down to the destination.
  unsigned int first = cpumask_first(sched_group_cpus(sg));
  // Under asymmetric packing the group needs tasks and must start above the destination CPU. A
  // group replaces the current busiest only when its first CPU is lower than the busiest's.
  if (sgs->sum_nr_running && (unsigned int)env->dst_cpu < first) {
    if (!sds->busiest) return true;
    if (cpumask_first(sched_group_cpus(sds->busiest)) > first) return true;
  }
  return false;
}

static void update_sd_lb_stats(struct balance_env *env, struct domain_balance_stats *sds) {
  struct sched_domain *child = env->sd->child;
  struct sched_group *sg = env->sd->groups;
  int load_idx = get_sd_load_idx(env->sd, env->idle);
  bool prefer_sibling = child && (child->flags & SDF_PREFER_SIBLING);
  bool overload = false;
  struct group_balance_stats tmp_sgs;
  do {
    bool local_group = cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_cpus(sg));
    struct group_balance_stats *sgs = &tmp_sgs;
    if (local_group) {
      sds->local = sg;
      sgs = &sds->local_stat;
      // A newly idle pass refreshes local capacity only after next_update, which keeps frequent
      // idle entries cheap.
      if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
        update_group_capacity(env->sd, env->dst_cpu);
    }
    update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);
    if (!local_group) {
      // With room here, a sibling group running more than one task counts as overloaded.
      if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) && sgs->sum_nr_running > 1) {
        sgs->group_no_capacity = 1;
        sgs->group_type = group_classify(sg, sgs);
      }
      if (update_sd_pick_busiest(env, sds, sg, sgs)) {
        sds->busiest = sg;
        sds->busiest_stat = *sgs;
      }
    }
    sds->total_load += sgs->group_load;
    sds->total_capacity += sgs->group_capacity;
    sg = sg->next;
  } while (sg != env->sd->groups);
  // The root domain's flag is written only at the top level, and only when it changes.
  if (!env->sd->parent && env->dst_rq->rd->overload != (u8)overload) env->dst_rq->rd->overload = (u8)overload;
}

static void fix_small_imbalance(struct balance_env *env, struct domain_balance_stats *sds) {
  struct group_balance_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
  u32 capa_now = 0, capa_move = 0, tmp;
  u32 imbn = 2;
  // An empty local group borrows the destination CPU's per-task average. When the busiest group's
  // tasks are heavier, imbn drops to 1.
  if (!local->sum_nr_running) local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
  else if (busiest->load_per_task > local->load_per_task) imbn = 1;
  u32 scaled_busy_load_per_task = busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;
  if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + scaled_busy_load_per_task * imbn) {
    // Moves one task when the gap is at least imbn tasks. For example, per-task load 512 on
    // capacity 1024 gives 512 scaled; a busiest average of 1024 against a local 0 yields 1536 >=
    // 1024.
    env->imbalance = (s32)busiest->load_per_task;
    return;
  }
  // Move one task only when that raises the throughput the two groups get together.
  capa_now += busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
  capa_now += local->group_capacity * min(local->load_per_task, local->avg_load);
  capa_now /= SCHED_CAPACITY_SCALE;
  if (busiest->avg_load > scaled_busy_load_per_task)
    capa_move += busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);
  if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
    tmp = busiest->avg_load * busiest->group_capacity / local->group_capacity;
  else
    tmp = busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
  capa_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
  capa_move /= SCHED_CAPACITY_SCALE;
  // If the move would not help, env->imbalance keeps whatever value the caller set.
  if (capa_move > capa_now) env->imbalance = (s32)busiest->load_per_task;
}

void calculate_imbalance(struct balance_env *env, struct domain_balance_stats *sds) {
  struct group_balance_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
  // An imbalanced group's per-task load is capped at the domain average.
  if (busiest->group_type == GROUP_IMBALANCED) busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);
  if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
    env->imbalance = 0;
    fix_small_imbalance(env, sds);
    return;
  }
  u32 load_above_capacity = ~0u;
  if (busiest->group_type == GROUP_OVERLOADED && local->group_type == GROUP_OVERLOADED) {
    u32 x = busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
    // This is the excess of tasks over capacity: 3 tasks on 2048 give (3072-2048)*1024/2048 = 512.
    if (x > busiest->group_capacity) load_above_capacity = (x - busiest->group_capacity) * SCHED_CAPACITY_SCALE / busiest->group_capacity;
  }
  u32 max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);
  // Neither push the busiest below the average nor lift the local group above it.
  u64 from_busiest = (u64)max_pull * busiest->group_capacity;
  u64 to_local = (u64)(sds->avg_load - local->avg_load) * local->group_capacity;
  // The 64-bit products avoid overflow. For example, with a domain average of 800, a busiest 1200
  // and a local 400, each on capacity 1024, the result is 400.
  env->imbalance = (s32)(min(from_busiest, to_local) / SCHED_CAPACITY_SCALE);
  // Less than one busiest task's load may still round up to one task.
  if ((u32)env->imbalance < busiest->load_per_task) fix_small_imbalance(env, sds);
}

static bool check_asym_packing(struct balance_env *env, struct domain_balance_stats *sds) {
  if (!(env->sd->flags & SDF_ASYM_PACKING)) return false;
  if (env->idle == CPU_NOT_IDLE) return false;
  if (!sds->busiest) return false;
  if ((unsigned int)env->dst_cpu > cpumask_first(sched_group_cpus(sds->busiest))) return false;
  u32 load = sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity;
  // Under asymmetric packing the whole busiest group's load is moved, rounded to the nearest unit:
  // an average of 600 on capacity 1024 gives 600.
  env->imbalance = (s32)((load + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
  return true;
}

struct sched_group *find_busiest_group(struct balance_env *env) {
  struct domain_balance_stats sds;
  memset(&sds, 0, sizeof(sds));
  // Starts the busiest type at GROUP_OTHER, so a group must reach at least that type to be chosen.
  sds.busiest_stat.group_type = GROUP_OTHER;
  update_sd_lb_stats(env, &sds);
  struct group_balance_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;
  // Asymmetric packing is decided before the other tests.
  if (check_asym_packing(env, &sds)) return sds.busiest;
  if (!sds.busiest || busiest->sum_nr_running == 0) goto out_balanced;
  sds.avg_load = SCHED_CAPACITY_SCALE * sds.total_load / sds.total_capacity;
  // An imbalanced busiest group is balanced regardless of loads.
  if (busiest->group_type == GROUP_IMBALANCED) goto force_balance;
  if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity) goto force_balance;
  if (local->avg_load >= busiest->avg_load) goto out_balanced;
  if (local->avg_load >= sds.avg_load) goto out_balanced;
  if (env->idle == CPU_IDLE) {
    // An idle pass moves work from a group that is not overloaded only if the local group has at
    // least two more idle CPUs.
    if (busiest->group_type != GROUP_OVERLOADED && local->idle_cpus <= busiest->idle_cpus + 1) goto out_balanced;
  } else {
    // With imbalance_pct at 125 and a local average of 800, the busiest group must exceed 1000.
    if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load) goto out_balanced;
  }
force_balance:
  calculate_imbalance(env, &sds);
  return sds.busiest;
out_balanced:
  env->imbalance = 0;
  return nullptr;
}

// Real-time or interrupt work takes a noticeable share of the CPU.
static bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd) {
  // True when capacity has fallen below orig*100/pct. With orig 1024 and pct 125, that means 819
  // or less.
  return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
}

struct rq *find_busiest_queue(struct balance_env *env, struct sched_group *group) {
  struct rq *busiest = nullptr;
  u64 busiest_load = 0, busiest_capacity = 1;
  unsigned int i;
  for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
    struct rq *rq = cpu_rq(i);
    u64 capacity = capacity_of((int)i);
    u64 wl = weighted_cpuload((int)i);
    // Moving a lone task heavier than the imbalance would only move the imbalance.
    if (rq->nr_running == 1 && (s64)wl > (s64)env->imbalance && !check_cpu_capacity(rq, env->sd)) continue;
    // Load per capacity is compared by cross-multiplication. A CPU with load 500 on capacity 512
    // beats one with 600 on 1024, since 512000 > 307200. Starting from 0/1, a zero load never
    // wins, so the result is null if every CPU is idle or skipped.
    if (wl * busiest_capacity > busiest_load * capacity) {
      busiest_load = wl;
      busiest_capacity = capacity;
      busiest = rq;
    }
  }
  return busiest;
}

int need_active_balance(struct balance_env *env) {
  struct sched_domain *sd = env->sd;
  // Asymmetric packing pulls from a higher-numbered CPU when the destination has just gone idle.
  if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SDF_ASYM_PACKING) && env->src_cpu > env->dst_cpu) return 1;
  // A lone task on a CPU with reduced capacity is pushed to a destination whose capacity is larger
  // by more than imbalance_pct.
  if (env->idle != CPU_NOT_IDLE && cfs_nr_running_of(env->src_cpu) == 1 && check_cpu_capacity(env->src_rq, sd) &&
      capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
    return 1;
  // Otherwise only repeated failure forces a push: with cache_nice_tries at 1, that takes 4 failed
  // passes.
  return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

// ---- Wake-up affinity ----

int wake_affine_test(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync) {
  int idx = (int)sd->wake_idx;
  s64 load = source_load(prev_cpu, idx);
  s64 this_load = target_load(this_cpu, idx);
  // A synchronous waker is about to sleep: its load leaves this CPU.
  if (sync) this_load -= current->se.avg.load_avg;
  s64 weight = p->se.avg.load_avg;
  s64 this_eff_load = 100 * (s64)capacity_of(prev_cpu);
  // Half the imbalance margin is used, so a pct of 125 gives 112.
  s64 prev_eff_load = (s64)(100 + (sd->imbalance_pct - 100) / 2) * capacity_of(this_cpu);
  // Each load is paired with the other CPU's capacity, so this compares load per capacity. When
  // this_load is 0 or less, only capacities are compared, and equal capacities favour this CPU.
  if (this_load > 0) {
    this_eff_load *= this_load + weight;
    prev_eff_load *= load;
  }
  return this_eff_load <= prev_eff_load;
}
