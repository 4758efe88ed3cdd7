// CPU hotplug: the global CPU masks, the boot CPU's state, the idle tasks and hotplug threads of
// the other CPUs, and the take-down sequence of a CPU.
//
// A CPU moves through numbered hotplug states from 0 (offline) to 121 (online). States up to 21
// (bring-up) and state 68 (tear-down) run on a controlling CPU; the states above 68 run on the
// CPU itself in its "cpuhp/%u" thread, and the "dying" states between them run on the CPU with
// interrupts off, inside the stop_machine call that takes it down.
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <vorex/bug.h>
#include <vorex/clockchips.h>
#include <vorex/completion.h>
#include <vorex/cpu.h>
#include <vorex/cpu_device.h>
#include <vorex/cpumask.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/kobject.h>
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
#include <vorex/suspend.h>
#include <vorex/tick.h>
#include <vorex/stop_machine.h>
#include <vorex/timer.h>
#include <vorex/wait.h>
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
    {}, true, "cpuhp/%u",
};

void __init cpuhp_threads_init() {
  BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
  kthread_unpark(this_cpu_ptr(&cpuhp_state)->thread);
}

// Starts the CPU's hotplug thread on the steps towards its target and waits for it; the
// thread's result.
static int __cpuhp_kick_ap_work(struct cpuhp_cpu_state *st) {
  st->result = 0;
  reinit_completion(&st->done);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  st->should_run = true;
  wake_up_process(st->thread);
  wait_for_completion(&st->done);
  return st->result;
}

int cpuhp_kick_ap_work(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  st->cb = nullptr;
  return __cpuhp_kick_ap_work(st);
}

// Counted by disable_nonboot_cpus and cpu_hotplug_disable: CPUs may neither come nor go.
static int cpu_hotplug_disabled;

int cpu_down(unsigned int cpu) {
  cpu_maps_update_begin();
  int ret = cpu_hotplug_disabled ? -EBUSY : _cpu_down(cpu, 0, CPUHP_OFFLINE);
  cpu_maps_update_done();
  return ret;
}

// ---- Initcalls ----

// The CPUs taken down for a suspend are a one-word mask: nothing to allocate.
static int __init alloc_frozen_cpus() { return 0; }
core_initcall(alloc_frozen_cpus);

// No CPU may come or go from the preparation of a suspend or hibernation until after it.
int cpu_hotplug_pm_callback(struct notifier_block *, unsigned long action, void *) {
  switch (action) {
  case PM_HIBERNATION_PREPARE:
  case PM_SUSPEND_PREPARE:
    cpu_hotplug_disable();
    return NOTIFY_OK;
  case PM_POST_HIBERNATION:
  case PM_POST_SUSPEND:
    cpu_hotplug_enable();
    return NOTIFY_OK;
  default:
    return NOTIFY_DONE;
  }
}

static struct notifier_block cpu_hotplug_pm_nb = {cpu_hotplug_pm_callback, nullptr, 0};

static int __init cpu_hotplug_pm_sync_init() {
  register_pm_notifier(&cpu_hotplug_pm_nb);
  return 0;
}
core_initcall(cpu_hotplug_pm_sync_init);

// ---- The hotplug state machine ----
//
// The steps of each state come from two tables. A new CPU reports itself alive from its idle
// task at state 69; its hotplug thread runs the states above.

static int bringup_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);

struct cpuhp_step {
  const char *name;
  int (*startup)(unsigned int cpu);
  int (*teardown)(unsigned int cpu);
  bool skip_onerr;  // not re-run when a failed operation is undone
  bool cant_stop;   // not a target a user may choose
};

static int notify_prepare(unsigned int cpu);
static int notify_dead(unsigned int cpu);
static int notify_starting(unsigned int cpu);
static int notify_dying(unsigned int cpu);
static int notify_online(unsigned int cpu);
static int notify_down_prepare(unsigned int cpu);

