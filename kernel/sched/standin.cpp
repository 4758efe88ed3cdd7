// Stand-ins for the scheduler's parts that are not built yet. Each goes when its real definition
// lands.
#include <vorex/errno.h>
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

// The priority calls arrive with the policy work. Until then a nice value only sets the static
// priority and load weight of a normal task, requeued around the change.
VX_STANDIN(kernel/sched) void set_user_nice(struct task_struct *p, long nice) {
  if (nice < -20 || nice > 19 || p->policy != SCHED_NORMAL) return;
  unsigned long flags;
  struct rq *rq = task_rq_lock(p, &flags);
  bool queued = task_on_rq_queued(p);
  if (queued) deactivate_task(rq, p, DEQUEUE_SAVE);
  p->static_prio = (int)(120 + nice);
  p->normal_prio = p->prio = p->static_prio;
  set_load_weight(p);
  if (queued) activate_task(rq, p, ENQUEUE_RESTORE);
  task_rq_unlock(rq, p, flags);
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

// The scheduler's functions are not gathered in their own text section yet: no address is in one.
VX_STANDIN(kernel/sched) bool in_sched_functions(unsigned long) { return false; }
// An idle task leaving an offline CPU keeps its borrowed address space until the hot-unplug
// path that gives it back exists.
VX_STANDIN(kernel/sched) void idle_task_exit() {}

// VX_STANDIN(kernel/sched): the policy change of kernel threads until the scheduling system
// calls land. It sets the policy, real-time priority or deadline parameters under the task's
// queue lock, requeues the task and runs the class hooks; the deadline policy passes admission.
VX_STANDIN(kernel/sched) int sched_setattr_kthread(struct task_struct *p, unsigned int policy, unsigned int rt_priority,
                                                   u64 runtime, u64 deadline, u64 period) VX_NO_THREAD_SAFETY_ANALYSIS {
  if ((policy == SCHED_FIFO || policy == SCHED_RR) && (rt_priority < 1 || rt_priority > 99)) return -EINVAL;
  if (policy == SCHED_DEADLINE && (runtime == 0 || runtime > deadline || (period && deadline > period)))
    return -EINVAL;
  unsigned long flags;
  struct rq *rq = task_rq_lock(p, &flags);
  if (dl_policy(policy) || dl_task(p)) {
    int err = dl_overflow(p, (int)policy, runtime, deadline, period);
    if (err) {
      task_rq_unlock(rq, p, flags);
      return err;
    }
  }
  update_rq_clock(rq);
  bool queued = task_on_rq_queued(p), running = task_current(rq, p);
  if (queued) p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_MOVE);
  if (running) p->sched_class->put_prev_task(rq, p);
  const struct sched_class *prev_class = p->sched_class;
  int oldprio = p->prio;
  p->policy = policy;
  p->rt_priority = (policy == SCHED_FIFO || policy == SCHED_RR) ? rt_priority : 0;
  if (policy == SCHED_DEADLINE) {
    p->dl.dl_runtime = runtime;
    p->dl.dl_deadline = deadline;
    p->dl.dl_period = period ? period : deadline;
    p->dl.dl_bw = to_ratio(p->dl.dl_period, runtime);
    p->normal_prio = -1;
  } else if (p->rt_priority) {
    p->normal_prio = MAX_RT_PRIO - 1 - (int)p->rt_priority;
  } else {
    p->normal_prio = p->static_prio;
  }
  p->prio = p->normal_prio;
  p->sched_class = dl_prio(p->prio) ? &dl_sched_class : rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
  if (running) p->sched_class->set_curr_task(rq);
  if (queued) p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_MOVE);
  if (prev_class != p->sched_class) {
    if (prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
  task_rq_unlock(rq, p, flags);
  return 0;
}

// The scheduler's hotplug steps arrive with the hotplug state machine. Until then: a CPU coming
// up becomes active and, once the boot-time domain set-up is over, rejoins the root domain; a CPU
// going down stops being active (every placement decision after a sched grace period sees it),
// and at its death leaves the root domain and hands its queued tasks to online CPUs.
#include <vorex/rcupdate.h>
#include "services.h"
#include <vorex/sched/topology.h>
extern bool sched_smp_initialized;

// The cpusets' part of the activation steps is a rebuild of the one default partition over the
// active CPUs.
// Nothing of the scheduler's needs setting up on a starting CPU yet.
VX_STANDIN(kernel/sched) int sched_cpu_starting(unsigned int) { return 0; }

VX_STANDIN(kernel/sched) int sched_cpu_activate(unsigned int cpu) {
  set_cpu_active(cpu, true);
  // The balance interval bound follows the active CPUs.
  update_max_interval();
  if (!sched_smp_initialized) return 0;
  partition_sched_domains(1, nullptr, nullptr);
  struct rq *rq = cpu_rq(cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  if (rq->rd && !rq->online) {
    cpumask_set_cpu(cpu, &rq->rd->span);
    set_rq_online(rq);
  }
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  return 0;
}

VX_STANDIN(kernel/sched) int sched_cpu_deactivate(unsigned int cpu) {
  set_cpu_active(cpu, false);
  synchronize_sched();
  if (sched_smp_initialized) partition_sched_domains(1, nullptr, nullptr);
  return 0;
}

static void put_prev_task_fake(struct rq *, struct task_struct *) {}

// On the dying CPU inside stop_machine: the other CPUs spin with interrupts off, so their queues
// can be locked here in any order.
VX_STANDIN(kernel/sched) int sched_cpu_dying(unsigned int cpu) VX_NO_THREAD_SAFETY_ANALYSIS {
  static struct sched_class fake_sched_class;
  static struct task_struct fake_task;
  fake_sched_class.put_prev_task = put_prev_task_fake;
  fake_task.sched_class = &fake_sched_class;

  struct rq *rq = cpu_rq(cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  if (rq->rd && rq->online) {
    for_each_class(c) if (c->rq_offline) c->rq_offline(rq);
    cpumask_clear_cpu((int)cpu, &rq->rd->online);
    rq->online = 0;
  }
  // The stopper running this is the one task that stays.
  struct task_struct *stop = rq->stop;
  rq->stop = nullptr;
  update_rq_clock(rq);
  while (rq->nr_running > 1) {
    struct task_struct *next = pick_next_task(rq, &fake_task, nullptr);
    if (next == rq->idle) break;
    next->sched_class->put_prev_task(rq, next);
    int dest = select_fallback_rq((int)cpu, next);
    struct rq *dst = cpu_rq(dest);
    raw_spin_lock(&dst->lock);
    next->on_rq = TASK_ON_RQ_MIGRATING;
    deactivate_task(rq, next, 0);
    set_task_cpu(next, (unsigned int)dest);
    activate_task(dst, next, 0);
    next->on_rq = TASK_ON_RQ_QUEUED;
    check_preempt_curr(dst, next, 0);
    raw_spin_unlock(&dst->lock);
  }
  rq->stop = stop;
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  return 0;
}
