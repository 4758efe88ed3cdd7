// CPU hotplug: the global CPU masks, the boot CPU's state, the idle tasks and hotplug threads of
// the other CPUs, and the take-down sequence of a CPU.
//
// A CPU moves through numbered hotplug states from 0 (offline) to 121 (online). States up to 21
// (bring-up) and state 68 (tear-down) run on a controlling CPU; the states above 68 run on the
// CPU itself in its "cpuhp/%u" thread, and the "dying" states between them run on the CPU with
// interrupts off, inside the stop_machine call that takes it down.
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <vorex/bug.h>
#include <vorex/clockchips.h>
#include <vorex/completion.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kstrtox.h>
#include <vorex/kthread.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/rcutree.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/smpboot.h>
#include <vorex/sprintf.h>
#include <vorex/stop_machine.h>
#include <vorex/timer.h>
#include <vorex/workqueue.h>

// ---- The global CPU masks ----

struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;

static void set_mask_bit(struct cpumask *m, unsigned int cpu, bool on) {
  if (on) cpumask_set_cpu(cpu, m);
  else cpumask_clear_cpu((int)cpu, m);
}
void set_cpu_possible(unsigned int cpu, bool possible) { set_mask_bit(&__cpu_possible_mask, cpu, possible); }
void set_cpu_present(unsigned int cpu, bool present) { set_mask_bit(&__cpu_present_mask, cpu, present); }
void set_cpu_online(unsigned int cpu, bool online) { set_mask_bit(&__cpu_online_mask, cpu, online); }
void set_cpu_active(unsigned int cpu, bool active) { set_mask_bit(&__cpu_active_mask, cpu, active); }
unsigned int possible_cpu_bits() { return __cpu_possible_mask.bits[0]; }

// ---- Boot CPU ----

DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);
u8 cpuhp_tasks_frozen;

void __init boot_cpu_init() {
  unsigned int cpu = (unsigned int)smp_processor_id();
  set_cpu_online(cpu, true);
  set_cpu_active(cpu, true);
  set_cpu_present(cpu, true);
  set_cpu_possible(cpu, true);
}

void __init boot_cpu_state_init() { per_cpu(cpuhp_state, smp_processor_id()).state = CPUHP_ONLINE; }

// ---- Idle tasks ----

DEFINE_PER_CPU(struct task_struct *, idle_threads);

void __init idle_thread_set_boot_cpu() { per_cpu(idle_threads, smp_processor_id()) = current; }

void __init idle_threads_init() {
  unsigned int boot_cpu = (unsigned int)smp_processor_id();
  int cpu;
  for_each_possible_cpu(cpu) {
    if ((unsigned int)cpu == boot_cpu || per_cpu(idle_threads, cpu)) continue;
    struct task_struct *tsk = fork_idle(cpu);
    if (IS_ERR(tsk)) printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", (unsigned int)cpu);
    else per_cpu(idle_threads, cpu) = tsk;
  }
}

// ---- Hotplug threads ----

static struct smp_hotplug_thread cpuhp_threads = {
    &cpuhp_state.thread, {}, cpuhp_should_run, cpuhp_thread_fun, cpuhp_create, nullptr, nullptr, nullptr, nullptr,
    true, "cpuhp/%u",
};

void __init cpuhp_threads_init() {
  BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
  kthread_unpark(this_cpu_ptr(&cpuhp_state)->thread);
}

// Starts the CPU's hotplug thread on the steps towards its target and waits for it; the
// thread's result.
int cpuhp_kick_ap_work(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  st->result = 0;
  reinit_completion(&st->done);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  st->should_run = true;
  wake_up_process(st->thread);
  wait_for_completion(&st->done);
  return st->result;
}

// ---- Take-down ----

