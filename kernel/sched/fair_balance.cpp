// Fair-task placement and load balancing: the CPU choice at wake-up, fork and exec, one
// balance pass over a domain with the active push through the busiest CPU's stopper, and the
// triggers that run passes (the periodic balance from the scheduler softirq, the idle balance
// from the pick).
#include "sched.h"

#include <vorex/bug.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/lock_assert.h>
#include <vorex/kernel.h>
#include <vorex/sched_clock.h>
#include <vorex/smp.h>
#include <vorex/stop_machine.h>

// Passes over a domain with the serialise flag run one at a time, system-wide.
static DEFINE_SPINLOCK(balancing);

static DEFINE_PER_CPU(cpumask_t, load_balance_mask);

#define MAX_PINNED_INTERVAL 512u

// ---- Placement ----

// The waker's record of how often it switches between wakees.
static void record_wakee(struct task_struct *p) {
  struct task_struct *cur = current;
  if (time_after(jiffies, cur->wakee_flip_decay_ts + HZ)) {
    cur->wakee_flips >>= 1;
    cur->wakee_flip_decay_ts = jiffies;
  }
  if (cur->last_wakee != p) {
    cur->last_wakee = p;
    cur->wakee_flips++;
  }
}

// A waker with many wakees (or a wakee with many wakers) spreads rather than pulls.
static int wake_wide(struct task_struct *p) {
  unsigned int master = current->wakee_flips;
  unsigned int slave = p->wakee_flips;
  unsigned int factor = (unsigned int)__this_cpu_read(sd_llc_size);
  if (master < slave) {
    unsigned int t = master;
    master = slave;
    slave = t;
  }
  if (slave < factor || master < slave * factor) return 0;
  return 1;
}

static int select_idle_sibling(struct task_struct *p, int target) {
  if (idle_cpu(target)) return target;
  int i = (int)task_cpu(p);
  if (i != target && cpus_share_cache(i, target) && idle_cpu(i)) return i;
  for (struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, target)); sd; sd = sd->child) {
    struct sched_group *sg = sd->groups;
    do {
      bool all_idle = cpumask_intersects(sched_group_cpus(sg), &p->cpus_allowed);
      unsigned int c;
      for_each_cpu(c, sched_group_cpus(sg)) {
        if ((int)c == target || !idle_cpu((int)c)) all_idle = false;
      }
      if (all_idle) {
        for_each_cpu_and(c, sched_group_cpus(sg), &p->cpus_allowed) return (int)c;
      }
      sg = sg->next;
    } while (sg != sd->groups);
  }
  return target;
}

static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu,
                                             int sd_flag) {
  struct sched_group *idlest = nullptr, *group = sd->groups;
  u32 min_load = ~0u, this_load = 0;
  int load_idx = (int)((sd_flag & SD_BALANCE_WAKE) ? sd->wake_idx : sd->forkexec_idx);
  u32 imbalance = 100 + (sd->imbalance_pct - 100) / 2;
  do {
    if (cpumask_intersects(sched_group_cpus(group), &p->cpus_allowed)) {
      bool local = cpumask_test_cpu((unsigned int)this_cpu, sched_group_cpus(group));
      u32 avg = 0;
      unsigned int i;
      for_each_cpu(i, sched_group_cpus(group)) avg += local ? source_load((int)i, load_idx) : target_load((int)i, load_idx);
      avg = avg * SCHED_CAPACITY_SCALE / group->sgc->capacity;
      if (local) {
        this_load = avg;
      } else if (avg < min_load) {
        min_load = avg;
        idlest = group;
      }
    }
    group = group->next;
  } while (group != sd->groups);
  // A remote group must be lighter by the margin.
  if (!idlest || 100 * this_load < imbalance * min_load) return nullptr;
  return idlest;
}

// When an idle CPU went idle, read without its lock: it only ranks idle CPUs by how warm their
// caches are likely to be.
static u64 idle_stamp_hint(struct rq *rq) VX_NO_THREAD_SAFETY_ANALYSIS { return rq->idle_stamp; }

