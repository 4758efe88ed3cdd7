// Taking CPU 1 down and bringing it back, and the hotplug states and targets.
#include <vorex/cpu.h>
#include <vorex/cpu_device.h>
#include <vorex/device.h>
#include <vorex/cpumask.h>
#include <asm/delay.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/stop_machine.h>
#include <vorex/string.h>
#include <vorex/suspend.h>
#include <vorex/tick.h>
#include <vorex/jiffies.h>
#include <vorex/kthread.h>

#include "wait_until.h"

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

  // A second round trip, through the target handler; the CPU's device (its "online" file)
  // follows.
  struct device *dev = get_cpu_device(1);
  KASSERT_TRUE(dev != nullptr);
  KEXPECT_EQ(1, write_cpuhp_target(1, "0", 1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_TRUE(dev->offline);
  KEXPECT_EQ(3, write_cpuhp_target(1, "121", 3));
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(!dev->offline);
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

KTEST_LATE(cpu_hotplug, states_list) {
  static char buf[4096];
  ssize_t n = show_cpuhp_states(buf);
  KASSERT_TRUE(n > 0 && n < (ssize_t)sizeof(buf));
  const char *tail = "120: sched:active\n121: online\n";
  KEXPECT_EQ(0, strcmp(buf + n - strlen(tail), tail));
  // Unnamed states have no line.
  KEXPECT_TRUE(!strstr(buf, " 25: ") && !strstr(buf, " 64: ") && !strstr(buf, " 69: "));
}

KTEST_LATE(cpu_hotplug, suspend_pair_disables_hotplug) {
  KASSERT_EQ(0, disable_nonboot_cpus());
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_EQ(-EBUSY, cpu_up(1));
  KEXPECT_EQ(-EBUSY, cpu_down(1));
  KEXPECT_EQ(-EBUSY, write_cpuhp_target(1, "121", 3));
  enable_nonboot_cpus();
  KEXPECT_TRUE(cpu_online(1) && cpu_active(1));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 1).state);
  // Up again: nothing to do, no step runs.
  KEXPECT_EQ(0, cpu_up(1));
}

namespace {

unsigned long seen[2][16];
int nseen[2];
int record_first(struct notifier_block *, unsigned long action, void *hcpu) {
  if ((unsigned long)hcpu == 1 && nseen[0] < 16) seen[0][nseen[0]++] = action;
  return NOTIFY_OK;
}
int refuse_down(struct notifier_block *, unsigned long action, void *hcpu) {
  if ((unsigned long)hcpu == 1 && nseen[1] < 16) seen[1][nseen[1]++] = action;
  return action == CPU_DOWN_PREPARE ? notifier_from_errno(-EPERM) : NOTIFY_OK;
}
struct notifier_block first_nb = {record_first, nullptr, 20};
struct notifier_block refusing_nb = {refuse_down, nullptr, 19};

}  // namespace

KTEST_LATE(cpu_hotplug, notifier_refuses_down) {
  nseen[0] = nseen[1] = 0;
  KASSERT_EQ(0, register_cpu_notifier(&first_nb));
  KASSERT_EQ(0, register_cpu_notifier(&refusing_nb));
  KEXPECT_EQ(-EPERM, cpu_down(1));
  KEXPECT_TRUE(cpu_online(1) && cpu_active(1));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 1).state);
  // The one called before the refusal hears of the failure; the refusing one does not.
  KEXPECT_EQ(2, nseen[0]);
  KEXPECT_EQ((unsigned long)CPU_DOWN_PREPARE, seen[0][0]);
  KEXPECT_EQ((unsigned long)CPU_DOWN_FAILED, seen[0][1]);
  KEXPECT_EQ(1, nseen[1]);
  KEXPECT_TRUE(both_cpus_work());
  unregister_cpu_notifier(&refusing_nb);

  // Without the refusal the whole sequence reaches the chain.
  nseen[0] = 0;
  KASSERT_EQ(0, cpu_down(1));
  KASSERT_EQ(0, cpu_up(1));
  unregister_cpu_notifier(&first_nb);
  const unsigned long want[] = {CPU_DOWN_PREPARE, CPU_DYING, CPU_DEAD, CPU_POST_DEAD, CPU_UP_PREPARE, CPU_STARTING,
                                CPU_ONLINE};
  KEXPECT_EQ((int)ARRAY_SIZE(want), nseen[0]);
  for (int i = 0; i < (int)ARRAY_SIZE(want) && i < nseen[0]; i++) KEXPECT_EQ(want[i], seen[0][i]);
}

