// CPU affinity and migration: changing a task's allowed CPUs, moving a task between run queues
// (directly, or through its CPU's stopper when it is running), the fallback CPU search, migration
// at exec, the affinity system calls and the scheduler's CPU-hotplug steps.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/irqflags.h>
#include <vorex/mm_types.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched/loadavg.h>
#include <vorex/sched/topology.h>
#include <vorex/sched_clock.h>
#include <vorex/smp.h>
#include <vorex/stop_machine.h>
#include <vorex/uaccess.h>

#include <asm/mmu_context.h>

#include "sched.h"
#include <vorex/sched_mm.h>

extern bool sched_smp_initialized;
// CPUs taken down by a suspend sequence and not yet back.
static int num_cpus_frozen;

// ---- Changing the mask ----

// Caller holds p's pi_lock, and its queue's lock when p is queued.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask) {
  struct rq *rq = task_rq(p);
  bool queued = task_on_rq_queued(p);
  bool running = task_current(rq, p);
  if (queued) p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE);
  if (running) p->sched_class->put_prev_task(rq, p);
  p->sched_class->set_cpus_allowed(p, new_mask);
  if (running) p->sched_class->set_curr_task(rq);
  if (queued) p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE);
}

// Moves a queued task whose queue lock is held; returns the new queue, locked. The caller's lock
// is handed over to the new queue's: the analysis cannot follow a lock through a return value.
static struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu) VX_REQUIRES(rq->lock)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  p->on_rq = TASK_ON_RQ_MIGRATING;
  deactivate_task(rq, p, 0);
  set_task_cpu(p, (unsigned int)new_cpu);
  raw_spin_unlock(&rq->lock);
  rq = cpu_rq(new_cpu);
  raw_spin_lock(&rq->lock);
  BUG_ON(task_cpu(p) != (unsigned int)new_cpu);
  activate_task(rq, p, 0);
  p->on_rq = TASK_ON_RQ_QUEUED;
  check_preempt_curr(rq, p, 0);
  return rq;
}

// A destination that is inactive or no longer allowed leaves the task where it is.
static struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu) VX_REQUIRES(rq->lock) {
  if (!cpu_active((unsigned int)dest_cpu) || !cpumask_test_cpu(dest_cpu, &p->cpus_allowed)) return rq;
  return move_queued_task(rq, p, dest_cpu);
}

struct migration_arg {
  struct task_struct *task;
  int dest_cpu;
};

// Runs on the stopper of the task's CPU, above every other task there. A task that went to sleep
// meanwhile is left alone: its next wake-up applies the new mask.
static int migration_cpu_stop(void *data) {
  struct migration_arg *arg = static_cast<struct migration_arg *>(data);
  struct task_struct *p = arg->task;
  struct rq *rq = this_rq();
  local_irq_disable();
  // Wake-ups queued for this CPU first, so a task on its way here is seen as queued.
  sched_ttwu_pending();
  raw_spin_lock(&p->pi_lock);
  raw_spin_lock(&rq->lock);
  if (task_rq(p) == rq && task_on_rq_queued(p)) rq = __migrate_task(rq, p, arg->dest_cpu);
  raw_spin_unlock(&rq->lock);
  raw_spin_unlock(&p->pi_lock);
  local_irq_enable();
  return 0;
}

static int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check) {
  // Kernel threads may also run on CPUs that are online but not active (yet or any more).
  const struct cpumask *valid = (p->flags & TF_KTHREAD) ? cpu_online_mask : cpu_active_mask;
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  int ret = 0;
  if (check && (p->flags & TF_NO_SETAFFINITY)) {
    ret = -EINVAL;
    goto out;
  }
  if (cpumask_equal(&p->cpus_allowed, new_mask)) goto out;
  if (!cpumask_intersects(new_mask, valid)) {
    ret = -EINVAL;
    goto out;
  }
  do_set_cpus_allowed(p, new_mask);
  if (p->flags & TF_KTHREAD) {
    // A kernel thread on a CPU that is not active yet must be strictly per-CPU.
    WARN_ON(cpumask_intersects(new_mask, cpu_online_mask) && !cpumask_intersects(new_mask, cpu_active_mask) &&
            p->nr_cpus_allowed != 1);
  }
  if (cpumask_test_cpu((int)task_cpu(p), new_mask)) goto out;
  {
    struct cpumask both;
    cpumask_and(&both, valid, new_mask);
    int dest_cpu = (int)cpumask_first(&both);
    if (task_running(rq, p) || p->state == TASK_WAKING) {
      struct migration_arg arg = {p, dest_cpu};
      task_rq_unlock(rq, p, flags);
      // Waits until the stopper has moved the task.
      stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
      return 0;
    }
    if (task_on_rq_queued(p)) rq = move_queued_task(rq, p, dest_cpu);
  }
out:
  task_rq_unlock(rq, p, flags);
  return ret;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *mask) {
  return __set_cpus_allowed_ptr(p, mask, false);
}

