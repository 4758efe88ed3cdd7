// SMP core: CPU ids, cross-CPU function calls, bringing up the other CPUs.
#pragma once

// Generic start-up.
void setup_nr_cpu_ids();
void call_function_init();
void smp_init();
// The architecture's part.
void smp_prepare_boot_cpu();
void smp_prepare_cpus();
