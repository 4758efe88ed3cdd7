// Running a function while every other CPU spins with interrupts off.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/list.h>

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

// One queued piece of stopper work; the caller owns the record.
struct cpu_stop_work {
  struct list_head list;
  cpu_stop_fn_t fn;
  void *arg;
  struct cpu_stop_done *done;
};

// Queues fn(arg) on `cpu`'s stopper without waiting; false when the stopper takes no work.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
// Runs fn(data) on one CPU of `cpus` (any CPU when null) while all CPUs are stopped; its result.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