static int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu) {
  u32 min_load = ~0u;
  u64 latest_idle_timestamp = 0;
  int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1;
  unsigned int i;
  for_each_cpu_and(i, sched_group_cpus(group), &p->cpus_allowed) {
    if (idle_cpu((int)i)) {
      // The most recently idled CPU has the warmest cache.
      u64 stamp = idle_stamp_hint(cpu_rq(i));
      if (stamp > latest_idle_timestamp) {
        latest_idle_timestamp = stamp;
        shallowest_idle_cpu = (int)i;
      }
    } else if (shallowest_idle_cpu == -1) {
      u32 load = weighted_cpuload((int)i);
      if (load < min_load || (load == min_load && (int)i == this_cpu)) {
        min_load = load;
        least_loaded_cpu = (int)i;
      }
    }
  }
  return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags) {
  struct sched_domain *affine_sd = nullptr, *sd = nullptr;
  int cpu = smp_processor_id();
  int new_cpu = prev_cpu;
  int want_affine = 0;
  int sync = wake_flags & WF_SYNC;
  if (sd_flag & SD_BALANCE_WAKE) {
    record_wakee(p);
    want_affine = !wake_wide(p) && cpumask_test_cpu((unsigned int)cpu, &p->cpus_allowed);
  }
  rcu_read_lock();
  for_each_domain(cpu, tmp) {
    if (!(tmp->flags & SDF_LOAD_BALANCE)) break;
    if (want_affine && (tmp->flags & SDF_WAKE_AFFINE) && cpumask_test_cpu((unsigned int)prev_cpu, sched_domain_span(tmp))) {
      affine_sd = tmp;
      break;
    }
    if (tmp->flags & sd_flag) sd = tmp;
    else if (!want_affine) break;
  }
  if (affine_sd) {
    sd = nullptr;
    if (cpu != prev_cpu && wake_affine_test(affine_sd, p, cpu, prev_cpu, sync)) new_cpu = cpu;
  }
  if (!sd) {
    if (sd_flag & SD_BALANCE_WAKE) new_cpu = select_idle_sibling(p, new_cpu);
  } else {
    while (sd) {
      if (!(sd->flags & sd_flag)) {
        sd = sd->child;
        continue;
      }
      struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
      if (!group) {
        sd = sd->child;
        continue;
      }
      new_cpu = find_idlest_cpu(group, p, cpu);
      if (new_cpu == -1 || new_cpu == cpu) {
        sd = sd->child;
        continue;
      }
      // Go on below the level just used, on the chosen CPU's own hierarchy.
      cpu = new_cpu;
      unsigned int weight = sd->span_weight;
      sd = nullptr;
      for_each_domain(cpu, tmp) {
        if (weight <= tmp->span_weight) break;
        if (tmp->flags & sd_flag) sd = tmp;
      }
    }
  }
  rcu_read_unlock();
  return new_cpu;
}

// ---- One balance pass ----

// The CPU that balances for the local group at this level: its first idle CPU, else the
// group's balance CPU.
static int should_we_balance(struct balance_env *env) {
  if (env->idle == CPU_NEWLY_IDLE) return 1;
  struct sched_group *sg = env->sd->groups;
  int balance_cpu = -1;
  unsigned int cpu;
  for_each_cpu_and(cpu, sched_group_cpus(sg), env->cpus) {
    if (!cpumask_test_cpu(cpu, sched_group_mask(sg)) || !idle_cpu((int)cpu)) continue;
    balance_cpu = (int)cpu;
    break;
  }
  if (balance_cpu == -1) balance_cpu = group_balance_cpu(sg);
  return balance_cpu == env->dst_cpu;
}

static void attach_tasks(struct balance_env *env) {
  raw_spin_lock(&env->dst_rq->lock);
  while (!list_empty(&env->tasks)) {
    struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.group_node);
    list_del_init(&p->se.group_node);
    attach_task(env->dst_rq, p);
  }
  raw_spin_unlock(&env->dst_rq->lock);
}