int _cpu_down(unsigned int cpu, int tasks_frozen, int target) {
  if (num_online_cpus() == 1) return -EBUSY;
  if (!cpu_present(cpu)) return -EINVAL;

  cpu_hotplug_begin();
  cpuhp_tasks_frozen = (u8)tasks_frozen;
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  int prev_state = st->state;
  st->target = target;
  int ret = 0;

  // The CPU's own steps first, in its hotplug thread (which rolls them back itself on error).
  if (st->state > CPUHP_TEARDOWN_CPU) {
    ret = cpuhp_kick_ap_work(cpu);
    if (ret || st->state > CPUHP_TEARDOWN_CPU) goto out;
  }
  ret = cpuhp_down_callbacks(cpu, st, target);
  if (ret && st->state > CPUHP_TEARDOWN_CPU && st->state < prev_state) {
    st->target = prev_state;
    st->rollback = true;
    cpuhp_kick_ap_work(cpu);
  }
out:
  cpu_hotplug_done();
  if (!ret && st->state == CPUHP_OFFLINE && prev_state != st->state)
    BUG_ON(cpu_notify(CPU_POST_DEAD | (tasks_frozen ? CPU_TASKS_FROZEN : 0), cpu) != NOTIFY_OK);
  return ret;
}

int cpu_down(unsigned int cpu) {
  cpu_maps_update_begin();
  int ret = _cpu_down(cpu, 0, CPUHP_OFFLINE);
  cpu_maps_update_done();
  return ret;
}

// ---- Initcalls ----

// The CPUs taken down for a suspend are a one-word mask: nothing to allocate.
static int __init alloc_frozen_cpus() { return 0; }
core_initcall(alloc_frozen_cpus);

// VX_STANDIN(kernel/power): cpu_hotplug_pm_sync_init registers the notifier that disables
// hotplug from the preparation of a suspend or hibernation until after it, once the
// power-management notifier chain exists.
// VX_STANDIN(drivers/base): cpuhp_sysfs_init creates the "hotplug" groups (the "states" file on
// the CPU subsystem's root, "state" and "target" on each CPU) once the device model and sysfs
// exist; their show and store handlers work already.

// ---- The hotplug core until its state machine lands ----
//
// VX_STANDIN(kernel): the state tables, the thread function and the bring-up direction arrive
// with the hotplug state machine. Until then a fixed list of the steps that exist does the real
// work of taking a CPU down and bringing it back: the call queues, timers and RCU on the
// controlling CPU up to the bring-up; the dying steps inside the stop_machine call that takes the
// CPU down; the per-CPU threads, RCU and the scheduler's active mask in the CPU's own thread.

int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int __cpu_disable();
void __cpu_die(unsigned int cpu);

static int bringup_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);

struct cpuhp_step {
  int state;
  const char *name;
  int (*startup)(unsigned int cpu);
  int (*teardown)(unsigned int cpu);
};

// In state order. Up to CPUHP_BRINGUP_CPU and at CPUHP_TEARDOWN_CPU: on the controlling CPU;
// between them: on the dying CPU with interrupts off; above CPUHP_TEARDOWN_CPU: in "cpuhp/%u".
static const struct cpuhp_step cpuhp_standin_steps[] = {
    {CPUHP_OFFLINE, "offline", nullptr, nullptr},
    {2, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu},
    {3, "hrtimers:prepare", hrtimers_prepare_cpu, hrtimers_dead_cpu},
    {4, "timers:dead", nullptr, timers_dead_cpu},
    {5, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu},
    {12, "workqueue:prepare", workqueue_prepare_cpu, nullptr},
    {CPUHP_BRINGUP_CPU, "cpu:bringup", bringup_cpu, nullptr},
    {30, "smpcfd:dying", nullptr, smpcfd_dying_cpu},
    {31, "RCU/tree:dying", nullptr, rcutree_dying_cpu},
    {32, "sched:starting", nullptr, sched_cpu_dying},
    {CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu},
    {100, "smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads},
    {84, "workqueue:online", workqueue_online_cpu, workqueue_offline_cpu},
    {110, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu},
    {120, "sched:active", sched_cpu_activate, sched_cpu_deactivate},
    {CPUHP_ONLINE, "online", nullptr, nullptr},
};

static const struct cpuhp_step *cpuhp_step_of(int state) {
  for (const auto &s : cpuhp_standin_steps)
    if (s.state == state) return &s;
  return nullptr;
}

// Moves st->state towards `target` through the steps of the states in (lo, hi], running each
// state's start-up (upwards) or tear-down (downwards). A failing step stops the walk with
// st->state at the last state reached; the caller rolls back.
static int cpuhp_run_steps(unsigned int cpu, struct cpuhp_cpu_state *st, int lo, int hi, int target) {
  while (st->state != target) {
    bool up = st->state < target;
    int state = up ? st->state + 1 : st->state;
    if (state <= lo || state > hi) break;
    const struct cpuhp_step *step = cpuhp_step_of(state);
    int (*cb)(unsigned int) = step ? (up ? step->startup : step->teardown) : nullptr;
    int ret = cb ? cb(cpu) : 0;
    if (ret) return ret;
    // A step may move the state itself (the tear-down runs the dying steps).
    if (st->state == (up ? state - 1 : state)) st->state = up ? state : state - 1;
  }
  return 0;
}

VX_STANDIN(kernel) int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, int target) {
  int prev = st->state;
  int ret = cpuhp_run_steps(cpu, st, CPUHP_OFFLINE, CPUHP_TEARDOWN_CPU, target);
  // Only the preparation steps below the bring-up can be undone from here; a failed tear-down
  // of the CPU itself left it where it was.
  if (ret && st->state < CPUHP_BRINGUP_CPU)
    cpuhp_run_steps(cpu, st, CPUHP_OFFLINE, CPUHP_BRINGUP_CPU - 1, prev < CPUHP_BRINGUP_CPU ? prev : CPUHP_BRINGUP_CPU - 1);
  return ret;
}

