// Cross-CPU function calls on both CPUs, and the boot options that limit the CPUs.
#include <asm/irqflags.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <asm/delay.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

DECLARE_PER_CPU(struct task_struct *, idle_threads);

namespace {

struct call_record {
  volatile int runs;
  volatile int cpu;
  volatile bool irqs_off;
  volatile int ran_on[NR_CPUS];
};

// The run count goes last: a caller that waits for it may leave at once, taking the record (on its
// stack) with it.
void record_call(void *arg) {
  auto *r = static_cast<call_record *>(arg);
  r->cpu = smp_processor_id();
  r->irqs_off = irqs_disabled();
  __atomic_fetch_add(&r->ran_on[smp_processor_id()], 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&r->runs, 1, __ATOMIC_SEQ_CST);
}

int other_cpu() { return smp_processor_id() ? 0 : 1; }

bool two_cpus_online() { return cpu_online(0) && cpu_online(1); }

}  // namespace

KTEST_LATE(smp_call, own_cpu_runs_at_once_with_interrupts_off) {
  for (int wait = 0; wait < 2; wait++) {
    call_record r = {};
    int self = get_cpu();
    KEXPECT_EQ(0, smp_call_function_single(self, record_call, &r, wait));
    // Even without waiting, the call has run before the return.
    KEXPECT_EQ(1, r.runs);
    KEXPECT_EQ(self, r.cpu);
    KEXPECT_TRUE(r.irqs_off);
    KEXPECT_TRUE(!irqs_disabled());
    put_cpu();
  }
}

KTEST_LATE(smp_call, other_cpu_runs_in_its_interrupt) {
  KASSERT_TRUE(two_cpus_online());
  call_record r = {};
  int target = other_cpu();
  KEXPECT_EQ(0, smp_call_function_single(target, record_call, &r, 1));
  KEXPECT_EQ(1, r.runs);
  KEXPECT_EQ(target, r.cpu);
  KEXPECT_TRUE(r.irqs_off);
}

// A CPU number out of range is as unreachable as an offline CPU: -ENXIO, and the record is left
// unlocked for its next use.
KTEST_LATE(smp_call, unreachable_cpu_gives_enxio_and_unlocks) {
  call_record r = {};
  struct call_single_data csd = {};
  csd.func = record_call;
  csd.info = &r;
  KEXPECT_EQ(-ENXIO, smp_call_function_single_async(NR_CPUS, &csd));
  KEXPECT_EQ(0u, csd.flags);
  KEXPECT_EQ(-ENXIO, smp_call_function_single(NR_CPUS, record_call, &r, 0));
  // This CPU's own record was unlocked too: a second request does not hang on it.
  KEXPECT_EQ(-ENXIO, smp_call_function_single(NR_CPUS, record_call, &r, 0));
  KEXPECT_EQ(0, r.runs);
  int self = get_cpu();
  KEXPECT_EQ(0, smp_call_function_single_async(self, &csd));
  put_cpu();
  KEXPECT_EQ(1, r.runs);
  KEXPECT_EQ(0u, csd.flags);
}

namespace {
volatile int hold_done;
void hold_target(void *) {
  mdelay(3);
  hold_done = 1;
}
}  // namespace

// Asynchronous requests from one CPU share its one record: the first keeps the target busy
// for 3 ms, the second is queued behind it, and the third can only take the record once the
// target has taken the second, which it does after the first returned.
KTEST_LATE(smp_call, async_requests_reuse_the_cpu_record) {
  KASSERT_TRUE(two_cpus_online());
  call_record r = {};
  hold_done = 0;
  get_cpu();
  int target = other_cpu();
  KEXPECT_EQ(0, smp_call_function_single(target, hold_target, nullptr, 0));
  KEXPECT_EQ(0, smp_call_function_single(target, record_call, &r, 0));
  KEXPECT_EQ(0, hold_done);
  KEXPECT_EQ(0, smp_call_function_single(target, record_call, &r, 0));
  KEXPECT_EQ(1, hold_done);
  put_cpu();
  for (int i = 0; i < 100000 && r.runs < 2; i++) udelay(1);
  KEXPECT_EQ(2, r.runs);
}