// The two step tables, indexed by state. States up to the bring-up and the tear-down state are
// served by the first (steps run on a controlling CPU); all others by the second (steps run on
// the CPU itself). Dynamic states are filled in at run time under cpuhp_state_mutex.
struct cpuhp_bp_table {
  struct cpuhp_step s[CPUHP_TEARDOWN_CPU + 1];
  constexpr cpuhp_bp_table() : s{} {
    s[CPUHP_OFFLINE] = {"offline", nullptr, nullptr, false, false};
    s[1] = {"threads:create", smpboot_create_threads, nullptr, false, true};
    s[2] = {"perf:prepare", nullptr, nullptr, false, false};
    s[12] = {"workqueue:prepare", workqueue_prepare_cpu, nullptr, false, false};
    s[14] = {"hrtimers:prepare", hrtimers_prepare_cpu, hrtimers_dead_cpu, false, false};
    s[17] = {"smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu, false, false};
    s[18] = {"RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu, false, false};
    s[19] = {"notify:prepare", notify_prepare, notify_dead, true, true};
    s[20] = {"timers:dead", nullptr, timers_dead_cpu, false, false};
    s[CPUHP_BRINGUP_CPU] = {"cpu:bringup", bringup_cpu, nullptr, false, true};
    s[CPUHP_TEARDOWN_CPU] = {"cpu:teardown", nullptr, takedown_cpu, false, true};
  }
};
struct cpuhp_ap_table {
  struct cpuhp_step s[CPUHP_ONLINE + 1];
  constexpr cpuhp_ap_table() : s{} {
    s[CPUHP_OFFLINE] = {"offline", nullptr, nullptr, false, false};
    s[22] = {"idle:dead", nullptr, nullptr, false, false};
    s[23] = {"ap:offline", nullptr, nullptr, false, true};
    s[24] = {"sched:starting", sched_cpu_starting, sched_cpu_dying, false, false};
    s[25] = {nullptr, nullptr, rcutree_dying_cpu, false, false};
    s[64] = {nullptr, nullptr, smpcfd_dying_cpu, false, false};
    s[66] = {"notify:starting", notify_starting, notify_dying, true, true};
    s[67] = {"ap:online", nullptr, nullptr, false, false};
    s[70] = {"smpboot:threads", smpboot_unpark_threads, nullptr, false, false};
    s[72] = {"perf:online", nullptr, nullptr, false, false};
    s[84] = {"workqueue:online", workqueue_online_cpu, workqueue_offline_cpu, false, false};
    s[85] = {"RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu, false, false};
    s[86] = {"notify:online", notify_online, notify_down_prepare, true, false};
    s[120] = {"sched:active", sched_cpu_activate, sched_cpu_deactivate, false, false};
    s[CPUHP_ONLINE] = {"online", nullptr, nullptr, false, false};
  }
};
static cpuhp_bp_table cpuhp_bp_states;
static cpuhp_ap_table cpuhp_ap_states;
static DEFINE_MUTEX(cpuhp_state_mutex);

static bool cpuhp_is_bp_state(int state) { return state <= CPUHP_BRINGUP_CPU || state == CPUHP_TEARDOWN_CPU; }

static struct cpuhp_step *cpuhp_get_step(int state) {
  return cpuhp_is_bp_state(state) ? &cpuhp_bp_states.s[state] : &cpuhp_ap_states.s[state];
}
static const struct cpuhp_step *cpuhp_step_of(int state) { return cpuhp_get_step(state); }

// The up loop: the state advances one at a time and each state's start-up runs, until the
// target. On an error the states passed are torn down again in reverse (those marked
// skip-on-error left out; the failing state's own tear-down never runs) and the error returned.
// `steps` is the table of the caller. When a bring-up fails on the CPU itself, the controlling
// CPU's undo starts from the state the CPU reached there, so its first tear-down is the
// tear-down state's, which takes the CPU down again.
static int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, const struct cpuhp_step *steps,
                              int target) {
  int prev = st->state;
  while (st->state < target) {
    st->state++;
    const struct cpuhp_step *step = &steps[st->state];
    int ret = step->startup ? step->startup(cpu) : 0;
    if (ret) {
      st->target = prev;
      for (st->state--; st->state > prev; st->state--) {
        step = &steps[st->state];
        if (!step->skip_onerr && step->teardown) step->teardown(cpu);
      }
      return ret;
    }
  }
  return 0;
}

// Re-runs the start-ups of the states above the current one up to (not including) `prev`,
// skip-on-error steps left out: the undo of a take-down that failed.
static void cpuhp_undo_down(unsigned int cpu, struct cpuhp_cpu_state *st, const struct cpuhp_step *steps,
                            int prev) {
  for (st->state++; st->state < prev; st->state++) {
    const struct cpuhp_step *step = &steps[st->state];
    if (!step->skip_onerr && step->startup) step->startup(cpu);
  }
}

// The down loop: each state's tear-down runs and the state drops, until the target. A failing
// tear-down leaves the state at the failing one; the states above it are started again.
static int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, const struct cpuhp_step *steps,
                                int target) {
  int prev = st->state;
  while (st->state > target) {
    const struct cpuhp_step *step = &steps[st->state];
    int ret = step->teardown ? step->teardown(cpu) : 0;
    if (ret) {
      st->target = prev;
      cpuhp_undo_down(cpu, st, steps, prev);
      return ret;
    }
    st->state--;
  }
  return 0;
}

int cpuhp_should_run(unsigned int cpu) { return per_cpu(cpuhp_state, cpu).should_run; }

// The CPU's own steps, those above the tear-down state, towards the target; a single call of a
// state registered at run time; or the undo of a take-down that failed below them.
void cpuhp_thread_fun(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (!st->should_run) return;
  st->should_run = false;
  int ret = 0;
  if (st->cb) {
    // The dying states run with interrupts off.
    if (st->cb_state < CPUHP_AP_ONLINE) {
      local_irq_disable();
      ret = st->cb(cpu);
      local_irq_enable();
    } else {
      ret = st->cb(cpu);
    }
  } else if (st->rollback) {
    BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
    cpuhp_undo_down(cpu, st, cpuhp_ap_states.s, st->target);
    BUG_ON(cpu_notify(CPU_DOWN_FAILED, cpu));
    st->rollback = false;
  } else {
    BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
    if (st->state < st->target)
      ret = cpuhp_up_callbacks(cpu, st, cpuhp_ap_states.s, st->target);
    else if (st->state > st->target)
      ret = cpuhp_down_callbacks(cpu, st, cpuhp_ap_states.s, max(st->target, CPUHP_TEARDOWN_CPU));
  }
  st->result = ret;
  complete(&st->done);
}

void cpuhp_create(unsigned int cpu) { init_completion(&per_cpu(cpuhp_state, cpu).done); }

// Sets the CPU's hotplug thread going without waiting for it.
static void cpuhp_kick_ap_nowait(struct cpuhp_cpu_state *st) {
  st->result = 0;
  st->cb = nullptr;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  st->should_run = true;
  wake_up_process(st->thread);
}

// Starts the CPU through the platform with its idle task, then waits until the CPU has reached
// its target: its idle task reports state 69 and its hotplug thread runs the states above. The
// result is the hotplug thread's: when a state there failed, the thread has undone its own
// states and the caller's undo takes the CPU down again.
static int bringup_cpu(unsigned int cpu) {
  struct task_struct *idle = idle_thread_get(cpu);
  if (IS_ERR(idle)) return (int)PTR_ERR(idle);
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  st->result = 0;
  reinit_completion(&st->done);
  int ret = __cpu_up(cpu, idle);
  if (ret) {
    cpu_notify(CPU_UP_CANCELED, cpu);
    return ret;
  }
  wait_for_completion(&st->done);
  BUG_ON(!cpu_online(cpu));
  return st->result;
}

// On the new CPU, from its idle task: the CPU is alive. Its stopper and hotplug thread may run
// now; the hotplug thread takes the states above this one, or the waiting bring-up is done.
void cpuhp_online_idle(int state) {
  if (state != CPUHP_AP_ONLINE_IDLE) return;
  unsigned int cpu = (unsigned int)smp_processor_id();
  struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
  st->state = CPUHP_AP_ONLINE_IDLE;
  stop_machine_unpark((int)cpu);
  kthread_unpark(st->thread);
  if (st->target > CPUHP_AP_ONLINE_IDLE) cpuhp_kick_ap_nowait(st);
  else complete(&st->done);
}

// On the dying CPU, every other CPU spinning: the platform takes it offline, the dying steps run
// (their results cannot change anything any more), another CPU takes over the timekeeping, and
// the stopper parks once this work is done.
static int take_cpu_down(void *) {
  unsigned int cpu = (unsigned int)smp_processor_id();
  struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
  int target = max(st->target, CPUHP_AP_OFFLINE);
  int err = __cpu_disable();
  if (err) return err;
  for (; st->state > target; st->state--) {
    const struct cpuhp_step *step = &cpuhp_ap_states.s[st->state];
    if (step->teardown) step->teardown(cpu);
  }
  tick_handover_do_timer();
  stop_machine_park((int)cpu);
  return 0;
}

static int takedown_cpu(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  kthread_park(st->thread);
  smpboot_park_threads(cpu);
  reinit_completion(&st->done);
  int err = stop_machine(take_cpu_down, nullptr, cpumask_of(cpu));
  if (err) {
    kthread_unpark(st->thread);
    return err;
  }
  BUG_ON(cpu_online(cpu));
  // The CPU now runs its idle task, finds itself offline and reports its death.
  wait_for_completion(&st->done);
  BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
  __cpu_die(cpu);
  tick_cleanup_dead_cpu((int)cpu);
  return 0;
}

static void cpuhp_complete_idle_dead(void *arg) { complete(&static_cast<struct cpuhp_cpu_state *>(arg)->done); }

// From the idle loop of a CPU that went offline, just before it stops: RCU lets it go, and an
// online CPU signals the waiting take-down (this one may not take part in RCU any more).
void cpuhp_report_idle_dead() {
  struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
  BUG_ON(st->state != CPUHP_AP_OFFLINE);
  rcu_report_dead((unsigned int)smp_processor_id());
  st->state = CPUHP_AP_IDLE_DEAD;
  smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

int _cpu_up(unsigned int cpu, int tasks_frozen, int target) {
  cpu_hotplug_begin();
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  int ret = 0;
  if (!cpu_present(cpu)) {
    ret = -EINVAL;
    goto out;
  }
  if (st->state >= target) goto out;
  if (st->state == CPUHP_OFFLINE) {
    struct task_struct *idle = idle_thread_get(cpu);
    if (IS_ERR(idle)) {
      ret = (int)PTR_ERR(idle);
      goto out;
    }
  }
  cpuhp_tasks_frozen = (u8)tasks_frozen;
  st->target = target;
  // A CPU that is alive already: its hotplug thread takes it the rest of the way.
  if (st->state > CPUHP_BRINGUP_CPU) {
    ret = cpuhp_kick_ap_work(cpu);
    if (ret) goto out;
  }
  ret = cpuhp_up_callbacks(cpu, st, cpuhp_bp_states.s, min(target, CPUHP_BRINGUP_CPU));
out:
  cpu_hotplug_done();
  return ret;
}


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
  ret = cpuhp_down_callbacks(cpu, st, cpuhp_bp_states.s, target);
  if (ret && st->state > CPUHP_TEARDOWN_CPU && st->state < prev_state) {
    st->target = prev_state;
    st->rollback = true;
    cpuhp_kick_ap_work(cpu);
  }
out:
  cpu_hotplug_done();
  if (!ret && st->state == CPUHP_OFFLINE && prev_state != st->state)
    BUG_ON(cpu_notify(CPU_POST_DEAD, cpu));
  return ret;
}


static int do_cpu_up(unsigned int cpu, int target) {
  if (cpu >= nr_cpu_ids || !cpu_possible(cpu)) {
    printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n", (int)cpu);
    return -EINVAL;
  }
  cpu_maps_update_begin();
  int ret = cpu_hotplug_disabled ? -EBUSY : _cpu_up(cpu, 0, target);
  cpu_maps_update_done();
  return ret;
}

int cpu_up(unsigned int cpu) { return do_cpu_up(cpu, CPUHP_ONLINE); }

void cpu_hotplug_disable() {
  cpu_maps_update_begin();
  cpu_hotplug_disabled++;
  cpu_maps_update_done();
}

void cpu_hotplug_enable() {
  cpu_maps_update_begin();
  if (--cpu_hotplug_disabled < 0) {
    WARN_ON(1);
    cpu_hotplug_disabled = 0;
  }
  cpu_maps_update_done();
}

// ---- The CPU maps lock and the CPU notifier chain ----

static DEFINE_MUTEX(cpu_add_remove_lock);
void cpu_maps_update_begin() { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done() { mutex_unlock(&cpu_add_remove_lock); }

static RAW_NOTIFIER_HEAD(cpu_chain);

int register_cpu_notifier(struct notifier_block *nb) {
  cpu_maps_update_begin();
  int ret = raw_notifier_chain_register(&cpu_chain, nb);
  cpu_maps_update_done();
  return ret;
}
int __register_cpu_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&cpu_chain, nb); }
void unregister_cpu_notifier(struct notifier_block *nb) {
  cpu_maps_update_begin();
  raw_notifier_chain_unregister(&cpu_chain, nb);
  cpu_maps_update_done();
}
void __unregister_cpu_notifier(struct notifier_block *nb) { raw_notifier_chain_unregister(&cpu_chain, nb); }

