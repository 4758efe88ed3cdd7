// The CPU stoppers and stop_machine on both CPUs.
#include <asm/irqflags.h>
#include <vorex/cpumask.h>
#include <vorex/completion.h>
#include <asm/delay.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/stop_machine.h>
#include <vorex/string.h>

#include "log_scan.h"

namespace {

// Cases that need both CPUs assert this first and stop as soon as either one is offline.
bool two_cpus_online() { return cpu_online(0) && cpu_online(1); }

// Filled in by record_stop from inside the stopped context, often on another CPU while the caller
// waits, hence the volatile fields; result is handed back as the stop's return value so a case can
// check that it comes through.
struct stop_record {
  volatile int runs;
  volatile int cpu;
  volatile bool irqs_off;
  volatile unsigned int preempt;
  volatile bool comm_ok;
  int result;
};

// The run is counted atomically because a stop over two CPUs can call this on both at once.
int record_stop(void *arg) {
  auto *r = static_cast<stop_record *>(arg);
  r->cpu = smp_processor_id();
  r->irqs_off = irqs_disabled();
  r->preempt = preempt_count();
  // A stopper thread is expected to be named migration/ followed by its CPU; 10 is the length of
  // that prefix.
  r->comm_ok = !strncmp(current->comm, "migration/", 10);
  __atomic_fetch_add(&r->runs, 1, __ATOMIC_SEQ_CST);
  return r->result;
}

// Set only by CPU 1's function-call interrupt.
volatile int flag_from_cpu1_irq;
void set_flag(void *) { flag_from_cpu1_irq = 1; }
struct call_single_data flag_csd;

struct machine_record {
  volatile int ran_on;
  volatile int runs;
  volatile bool flag_seen;
  volatile bool irqs_off;
};
// Runs while the other CPU spins with interrupts off. It asks CPU 1 for a function-call interrupt,
// waits 2 ms and records whether set_flag ran. A false flag_seen shows CPU 1 was held the whole
// time.
int while_stopped(void *arg) {
  auto *m = static_cast<machine_record *>(arg);
  m->ran_on = smp_processor_id();
  m->irqs_off = irqs_disabled();
  __atomic_fetch_add(&m->runs, 1, __ATOMIC_SEQ_CST);
  // CPU 1 is asked for an interrupt; while it spins with interrupts off it cannot take it.
  flag_csd.func = set_flag;
  // flag_csd is at namespace scope, so it outlives this call: the interrupt is only taken after
  // stop_machine lets CPU 1 go.
  smp_call_function_single_async(1, &flag_csd);
  mdelay(2);
  m->flag_seen = flag_from_cpu1_irq;
  return 7;
}

}  // namespace

// For each online CPU, stop_one_cpu runs record_stop once on that CPU, in its stopper thread, and
// returns r.result (5).
KTEST_LATE(stop_machine, one_cpu_runs_in_the_stopper) {
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_online(cpu)) continue;
    stop_record r = {};
    r.result = 5;
    KEXPECT_EQ(5, stop_one_cpu(cpu, record_stop, &r));
    KEXPECT_EQ(1, r.runs);
    KEXPECT_EQ(cpu, r.cpu);
    KEXPECT_TRUE(r.comm_ok);
    // Runs as if atomic, with interrupts on.
    KEXPECT_EQ(1u, r.preempt & 0xffu);
    KEXPECT_TRUE(!r.irqs_off);
  }
}

KTEST_LATE(stop_machine, null_mask_runs_on_cpu0_while_cpu1_spins) {
  KASSERT_TRUE(two_cpus_online());
  flag_from_cpu1_irq = 0;
  machine_record m = {};
  KEXPECT_EQ(7, stop_machine(while_stopped, &m, nullptr));
  KEXPECT_EQ(1, m.runs);
  KEXPECT_EQ(0, m.ran_on);
  KEXPECT_TRUE(m.irqs_off);
  KEXPECT_EQ(false, m.flag_seen);
  // Once released, CPU 1 takes the interrupt.
  for (int i = 0; i < 100000 && !flag_from_cpu1_irq; i++) udelay(1);
  KEXPECT_EQ(1, flag_from_cpu1_irq);
}

