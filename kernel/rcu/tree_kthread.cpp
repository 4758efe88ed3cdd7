// Start-up of the grace-period threads, one per flavour, named after it.
#include "tree.h"

#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/init.h>
#include <vorex/kthread.h>
#include <vorex/printk.h>
#include <vorex/sched.h>

static int rcu_spawn_gp_kthread() {
  int kp = kthread_prio;
  if (kthread_prio < 0) kthread_prio = 0;
  else if (kthread_prio > 99) kthread_prio = 99;
  if (kp != kthread_prio) pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, kp);
  rcu_scheduler_fully_active = 1;
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) {
    struct task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
    BUG_ON(IS_ERR(t));
    struct rcu_node *rnp = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rsp->gp_kthread = t;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // Outside the node lock: the policy change takes the task's locks.
    if (kthread_prio) {
      struct sched_param sp = {kthread_prio};
      sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    }
    wake_up_process(t);
  }
  return 0;
}
early_initcall(rcu_spawn_gp_kthread);
