// The effective priority that priority inheritance lends a task: the rt-mutex code calls
// rt_mutex_setprio with the task's pi_lock held, and the task moves to the class of the new
// priority (deadline below 0, real-time below 100, else fair) and back.
#include <vorex/bug.h>
#include <vorex/lock_assert.h>
#include <vorex/rtmutex.h>
#include <vorex/sched.h>

#include "sched.h"

void rt_mutex_setprio(struct task_struct *p, int prio) {
  BUG_ON(prio > MAX_PRIO);
  // The rt-mutex code calls this with the task's pi_lock held.
  VX_ASSERT_HELD(&p->pi_lock);
  struct rq *rq;
  __task_rq_lock(p, &rq);
  if (p == rq->idle) {
    // The idle task never takes part in priority inheritance.
    WARN_ON(p != rq->curr);
    WARN_ON(p->pi_blocked_on);
    raw_spin_unlock(&rq->lock);
    return;
  }
  update_rq_clock(rq);
  const int oldprio = p->prio;
  int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE;
  if (oldprio == prio) queue_flag &= ~DEQUEUE_MOVE;
  const struct sched_class *prev_class = p->sched_class;
  const bool queued = task_on_rq_queued(p), running = task_current(rq, p);
  if (queued) p->sched_class->dequeue_task(rq, p, queue_flag);
  if (running) p->sched_class->put_prev_task(rq, p);

  if (dl_prio(prio)) {
    struct task_struct *pi_task = rt_mutex_get_top_task(p);
    if (!dl_prio(p->normal_prio) || (pi_task && (s64)(pi_task->dl.deadline - p->dl.deadline) < 0)) {
      p->dl.dl_boosted = 1;
      queue_flag |= ENQUEUE_REPLENISH;
    } else {
      p->dl.dl_boosted = 0;
    }
    p->sched_class = &dl_sched_class;
  } else if (rt_prio(prio)) {
    if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
    if (oldprio < prio) queue_flag |= ENQUEUE_HEAD;
    p->sched_class = &rt_sched_class;
  } else {
    if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
    if (rt_prio(oldprio)) p->rt.timeout = 0;
    p->sched_class = &fair_sched_class;
  }
  p->prio = prio;
  if (running) p->sched_class->set_curr_task(rq);
  if (queued) p->sched_class->enqueue_task(rq, p, queue_flag);

  if (prev_class != p->sched_class) {
    if (prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio || dl_task(p)) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
  raw_spin_unlock(&rq->lock);
  run_balance_callbacks(rq);
}