static int __cpu_notify(unsigned long val, unsigned int cpu, int nr_to_call, int *nr_calls) {
  unsigned long mod = cpuhp_tasks_frozen ? CPU_TASKS_FROZEN : 0;
  int ret = __raw_notifier_call_chain(&cpu_chain, val | mod, (void *)(unsigned long)cpu, nr_to_call, nr_calls);
  return notifier_to_errno(ret);
}

// The chain's answer as 0 or a negative errno.
int cpu_notify(unsigned long val, unsigned int cpu) { return __cpu_notify(val, cpu, -1, nullptr); }

static void cpu_notify_nofail(unsigned long val, unsigned int cpu) { BUG_ON(cpu_notify(val, cpu)); }

static int notify_prepare(unsigned int cpu) {
  int nr_calls = 0;
  int ret = __cpu_notify(CPU_UP_PREPARE, cpu, -1, &nr_calls);
  if (ret) {
    printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", "notify_prepare", cpu);
    __cpu_notify(CPU_UP_CANCELED, cpu, nr_calls - 1, nullptr);
  }
  return ret;
}

static int notify_online(unsigned int cpu) {
  cpu_notify(CPU_ONLINE, cpu);
  return 0;
}

static int notify_starting(unsigned int cpu) {
  cpu_notify(CPU_STARTING, cpu);
  return 0;
}

