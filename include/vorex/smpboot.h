// Per-CPU kernel threads that follow CPU hotplug: one thread per CPU, parked while its CPU is
// offline, running its function whenever its should-run test says so.
#pragma once

#include <vorex/list.h>

struct task_struct;
struct cpumask;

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
  bool selfparking;  // the thread parks itself; the framework does not park or unpark it
  const char *thread_comm;
};

// Creates a parked thread for each CPU of the mask and unparks those of the online CPUs.
int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread, const struct cpumask *cpumask);
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
// Hotplug steps: unpark (bring-up) or park (tear-down) every registered set's thread of `cpu`.
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);