KTEST_LATE(smp_call, each_cpu_forms) {
  KASSERT_TRUE(two_cpus_online());
  {
    call_record r = {};
    KEXPECT_EQ(0, on_each_cpu(record_call, &r, 1));
    KEXPECT_EQ(1, r.ran_on[0]);
    KEXPECT_EQ(1, r.ran_on[1]);
  }
  {
    call_record r = {};
    KEXPECT_EQ(0, smp_call_function(record_call, &r, 1));
    int self = smp_processor_id();
    KEXPECT_EQ(1, r.runs);
    KEXPECT_TRUE(self != r.cpu);
  }
  {
    // The mask's CPUs only, this one (if in it) included.
    static const int masks[] = {1, 2, 3};
    for (int m : masks) {
      call_record r = {};
      struct cpumask mask = {{(u32)m}};
      on_each_cpu_mask(&mask, record_call, &r, true);
      KEXPECT_EQ(m & 1, r.ran_on[0]);
      KEXPECT_EQ((m >> 1) & 1, r.ran_on[1]);
      KEXPECT_TRUE(r.irqs_off);
    }
  }
  {
    call_record r = {};
    on_each_cpu_cond([](int cpu, void *) { return cpu == 1; }, record_call, &r, true, 0);
    KEXPECT_EQ(0, r.ran_on[0]);
    KEXPECT_EQ(1, r.ran_on[1]);
  }
  {
    // Any CPU of the mask: this one when it is in the mask.
    call_record r = {};
    struct cpumask both = {{3}};
    int self = get_cpu();
    KEXPECT_EQ(0, smp_call_function_any(&both, record_call, &r, 1));
    KEXPECT_EQ(self, r.cpu);
    put_cpu();
    struct cpumask none = {{0}};
    KEXPECT_EQ(-ENXIO, smp_call_function_any(&none, record_call, &r, 1));
  }
  {
    // Many CPUs with only this one in the mask: nothing is sent.
    call_record r = {};
    int self = get_cpu();
    smp_call_function_many(cpumask_of((unsigned int)self), record_call, &r, true);
    put_cpu();
    KEXPECT_EQ(0, r.runs);
  }
  kick_all_cpus_sync();
  wake_up_all_idle_cpus();
}

// A long run of requests, waiting and asynchronous in turn: every one is served once, on the
// target.
namespace {
volatile int served[NR_CPUS];
void count_here(void *) { __atomic_fetch_add(&served[smp_processor_id()], 1, __ATOMIC_SEQ_CST); }
}  // namespace

KTEST_LATE(smp_call, every_request_served_once) {
  KASSERT_TRUE(two_cpus_online());
  served[0] = 0;
  served[1] = 0;
  int self = get_cpu();
  int target = other_cpu();
  for (int i = 0; i < 2000; i++) KEXPECT_EQ(0, smp_call_function_single(target, count_here, nullptr, i & 1));
  put_cpu();
  for (int i = 0; i < 100000 && served[target] < 2000; i++) udelay(1);
  KEXPECT_EQ(2000, served[target]);
  KEXPECT_EQ(0, served[self]);
}

// "maxcpus=1": the second CPU stays down but has its idle task.
KTEST_ALONE(smp_limits, maxcpus_1) {
  KEXPECT_EQ(1u, setup_max_cpus);
  KEXPECT_TRUE(cpu_possible(1));
  KEXPECT_TRUE(cpu_present(1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_EQ(1u, num_online_cpus());
  KEXPECT_TRUE(per_cpu(idle_threads, 1) != nullptr);
}

// "nr_cpus=1": the second CPU is not possible at all.
KTEST_ALONE(smp_limits, nr_cpus_1) {
  KEXPECT_EQ(1u, nr_cpu_ids);
  KEXPECT_TRUE(!cpu_possible(1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_EQ(1u, num_possible_cpus());
}