static int notify_dying(unsigned int cpu) {
  cpu_notify(CPU_DYING, cpu);
  return 0;
}

static int notify_down_prepare(unsigned int cpu) {
  int nr_calls = 0;
  int ret = __cpu_notify(CPU_DOWN_PREPARE, cpu, -1, &nr_calls);
  if (ret) {
    __cpu_notify(CPU_DOWN_FAILED, cpu, nr_calls - 1, nullptr);
    printk(KERN_WARNING "%s: attempt to take down CPU %u failed\n", "notify_down_prepare", cpu);
  }
  return ret;
}

static int notify_dead(unsigned int cpu) {
  cpu_notify_nofail(CPU_DEAD, cpu);
  // Nothing may be left queued on the dead CPU.
  read_lock(&tasklist_lock);
  struct task_struct *g;
  for_each_process(g) {
    // The leader, then the other threads of its group.
    struct task_struct *p = g;
    do {
      if (p->on_rq && static_cast<struct thread_info *>(p->stack)->cpu == cpu)
        printk(KERN_WARNING "Task %s (pid=%d) is on cpu %d (state=%ld, flags=%x)\n", p->comm, task_pid_nr(p),
               (int)cpu, (long)p->state, (unsigned int)p->flags);
      p = list_entry(p->thread_group.next, struct task_struct, thread_group);
    } while (p != g);
  }
  read_unlock(&tasklist_lock);
  return 0;
}

