// CPU topology: the CPUs sharing a core (sibling threads) and a package with a given CPU.
#pragma once

#include <vorex/cpumask.h>

// Filled by the architecture's SMP bring-up.
extern cpumask_t cpu_sibling_map[NR_CPUS];
extern cpumask_t cpu_core_map[NR_CPUS];

#define topology_sibling_cpumask(cpu) (&cpu_sibling_map[cpu])
#define topology_core_cpumask(cpu) (&cpu_core_map[cpu])