static struct task_struct *detach_one_task(struct balance_env *env) VX_REQUIRES(env->src_rq->lock) {
  struct task_struct *p, *n;
  list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
    if (!can_migrate_task(p, env)) continue;
    detach_task(p, env);
    return p;
  }
  return nullptr;
}

// The stopper work of an active balance: runs on the busiest CPU and pushes one task to the
// CPU that asked.
static int active_load_balance_cpu_stop(void *data) {
  struct rq *busiest_rq = (struct rq *)data;
  int busiest_cpu = busiest_rq->cpu;
  struct task_struct *p = nullptr;
  unsigned long flags;
  // Saved rather than disabled: the work may also run from the call interrupt.
  local_irq_save(flags);
  raw_spin_lock(&busiest_rq->lock);
  // The target is read under the lock it was written under, with active_balance.
  int target_cpu = busiest_rq->push_cpu;
  struct rq *target_rq = cpu_rq(target_cpu);
  if (busiest_cpu == smp_processor_id() && busiest_rq->active_balance && busiest_rq->nr_running > 1) {
    BUG_ON(busiest_rq == target_rq);
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(target_rq->sd);
    for (; sd; sd = sd->parent)
      if ((sd->flags & SDF_LOAD_BALANCE) && cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd))) break;
    if (sd) {
      struct balance_env env = {};
      env.sd = sd;
      env.dst_cpu = target_cpu;
      env.dst_rq = target_rq;
      env.src_cpu = busiest_cpu;
      env.src_rq = busiest_rq;
      env.idle = CPU_IDLE;
      INIT_LIST_HEAD(&env.tasks);
      VX_ASSERT_HELD(&env.src_rq->lock);  // busiest_rq's, taken above
      p = detach_one_task(&env);
      if (p) sd->nr_balance_failed = 0;
    }
    rcu_read_unlock();
  }
  busiest_rq->active_balance = 0;
  raw_spin_unlock(&busiest_rq->lock);
  if (p) {
    raw_spin_lock(&target_rq->lock);
    attach_task(target_rq, p);
    raw_spin_unlock(&target_rq->lock);
  }
  local_irq_restore(flags);
  return 0;
}

int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, int idle,
                 int *continue_balancing) {
  int ld_moved = 0, active_balance = 0;
  struct sched_domain *sd_parent = sd->parent;
  struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
  struct balance_env env = {};
  struct sched_group *group;
  struct rq *busiest;
  unsigned long flags;
  env.sd = sd;
  env.dst_cpu = this_cpu;
  env.dst_rq = this_rq;
  env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups);
  env.idle = idle;
  env.loop_break = BALANCE_NR_MIGRATE;
  env.cpus = cpus;
  INIT_LIST_HEAD(&env.tasks);
  cpumask_copy(cpus, sched_active_mask());
