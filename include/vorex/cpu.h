// CPU hot-plug core: the boot CPU's masks and state, the per-CPU hotplug state and threads, and
// taking a CPU down.
#pragma once

#include <vorex/completion.h>
#include <vorex/types.h>

struct task_struct;

void boot_cpu_init();
void boot_cpu_state_init();
// The boot task is CPU 0's idle task; the other possible CPUs get theirs from idle_threads_init.
void idle_thread_set_boot_cpu();
void idle_threads_init();
// Registers the "cpuhp/%u" threads and starts this CPU's.
void cpuhp_threads_init();

// Hotplug state numbers: offline, the controlling CPU's bring-up and tear-down steps, online.
#define CPUHP_OFFLINE 0
#define CPUHP_BRINGUP_CPU 21
#define CPUHP_AP_IDLE_DEAD 22
#define CPUHP_AP_OFFLINE 23
#define CPUHP_TEARDOWN_CPU 68
#define CPUHP_AP_ONLINE 67
#define CPUHP_AP_ONLINE_IDLE 69
#define CPUHP_AP_ONLINE_DYN 87
#define CPUHP_AP_ONLINE_DYN_END 117
#define CPUHP_AP_ACTIVE 120
#define CPUHP_ONLINE 121

struct cpuhp_cpu_state {
  int state;                 // the CPU's current state
  int target;                // where the operation in progress goes
  struct task_struct *thread;  // "cpuhp/%u"
  u8 should_run;             // the thread has steps to run
  u8 rollback;               // the thread undoes a failed take-down
  int cb_state;              // a single call's state ...
  int (*cb)(unsigned int cpu);  // ... and function, run by the thread
  int result;                // the thread's result
  struct completion done;    // the thread finished, or the CPU reached its idle death
};
// Set while the operation in progress runs with tasks frozen (suspend).
extern u8 cpuhp_tasks_frozen;

// Takes `cpu` down to `target` (0: offline); the caller holds the CPU maps lock. -EBUSY with one
// CPU online, -EINVAL for a CPU that is not present, or a step's error.
int _cpu_down(unsigned int cpu, int tasks_frozen, int target);
// Brings `cpu` up to `target`; the caller holds the CPU maps lock. 0 when it is there already,
// -EINVAL for a CPU that is not present, or a step's error (the CPU is back where it started).
int _cpu_up(unsigned int cpu, int tasks_frozen, int target);
// Brings a CPU offline or online under the CPU maps lock.
int cpu_down(unsigned int cpu);
int cpu_up(unsigned int cpu);

// The hotplug core's steps and thread, used by the take-down and the thread set-up.
void cpu_hotplug_begin();
void cpu_hotplug_done();
int cpuhp_kick_ap_work(unsigned int cpu);
int cpuhp_should_run(unsigned int cpu);
void cpuhp_thread_fun(unsigned int cpu);
void cpuhp_create(unsigned int cpu);
// Called by a new CPU's idle task with CPUHP_AP_ONLINE_IDLE (any other state: nothing): the CPU
// reports itself alive and its hotplug thread takes the rest of the bring-up.
void cpuhp_online_idle(int state);
// Called by an offline CPU's idle task once it has left the scheduler for good: the waiting
// take-down may go on.
void cpuhp_report_idle_dead();
// The sysfs handlers of the hotplug files: the states list, a CPU's state and target.
ssize_t show_cpuhp_states(char *buf);
ssize_t show_cpuhp_state(unsigned int cpu, char *buf);
ssize_t show_cpuhp_target(unsigned int cpu, char *buf);
ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count);

struct notifier_block;
// Adds the block to the CPU hot-plug chain; it is called with (block, event, CPU number).
int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
// Calls the chain with an event for a CPU: 0, or the first refusing notifier's error.
int cpu_notify(unsigned long val, unsigned int cpu);
// The CPU maps lock: no CPU comes up or goes down while it is held. The __ forms add or remove a
// notifier under it (the caller holds it).
void cpu_maps_update_begin();
void cpu_maps_update_done();
int __register_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);

// CPUs may neither come nor go while disabled (counted).
void cpu_hotplug_disable();
void cpu_hotplug_enable();
// The power-management notifier: hotplug is disabled from the preparation of a suspend or
// hibernation until after it. NOTIFY_OK for those actions, NOTIFY_DONE for others.
int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *data);
// Suspend: every CPU but the first goes down (and hotplug is disabled) and comes back.
int disable_nonboot_cpus();
void enable_nonboot_cpus();

// Adds a state's steps at run time (CPUHP_AP_ONLINE_DYN: the first free dynamic state, which is
// returned), running the start-up on the CPUs already past it when `invoke` is set.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu));
void __cpuhp_remove_state(int state, bool invoke);

// The CPU-hotplug read lock: CPUs neither come nor go while it is held.
void get_online_cpus();
void put_online_cpus();

// Events of the CPU hot-plug chain; the frozen forms (suspend) add CPU_TASKS_FROZEN.
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_STARTING 0x000A
#define CPU_TASKS_FROZEN 0x0010
