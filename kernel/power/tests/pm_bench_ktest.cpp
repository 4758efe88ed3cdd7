// The costs of system sleep in emulated instructions: freezing and thawing sleeping user tasks
// (at 10, 55 and 100 tasks: the cost must grow linearly), a whole suspend-to-idle cycle ended by
// a timer (and a second, longer one: sitting in the idle state must cost next to nothing), and a
// QoS update that changes nothing against one that moves the aggregate.
//
// Freezing and suspending sleep and wake other tasks on both CPUs, and with both CPUs in WAIT the
// board's clock jumps ahead, so the elapsed Count alone would mostly measure the sleeps. The
// meter below swaps in a wait routine that keeps, per CPU, the Count steps spent in WAIT; each
// CPU's busy steps are its Count less that, and every busy Count step is two instructions.
#include <asm/idle.h>
#include <asm/mipsregs.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/pm_qos.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/suspend.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

#include "freezer_support.h"
#include "wait_until.h"

using namespace freezer_test;

namespace {

// ---- The busy-instruction meter ----

struct WaitLog {
  u32 waited;  // Count steps spent in completed waits
  u32 from;    // Count at the start of the wait in progress
  bool in_wait;
};
WaitLog wait_log[NR_CPUS];
void (*plain_wait)();

// Runs on the idle task with interrupts off and returns with them on, as the routine it wraps.
// Each CPU reads only its own Count (the two are not in step), so only it updates its entry.
void counted_wait() {
  WaitLog *w = &wait_log[smp_processor_id()];
  w->from = read_c0_count();
  w->in_wait = true;
  plain_wait();
  unsigned long flags;
  local_irq_save(flags);
  w->waited += read_c0_count() - w->from;
  w->in_wait = false;
  local_irq_restore(flags);
}

struct Clocks {
  u32 count;  // this CPU's Count
  u32 busy;   // the same less every step spent waiting
};

void read_clocks(void *out) {
  WaitLog *w = &wait_log[smp_processor_id()];
  u32 now = read_c0_count();
  *static_cast<Clocks *>(out) = {now, now - w->waited - (w->in_wait ? now - w->from : 0)};
}

struct BusyMeter {
  Clocks start[NR_CPUS] = {};
  BusyMeter() {
    // With "nowait" the idle loop polls: there is no wait to leave out.
    plain_wait = cpu_wait;
    if (plain_wait) cpu_wait = counted_wait;
  }
  ~BusyMeter() { cpu_wait = plain_wait; }
  // Each CPU reads its own clocks (on this one, the call runs here with interrupts off).
  void snapshot(Clocks *out) {
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
      if (cpu_online(cpu)) smp_call_function_single(cpu, read_clocks, &out[cpu], 1);
  }
  void begin() { snapshot(start); }
  // Instructions run by the online CPUs since begin(), waits left out; with `capacity`, also
  // those they could have run had they never waited.
  u32 instructions(u64 *capacity = nullptr) {
    Clocks now[NR_CPUS] = {};
    snapshot(now);
    u32 busy = 0;
    u64 all = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
      if (!cpu_online(cpu)) continue;
      busy += now[cpu].busy - start[cpu].busy;
      all += now[cpu].count - start[cpu].count;
    }
    if (capacity) *capacity = all * 2;
    return busy * 2;
  }
};

// ---- Freezing and thawing ----

constexpr int kTasks = 100;
UserTask tasks[kTasks];

struct FreezeCost {
  u32 freeze;
  u32 thaw;
  int error;
  bool all_back;
};

// One freeze of user space and its thaw, each up to the point where every task has arrived: in
// the refrigerator (freeze_processes returns only then), back in its own sleep after the thaw.
FreezeCost freeze_and_thaw(BusyMeter *m, int n) {
  int before[kTasks];
  for (int i = 0; i < n; i++) before[i] = tasks[i].rounds;
  FreezeCost cost = {};
  lock_system_sleep();
  m->begin();
  cost.error = freeze_processes();
  cost.freeze = m->instructions();
  m->begin();
  thaw_processes();
  auto all_back = [&] {
    for (int i = 0; i < n; i++)
      if (tasks[i].rounds == before[i]) return false;
    return true;
  };
  cost.all_back = KWAIT_WITHIN(1000, all_back());
  cost.thaw = m->instructions();
  unlock_system_sleep();
  return cost;
}

// ---- Suspend to idle ----

struct timer_list test_wake;
unsigned long wake_delay;

// The test wake: freeze_wake once the suspend sits in the idle state (before that it would be
// lost, so the timer comes back a tick later).
void test_wake_fn(unsigned long) {
  if (READ_ONCE(suspend_freeze_state) != FREEZE_STATE_ENTER) {
    mod_timer(&test_wake, jiffies + 1);
    return;
  }
  freeze_wake();
}

// Armed by the platform's prepare step, the last before the idle state.
int arm_test_wake() {
  mod_timer(&test_wake, jiffies + wake_delay);
  return 0;
}

const struct platform_freeze_ops bench_freeze_ops = {nullptr, arm_test_wake, nullptr, nullptr};

struct SuspendCost {
  int error;
  u32 instructions;
  s64 elapsed_us;
  u64 available;  // instructions the online CPUs could have run meanwhile
};

SuspendCost suspend_cycle(BusyMeter *m, unsigned long delay) {
  wake_delay = delay;
  SuspendCost cost = {};
  ktime_t t0 = ktime_get();
  m->begin();
  cost.error = pm_suspend(PM_SUSPEND_FREEZE);
  cost.instructions = m->instructions(&cost.available);
  cost.elapsed_us = (ktime_get() - t0) / 1000;
  return cost;
}

// ---- QoS ----

constexpr int kQosRounds = 256;

struct Counter {
  struct notifier_block nb;
  int calls;
};

