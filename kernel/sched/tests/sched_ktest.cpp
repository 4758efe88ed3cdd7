// The scheduler as the first task sees it: the tests run in task 1 (the fair class), while the
// boot task became CPU 0's idle task.
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/preempt.h>
#include <vorex/string.h>

#include "../sched.h"

KTEST_LATE(sched, boot_task_is_cpu0_idle) {
  struct rq *rq = cpu_rq(smp_processor_id());
  struct task_struct *idle = cpu_rq(0)->idle;
  KEXPECT_TRUE(idle == &init_task);
  KEXPECT_TRUE(idle->sched_class == &idle_sched_class);
  KEXPECT_EQ(0, strcmp(idle->comm, "swapper/0"));
  KEXPECT_TRUE(is_idle_task(idle));
  KEXPECT_EQ(1, scheduler_running);
  KEXPECT_EQ(1024u, cpu_rq(0)->cpu_capacity);
  // The tests run in task 1, an ordinary nice-0 task of the fair class, queued and running.
  KEXPECT_EQ(1, current->pid);
  KEXPECT_TRUE(rq->curr == current);
  KEXPECT_TRUE(current->sched_class == &fair_sched_class);
  KEXPECT_TRUE(!is_idle_task(current));
  KEXPECT_EQ(1, current->on_cpu);
  KEXPECT_EQ(TASK_ON_RQ_QUEUED, current->on_rq);
  KEXPECT_TRUE(rq->nr_running >= 1u);
  KEXPECT_EQ(1024u, current->se.load.weight);
}

// A task that set itself interruptible with a signal pending is not put to sleep: it stays
// queued and running.
KTEST_LATE(sched, signal_pending_keeps_the_task_queued) {
  volatile u32 *flags = task_ti_word(current, TI_FLAGS);
  u32 saved = *flags;
  *flags = saved | (1u << TIF_SIGPENDING);
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  KEXPECT_EQ(TASK_RUNNING, current->state);
  KEXPECT_EQ(TASK_ON_RQ_QUEUED, current->on_rq);
  KEXPECT_TRUE(cpu_rq(smp_processor_id())->curr == current);
  *flags = saved;
}

KTEST_LATE(sched, cond_resched_without_request_returns_0) {
  // A wake-up (a kernel thread's, say) may have left a request: the first call serves it.
  _cond_resched();
  KEXPECT_EQ(0, _cond_resched());
  KEXPECT_EQ(0u, preempt_count());
}

// An unbalanced disable of the poll mode is clamped, so the CPU does not poll for good.
KTEST_LATE(sched, idle_poll_ctrl_clamps_unbalanced_disable) {
  int before = cpu_idle_force_poll;
  cpu_idle_poll_ctrl(true);
  KEXPECT_EQ(before + 1, cpu_idle_force_poll);
  cpu_idle_poll_ctrl(false);
  KEXPECT_EQ(before, cpu_idle_force_poll);
  if (before == 0) {
    cpu_idle_poll_ctrl(false);
    KEXPECT_EQ(0, cpu_idle_force_poll);
  }
}

KTEST_LATE(sched, idle_cpu_and_queries) {
  // This CPU runs task 1, so it is not idle.
  KEXPECT_EQ(0, idle_cpu(smp_processor_id()));
  KEXPECT_TRUE(idle_task(0) == &init_task);
  KEXPECT_TRUE(task_curr(current));
  KEXPECT_TRUE(!task_curr(&init_task) || smp_processor_id() != 0);
}