namespace {

int dyn_startups[2], dyn_teardowns[2];
int passed_startup(unsigned int cpu) {
  dyn_startups[0] += cpu == 1;
  return 0;
}
int passed_teardown(unsigned int cpu) {
  dyn_teardowns[0] += cpu == 1;
  return 0;
}
int failing_startup(unsigned int cpu) {
  dyn_startups[1] += cpu == 1;
  return 0;
}
int failing_teardown(unsigned int cpu) {
  dyn_teardowns[1] += cpu == 1;
  return cpu == 1 ? -EAGAIN : 0;
}
int refuse_on_cpu1(unsigned int cpu) { return cpu == 1 ? -EIO : 0; }
int count_teardown(unsigned int cpu) {
  dyn_teardowns[cpu]++;
  return 0;
}

}  // namespace

KTEST_LATE(cpu_hotplug, failed_step_rolls_back) {
  // Allocated in order: the failing state lies below the one passed on the way down.
  int failing = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:failing", false, failing_startup, failing_teardown);
  int passed = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:passed", false, passed_startup, passed_teardown);
  KASSERT_TRUE(failing >= CPUHP_AP_ONLINE_DYN && passed == failing + 1);
  memset(dyn_startups, 0, sizeof(dyn_startups));
  memset(dyn_teardowns, 0, sizeof(dyn_teardowns));

  KEXPECT_EQ(-EAGAIN, cpu_down(1));
  KEXPECT_TRUE(cpu_online(1) && cpu_active(1));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 1).state);
  // The passed state is torn down and started again; the failing one's start-up is not re-run.
  KEXPECT_EQ(1, dyn_teardowns[0]);
  KEXPECT_EQ(1, dyn_startups[0]);
  KEXPECT_EQ(1, dyn_teardowns[1]);
  KEXPECT_EQ(0, dyn_startups[1]);
  KEXPECT_TRUE(both_cpus_work());
  __cpuhp_remove_state(passed, false);
  __cpuhp_remove_state(failing, false);

  // A registration whose start-up fails on CPU 1 is undone on CPU 0 and forgotten.
  memset(dyn_teardowns, 0, sizeof(dyn_teardowns));
  KEXPECT_EQ(-EIO, __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:refused", true, refuse_on_cpu1, count_teardown));
  KEXPECT_EQ(1, dyn_teardowns[0]);
  KEXPECT_EQ(0, dyn_teardowns[1]);
  int again = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:again", false, nullptr, nullptr);
  KEXPECT_EQ(failing, again);
  if (again > 0) __cpuhp_remove_state(again, false);
  KEXPECT_EQ(-EINVAL, __cpuhp_setup_state(CPUHP_ONLINE, "test:bad", false, nullptr, nullptr));
  KEXPECT_EQ(-EINVAL, __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, nullptr, false, nullptr, nullptr));
}

namespace {
int dying_teardowns;
int failing_dying_teardown(unsigned int) {
  dying_teardowns++;
  return -EIO;
}
}  // namespace

// A step of the range the dying CPU runs itself, interrupts off, has no way back: its failure is
// ignored and the CPU still goes down (and comes back).
KTEST_LATE(cpu_hotplug, failed_dying_teardown_still_takes_cpu_down) {
  const int state = 40;  // a free step between "ap:offline" and "ap:online"
  KASSERT_EQ(0, __cpuhp_setup_state(state, "test:dying", false, nullptr, failing_dying_teardown));
  dying_teardowns = 0;
  KEXPECT_EQ(0, down(1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_EQ(CPUHP_OFFLINE, per_cpu(cpuhp_state, 1).state);
  KEXPECT_EQ(1, dying_teardowns);
  __cpuhp_remove_state(state, false);
  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_TRUE(both_cpus_work());
}

// The CPU that keeps jiffies and the wall time hands the duty over as it goes down; time goes
// on while it is away.
KTEST_LATE(cpu_hotplug, timekeeping_duty_moves_off_a_dying_cpu) {
  int saved = tick_do_timer_cpu;
  WRITE_ONCE(tick_do_timer_cpu, 1);
  KASSERT_EQ(0, down(1));
  int duty = READ_ONCE(tick_do_timer_cpu);
  unsigned long before = READ_ONCE(jiffies);
  mdelay(50);
  unsigned long ticks = READ_ONCE(jiffies) - before;
  // Without a keeper nothing sleeps through a timeout again: restore one before checking.
  if (duty != 0) WRITE_ONCE(tick_do_timer_cpu, 0);
  KEXPECT_EQ(0, duty);
  KEXPECT_TRUE(ticks >= (unsigned long)(50 * HZ / 1000 / 2));
  KASSERT_EQ(0, cpu_up(1));
  WRITE_ONCE(tick_do_timer_cpu, saved);
}

KTEST_LATE(cpu_hotplug, dynamic_states_run_out) {
  int got[32];
  for (int i = 0; i < 31; i++) {
    got[i] = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, nullptr, nullptr);
    KEXPECT_EQ(CPUHP_AP_ONLINE_DYN + i, got[i]);
  }
  KEXPECT_EQ(-ENOSPC, __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, nullptr, nullptr));
  for (int i = 0; i < 31; i++)
    if (got[i] > 0) __cpuhp_remove_state(got[i], false);
}