// On the new CPU, interrupts off, before it is marked online: the starting steps.
void notify_cpu_starting(unsigned int cpu) {
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  int target = min(st->target, CPUHP_AP_ONLINE);
  while (st->state < target) {
    st->state++;
    const struct cpuhp_step *step = &cpuhp_ap_states.s[st->state];
    if (step->startup) step->startup(cpu);
  }
}

// ---- Suspend: all CPUs but the first down and back ----

static struct cpumask frozen_cpus;

int disable_nonboot_cpus() {
  int error = 0;
  cpu_maps_update_begin();
  int first_cpu = (int)cpumask_first(cpu_online_mask);
  cpumask_clear(&frozen_cpus);
  printk(KERN_INFO "Disabling non-boot CPUs ...\n");
  int cpu;
  for_each_online_cpu(cpu) {
    if (cpu == first_cpu) continue;
    error = _cpu_down((unsigned int)cpu, 1, CPUHP_OFFLINE);
    if (!error) {
      cpumask_set_cpu((unsigned int)cpu, &frozen_cpus);
    } else {
      printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
      break;
    }
  }
  if (!error) BUG_ON(num_online_cpus() > 1);
  else printk(KERN_ERR "Non-boot CPUs are not disabled\n");
  // The caller calls enable_nonboot_cpus even after a failure, which re-enables hotplug.
  cpu_hotplug_disabled++;
  cpu_maps_update_done();
  return error;
}

