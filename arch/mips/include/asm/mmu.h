// The architecture's part of an address space.
#pragma once

#include <vorex/atomic.h>
#include <vorex/cpumask.h>
#include <vorex/types.h>

typedef struct {
  u32 asid[NR_CPUS];  // per CPU: generation above bit 7, hardware ASID in bits 7..0; 0 = none
  unsigned long vdso;
  atomic_t fp_mode_switching;  // nonzero while prctl changes the process's FP register mode
} mm_context_t;
