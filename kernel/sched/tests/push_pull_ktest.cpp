// Real-time and deadline tasks moving between the two CPUs: a CPU whose real-time task ends
// pulls one that waits on the other CPU, and of two deadline tasks queued on one CPU the later
// one is pushed to the idle CPU.
#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"

namespace {

void sleep_forever() {
  ktest_park();
}

bool wait_until(volatile int *flag, unsigned long ticks) {
  unsigned long until = jiffies + ticks;
  while (!*flag && time_before(jiffies, until)) cpu_relax();
  return *flag;
}

volatile int high_ready, high_release, high_cpu = -1;
volatile int waiter_cpu = -1;

// Raises itself above the test task's priority on the CPU it was pushed to, and keeps that CPU
// until released.
int rt_high(void *) {
  sched_setattr_kthread(current, SCHED_FIFO, 90, 0, 0, 0);
  high_cpu = smp_processor_id();
  high_ready = 1;
  while (!high_release) cpu_relax();
  sleep_forever();
  return 0;
}

int rt_waiter(void *) {
  waiter_cpu = smp_processor_id();
  sleep_forever();
  return 0;
}

}  // namespace

KTEST_LATE(sched_rt, cpu_whose_rt_task_ends_pulls_a_waiting_one) {
  KASSERT_EQ(2u, num_online_cpus());
  int this_cpu = smp_processor_id();
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_FIFO, 50, 0, 0, 0));
  high_ready = 0;
  high_release = 0;
  high_cpu = -1;
  waiter_cpu = -1;
  // The child of the same priority goes to the other CPU and takes it at priority 90.
  KASSERT_TRUE(kernel_thread(rt_high, nullptr, 0) > 0);
  KEXPECT_TRUE(wait_until(&high_ready, 1000));
  KEXPECT_EQ(1 - this_cpu, high_cpu);
  // A second one finds no CPU running anything lower than itself: it waits here.
  KASSERT_TRUE(kernel_thread(rt_waiter, nullptr, 0) > 0);
  unsigned long until = jiffies + 20;
  while (time_before(jiffies, until)) cpu_relax();
  KEXPECT_EQ(-1, waiter_cpu);
  KEXPECT_TRUE(cpumask_test_cpu(this_cpu, &cpu_rq(this_cpu)->rd->rto_mask));
  // The priority-90 task sleeps: its CPU pulls the waiting task.
  high_release = 1;
  until = jiffies + 100;
  while (waiter_cpu < 0 && time_before(jiffies, until)) cpu_relax();
  KEXPECT_EQ(1 - this_cpu, waiter_cpu);
  KEXPECT_EQ(this_cpu, smp_processor_id());
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
}

namespace {

constexpr u64 kMs = 1000000ull;

struct dl_child {
  struct task_struct *task;
  volatile int stage;  // 1: move to the pinned CPU; 2: run as a deadline task
  volatile int asleep;
  volatile int ran_on;
};
dl_child dl_children[2];

void wait_for_stage(dl_child *c, int stage) {
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (c->stage >= stage) break;
    c->asleep = stage;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

int dl_child_fn(void *arg) {
  dl_child *c = (dl_child *)arg;
  c->task = current;
  wait_for_stage(c, 1);
  wait_for_stage(c, 2);
  c->ran_on = smp_processor_id();
  sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0);
  sleep_forever();
  return 0;
}

// Until the task has gone to sleep at `stage` and left its queue.
bool asleep_at(dl_child *c, int stage) {
  unsigned long until = jiffies + 1000;
  while ((c->asleep != stage || c->task->on_rq) && time_before(jiffies, until)) _cond_resched();
  return c->asleep == stage && !c->task->on_rq;
}

}  // namespace

KTEST_LATE(sched_dl, later_deadline_task_is_pushed_to_the_idle_cpu) {
  KASSERT_EQ(2u, num_online_cpus());
  int this_cpu = smp_processor_id();
  cpumask_t all = *cpu_online_mask;
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(this_cpu)));
  for (auto &c : dl_children) {
    c.task = nullptr;
    c.stage = 0;
    c.asleep = 0;
    c.ran_on = -1;
    KASSERT_TRUE(kernel_thread(dl_child_fn, &c, 0) > 0);
  }
  // Both sleep on this CPU, allowed on both again.
  for (auto &c : dl_children) {
    KASSERT_TRUE(asleep_at(&c, 1));
    KASSERT_EQ(0, set_cpus_allowed_ptr(c.task, cpumask_of(this_cpu)));
    c.stage = 1;
    wake_up_process(c.task);
  }
  for (auto &c : dl_children) {
    KASSERT_TRUE(asleep_at(&c, 2));
    KEXPECT_EQ(this_cpu, (int)task_cpu(c.task));
    KASSERT_EQ(0, set_cpus_allowed_ptr(c.task, &all));
  }
  KASSERT_EQ(0, sched_setattr_kthread(dl_children[0].task, SCHED_DEADLINE, 0, 10 * kMs, 50 * kMs, 100 * kMs));
  KASSERT_EQ(0, sched_setattr_kthread(dl_children[1].task, SCHED_DEADLINE, 0, 10 * kMs, 100 * kMs, 100 * kMs));
  // Both wake onto this CPU, where a fair task runs and nothing has been scheduled yet.
  for (auto &c : dl_children) {
    c.stage = 2;
    wake_up_process(c.task);
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&cpu_rq(this_cpu)->lock, flags);
  unsigned int queued = cpu_rq(this_cpu)->dl.dl_nr_running;
  raw_spin_unlock_irqrestore(&cpu_rq(this_cpu)->lock, flags);
  KEXPECT_EQ(2u, queued);
  schedule_timeout_uninterruptible(50);
  KEXPECT_EQ(this_cpu, dl_children[0].ran_on);
  KEXPECT_EQ(1 - this_cpu, dl_children[1].ran_on);
  KEXPECT_EQ(0, set_cpus_allowed_ptr(current, &all));
}