// The first-stage kernel thread may run on every CPU: nothing restricts it before user space.
void allow_all_nodes_and_cpus() { set_cpus_allowed_ptr(current, cpu_possible_mask); }

// ---- Fallback placement ----

int select_fallback_rq(int cpu, struct task_struct *p) {
  enum { use_cpuset, use_possible, give_up } state = use_cpuset;
  int dest_cpu;
  // One node: the CPU's node is every online CPU.
  for_each_cpu(dest_cpu, cpu_online_mask) {
    if (!cpu_active((unsigned int)dest_cpu)) continue;
    if (cpumask_test_cpu(dest_cpu, &p->cpus_allowed)) return dest_cpu;
  }
  for (;;) {
    for_each_cpu(dest_cpu, &p->cpus_allowed) {
      if (!cpu_online((unsigned int)dest_cpu)) continue;
      if (!cpu_active((unsigned int)dest_cpu) && !(p->flags & TF_KTHREAD)) continue;
      goto out;
    }
    switch (state) {
      case use_cpuset:
        cpuset_cpus_allowed_fallback(p);
        state = use_possible;
        break;
      case use_possible:
        do_set_cpus_allowed(p, cpu_possible_mask);
        state = give_up;
        break;
      case give_up:
        BUG();
    }
  }
out:
  if (state != use_cpuset && p->mm && printk_ratelimit())
    printk_deferred("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm, cpu);
  return dest_cpu;
}

// ---- Exec ----

void sched_exec() {
  struct task_struct *p = current;
  unsigned long flags;
  raw_spin_lock_irqsave(&p->pi_lock, flags);
  int dest_cpu = p->sched_class->select_task_rq(p, (int)task_cpu(p), SD_BALANCE_EXEC, 0);
  if (dest_cpu != (int)smp_processor_id() && cpu_active((unsigned int)dest_cpu)) {
    struct migration_arg arg = {p, dest_cpu};
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
    return;
  }
  raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// ---- Swapping two tasks ----

struct migration_swap_arg {
  struct task_struct *src_task, *dst_task;
  int src_cpu, dst_cpu;
};

// Both run-queue locks held: a queued task moves to `cpu` and may preempt there; a sleeping
// one only wakes there next time.
static void __migrate_swap_task(struct rq *src_rq, struct rq *dst_rq, struct task_struct *p, int cpu)
    VX_REQUIRES(src_rq->lock, dst_rq->lock) {
  if (task_on_rq_queued(p)) {
    deactivate_task(src_rq, p, 0);
    set_task_cpu(p, (unsigned int)cpu);
    activate_task(dst_rq, p, 0);
    check_preempt_curr(dst_rq, p, 0);
  } else {
    p->wake_cpu = cpu;
  }
}

// Runs with both CPUs held by their stoppers, interrupts off; everything is checked again under
// the locks, since either task may have moved or changed its mask since the request.
static int migrate_swap_stop(void *data) {
  struct migration_swap_arg *arg = static_cast<struct migration_swap_arg *>(data);
  if (!cpu_active((unsigned int)arg->src_cpu) || !cpu_active((unsigned int)arg->dst_cpu)) return -EAGAIN;
  BUG_ON(!irqs_disabled());
  struct rq *src_rq = cpu_rq(arg->src_cpu), *dst_rq = cpu_rq(arg->dst_cpu);
  raw_spinlock_t *l1 = &arg->src_task->pi_lock, *l2 = &arg->dst_task->pi_lock;
  if (l1 > l2) {
    raw_spinlock_t *t = l1;
    l1 = l2;
    l2 = t;
  }
  raw_spin_lock(l1);
  raw_spin_lock(l2);
  double_rq_lock(src_rq, dst_rq);
  int ret = -EAGAIN;
  if (task_cpu(arg->dst_task) == (unsigned int)arg->dst_cpu && task_cpu(arg->src_task) == (unsigned int)arg->src_cpu &&
      cpumask_test_cpu(arg->dst_cpu, &arg->src_task->cpus_allowed) &&
      cpumask_test_cpu(arg->src_cpu, &arg->dst_task->cpus_allowed)) {
    __migrate_swap_task(src_rq, dst_rq, arg->src_task, arg->dst_cpu);
    __migrate_swap_task(dst_rq, src_rq, arg->dst_task, arg->src_cpu);
    ret = 0;
  }
  double_rq_unlock(src_rq, dst_rq);
  raw_spin_unlock(l2);
  raw_spin_unlock(l1);
  return ret;
}

int migrate_swap(struct task_struct *cur, struct task_struct *p) {
  struct migration_swap_arg arg = {cur, p, (int)task_cpu(cur), (int)task_cpu(p)};
  if (arg.src_cpu == arg.dst_cpu) return -EINVAL;
  if (!cpu_active((unsigned int)arg.src_cpu) || !cpu_active((unsigned int)arg.dst_cpu)) return -EINVAL;
  if (!cpumask_test_cpu(arg.dst_cpu, &arg.src_task->cpus_allowed)) return -EINVAL;
  if (!cpumask_test_cpu(arg.src_cpu, &arg.dst_task->cpus_allowed)) return -EINVAL;
  return stop_two_cpus((unsigned int)arg.dst_cpu, (unsigned int)arg.src_cpu, migrate_swap_stop, &arg);
}

// ---- Checks for the cpuset code ----

// Whether `extra` more deadline bandwidth would exceed the limit of `dl_b` over `cpus` CPUs.
static bool dl_bw_exceeded(const struct dl_bw *dl_b, int cpus, u64 extra) {
  return dl_b->bw != (u64)-1 && dl_b->bw * (u64)cpus < dl_b->total_bw + extra;
}

static int active_cpus_of(const struct root_domain *rd) {
  int n = 0, i;
  for_each_cpu_and(i, &rd->span, cpu_active_mask) n++;
  return n;
}

int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed) {
  if (p->flags & TF_NO_SETAFFINITY) return -EINVAL;
  int ret = 0;
  rcu_read_lock_sched();
  if (dl_task(p) && !cpumask_intersects(&task_rq(p)->rd->span, cs_cpus_allowed)) {
    // The task leaves its root domain: its bandwidth must fit where it goes, and is reserved
    // there now (its old domain gives its share back when the mask changes).
    struct cpumask dest;
    cpumask_and(&dest, cpu_active_mask, cs_cpus_allowed);
    unsigned int dest_cpu = cpumask_first(&dest);
    if (dest_cpu >= nr_cpu_ids) {
      // No active CPU to admit it on.
      ret = -EBUSY;
    } else {
      struct root_domain *rd = cpu_rq((int)dest_cpu)->rd;
      struct dl_bw *dl_b = &rd->dl_bw;
      unsigned long flags;
      raw_spin_lock_irqsave(&dl_b->lock, flags);
      if (dl_bw_exceeded(dl_b, active_cpus_of(rd), p->dl.dl_bw)) ret = -EBUSY;
      else dl_b->total_bw += p->dl.dl_bw;
      raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    }
  }
  rcu_read_unlock_sched();
  return ret;
}

int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial) {
  if (cpumask_empty(cur)) return 1;
  rcu_read_lock_sched();
  struct dl_bw *dl_b = dl_bw_of((int)cpumask_first(cur));
  unsigned long flags;
  raw_spin_lock_irqsave(&dl_b->lock, flags);
  int ret = dl_bw_exceeded(dl_b, cpumask_weight(trial), 0) ? 0 : 1;
  raw_spin_unlock_irqrestore(&dl_b->lock, flags);
  rcu_read_unlock_sched();
  return ret;
}

