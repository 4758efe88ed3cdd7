// Per-CPU threads that follow hotplug: which threads exist, when they are created, parked and
// unparked, and the death handshake word.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/smpboot.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

#include "task_scan.h"
#include "wait_until.h"

namespace {

DEFINE_PER_CPU(struct task_struct *, test_threads);
int work[NR_CPUS], ran[NR_CPUS], parks[NR_CPUS], unparks[NR_CPUS], setups[NR_CPUS];
void bump(int *v, int by) { __atomic_fetch_add(v, by, __ATOMIC_SEQ_CST); }
int read(const int *v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }

int test_should_run(unsigned int cpu) { return read(&work[cpu]) > 0; }
void test_fn(unsigned int cpu) {
  bump(&work[cpu], -1);
  bump(&ran[cpu], 1);
}
void test_setup(unsigned int cpu) { bump(&setups[cpu], 1); }
void test_park(unsigned int cpu) { bump(&parks[cpu], 1); }
void test_unpark(unsigned int cpu) { bump(&unparks[cpu], 1); }

struct smp_hotplug_thread test_threads_desc = {
    &test_threads, {}, test_should_run, test_fn, nullptr, test_setup, nullptr, test_park, test_unpark, {}, false,
    "ktest_hp/%u",
};

// Hands the thread of `cpu` one piece of work and waits (bounded) until it ran.
bool run_work(unsigned int cpu) {
  int before = read(&ran[cpu]);
  bump(&work[cpu], 1);
  wake_up_process(per_cpu(test_threads, cpu));
  KWAIT_WITHIN(1000, read(&ran[cpu]) != before);
  return read(&ran[cpu]) == before + 1;
}

}  // namespace

KTEST_LATE(smpboot, boot_threads_exist) {
  const char *names[] = {"cpuhp/0", "cpuhp/1", "migration/0", "migration/1"};
  for (const char *n : names) KEXPECT_TRUE(thread_named(n));
}

KTEST_LATE(smpboot, threads_follow_hotplug) {
  KASSERT_EQ(0, cpu_down(1));
  KASSERT_EQ(0, smpboot_register_percpu_thread(&test_threads_desc));
  // Only the online CPU gets its thread now.
  KEXPECT_TRUE(per_cpu(test_threads, 0) != nullptr);
  KEXPECT_TRUE(per_cpu(test_threads, 1) == nullptr);
  KEXPECT_TRUE(run_work(0));
  KEXPECT_EQ(1, setups[0]);

  // Bringing CPU 1 up creates its thread (state 1) and unparks it (state 70).
  KASSERT_EQ(0, cpu_up(1));
  KASSERT_TRUE(per_cpu(test_threads, 1) != nullptr);
  KEXPECT_TRUE(run_work(1));
  KEXPECT_EQ(1, setups[1]);
  KEXPECT_EQ(0, parks[1]);

  // Down parks it once; up unparks it before its next piece of work.
  KASSERT_EQ(0, cpu_down(1));
  KEXPECT_EQ(1, parks[1]);
  KEXPECT_EQ(0, unparks[1]);
  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_TRUE(run_work(1));
  KEXPECT_EQ(1, unparks[1]);
  KEXPECT_EQ(1, parks[1]);

  // A mask without CPU 1 parks its thread; adding CPU 1 back unparks it.
  KEXPECT_EQ(0, smpboot_update_cpumask_percpu_thread(&test_threads_desc, cpumask_of(0)));
  KEXPECT_EQ(2, parks[1]);
  KEXPECT_EQ(0, smpboot_update_cpumask_percpu_thread(&test_threads_desc, cpu_possible_mask));
  KEXPECT_TRUE(run_work(1));
  KEXPECT_EQ(2, unparks[1]);

  smpboot_unregister_percpu_thread(&test_threads_desc);
  KEXPECT_TRUE(per_cpu(test_threads, 0) == nullptr && per_cpu(test_threads, 1) == nullptr);
  KEXPECT_TRUE(!thread_named("ktest_hp/0"));
}

KTEST_LATE(smpboot, wait_death_gives_up) {
  // CPU 1's word is unused by this platform: a fresh one is "post-dead".
  KASSERT_EQ(9, cpu_report_state(1));
  KEXPECT_EQ(0, cpu_check_up_prepare(1));
  KEXPECT_EQ(3, cpu_report_state(1));
  KEXPECT_EQ(-EIO, cpu_check_up_prepare(1));
  unsigned long start = jiffies;
  KEXPECT_TRUE(!cpu_wait_death(1, 5));
  unsigned long slept = jiffies - start;
  // 5000 jiffies of sleeping asked for, in 47 sleeps that may each end a few ticks late (the
  // timer's rounding and the wake-up).
  KEXPECT_TRUE(slept >= 5000);
  KEXPECT_TRUE(slept <= 5000 + 3 * 47);
  KEXPECT_EQ(11, cpu_report_state(1));
  KEXPECT_EQ(-EAGAIN, cpu_check_up_prepare(1));
  // The word ends "online", as after a bring-up that used it.
  cpu_set_state_online(1);
  KEXPECT_EQ(2, cpu_report_state(1));
}