redo:
  if (!should_we_balance(&env)) {
    *continue_balancing = 0;
    goto out_balanced;
  }
  group = find_busiest_group(&env);
  if (!group) goto out_balanced;
  busiest = find_busiest_queue(&env, group);
  if (!busiest) goto out_balanced;
  BUG_ON(busiest == env.dst_rq);
  env.src_cpu = busiest->cpu;
  env.src_rq = busiest;
  ld_moved = 0;
  if (busiest->nr_running > 1) {
    env.flags |= BALANCE_ALL_PINNED;
    env.loop_max = min(BALANCE_NR_MIGRATE, busiest->nr_running);
  more_balance:
    raw_spin_lock_irqsave(&env.src_rq->lock, flags);
    int cur_ld_moved = detach_tasks(&env);
    raw_spin_unlock(&env.src_rq->lock);
    if (cur_ld_moved) {
      attach_tasks(&env);
      ld_moved += cur_ld_moved;
    }
    local_irq_restore(flags);
    if (env.flags & BALANCE_NEED_BREAK) {
      env.flags &= ~BALANCE_NEED_BREAK;
      goto more_balance;
    }
    // Pinned tasks that another CPU of the local group may take: balance for that CPU.
    if ((env.flags & BALANCE_DST_PINNED) && env.imbalance > 0) {
      cpumask_clear_cpu(env.dst_cpu, env.cpus);
      env.dst_rq = cpu_rq(env.new_dst_cpu);
      env.dst_cpu = env.new_dst_cpu;
      env.flags &= ~BALANCE_DST_PINNED;
      env.loop = 0;
      env.loop_break = BALANCE_NR_MIGRATE;
      goto more_balance;
    }
    if (sd_parent && (env.flags & BALANCE_SOME_PINNED) && env.imbalance > 0) sd_parent->groups->sgc->imbalance = 1;
    if (env.flags & BALANCE_ALL_PINNED) {
      cpumask_clear_cpu(busiest->cpu, cpus);
      if (!cpumask_empty(cpus)) {
        env.loop = 0;
        env.loop_break = BALANCE_NR_MIGRATE;
        goto redo;
      }
      goto out_all_pinned;
    }
  }
  if (!ld_moved) {
    if (idle != CPU_NEWLY_IDLE) sd->nr_balance_failed++;
    if (need_active_balance(&env)) {
      raw_spin_lock_irqsave(&busiest->lock, flags);
      // The running task is what the stopper would push: it must be allowed here.
      if (!cpumask_test_cpu((unsigned int)this_cpu, &busiest->curr->cpus_allowed)) {
        raw_spin_unlock_irqrestore(&busiest->lock, flags);
        env.flags |= BALANCE_ALL_PINNED;
        goto out_one_pinned;
      }
      if (!busiest->active_balance) {
        busiest->active_balance = 1;
        busiest->push_cpu = this_cpu;
        active_balance = 1;
      }
      raw_spin_unlock_irqrestore(&busiest->lock, flags);
      if (active_balance)
        stop_one_cpu_nowait((unsigned int)busiest->cpu, active_load_balance_cpu_stop, busiest,
                            &busiest->active_balance_work);
      // Lets cache-hot tasks pass the filter in the next pass.
      sd->nr_balance_failed = sd->cache_nice_tries + 1;
    }
  } else {
    sd->nr_balance_failed = 0;
  }
  if (!active_balance) {
    sd->balance_interval = (unsigned int)sd->min_interval;
  } else if (sd->balance_interval < sd->max_interval) {
    sd->balance_interval *= 2;
  }
  return ld_moved;
out_balanced:
  if (sd_parent && sd_parent->groups->sgc->imbalance) sd_parent->groups->sgc->imbalance = 0;
out_all_pinned:
  sd->nr_balance_failed = 0;