DECLARE_PER_CPU(struct task_struct *, idle_threads);

KTEST_LATE(cpu_hotplug, missing_idle_task) {
  KASSERT_EQ(0, cpu_down(1));
  struct task_struct *idle = per_cpu(idle_threads, 1);
  per_cpu(idle_threads, 1) = nullptr;
  KEXPECT_EQ(-ENOMEM, (int)PTR_ERR(idle_thread_get(1)));
  KEXPECT_EQ(-ENOMEM, cpu_up(1));
  KEXPECT_EQ(CPUHP_OFFLINE, per_cpu(cpuhp_state, 1).state);
  per_cpu(idle_threads, 1) = idle;
  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_TRUE(both_cpus_work());
}

namespace {

int up_to(unsigned int cpu, int target) {
  cpu_maps_update_begin();
  int ret = _cpu_up(cpu, 0, target);
  cpu_maps_update_done();
  return ret;
}

volatile int ap_cpu;
volatile bool ap_in_thread;
int online_idle_steps;
// State 69 has no step of its own: it is reached from the idle task, never by running a step.
int count_online_idle_step(unsigned int cpu) {
  online_idle_steps += cpu == 1;
  return 0;
}
int record_ap_startup(unsigned int cpu) {
  if (cpu == 1) {
    ap_cpu = smp_processor_id();
    ap_in_thread = current == per_cpu(cpuhp_state, 1).thread;
  }
  return 0;
}

}  // namespace

// A new CPU reports state 69 from its own idle task, unparking its stopper on the way; only a
// target above that sets its hotplug thread going, which runs the states above on the CPU.
KTEST_LATE(cpu_hotplug, new_cpu_reports_online_idle_itself) {
  int dyn = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:on-cpu", false, record_ap_startup, nullptr);
  KASSERT_TRUE(dyn >= CPUHP_AP_ONLINE_DYN);
  KASSERT_EQ(0, __cpuhp_setup_state(CPUHP_AP_ONLINE_IDLE, "test:online-idle", false, count_online_idle_step, nullptr));
  KASSERT_EQ(0, cpu_down(1));
  ap_cpu = -1;
  ap_in_thread = false;
  online_idle_steps = 0;

  KEXPECT_EQ(0, up_to(1, CPUHP_AP_ONLINE_IDLE));
  KEXPECT_EQ(CPUHP_AP_ONLINE_IDLE, per_cpu(cpuhp_state, 1).state);
  KEXPECT_TRUE(cpu_online(1) && !cpu_active(1));
  KEXPECT_EQ(-1, ap_cpu);
  KEXPECT_EQ(0, stop_one_cpu(1, stop_count, nullptr));

  KEXPECT_EQ(0, up_to(1, CPUHP_ONLINE));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 1).state);
  KEXPECT_EQ(1, ap_cpu);
  KEXPECT_TRUE(ap_in_thread);
  KEXPECT_TRUE(cpu_active(1));
  KEXPECT_TRUE(both_cpus_work());
  KEXPECT_EQ(0, online_idle_steps);
  __cpuhp_remove_state(CPUHP_AP_ONLINE_IDLE, false);
  __cpuhp_remove_state(dyn, false);
}

namespace {

bool up_fail_armed;
int up_counts[3];  // passed start-ups, passed tear-downs, failing tear-downs (CPU 1 only)
int up_passed_startup(unsigned int cpu) {
  up_counts[0] += cpu == 1;
  return 0;
}
int up_passed_teardown(unsigned int cpu) {
  up_counts[1] += cpu == 1;
  return 0;
}
int up_failing_startup(unsigned int cpu) { return cpu == 1 && up_fail_armed ? -EIO : 0; }
int up_failing_teardown(unsigned int cpu) {
  up_counts[2] += cpu == 1;
  return 0;
}

}  // namespace

