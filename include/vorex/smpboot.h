// Per-CPU kernel threads that follow CPU hotplug: one thread per CPU, parked while its CPU is
// offline, running its function whenever its should-run test says so.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/list.h>

struct task_struct;

struct smp_hotplug_thread {
  struct task_struct **store;  // per-CPU pointer to the thread's slot
  struct list_head list;
  int (*thread_should_run)(unsigned int cpu);
  void (*thread_fn)(unsigned int cpu);
  void (*create)(unsigned int cpu);
  void (*setup)(unsigned int cpu);
  void (*cleanup)(unsigned int cpu, bool online);
  void (*park)(unsigned int cpu);
  void (*unpark)(unsigned int cpu);
  struct cpumask cpumask;  // CPUs whose thread stays unparked (copied at registration)
  bool selfparking;  // the thread parks itself; the framework does not park or unpark it
  const char *thread_comm;
};

// Creates a parked thread for each CPU of the mask and unparks those of the online CPUs.
int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread, const struct cpumask *cpumask);
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
// Hotplug steps: unpark (bring-up) or park (tear-down) every registered set's thread of `cpu`.
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread, const struct cpumask *new_mask);
// Hotplug steps: create the missing threads of `cpu`, unpark (bring-up) or park (tear-down) the
// threads of every set the framework parks itself.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// Death handshake between a dying CPU and the CPU waiting for it, in a per-CPU state word.
int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death();