// ---- Affinity calls ----

long sched_setaffinity(pid_t pid, const struct cpumask *in_mask) {
  rcu_read_lock();
  struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  get_task_struct(p);
  rcu_read_unlock();

  long ret;
  struct cpumask cpus_allowed, new_mask;
  if (p->flags & TF_NO_SETAFFINITY) {
    ret = -EINVAL;
    goto out;
  }
  {
    const struct cred *cred = current_cred();
    const struct cred *pcred = get_task_cred(p);
    bool same = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
    struct user_namespace *ns = pcred->user_ns;
    put_cred(pcred);
    if (!same && !ns_capable(ns, CAP_SYS_NICE)) {
      ret = -EPERM;
      goto out;
    }
  }
  cpuset_cpus_allowed(p, &cpus_allowed);
  cpumask_and(&new_mask, in_mask, &cpus_allowed);
  // Deadline admission holds only while the task can use its root domain's every CPU.
  if (dl_policy(p->policy) && sysctl_sched_rt_runtime >= 0) {
    rcu_read_lock();
    bool fits = cpumask_subset(&task_rq(p)->rd->span, &new_mask);
    rcu_read_unlock();
    if (!fits) {
      ret = -EBUSY;
      goto out;
    }
  }
  for (;;) {
    ret = __set_cpus_allowed_ptr(p, &new_mask, true);
    if (ret) break;
    // A cpuset change that raced with this one wins.
    cpuset_cpus_allowed(p, &cpus_allowed);
    if (cpumask_subset(&new_mask, &cpus_allowed)) break;
    cpumask_copy(&new_mask, &cpus_allowed);
  }
out:
  put_task_struct(p);
  return ret;
}

