// CPU stoppers: per-CPU "migration/%u" threads in the stop class that run short functions with
// nothing else running on their CPU, and stop_machine, which runs a function while every online
// CPU spins with interrupts off.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/list.h>

typedef int (*cpu_stop_fn_t)(void *arg);
struct cpu_stop_done;

// A request for one CPU's stopper.
struct cpu_stop_work {
  struct list_head list;
  cpu_stop_fn_t fn;
  void *arg;
  struct cpu_stop_done *done;  // counted down when the work ran or was refused; may be null
};

// Runs fn(arg) on `cpu`'s stopper and waits (uninterruptibly); its result, or -ENOENT when that
// stopper is disabled (the CPU is offline).
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// Queues fn(arg) on `cpu`'s stopper in the caller's work record; false when it is disabled.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
// Runs fn(arg) on cpu1 while cpu2 spins with interrupts off; -ENOENT if either stopper is disabled.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
// Runs fn(arg) on every CPU of the mask and waits; -ENOENT when no CPU took it. The try form
// gives -EAGAIN instead of waiting for another user of the stoppers.
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
// Runs fn(data) on the CPUs of `cpus` (the first online CPU when null) while every online CPU
// spins with interrupts off; the function's result.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
// The same from a CPU that is coming up and is not active yet: it takes part by spinning itself.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
// Disables a CPU's stopper and parks its thread; enables and unparks it.
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
