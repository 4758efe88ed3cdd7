// The architecture's part of an address space.
#pragma once

#include <vorex/atomic.h>
#include <vorex/cpumask.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

typedef struct {
  u32 asid[NR_CPUS];  // per CPU: generation above bit 7, hardware ASID in bits 7..0; 0 = none
  unsigned long vdso;  // user address of the vDSO image (the signal trampolines are in it)
  atomic_t fp_mode_switching;  // nonzero while prctl changes the process's FP register mode
  // Delay-slot emulation frames: which of the frame page's slots are in use (allocated on first
  // use), and the threads waiting for one to come free.
  spinlock_t dsemul_lock;
  u32 *dsemul_allocmap VX_GUARDED_BY(dsemul_lock);
  wait_queue_head_t dsemul_waitq;
} mm_context_t;