long sched_getaffinity(pid_t pid, struct cpumask *mask) {
  rcu_read_lock();
  struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&p->pi_lock, flags);
  cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
  raw_spin_unlock_irqrestore(&p->pi_lock, flags);
  rcu_read_unlock();
  return 0;
}

extern "C" long sys_sched_setaffinity(pid_t pid, unsigned int len, const void *user_mask_ptr) {
  struct cpumask new_mask;
  // A short mask fills the low bytes; the rest of the word stays clear.
  if (len < sizeof(new_mask)) cpumask_clear(&new_mask);
  else len = sizeof(new_mask);
  if (copy_from_user(&new_mask, user_mask_ptr, len)) return -EFAULT;
  return sched_setaffinity(pid, &new_mask);
}

extern "C" long sys_sched_getaffinity(pid_t pid, unsigned int len, void *user_mask_ptr) {
  if ((len * 8) < nr_cpu_ids) return -EINVAL;
  if (len & (sizeof(unsigned long) - 1)) return -EINVAL;
  struct cpumask mask;
  long ret = sched_getaffinity(pid, &mask);
  if (ret) return ret;
  unsigned int n = len < sizeof(mask) ? len : (unsigned int)sizeof(mask);
  if (copy_to_user(user_mask_ptr, &mask, n)) return -EFAULT;
  return n;
}

// ---- Hotplug steps ----

