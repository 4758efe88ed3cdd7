// Running a function while every other CPU spins with interrupts off.
#pragma once

#include <vorex/cpumask.h>

typedef int (*cpu_stop_fn_t)(void *arg);
// Runs fn(data) on one CPU of `cpus` (any CPU when null) while all CPUs are stopped; its result.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
