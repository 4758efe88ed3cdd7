// Floating proportions: each participant's share of the recent events of a domain, aged by
// halving in whole periods. Fractions are in units of 1/1024.
#pragma once

#include <vorex/percpu_counter.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
  struct percpu_counter events;  // events counted in the current aging state
  unsigned int period;           // periods elapsed
  unsigned int sequence;         // odd while a new period is being started
};

int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
// Ages the domain by `periods`; false (nothing done) when it has seen at most one event.
bool fprop_new_period(struct fprop_global *p, int periods);

// A participant counted with a plain word (one writer).
struct fprop_local_single {
  u32 events;
  unsigned int period;  // the domain period the count is aged to
  raw_spinlock_t lock;
};

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

// A participant counted per CPU.
struct fprop_local_percpu {
  struct percpu_counter events;
  unsigned int period;
  raw_spinlock_t lock;
};

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
// Counts the event unless the participant's share is already above max_frac / 1024.
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);
