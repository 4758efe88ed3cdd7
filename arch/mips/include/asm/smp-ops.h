// The platform's SMP operations.
#pragma once

// VX_STANDIN(arch/mips/kernel): the operation slots arrive with the SMP bring-up.
struct plat_smp_ops {
  void (*smp_setup)();
};

extern const struct plat_smp_ops tlmipsbc_smp_ops;
void register_smp_ops(const struct plat_smp_ops *ops);