VX_STANDIN(kernel) int cpuhp_should_run(unsigned int cpu) { return per_cpu(cpuhp_state, cpu).should_run; }

// The CPU's own steps: those above the tear-down state, towards the target.
VX_STANDIN(kernel) void cpuhp_thread_fun(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  if (!st->should_run) return;
  st->should_run = false;
  int prev = st->state;
  int target = st->target < CPUHP_TEARDOWN_CPU ? CPUHP_TEARDOWN_CPU : st->target;
  int ret = cpuhp_run_steps(cpu, st, CPUHP_TEARDOWN_CPU, CPUHP_ONLINE, target);
  if (ret && !st->rollback) {
    // Roll back to where this run started.
    cpuhp_run_steps(cpu, st, CPUHP_TEARDOWN_CPU, CPUHP_ONLINE, prev);
  }
  st->rollback = false;
  st->result = ret;
  complete(&st->done);
}

VX_STANDIN(kernel) void cpuhp_create(unsigned int cpu) { init_completion(&per_cpu(cpuhp_state, cpu).done); }

// The CPU's bring-up by the platform: it returns once the CPU called in and is online. Then the
// stopper and the hotplug thread of the CPU start.
static int bringup_cpu(unsigned int cpu) {
  struct task_struct *idle = idle_thread_get(cpu);
  if (!idle) return -ENOMEM;
  int ret = __cpu_up(cpu, idle);
  if (ret) return ret;
  stop_machine_unpark((int)cpu);
  kthread_unpark(per_cpu(cpuhp_state, cpu).thread);
  return 0;
}

// On the dying CPU, every other CPU spinning: the platform takes it offline, then the dying steps
// run and the stopper parks once this work is done.
static int take_cpu_down(void *) {
  unsigned int cpu = (unsigned int)smp_processor_id();
  struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
  int err = __cpu_disable();
  if (err) return err;
  st->state = CPUHP_TEARDOWN_CPU - 1;
  for (; st->state > CPUHP_BRINGUP_CPU; st->state--) {
    const struct cpuhp_step *step = cpuhp_step_of(st->state);
    if (step && step->teardown) BUG_ON(step->teardown(cpu));
  }
  stop_machine_park((int)cpu);
  return 0;
}

static int takedown_cpu(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  kthread_park(st->thread);
  reinit_completion(&st->done);
  int err = stop_machine(take_cpu_down, nullptr, cpumask_of(cpu));
  if (err) {
    kthread_unpark(st->thread);
    return err;
  }
  // The CPU now runs its idle task, finds itself offline and reports its death.
  wait_for_completion(&st->done);
  __cpu_die(cpu);
  tick_cleanup_dead_cpu((int)cpu);
  return 0;
}

static void cpuhp_complete_idle_dead(void *arg) { complete(&static_cast<struct cpuhp_cpu_state *>(arg)->done); }

// From the idle loop of a CPU that went offline, just before it stops: RCU lets it go, and an
// online CPU signals the waiting take-down (this one may not take part in RCU any more).
VX_STANDIN(kernel) void cpuhp_report_idle_dead() {
  struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
  rcu_report_dead((unsigned int)smp_processor_id());
  smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}
