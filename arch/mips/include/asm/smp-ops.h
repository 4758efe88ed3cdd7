// The platform's SMP operations.
#pragma once

// VX_STANDIN(arch/mips/kernel): the operation slots arrive with the SMP bring-up.
struct plat_smp_ops {
  void (*smp_setup)();
};

extern const struct plat_smp_ops tlmipsbc_smp_ops;

#include <vorex/cpumask.h>
// CPUs that have called in after their start (SMP core), and the platform's end of a CPU
// going offline (never returns).
extern cpumask_t cpu_callin_map;
void play_dead();
void register_smp_ops(const struct plat_smp_ops *ops);
