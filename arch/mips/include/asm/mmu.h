// The architecture's part of an address space.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/types.h>

typedef struct {
  u32 asid[NR_CPUS];  // per CPU: generation above bit 7, hardware ASID in bits 7..0; 0 = none
  unsigned long vdso;
} mm_context_t;