VX_STANDIN(kernel) void cpuhp_online_idle(int) {}

VX_STANDIN(kernel) int _cpu_up(unsigned int cpu, int, int target) {
  if (!cpu_present(cpu)) return -EINVAL;
  cpu_hotplug_begin();
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  int ret = 0;
  if (st->state < target) {
    st->target = target;
    int prev = st->state;
    ret = cpuhp_run_steps(cpu, st, CPUHP_OFFLINE, CPUHP_BRINGUP_CPU, CPUHP_BRINGUP_CPU);
    if (ret) {
      cpuhp_run_steps(cpu, st, CPUHP_OFFLINE, CPUHP_BRINGUP_CPU, prev);
    } else {
      // The dying steps have no start-up counterpart here: the CPU is up to its own steps.
      st->state = CPUHP_TEARDOWN_CPU;
      if (target > CPUHP_TEARDOWN_CPU) ret = cpuhp_kick_ap_work(cpu);
    }
  }
  cpu_hotplug_done();
  return ret;
}

VX_STANDIN(kernel) int cpu_up(unsigned int cpu) {
  if (cpu >= nr_cpu_ids || !cpu_possible(cpu)) return -EINVAL;
  cpu_maps_update_begin();
  int ret = _cpu_up(cpu, 0, CPUHP_ONLINE);
  cpu_maps_update_done();
  return ret;
}

// The hotplug lock: readers count themselves in under the mutex; the writer keeps the mutex for
// its whole section once no reader is left, and may itself take the read side.
static struct {
  struct task_struct *active_writer;
  struct mutex lock;
  int refcount;
} cpu_hotplug = {nullptr, __MUTEX_INITIALIZER(cpu_hotplug.lock), 0};

VX_STANDIN(kernel) void get_online_cpus() {
  if (cpu_hotplug.active_writer == current) return;
  mutex_lock(&cpu_hotplug.lock);
  cpu_hotplug.refcount++;
  mutex_unlock(&cpu_hotplug.lock);
}
VX_STANDIN(kernel) void put_online_cpus() {
  if (cpu_hotplug.active_writer == current) return;
  __atomic_fetch_sub(&cpu_hotplug.refcount, 1, __ATOMIC_SEQ_CST);
}
VX_STANDIN(kernel) void cpu_hotplug_begin() VX_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    mutex_lock(&cpu_hotplug.lock);
    if (!__atomic_load_n(&cpu_hotplug.refcount, __ATOMIC_SEQ_CST)) break;
    mutex_unlock(&cpu_hotplug.lock);
    msleep(1);
  }
  cpu_hotplug.active_writer = current;
}
VX_STANDIN(kernel) void cpu_hotplug_done() VX_NO_THREAD_SAFETY_ANALYSIS {
  cpu_hotplug.active_writer = nullptr;
  mutex_unlock(&cpu_hotplug.lock);
}

// The sysfs handlers of the hotplug files (the files themselves come with the device model).
// The controlling CPU's states first, then the CPU's own.
static bool cpuhp_is_bp_state(int state) { return state <= CPUHP_BRINGUP_CPU || state == CPUHP_TEARDOWN_CPU; }
VX_STANDIN(kernel) ssize_t show_cpuhp_states(char *buf) {
  ssize_t n = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &s : cpuhp_standin_steps)
      if (cpuhp_is_bp_state(s.state) == (pass == 0)) n += sprintf(buf + n, "%3d: %s\n", s.state, s.name);
  }
  return n;
}
VX_STANDIN(kernel) ssize_t show_cpuhp_state(unsigned int cpu, char *buf) {
  return sprintf(buf, "%d\n", per_cpu(cpuhp_state, cpu).state);
}
VX_STANDIN(kernel) ssize_t show_cpuhp_target(unsigned int cpu, char *buf) {
  return sprintf(buf, "%d\n", per_cpu(cpuhp_state, cpu).target);
}
VX_STANDIN(kernel) ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count) {
  int target;
  int ret = kstrtoint(buf, 10, &target);
  if (ret) return ret;
  if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE) return -EINVAL;
  ret = target == CPUHP_OFFLINE ? cpu_down(cpu) : cpu_up(cpu);
  return ret ? ret : (ssize_t)count;
}
