// CPU identification at boot.
#pragma once

#include <vorex/types.h>

struct cpuinfo_mips;

// Probes the calling CPU into its cpu_data record; a CPU kind this kernel does not run on ends
// in the fatal trap. Then reports it.
void cpu_probe();
void cpu_report();
// The 32-bit CPU-errata hook (nothing to check on this core).
void check_bugs32();

// What the probe reads and writes of a CPU: the coprocessor-0 registers and the FPU control
// registers. The kernel passes the live CPU; tests pass a table.
struct cpu_probe_io {
  u32 (*read_c0)(unsigned int reg, unsigned int sel);
  void (*write_c0)(unsigned int reg, unsigned int sel, u32 value);
  u32 (*read_fcr)(unsigned int reg);
  void (*write_fcr)(unsigned int reg, u32 value);
};

// Fills cpu_data[cpu] and __cpu_name[cpu] from the registers `io` gives. Returns 0, or
// -ENODEV when the CPU kind is not the TLMIPSC this kernel runs on (or Config0 lacks its M
// bit): the caller's fatal trap. An unsupported ISA level in Config0 panics.
int cpu_probe_decode(const struct cpu_probe_io *io, int cpu);

// Set by the boot options and read by later probes and the FPU code.
extern u8 mips_use_nan_legacy, mips_use_nan_2008;
extern u32 mips_nofpu_msk31;
extern int ieee754;  // 0 strict, 1 legacy, 2 2008, 3 relaxed
extern int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
extern int mips_has_ftlb_configured;

// The FPU-less and NaN-mode settings.
void cpu_set_nofpu_opts(struct cpuinfo_mips *c);
void cpu_set_nofpu_2008(struct cpuinfo_mips *c);
void cpu_set_nan_2008();
// Turns the fixed-page TLB on (flags bit 0) or off, bit 1 also sets its replacement ratio; 0 on
// success, 1 when this CPU kind has no such control.
int set_ftlb_enable(struct cpuinfo_mips *c, int flags);