KTEST_LATE(stop_machine, mask_selects_the_running_cpus) {
  KASSERT_TRUE(two_cpus_online());
  stop_record r = {};
  KEXPECT_EQ(0, stop_machine(record_stop, &r, cpumask_of(1)));
  KEXPECT_EQ(1, r.runs);
  KEXPECT_EQ(1, r.cpu);
  KEXPECT_TRUE(r.irqs_off);
  stop_record both = {};
  // The mask value 3 has bits 0 and 1 set, so record_stop runs on both CPUs and runs reaches 2.
  struct cpumask all = {{3}};
  KEXPECT_EQ(0, stop_machine(record_stop, &both, &all));
  KEXPECT_EQ(2, both.runs);
}

KTEST_LATE(stop_machine, two_cpus_and_cpu_sets) {
  KASSERT_TRUE(two_cpus_online());
  // The first CPU argument is the one that runs the function: (0, 1) runs it on CPU 0, and (1, 0)
  // runs it on CPU 1.
  for (int first = 0; first < 2; first++) {
    stop_record r = {};
    r.result = 3;
    KEXPECT_EQ(3, stop_two_cpus(first, 1 - first, record_stop, &r));
    KEXPECT_EQ(1, r.runs);
    KEXPECT_EQ(first, r.cpu);
    KEXPECT_TRUE(r.irqs_off);
  }
  stop_record r = {};
  r.result = -4;
  struct cpumask all = {{3}};
  KEXPECT_EQ(-4, stop_cpus(&all, record_stop, &r));
  KEXPECT_EQ(2, r.runs);
  struct cpumask none = {{0}};
  KEXPECT_EQ(-ENOENT, stop_cpus(&none, record_stop, &r));
}

namespace {
// Tries to start a second stop on its own CPU from inside a running stopper; the case expects
// -EAGAIN, so record_stop never runs with the null argument.
int try_inside(void *arg) {
  *static_cast<int *>(arg) = try_stop_cpus(cpumask_of(smp_processor_id()), record_stop, nullptr);
  return 0;
}
}  // namespace

KTEST_LATE(stop_machine, try_while_another_runs_gives_eagain) {
  int inner = 1;
  // Only the CPU number is wanted; the stop is aimed at that CPU even if the task moves
  // afterwards.
  int self = get_cpu();
  put_cpu();
  KEXPECT_EQ(0, stop_cpus(cpumask_of(self), try_inside, &inner));
  KEXPECT_EQ(-EAGAIN, inner);
  stop_record r = {};
  KEXPECT_EQ(0, try_stop_cpus(cpumask_of(self), record_stop, &r));
  KEXPECT_EQ(1, r.runs);
}

// While CPU 1's stopper is parked, every entry point refuses at once with -ENOENT or false, and
// runs stays 0.
KTEST_LATE(stop_machine, parked_stopper_refuses_at_once) {
  KASSERT_TRUE(two_cpus_online());
  stop_machine_park(1);
  stop_record r = {};
  KEXPECT_EQ(-ENOENT, stop_one_cpu(1, record_stop, &r));
  struct cpu_stop_work work;
  KEXPECT_EQ(false, stop_one_cpu_nowait(1, record_stop, &r, &work));
  KEXPECT_EQ(-ENOENT, stop_two_cpus(0, 1, record_stop, &r));
  KEXPECT_EQ(0, r.runs);
  stop_machine_unpark(1);
  KEXPECT_EQ(0, stop_one_cpu(1, record_stop, &r));
  KEXPECT_EQ(1, r.runs);
}

namespace {
int leak_preempt(void *) {
  preempt_disable();
  return 0;
}
// Queued behind the leak on the same stopper: gives the count back.
struct completion repaired;
int repair_preempt(void *) {
  preempt_enable_no_resched();
  complete(&repaired);
  return 0;
}
}  // namespace

KTEST_LATE(stop_machine, leaked_preempt_count_warned_once) {
  u64 from = log_seq_now();
  for (int round = 0; round < 2; round++) {
    init_completion(&repaired);
    struct cpu_stop_work leak, repair;
    // Both works are queued before the stopper of this CPU can run.
    int self = get_cpu();
    KEXPECT_TRUE(stop_one_cpu_nowait(self, leak_preempt, nullptr, &leak));
    KEXPECT_TRUE(stop_one_cpu_nowait(self, repair_preempt, nullptr, &repair));
    put_cpu();
    wait_for_completion(&repaired);
  }
  // Two rounds leak the count twice, yet only one report is expected.
  KEXPECT_EQ(1, log_count(from, " leaked preempt count"));
  KEXPECT_EQ(1, log_count(from, "cpu_stop: "));
}
