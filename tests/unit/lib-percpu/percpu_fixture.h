// Two CPUs' worth of per-CPU memory natively. Code runs on CPU 0 (smp_processor_id() is 0 in
// the host fixture); tests act as CPU 1 by writing its copy through per_cpu_ptr directly.
#pragma once

extern volatile unsigned long jiffies;
void percpu_fixture_reset();   // two CPUs online, allocations empty
long percpu_live_allocations();
void percpu_fail_next_alloc();
void percpu_fixture_set_online(unsigned long cpus);  // bit n = CPU n
