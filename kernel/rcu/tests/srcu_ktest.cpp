// Sleepable RCU on the running kernel: an idle domain's grace period without sleeping, callbacks
// run ten per work-item pass, a sleeping reader holding up only its own domain, clean-up with a
// reader inside, and the SRCU notifier chain's unregister waiting for calls in progress.
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/srcu.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "log_scan.h"
#include "wait_until.h"

namespace {

void sleep_jiffies(long j) { schedule_timeout_uninterruptible(j); }

// Helper threads: run the job, signal, then stay parked.
struct job {
  void (*fn)(struct job *);
  void *arg;
  struct completion started, done;
};
int job_thread(void *p) {
  struct job *j = static_cast<struct job *>(p);
  complete(&j->started);
  j->fn(j);
  complete(&j->done);
  ktest_park();
}
bool start_job(struct job *j, void (*fn)(struct job *), void *arg) {
  j->fn = fn;
  j->arg = arg;
  init_completion(&j->started);
  init_completion(&j->done);
  if (kernel_thread(job_thread, j, 0) <= 0) return false;
  wait_for_completion(&j->started);
  return true;
}


// A callback that records which pass of the work item ran it: the task, its count of voluntary
// switches (a worker sleeps between passes) and the tick.
struct pass_probe {
  struct rcu_head head;
  struct task_struct *task;
  unsigned long nvcsw;
  unsigned long at;
};
struct pass_probe probes[25];
int probes_run;
void pass_probe_cb(struct rcu_head *h) {
  struct pass_probe *p = container_of(h, struct pass_probe, head);
  p->task = current;
  p->nvcsw = current->nvcsw;
  p->at = jiffies;
  WRITE_ONCE(probes_run, probes_run + 1);
}

}  // namespace

// With no reader and nothing queued the caller runs both zero checks itself and gets its own
// record straight back: no sleep, one flip, and nobody left owning the processing.
KTEST_LATE(srcu, idle_domain_grace_period_does_not_sleep) {
  static struct srcu_struct sp;
  KASSERT_EQ(0, init_srcu_struct(&sp));
  for (int round = 0; round < 2; round++) {
    unsigned long before = current->nvcsw, completed = srcu_batches_completed(&sp);
    if (round == 0) synchronize_srcu(&sp);
    else synchronize_srcu_expedited(&sp);
    KEXPECT_EQ(before, current->nvcsw);
    KEXPECT_EQ(completed + 1, srcu_batches_completed(&sp));
    KEXPECT_TRUE(!sp.running);
  }
  cleanup_srcu_struct(&sp);
  KEXPECT_TRUE(sp.per_cpu_ref == nullptr);
}

// 25 callbacks: one pass finds them all past the grace period and runs 10, and the work item
// comes back a jiffy later for the next 10, then the last 5.
KTEST_LATE(srcu, callbacks_run_ten_per_pass) {
  static struct srcu_struct sp;
  KASSERT_EQ(0, init_srcu_struct(&sp));
  probes_run = 0;
  // All queued before the work item can run here: its first pass finds all 25.
  preempt_disable();
  for (auto &p : probes) call_srcu(&sp, &p.head, pass_probe_cb);
  preempt_enable();
  KASSERT_WITHIN(500, READ_ONCE(probes_run) == 25);
  int sizes[4] = {}, groups = 0;
  for (int i = 0; i < 25; i++) {
    bool new_pass = i == 0 || probes[i].task != probes[i - 1].task || probes[i].nvcsw != probes[i - 1].nvcsw;
    if (new_pass && i > 0) {
      KEXPECT_TRUE(probes[i].at - probes[i - 1].at >= 1);  // the work item's delay
      groups++;
    }
    if (groups < 4) sizes[groups]++;
  }
  KEXPECT_EQ(2, groups);
  KEXPECT_EQ(10, sizes[0]);
  KEXPECT_EQ(10, sizes[1]);
  KEXPECT_EQ(5, sizes[2]);
  KEXPECT_WITHIN(50, !READ_ONCE(sp.running));
  srcu_barrier(&sp);
  cleanup_srcu_struct(&sp);
}

namespace {
struct srcu_struct dom_a, dom_b;
struct completion reader_inside, reader_release;
volatile bool cb_ran;
void reader_job(struct job *) {
  int idx = srcu_read_lock(&dom_a);
  complete(&reader_inside);
  wait_for_completion(&reader_release);
  srcu_read_unlock(&dom_a, idx);
}
void sync_a_job(struct job *) { synchronize_srcu(&dom_a); }
void mark_cb(struct rcu_head *) { cb_ran = true; }
}  // namespace