void enable_nonboot_cpus() {
  cpu_maps_update_begin();
  if (--cpu_hotplug_disabled < 0) {
    WARN_ON(1);
    cpu_hotplug_disabled = 0;
  }
  if (!cpumask_empty(&frozen_cpus)) {
    printk(KERN_INFO "Enabling non-boot CPUs ...\n");
    int cpu;
    for_each_cpu(cpu, &frozen_cpus) {
      int error = _cpu_up((unsigned int)cpu, 1, CPUHP_ONLINE);
      if (!error) printk(KERN_INFO "CPU%d is up\n", cpu);
      else printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
    }
    cpumask_clear(&frozen_cpus);
  }
  cpu_maps_update_done();
}

// ---- States registered at run time ----

// Runs a state's function for one CPU: in the CPU's hotplug thread for the CPU's own states,
// directly for the controlling CPU's.
static int cpuhp_issue_call(int cpu, int state, int (*cb)(unsigned int), bool bringup) {
  if (!cb) return 0;
  int ret;
  struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
  if (!cpuhp_is_bp_state(state) && cpu_online((unsigned int)cpu) && st->thread) {
    st->cb_state = state;
    st->cb = cb;
    ret = __cpuhp_kick_ap_work(st);
    st->cb = nullptr;
  } else if (!cpuhp_is_bp_state(state) && !cpu_online((unsigned int)cpu)) {
    return 0;
  } else {
    ret = cb((unsigned int)cpu);
  }
  BUG_ON(ret && !bringup);
  return ret;
}

static int cpuhp_reserve_state() {
  mutex_guard guard(&cpuhp_state_mutex);
  for (int i = CPUHP_AP_ONLINE_DYN; i <= CPUHP_AP_ONLINE_DYN_END; i++) {
    if (cpuhp_ap_states.s[i].name) continue;
    cpuhp_ap_states.s[i].name = "Reserved";
    return i;
  }
  WARN(1, "No more dynamic states available for CPU hotplug\n");
  return -ENOSPC;
}

static void cpuhp_store_callbacks(int state, const char *name, int (*startup)(unsigned int),
                                  int (*teardown)(unsigned int)) {
  mutex_guard guard(&cpuhp_state_mutex);
  struct cpuhp_step *sp = cpuhp_get_step(state);
  sp->startup = startup;
  sp->teardown = teardown;
  sp->name = name;
}

int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int),
                        int (*teardown)(unsigned int)) {
  if (state < 1 || state > CPUHP_AP_ACTIVE || !name) return -EINVAL;
  get_online_cpus();
  int ret = 0;
  bool dynamic = state == CPUHP_AP_ONLINE_DYN;
  if (dynamic) {
    state = cpuhp_reserve_state();
    if (state < 0) {
      ret = state;
      goto out;
    }
  }
  cpuhp_store_callbacks(state, name, startup, teardown);
  if (invoke && startup) {
    int cpu;
    for_each_present_cpu(cpu) {
      if (per_cpu(cpuhp_state, cpu).state < state) continue;
      ret = cpuhp_issue_call(cpu, state, startup, true);
      if (!ret) continue;
      // Undo it on the CPUs where it ran, and forget the state.
      int cpu2;
      for_each_present_cpu(cpu2) {
        if (cpu2 == cpu) break;
        if (per_cpu(cpuhp_state, cpu2).state >= state) cpuhp_issue_call(cpu2, state, teardown, false);
      }
      cpuhp_store_callbacks(state, nullptr, nullptr, nullptr);
      goto out;
    }
  }
out:
  put_online_cpus();
  if (!ret && dynamic) ret = state;
  return ret;
}

