// The platform's SMP operations, in slot order.
#pragma once

#include <vorex/cpumask.h>

struct task_struct;

// One table of hooks per platform: sending IPIs to one CPU or a mask, starting and finishing
// secondary CPUs, and taking a CPU offline.
struct plat_smp_ops {
  void (*send_ipi_single)(int cpu, unsigned int action);
  void (*send_ipi_mask)(const struct cpumask *mask, unsigned int action);
  void (*init_secondary)();
  void (*smp_finish)();
  void (*boot_secondary)(int cpu, struct task_struct *idle);
  void (*smp_setup)();
  void (*prepare_cpus)(unsigned int max_cpus);
  int (*cpu_disable)();
  void (*cpu_die)(unsigned int cpu);
};

// IPI actions.
#define SMP_RESCHEDULE_YOURSELF 0x1
// Each action is a distinct bit, so the two values never overlap.
#define SMP_CALL_FUNCTION 0x2

extern const struct plat_smp_ops tlmipsbc_smp_ops;
extern const struct plat_smp_ops tlmipsd_smp_ops;
// The table in use, held as a pointer so that either platform table above can be chosen at run
// time.
extern const struct plat_smp_ops *mp_ops;
void register_smp_ops(const struct plat_smp_ops *ops);
void plat_smp_setup();