// A reader asleep inside domain A: A's grace periods and callbacks wait for it, B's do not.
KTEST_LATE(srcu, sleeping_reader_holds_only_its_domain) {
  KASSERT_EQ(0, init_srcu_struct(&dom_a));
  KASSERT_EQ(0, init_srcu_struct(&dom_b));
  init_completion(&reader_inside);
  init_completion(&reader_release);
  static struct job reader, syncer;
  static struct rcu_head head;
  cb_ran = false;
  KASSERT_TRUE(start_job(&reader, reader_job, nullptr));
  wait_for_completion(&reader_inside);

  synchronize_srcu(&dom_b);
  synchronize_srcu_expedited(&dom_b);
  call_srcu(&dom_a, &head, mark_cb);
  KASSERT_TRUE(start_job(&syncer, sync_a_job, nullptr));
  sleep_jiffies(20);
  KEXPECT_TRUE(!completion_done(&syncer.done));
  KEXPECT_TRUE(!cb_ran);

  complete(&reader_release);
  wait_for_completion(&reader.done);
  wait_for_completion(&syncer.done);
  KEXPECT_WITHIN(100, cb_ran);
  srcu_barrier(&dom_a);
  cleanup_srcu_struct(&dom_a);
  cleanup_srcu_struct(&dom_b);
}

// Clean-up with a reader still inside warns and frees nothing; after the reader it frees.
KTEST_LATE(srcu, cleanup_with_reader_warns_and_keeps_counters) {
  static struct srcu_struct sp;
  KASSERT_EQ(0, init_srcu_struct(&sp));
  int idx = srcu_read_lock(&sp);
  u64 from = log_seq_now();
  cleanup_srcu_struct(&sp);
  KEXPECT_EQ(1, warnings_since(from));
  KASSERT_TRUE(sp.per_cpu_ref != nullptr);
  srcu_read_unlock(&sp, idx);
  cleanup_srcu_struct(&sp);
  KEXPECT_TRUE(sp.per_cpu_ref == nullptr);
}

namespace {
struct srcu_notifier_head chain;
struct completion in_callback, leave_callback;
int slow_cb(struct notifier_block *, unsigned long, void *) {
  complete(&in_callback);
  wait_for_completion(&leave_callback);
  return NOTIFY_OK;
}
struct notifier_block slow_nb = {slow_cb, nullptr, 0};
void call_job(struct job *j) { *static_cast<int *>(j->arg) = srcu_notifier_call_chain(&chain, 1, nullptr); }
void unregister_job(struct job *j) { *static_cast<int *>(j->arg) = srcu_notifier_chain_unregister(&chain, &slow_nb); }
}  // namespace

// Unregistering from an SRCU chain returns only after a call that could see the block is over.
// While booting nobody can be inside a call and nothing is waited for, so the case plays a
// running system.
KTEST_LATE(srcu_notifier, unregister_waits_for_calls_in_progress) {
  enum system_states saved_state = system_state;
  system_state = SYSTEM_RUNNING;
  srcu_init_notifier_head(&chain);
  init_completion(&in_callback);
  init_completion(&leave_callback);
  struct notifier_block stranger = {slow_cb, nullptr, 0};
  KEXPECT_EQ(-ENOENT, srcu_notifier_chain_unregister(&chain, &stranger));
  KEXPECT_EQ(0, srcu_notifier_call_chain(&chain, 1, nullptr));
  KASSERT_EQ(0, srcu_notifier_chain_register(&chain, &slow_nb));

  static struct job caller, remover;
  static int call_ret = -1, unreg_ret = -1;
  KASSERT_TRUE(start_job(&caller, call_job, &call_ret));
  wait_for_completion(&in_callback);
  KASSERT_TRUE(start_job(&remover, unregister_job, &unreg_ret));
  sleep_jiffies(20);
  KEXPECT_TRUE(!completion_done(&remover.done));
  KEXPECT_TRUE(chain.head == nullptr);  // already off the list; only the wait is left

  complete(&leave_callback);
  wait_for_completion(&caller.done);
  wait_for_completion(&remover.done);
  KEXPECT_EQ(NOTIFY_OK, call_ret);
  KEXPECT_EQ(0, unreg_ret);
  KEXPECT_EQ(0, srcu_notifier_call_chain(&chain, 1, nullptr));
  system_state = saved_state;
}
