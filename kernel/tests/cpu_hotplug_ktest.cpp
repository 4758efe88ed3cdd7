// Taking CPU 1 down and bringing it back, and the hotplug states and targets.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <asm/delay.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/stop_machine.h>
#include <vorex/string.h>

DECLARE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);

namespace {

volatile int ran_on[NR_CPUS];
void count_cpu(void *) { __atomic_fetch_add(&ran_on[smp_processor_id()], 1, __ATOMIC_SEQ_CST); }
int stop_count(void *arg) {
  count_cpu(arg);
  return 0;
}

bool both_cpus_work() {
  ran_on[0] = 0;
  ran_on[1] = 0;
  on_each_cpu(count_cpu, nullptr, 1);
  if (ran_on[0] != 1 || ran_on[1] != 1) return false;
  return stop_one_cpu(0, stop_count, nullptr) == 0 && stop_one_cpu(1, stop_count, nullptr) == 0 &&
         ran_on[0] == 2 && ran_on[1] == 2;
}

int down(unsigned int cpu) {
  cpu_maps_update_begin();
  int ret = _cpu_down(cpu, 0, CPUHP_OFFLINE);
  cpu_maps_update_done();
  return ret;
}

}  // namespace

KTEST_LATE(cpu_hotplug, boot_cpu_state) {
  char buf[16];
  KEXPECT_EQ(4, show_cpuhp_state(0, buf));
  KEXPECT_EQ(0, strcmp(buf, "121\n"));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 0).state);
  KEXPECT_TRUE(cpu_possible(0) && cpu_present(0) && cpu_online(0) && cpu_active(0));
}

KTEST_LATE(cpu_hotplug, cpu1_down_and_up) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_TRUE(both_cpus_work());

  KASSERT_EQ(0, down(1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_TRUE(!cpu_active(1));
  KEXPECT_TRUE(cpu_present(1));
  KEXPECT_EQ(CPUHP_OFFLINE, per_cpu(cpuhp_state, 1).state);
  char buf[16];
  show_cpuhp_state(1, buf);
  KEXPECT_EQ(0, strcmp(buf, "0\n"));
  // Nothing reaches the offline CPU: calls are refused, its stopper is parked.
  KEXPECT_EQ(-ENXIO, smp_call_function_single(1, count_cpu, nullptr, 1));
  KEXPECT_EQ(-ENOENT, stop_one_cpu(1, stop_count, nullptr));
  ran_on[0] = 0;
  ran_on[1] = 0;
  on_each_cpu(count_cpu, nullptr, 1);
  KEXPECT_EQ(0, ran_on[1]);
  // The last online CPU stays.
  KEXPECT_EQ(-EBUSY, down(0));
  KEXPECT_EQ(-EBUSY, down(1));

  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(cpu_active(1));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 1).state);
  KEXPECT_TRUE(both_cpus_work());

  // A second round trip, through the target handler.
  KEXPECT_EQ(1, write_cpuhp_target(1, "0", 1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_EQ(3, write_cpuhp_target(1, "121", 3));
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(both_cpus_work());
}

KTEST_LATE(cpu_hotplug, refused_requests) {
  // A target other than offline and online, and a CPU the machine does not have.
  KEXPECT_EQ(-EINVAL, write_cpuhp_target(1, "50", 2));
  KEXPECT_EQ(-EINVAL, down(NR_CPUS));
  KEXPECT_TRUE(cpu_online(1));
  char buf[512];
  KEXPECT_TRUE(show_cpuhp_states(buf) > 0);
  KEXPECT_EQ(0, strncmp(buf, "  0: offline\n", 13));
}
