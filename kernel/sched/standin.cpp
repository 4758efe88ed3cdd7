// Stand-ins for the scheduler's parts that are not built yet. Each goes when its real definition
// lands.
#include <vorex/capability.h>
#include <vorex/resource.h>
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


// The scheduling calls arrive with the policy work. Until then every task is a normal one, so
// setting the normal policy means putting the task back to nice 0.
VX_STANDIN(kernel/sched) int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param) {
  if (policy != SCHED_NORMAL || param->sched_priority != 0) return -EINVAL;
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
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
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  bool queued = task_on_rq_queued(p);
  if (queued) deactivate_task(rq, p, DEQUEUE_SAVE);
  p->static_prio = (int)(120 + nice);
  p->normal_prio = p->static_prio;
  // A task that priority inheritance holds in the real-time or deadline range keeps that boost;
  // the new nice shows once the boost ends.
  if (!rt_prio(p->prio)) p->prio = p->normal_prio;
  set_load_weight(p);
  if (queued) activate_task(rq, p, ENQUEUE_RESTORE);
  task_rq_unlock(rq, p, flags);
}

// The nice rule of the priority calls: RLIMIT_NICE allows nice values down to 20 - limit.
VX_STANDIN(kernel/sched) bool can_nice(const struct task_struct *p, int nice) {
  unsigned long nice_rlim = (unsigned long)(20 - nice);
  return nice_rlim <= READ_ONCE(p->signal->rlim[RLIMIT_NICE].rlim_cur) || capable(CAP_SYS_NICE);
}

// VX_STANDIN(kernel/sched): the policy change of kernel threads until the scheduling system
// calls land. It sets the policy, real-time priority or deadline parameters under the task's
// queue lock, requeues the task and runs the class hooks; the deadline policy passes admission.
VX_STANDIN(kernel/sched) int sched_setattr_kthread(struct task_struct *p, unsigned int policy, unsigned int rt_priority,
                                                   u64 runtime, u64 deadline, u64 period) {
  if ((policy == SCHED_FIFO || policy == SCHED_RR) && (rt_priority < 1 || rt_priority > 99)) return -EINVAL;
  if (policy == SCHED_DEADLINE && (runtime == 0 || runtime > deadline || (period && deadline > period)))
    return -EINVAL;
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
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