out_one_pinned:
  if (((env.flags & BALANCE_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
      sd->balance_interval < sd->max_interval)
    sd->balance_interval *= 2;
  return 0;
}

// ---- Triggers ----

static void update_blocked_averages(int cpu) {
  struct rq *rq = cpu_rq(cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  update_rq_clock(rq);
  update_cfs_rq_load_avg(cfs_rq_clock_task(&rq->cfs), &rq->cfs);
  raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void update_next_balance(struct sched_domain *sd, int cpu_busy, unsigned long *next_balance) {
  unsigned long next = sd->last_balance + get_sd_balance_interval(sd, cpu_busy);
  if (time_after(*next_balance, next)) *next_balance = next;
}

// One domain's turn of the periodic pass: balanced when its interval has passed.
static void balance_domain(int cpu, struct rq *rq, struct sched_domain *sd, int *idle, unsigned long *interval,
                           int *continue_balancing) {
  if (time_after_eq(jiffies, sd->last_balance + *interval)) {
    if (load_balance(cpu, rq, sd, *idle, continue_balancing)) *idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
    sd->last_balance = jiffies;
    *interval = get_sd_balance_interval(sd, *idle != CPU_IDLE);
  }
}

static void rebalance_domains(struct rq *rq, int idle) {
  int continue_balancing = 1;
  int cpu = rq->cpu;
  unsigned long next_balance = jiffies + 60 * HZ;
  bool update_next = false, need_decay = false;
  u64 max_cost = 0;
  update_blocked_averages(cpu);
  rcu_read_lock();
  for_each_domain(cpu, sd) {
    // The idle balance's cost estimate fades by about 1% a second.
    if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
      sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
      sd->next_decay_max_lb_cost = jiffies + HZ;
      need_decay = true;
    }
    max_cost += sd->max_newidle_lb_cost;
    if (!(sd->flags & SDF_LOAD_BALANCE)) continue;
    if (!continue_balancing) {
      if (need_decay) continue;
      break;
    }
    unsigned long interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
    bool serialize = sd->flags & SDF_SERIALIZE;
    // A serialised domain is balanced by one CPU at a time; the others skip it this round.
    if (!serialize) {
      balance_domain(cpu, rq, sd, &idle, &interval, &continue_balancing);
    } else if (spin_trylock(&balancing)) {
      balance_domain(cpu, rq, sd, &idle, &interval, &continue_balancing);
      spin_unlock(&balancing);
    }
    if (time_after(next_balance, sd->last_balance + interval)) {
      next_balance = sd->last_balance + interval;
      update_next = true;
    }
  }
  // The cost is read under the queue lock by wake-ups on other CPUs: a 64-bit store without the
  // lock could be seen half done.
  if (need_decay) {
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
  }
  rcu_read_unlock();
  if (update_next) rq->next_balance = next_balance;
}

void run_rebalance_domains(struct softirq_action *) {
  struct rq *rq = this_rq();
  rebalance_domains(rq, rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE);
}

void trigger_load_balance(struct rq *rq) {
  // A CPU without domains has nobody to balance with.
  if (!READ_ONCE(rq->sd)) return;
  if (time_after_eq(jiffies, rq->next_balance)) raise_softirq(SCHED_SOFTIRQ);
}

// The expected idle time, read with the queue lock dropped for the passes: a wake-up that
// changes it meanwhile also ends the passes (nr_running), so a stale value costs at most a pass.
static u64 avg_idle_hint(struct rq *rq) VX_NO_THREAD_SAFETY_ANALYSIS { return rq->avg_idle; }

// Called by the pick with the queue locked when the fair queue is empty: >0 when fair work is
// here now, -1 when a higher class got a task meanwhile, 0 otherwise.
int idle_balance(struct rq *this_rq) {
  unsigned long next_balance = jiffies + HZ;
  int this_cpu = this_rq->cpu;
  int pulled_task = 0;
  u64 curr_cost = 0;
  this_rq->idle_stamp = this_rq->clock;
  if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload) {
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(this_rq->sd);
    if (sd) update_next_balance(sd, 0, &next_balance);
    rcu_read_unlock();
    goto out;
  }
  raw_spin_unlock(&this_rq->lock);
  update_blocked_averages(this_cpu);
  rcu_read_lock();
  for_each_domain(this_cpu, sd) {
    int continue_balancing = 1;
    if (!(sd->flags & SDF_LOAD_BALANCE)) continue;
    // Not worth it when the CPU is expected to be idle for less than a pass costs.
    if (avg_idle_hint(this_rq) < curr_cost + sd->max_newidle_lb_cost) {
      update_next_balance(sd, 0, &next_balance);
      break;
    }
    if (sd->flags & SDF_BALANCE_NEWIDLE) {
      u64 t0 = sched_clock_cpu(this_cpu);
      pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
      u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
      if (domain_cost > sd->max_newidle_lb_cost) sd->max_newidle_lb_cost = domain_cost;
      curr_cost += domain_cost;
    }
    update_next_balance(sd, 0, &next_balance);
    if (pulled_task || this_rq->nr_running > 0) break;
  }
  rcu_read_unlock();
  raw_spin_lock(&this_rq->lock);
  if (curr_cost > this_rq->max_idle_balance_cost) this_rq->max_idle_balance_cost = curr_cost;
  if (this_rq->cfs.h_nr_running && !pulled_task) pulled_task = 1;
out:
  if (time_after(this_rq->next_balance, next_balance)) this_rq->next_balance = next_balance;
  if (this_rq->nr_running != this_rq->cfs.h_nr_running) pulled_task = -1;
  if (pulled_task) this_rq->idle_stamp = 0;
  return pulled_task;
}
