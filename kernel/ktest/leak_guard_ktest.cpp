// Cases that leave things behind on purpose, run only when named: the runner must fail each.
#include <vorex/err.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/workqueue.h>

namespace {

int sleep_for_good(void *) {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
}

// Work set off by the runner's own settling after the case: a callback that its grace-period
// barriers run queues a work item, which starts a thread that ends some ticks later (as a pool
// forks a worker that has not started yet). Nothing is left once the thread has ended.
constexpr long kHelperTicks = 20;
struct rcu_head settle_rcu;
struct work_struct settle_work;

int end_after_a_while(void *) {
  schedule_timeout_uninterruptible(kHelperTicks);
  return 0;
}

void start_helper(struct work_struct *) {
  struct task_struct *t = kthread_run(end_after_a_while, nullptr, "ktest-settle");
  if (IS_ERR(t)) printk("ktest: ktest_leak: no settle helper (%ld)\n", PTR_ERR(t));
}

void queue_helper(struct rcu_head *) { schedule_work(&settle_work); }

}  // namespace

KTEST_ALONE(ktest_leak, thread_left_asleep) { KEXPECT_TRUE(kernel_thread(sleep_for_good, nullptr, 0) > 0); }

KTEST_ALONE(ktest_leak, pages_kept) { KEXPECT_TRUE(alloc_pages(GFP_KERNEL, 4) != nullptr); }

// The same thread parked through ktest_park is ended with the case: nothing is left.
KTEST_ALONE(ktest_leak, parked_helper_is_ended) {
  KEXPECT_TRUE(kernel_thread([](void *) -> int { ktest_park(); }, nullptr, 0) > 0);
}

KTEST_ALONE(ktest_leak, thread_started_by_the_settling_ends) {
  INIT_WORK(&settle_work, start_helper);
  call_rcu(&settle_rcu, queue_helper);
}
