// Floating proportions.
//
// Starting a period halves the domain's event count (per elapsed period) in place; participants
// are aged lazily, at their next use, by the periods they missed. A sequence count lets readers
// pair the domain's count with its period consistently.
#include <vorex/cpumask.h>
#include <vorex/flex_proportions.h>
#include <vorex/irqflags.h>

namespace {

// The batch of a participant's per-CPU counter: 8 * (1 + log2 CPUs), so 16 with two CPUs.
s32 prop_batch() {
  unsigned int n = nr_cpu_ids ? nr_cpu_ids : 1;
  return 8 * (1 + (31 - __builtin_clz(n)));
}

unsigned int read_seq_begin(const unsigned int *seq) {
  unsigned int s;
  while ((s = __atomic_load_n(seq, __ATOMIC_ACQUIRE)) & 1) {
  }
  return s;
}
bool read_seq_retry(const unsigned int *seq, unsigned int start) {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(seq, __ATOMIC_RELAXED) != start;
}
void write_seq_begin(unsigned int *seq) {
  __atomic_store_n(seq, *seq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}
void write_seq_end(unsigned int *seq) { __atomic_store_n(seq, *seq + 1, __ATOMIC_RELEASE); }

// Both fractions are capped at 1 and never divide by zero.
void fix_fraction(unsigned long *num, unsigned long *den) {
  if (*den <= *num) *den = *num ? *num : 1;
}

void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl) {
  unsigned int period = READ_ONCE(p->period);
  if (READ_ONCE(pl->period) == period) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&pl->lock, flags);
  if (pl->period < period) {
    unsigned int k = period - pl->period;
    pl->events = k < 32 ? pl->events >> k : 0;
    pl->period = period;
  }
  raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl) {
  unsigned int period = READ_ONCE(p->period);
  if (READ_ONCE(pl->period) == period) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&pl->lock, flags);
  if (pl->period < period) {
    unsigned int k = period - pl->period;
    if (k < 32) {
      // The approximate value is good enough unless it is small enough for the deltas to
      // dominate it.
      s64 val = percpu_counter_read(&pl->events);
      if (val < (s64)nr_cpu_ids * prop_batch()) val = percpu_counter_sum(&pl->events);
      __percpu_counter_add(&pl->events, -val + (val >> k), prop_batch());
    } else {
      percpu_counter_set(&pl->events, 0);
    }
    pl->period = period;
  }
  raw_spin_unlock_irqrestore(&pl->lock, flags);
}

}  // namespace

int fprop_global_init(struct fprop_global *p, gfp_t gfp) {
  p->period = 0;
  p->sequence = 0;
  // One event to start with, so a share never divides by zero.
  return percpu_counter_init(&p->events, 1, gfp);
}

void fprop_global_destroy(struct fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(struct fprop_global *p, int periods) {
  unsigned long flags;
  local_irq_save(flags);
  s64 events = percpu_counter_sum(&p->events);
  if (events <= 1) {
    local_irq_restore(flags);
    return false;
  }
  write_seq_begin(&p->sequence);
  if (periods < 64) events -= events >> periods;
  // Subtracting rather than setting keeps events counted since the sum.
  percpu_counter_add(&p->events, -events);
  p->period += (unsigned int)periods;
  write_seq_end(&p->sequence);
  local_irq_restore(flags);
  return true;
}

int fprop_local_init_single(struct fprop_local_single *pl) {
  pl->events = 0;
  pl->period = 0;
  raw_spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *) {}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl) {
  fprop_reflect_period_single(p, pl);
  pl->events++;
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator) {
  unsigned int seq;
  s64 num, den;
  do {
    seq = read_seq_begin(&p->sequence);
    fprop_reflect_period_single(p, pl);
    num = pl->events;
    den = percpu_counter_read_positive(&p->events);
  } while (read_seq_retry(&p->sequence, seq));
  *numerator = (unsigned long)num;
  *denominator = (unsigned long)den;
  fix_fraction(numerator, denominator);
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp) {
  int err = percpu_counter_init(&pl->events, 0, gfp);
  if (err) return err;
  pl->period = 0;
  raw_spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl) {
  fprop_reflect_period_percpu(p, pl);
  __percpu_counter_add(&pl->events, 1, prop_batch());
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator) {
  unsigned int seq;
  s64 num, den;
  do {
    seq = read_seq_begin(&p->sequence);
    fprop_reflect_period_percpu(p, pl);
    num = percpu_counter_read_positive(&pl->events);
    den = percpu_counter_read_positive(&p->events);
  } while (read_seq_retry(&p->sequence, seq));
  *numerator = (unsigned long)num;
  *denominator = (unsigned long)den;
  fix_fraction(numerator, denominator);
}

void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac) {
  if (max_frac < (int)FPROP_FRAC_BASE) {
    unsigned long numerator, denominator;
    fprop_fraction_percpu(p, pl, &numerator, &denominator);
    if (numerator > (((u64)denominator * (u64)max_frac) >> FPROP_FRAC_SHIFT)) return;
  } else {
    fprop_reflect_period_percpu(p, pl);
  }
  __percpu_counter_add(&pl->events, 1, prop_batch());
  percpu_counter_add(&p->events, 1);
}