int sched_cpu_starting(unsigned int cpu) {
  struct rq *rq = cpu_rq((int)cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  rq->age_stamp = sched_clock_cpu((int)cpu);
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  rq->calc_load_update = calc_load_update;
  update_max_interval();
  return 0;
}

int sched_cpu_activate(unsigned int cpu) {
  struct rq *rq = cpu_rq((int)cpu);
  set_cpu_active(cpu, true);
  if (sched_smp_initialized) {
    if (cpuhp_tasks_frozen && --num_cpus_frozen) partition_sched_domains(1, nullptr, nullptr);
    else {
      if (cpuhp_tasks_frozen) num_cpus_frozen = 0;
      cpuset_update_active_cpus(true);
    }
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  if (rq->rd) {
    BUG_ON(!cpumask_test_cpu((int)cpu, &rq->rd->span));
    if (!rq->online) set_rq_online(rq);
  }
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  update_max_interval();
  return 0;
}

int sched_cpu_deactivate(unsigned int cpu) {
  set_cpu_active(cpu, false);
  // Every placement decision made from now on sees the CPU inactive.
  synchronize_sched();
  if (!sched_smp_initialized) return 0;
  if (cpuhp_tasks_frozen) {
    num_cpus_frozen++;
    partition_sched_domains(1, nullptr, nullptr);
    return 0;
  }
  // The deadline bandwidth granted must still fit on the CPUs that stay.
  struct dl_bw *dl_b = dl_bw_of((int)cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&dl_b->lock, flags);
  int n = 0, i;
  for_each_cpu_and(i, &cpu_rq((int)cpu)->rd->span, cpu_active_mask) n++;
  bool overflow = dl_b->bw != (u64)-1 && dl_b->bw * (u64)n < dl_b->total_bw;
  raw_spin_unlock_irqrestore(&dl_b->lock, flags);
  if (overflow) {
    set_cpu_active(cpu, true);
    return -EBUSY;
  }
  cpuset_update_active_cpus(false);
  return 0;
}

// The dying CPU's idle task, after its last switch: a borrowed user address space is given back
// (the CPU goes on with the kernel's own, which is never freed) and the idle task's count on it
// dropped.
void idle_task_exit() {
  struct mm_struct *mm = current->active_mm;
  BUG_ON(cpu_online((unsigned int)smp_processor_id()));
  if (mm != &init_mm) {
    switch_mm(mm, &init_mm);
    current->active_mm = &init_mm;
  }
  mmdrop(mm);
}

// The previous task handed to the class walk while a dying CPU is emptied: below every real task.
static void put_prev_task_fake(struct rq *, struct task_struct *) {}
static struct sched_class fake_sched_class;
static struct task_struct fake_task;

// Runs on the dying CPU inside stop_machine; the caller (its stopper) is the one task that stays.
// Each move hands the dead queue's lock to the destination's and back (move_queued_task), which
// the analysis cannot follow.
static void migrate_tasks(struct rq *dead_rq) VX_REQUIRES(dead_rq->lock) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rq *rq = dead_rq;
  struct task_struct *stop = rq->stop;
  fake_sched_class.put_prev_task = put_prev_task_fake;
  fake_task.prio = MAX_PRIO + 1;
  fake_task.sched_class = &fake_sched_class;
  // The stopper must not be picked as a task to move.
  rq->stop = nullptr;
  update_rq_clock(rq);
  while (rq->nr_running > 1) {
    struct task_struct *next = pick_next_task(rq, &fake_task, nullptr);
    BUG_ON(!next || next == rq->idle);
    next->sched_class->put_prev_task(rq, next);
    // The task's pi_lock comes before its queue lock.
    raw_spin_unlock(&rq->lock);
    raw_spin_lock(&next->pi_lock);
    raw_spin_lock(&rq->lock);
    if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
      raw_spin_unlock(&next->pi_lock);
      continue;
    }
    rq = __migrate_task(rq, next, select_fallback_rq((int)dead_rq->cpu, next));
    if (rq != dead_rq) {
      raw_spin_unlock(&rq->lock);
      rq = dead_rq;
      raw_spin_lock(&rq->lock);
    }
    raw_spin_unlock(&next->pi_lock);
  }
  rq->stop = stop;
}

int sched_cpu_dying(unsigned int cpu) {
  struct rq *rq = cpu_rq((int)cpu);
  sched_ttwu_pending();
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  if (rq->rd) {
    BUG_ON(!cpumask_test_cpu((int)cpu, &rq->rd->span));
    set_rq_offline(rq);
  }
  migrate_tasks(rq);
  BUG_ON(rq->nr_running != 1);
  // What is left of this CPU's load, without the stopper running this, goes to the global count.
  long delta = calc_load_fold_active(rq, 1);
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  if (delta) atomic_add((int)delta, &calc_load_tasks);
  update_max_interval();
  if (hrtimer_active(&rq->hrtick_timer)) hrtimer_cancel(&rq->hrtick_timer);
  return 0;
}