void __cpuhp_remove_state(int state, bool invoke) {
  BUG_ON(state < 1 || state > CPUHP_AP_ACTIVE);
  get_online_cpus();
  struct cpuhp_step *sp = cpuhp_get_step(state);
  if (invoke && sp->teardown) {
    int cpu;
    for_each_present_cpu(cpu) {
      if (per_cpu(cpuhp_state, cpu).state >= state) cpuhp_issue_call(cpu, state, sp->teardown, false);
    }
  }
  cpuhp_store_callbacks(state, nullptr, nullptr, nullptr);
  put_online_cpus();
}

// The hotplug lock: readers count themselves in under the mutex; the writer keeps the mutex for
// its whole section once no reader is left (the last reader out wakes it), and may itself take
// the read side.
static struct {
  struct task_struct *active_writer;
  struct wait_queue_head wq;
  struct mutex lock;
  int refcount;
} cpu_hotplug = {nullptr, __WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug.wq), __MUTEX_INITIALIZER(cpu_hotplug.lock), 0};

void get_online_cpus() {
  if (cpu_hotplug.active_writer == current) return;
  mutex_lock(&cpu_hotplug.lock);
  __atomic_fetch_add(&cpu_hotplug.refcount, 1, __ATOMIC_SEQ_CST);
  mutex_unlock(&cpu_hotplug.lock);
}

void put_online_cpus() {
  if (cpu_hotplug.active_writer == current) return;
  int refcount = __atomic_sub_fetch(&cpu_hotplug.refcount, 1, __ATOMIC_SEQ_CST);
  if (WARN_ON(refcount < 0)) __atomic_fetch_add(&cpu_hotplug.refcount, 1, __ATOMIC_SEQ_CST);
  if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq)) wake_up(&cpu_hotplug.wq);
}

void cpu_hotplug_begin() {
  DEFINE_WAIT(wait);
  cpu_hotplug.active_writer = current;
  for (;;) {
    mutex_lock(&cpu_hotplug.lock);
    prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&cpu_hotplug.refcount, __ATOMIC_SEQ_CST)) break;
    mutex_unlock(&cpu_hotplug.lock);
    schedule();
  }
  finish_wait(&cpu_hotplug.wq, &wait);
}

void cpu_hotplug_done() {
  cpu_hotplug.active_writer = nullptr;
  mutex_unlock(&cpu_hotplug.lock);
}

// The sysfs handlers of the hotplug files (the files themselves come with the device model).
ssize_t show_cpuhp_states(char *buf) {
  mutex_guard guard(&cpuhp_state_mutex);
  ssize_t n = 0;
  for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
    const struct cpuhp_step *sp = cpuhp_step_of(i);
    if (sp->name) n += sprintf(buf + n, "%3d: %s\n", i, sp->name);
  }
  return n;
}
ssize_t show_cpuhp_state(unsigned int cpu, char *buf) {
  return sprintf(buf, "%d\n", per_cpu(cpuhp_state, cpu).state);
}
ssize_t show_cpuhp_target(unsigned int cpu, char *buf) {
  return sprintf(buf, "%d\n", per_cpu(cpuhp_state, cpu).target);
}
// After a change through the target file: the CPU's device records where the CPU is now, with
// the event an "online" write sends, so that its "online" file reads true and a later write of
// it acts instead of finding nothing to do.
static void cpuhp_sync_cpu_device(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (!dev) return;
  bool offline = !cpu_online(cpu);
  device_lock(dev);
  if (dev->offline != offline) {
    dev->offline = offline;
    kobject_uevent(&dev->kobj, offline ? KOBJ_OFFLINE : KOBJ_ONLINE);
  }
  device_unlock(dev);
}

// The change runs under the device-hotplug lock, like "online" writes; a busy lock restarts the
// write.
ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count) {
  int target;
  int ret = kstrtoint(buf, 10, &target);
  if (ret) return ret;
  if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE) return -EINVAL;
  if (cpu >= nr_cpu_ids) return -EINVAL;
  ret = lock_device_hotplug_sysfs();
  if (ret) return ret;
  if (per_cpu(cpuhp_state, cpu).state < target) {
    ret = do_cpu_up(cpu, target);
  } else {
    cpu_maps_update_begin();
    ret = cpu_hotplug_disabled ? -EBUSY : _cpu_down(cpu, 0, target);
    cpu_maps_update_done();
  }
  if (!ret) cpuhp_sync_cpu_device(cpu);
  unlock_device_hotplug();
  return ret ? ret : (ssize_t)count;
}