// A state failing on the new CPU's hotplug thread: the thread undoes its own states, then the
// bring-up's undo takes the CPU down again through its idle death, back to offline.
KTEST_LATE(cpu_hotplug, failed_bring_up_returns_to_offline) {
  int passed = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:up-passed", false, up_passed_startup,
                                   up_passed_teardown);
  int failing = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:up-failing", false, up_failing_startup,
                                    up_failing_teardown);
  KASSERT_TRUE(passed >= CPUHP_AP_ONLINE_DYN && failing == passed + 1);
  KASSERT_EQ(0, cpu_down(1));
  memset(up_counts, 0, sizeof(up_counts));
  up_fail_armed = true;

  KEXPECT_EQ(-EIO, cpu_up(1));
  KEXPECT_EQ(CPUHP_OFFLINE, per_cpu(cpuhp_state, 1).state);
  KEXPECT_TRUE(!cpu_online(1) && !cpu_active(1));
  KEXPECT_EQ(1, up_counts[0]);
  KEXPECT_EQ(1, up_counts[1]);
  KEXPECT_EQ(0, up_counts[2]);
  KEXPECT_EQ(-ENOENT, stop_one_cpu(1, stop_count, nullptr));

  up_fail_armed = false;
  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_EQ(CPUHP_ONLINE, per_cpu(cpuhp_state, 1).state);
  KEXPECT_TRUE(both_cpus_work());
  __cpuhp_remove_state(failing, false);
  __cpuhp_remove_state(passed, false);
}

// Hotplug is off from the preparation of a suspend or hibernation until after it.
KTEST_LATE(cpu_hotplug, power_management_notifier) {
  KEXPECT_EQ(NOTIFY_OK, cpu_hotplug_pm_callback(nullptr, PM_SUSPEND_PREPARE, nullptr));
  KEXPECT_EQ(-EBUSY, cpu_down(1));
  KEXPECT_EQ(NOTIFY_OK, cpu_hotplug_pm_callback(nullptr, PM_POST_SUSPEND, nullptr));
  KEXPECT_EQ(NOTIFY_OK, cpu_hotplug_pm_callback(nullptr, PM_HIBERNATION_PREPARE, nullptr));
  KEXPECT_EQ(-EBUSY, cpu_down(1));
  KEXPECT_EQ(NOTIFY_OK, cpu_hotplug_pm_callback(nullptr, PM_POST_HIBERNATION, nullptr));
  KEXPECT_EQ(NOTIFY_DONE, cpu_hotplug_pm_callback(nullptr, 0, nullptr));
  KEXPECT_EQ(NOTIFY_DONE, cpu_hotplug_pm_callback(nullptr, 5, nullptr));
  KEXPECT_EQ(0, cpu_down(1));
  KEXPECT_EQ(0, cpu_up(1));
}

namespace {

struct self_down {
  int ret;
  int cpu_before, cpu_after;
  volatile bool done;
};

// Moves itself onto CPU 1 and takes that CPU down from there.
int take_own_cpu_down(void *data) {
  auto *r = static_cast<struct self_down *>(data);
  r->ret = set_cpus_allowed_ptr(current, cpumask_of(1));
  r->cpu_before = smp_processor_id();
  if (!r->ret) r->ret = cpu_down(1);
  r->cpu_after = smp_processor_id();
  __atomic_store_n(&r->done, true, __ATOMIC_RELEASE);
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

}  // namespace

// The task that takes a CPU down may be running on it: it is moved off with everything else and
// comes back from the call on a CPU that stays.
KTEST_LATE(cpu_hotplug, task_on_the_cpu_takes_it_down) {
  static struct self_down r;
  r = {};
  r.ret = -1;
  struct task_struct *k = kthread_create(take_own_cpu_down, &r, "hp-self-down");
  KASSERT_TRUE(!IS_ERR(k));
  get_task_struct(k);
  wake_up_process(k);
  KEXPECT_WITHIN(5 * HZ, __atomic_load_n(&r.done, __ATOMIC_ACQUIRE));
  if (__atomic_load_n(&r.done, __ATOMIC_ACQUIRE)) {
    KEXPECT_EQ(0, r.ret);
    KEXPECT_EQ(1, r.cpu_before);
    KEXPECT_EQ(0, r.cpu_after);
    KEXPECT_TRUE(!cpu_online(1));
    kthread_stop(k);
    KEXPECT_EQ(0, cpu_up(1));
    KEXPECT_TRUE(both_cpus_work());
  }
  put_task_struct(k);
}