int count_call(struct notifier_block *nb, unsigned long, void *) {
  container_of(nb, Counter, nb)->calls++;
  return NOTIFY_OK;
}

}  // namespace

KTEST_ALONE(bench_pm, freeze_and_thaw_sleeping_user_tasks) {
  BusyMeter m;
  // Everything on CPU 0, so each freeze takes the same course (the first pass wakes every
  // sleeper, they all reach the refrigerator during the first back-off, the second pass finds
  // them there) and the costs do not depend on how the two CPUs happen to interleave.
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(0)));
  // Measured with 10, 55 and 100 sleepers.
  FreezeCost at[3] = {};
  for (int i = 0; i < kTasks; i++) {
    start_user_task(&tasks[i]);
    KEXPECT_EQ(0, set_cpus_allowed_ptr(tasks[i].task, cpumask_of(0)));
    if (i == 9) at[0] = freeze_and_thaw(&m, 10);
    if (i == 54) at[1] = freeze_and_thaw(&m, 55);
  }
  at[2] = freeze_and_thaw(&m, kTasks);
  for (auto &t : tasks) stop_user_task(&t);
  set_cpus_allowed_ptr(current, cpu_possible_mask);
  printk("ktest: bench pm freeze of 100 sleeping user tasks %u instructions, thaw %u "
         "(55 tasks: %u, %u; 10 tasks: %u, %u)\n",
         at[2].freeze, at[2].thaw, at[1].freeze, at[1].thaw, at[0].freeze, at[0].thaw);
  for (const FreezeCost &c : at) {
    KEXPECT_EQ(0, c.error);
    KEXPECT_TRUE(c.all_back);
  }
  // Linear in the tasks: the second 45 sleepers cost about what the first 45 did (the other
  // tasks of the system and the fixed steps are common to all three runs).
  u32 freeze_first = at[1].freeze - at[0].freeze, freeze_second = at[2].freeze - at[1].freeze;
  u32 thaw_first = at[1].thaw - at[0].thaw, thaw_second = at[2].thaw - at[1].thaw;
  printk("ktest: bench pm per 45 more tasks: freeze %u then %u, thaw %u then %u\n", freeze_first,
         freeze_second, thaw_first, thaw_second);
  KEXPECT_TRUE(at[1].freeze > at[0].freeze && at[2].freeze > at[1].freeze);
  KEXPECT_TRUE(at[1].thaw > at[0].thaw && at[2].thaw > at[1].thaw);
  KEXPECT_TRUE(freeze_second < freeze_first + freeze_first / 4);
  KEXPECT_TRUE(thaw_second < thaw_first + thaw_first / 4);
}

KTEST_ALONE(bench_pm, suspend_to_idle_cycle) {
  setup_timer(&test_wake, test_wake_fn, 0);
  freeze_set_ops(&bench_freeze_ops);
  BusyMeter m;
  int successes = suspend_stats.success;
  SuspendCost brief = suspend_cycle(&m, 1);
  SuspendCost second = suspend_cycle(&m, HZ);
  freeze_set_ops(nullptr);
  del_timer_sync(&test_wake);
  printk("ktest: bench pm suspend-to-idle cycle %u instructions (woken after %lld us); "
         "with a second asleep %u instructions of %llu possible\n",
         brief.instructions, (long long)brief.elapsed_us, second.instructions,
         (unsigned long long)second.available);
  KEXPECT_EQ(0, brief.error);
  KEXPECT_EQ(0, second.error);
  KEXPECT_EQ(successes + 2, suspend_stats.success);
  KEXPECT_TRUE(second.elapsed_us >= 1000000);
  KEXPECT_TRUE(brief.instructions > 0);
  // The extra second asleep is spent in WAIT: the instructions it adds (timer ticks, the idle
  // loop) are under 5 % of what the CPUs could have run in it.
  u32 extra = second.instructions > brief.instructions ? second.instructions - brief.instructions : 0;
  KEXPECT_TRUE((u64)extra * 20 < second.available - brief.available);
}

KTEST_ALONE(bench_pm, qos_update_with_and_without_a_change) {
  static struct pm_qos_request holder, mover;
  Counter c = {};
  c.nb.notifier_call = count_call;
  KASSERT_EQ(0, pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &c.nb));
  pm_qos_add_request(&holder, PM_QOS_CPU_DMA_LATENCY, 0x100);
  pm_qos_add_request(&mover, PM_QOS_CPU_DMA_LATENCY, 0x20);
  int calls = c.calls;

  // The update to the value held: no list operation, no notification. The task does not sleep
  // here, so its CPU's Count steps are its instructions (two each).
  u32 c0 = read_c0_count();
  for (int i = 0; i < kQosRounds; i++) pm_qos_update_request(&mover, 0x20);
  u32 same = (read_c0_count() - c0) * 2 / kQosRounds;
  KEXPECT_EQ(calls, c.calls);

  // Each update moves the aggregate (0x20 and 0x40 both under the holder's 0x100): one notification.
  c0 = read_c0_count();
  for (int i = 0; i < kQosRounds; i++) pm_qos_update_request(&mover, i & 1 ? 0x20 : 0x40);
  u32 changed = (read_c0_count() - c0) * 2 / kQosRounds;
  KEXPECT_EQ(calls + kQosRounds, c.calls);
  KEXPECT_EQ(0x20, pm_qos_request(PM_QOS_CPU_DMA_LATENCY));

  pm_qos_remove_request(&mover);
  pm_qos_remove_request(&holder);
  pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &c.nb);
  printk("ktest: bench pm qos update %u instructions without a change, %u with one\n", same, changed);
  // The unchanged value returns before the list is touched.
  KEXPECT_TRUE(same > 0 && same * 2 < changed);
}
