// The global load average. Each CPU folds its count of runnable and uninterruptible tasks into
// calc_load_tasks from its own tick once per LOAD_FREQ; ten ticks later the timekeeping CPU
// folds the sum into the three averages.
#include <vorex/sched/loadavg.h>

#include <vorex/jiffies.h>

#include "sched.h"

unsigned long avenrun[3];
atomic_t calc_load_tasks;
unsigned long calc_load_update;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift) {
  for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}

long calc_load_fold_active(struct rq *rq, long adjust) {
  long nr_active = (long)rq->nr_running - adjust;
  nr_active += (long)(int)rq->nr_uninterruptible;
  long delta = 0;
  if (nr_active != rq->calc_load_active) {
    delta = nr_active - rq->calc_load_active;
    rq->calc_load_active = nr_active;
  }
  return delta;
}

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
  unsigned long newload = load * exp + active * (FIXED_1 - exp);
  // A rising average is rounded up, so a steady load is eventually reached.
  if (active >= load) newload += FIXED_1 - 1;
  return newload / FIXED_1;
}

void calc_global_load_tick(struct rq *rq) {
  if (time_before(jiffies, rq->calc_load_update)) return;
  long delta = calc_load_fold_active(rq, 0);
  if (delta) atomic_add((int)delta, &calc_load_tasks);
  rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(unsigned long) {
  // Ten ticks of grace for every CPU to fold first.
  if (time_before(jiffies, calc_load_update + 10)) return;
  long active = atomic_read(&calc_load_tasks);
  unsigned long fixed = active > 0 ? (unsigned long)active * FIXED_1 : 0;
  avenrun[0] = calc_load(avenrun[0], EXP_1, fixed);
  avenrun[1] = calc_load(avenrun[1], EXP_5, fixed);
  avenrun[2] = calc_load(avenrun[2], EXP_15, fixed);
  calc_load_update += LOAD_FREQ;
}
