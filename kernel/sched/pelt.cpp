// Per-entity load tracking: decayed sums of runnable and running time for every fair entity and
// queue, in periods of 1024 units of 1024 ns whose weight halves every 32 periods, and the
// per-tick CPU load history.
#include "sched.h"

// y^n scaled by 2^32, y^32 = 1/2.
const u32 runnable_avg_yN_inv[32] = {
    4294967295u, 4202935002u, 4112874772u, 4024744346u, 3938502374u, 3854108390u, 3771522795u,
    3690706838u, 3611622601u, 3534232977u, 3458501652u, 3384393093u, 3311872528u, 3240905929u,
    3171459998u, 3103502150u, 3037000499u, 2971923841u, 2908241641u, 2845924020u, 2784941737u,
    2725266178u, 2666869343u, 2609723833u, 2553802832u, 2499080104u, 2445529971u, 2393127306u,
    2341847523u, 2291666560u, 2242560871u, 2194507416u,
};
// Sum of 1024 y^i for i = 1..n.
const u32 runnable_avg_yN_sum[33] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};
// The same sum over 32k periods.
const u32 __accumulated_sum_N32[12] = {
    0, 23371, 35056, 40899, 43820, 45281, 46011, 46376, 46559, 46650, 46696, 46719,
};

// The top 64 bits of the 96-bit product of a 64-bit value and a 32-bit factor, as the 32-bit
// machine computes it in two halves.
static u64 mul_u64_u32_shr32(u64 a, u32 mul) {
  // Splitting a into 32-bit halves keeps each partial product below 2^64. Because hi already
  // stands 32 bits up, hi plus the top of lo is exactly (a * mul) >> 32, with no rounding and no
  // overflow.
  u64 lo = (u64)(u32)a * mul;
  u64 hi = (a >> 32) * mul;
  return hi + (lo >> 32);
}

// Multiplies val by y^n. A zero n returns val untouched. An n beyond 63 halvings returns 0, which
// also keeps the shift below 64 bits. Whole halving periods become a right shift and the rest a
// table factor: with the 32-period halving, n = 70 shifts right by 2 and then scales by entry 6.
u64 decay_load(u64 val, u64 n) {
  if (!n) return val;
  if (n > LOAD_AVG_PERIOD * 63) return 0;
  unsigned int local_n = (unsigned int)n;
  if (local_n >= LOAD_AVG_PERIOD) {
    val >>= local_n / LOAD_AVG_PERIOD;
    local_n %= LOAD_AVG_PERIOD;
  }
  return mul_u64_u32_shr32(val, runnable_avg_yN_inv[local_n]);
}

// Sums the weights of n full periods ending now. Up to one halving period the table answers
// directly, and from LOAD_AVG_MAX_N on the series is at its limit. Otherwise the whole blocks are
// the oldest periods, so their block sum is decayed by the rem newer periods, which then add their
// own sum.
u32 __compute_runnable_contrib(u64 n) {
  if (n <= LOAD_AVG_PERIOD) return runnable_avg_yN_sum[n];
  if (n >= LOAD_AVG_MAX_N) return LOAD_AVG_MAX;
  u32 contrib = __accumulated_sum_N32[n / LOAD_AVG_PERIOD];
  unsigned int rem = (unsigned int)(n % LOAD_AVG_PERIOD);
  if (rem) contrib = (u32)decay_load(contrib, rem);
  return contrib + runnable_avg_yN_sum[rem];
}

// Decays and adds to the sums from last_update_time to now, in units of 1024 ns, and returns 1
// when a period boundary was crossed. The time is split three ways: d1 closes the open period,
// whole periods follow, and the rest opens a new period that period_contrib remembers.
int __update_load_avg(u64 now, struct sched_avg *sa, unsigned long weight, int running,
                      struct cfs_rq *cfs_rq) {
  s64 sdelta = (s64)(now - sa->last_update_time);
  // A clock that went backwards only moves the start and adds nothing.
  if (sdelta < 0) {
    sa->last_update_time = now;
    return 0;
  }
  u64 delta = (u64)sdelta >> 10;
  // Under one unit, last_update_time stays put so a later call still counts these nanoseconds.
  // Once a unit is reached, the sub-unit rest of now is dropped.
  if (!delta) return 0;
  sa->last_update_time = now;

  u32 w = (u32)weight;
  int decayed = 0;
  // Example: period_contrib 1000 and delta 100 give d1 = 24, no whole periods and 76 left, so the
  // sums decay once and period_contrib becomes 76. Delta 3000 from period_contrib 0 gives d1 =
  // 1024, one whole period and 952 left.
  if (delta + sa->period_contrib >= 1024) {
    decayed = 1;
    u32 d1 = 1024 - sa->period_contrib;
    sa->period_contrib = 0;
    if (w) {
      sa->load_sum += (u32)(w * d1);
      if (cfs_rq) cfs_rq->runnable_load_sum += (u32)(w * d1);
    }
    if (running) sa->util_sum += d1 * 1024;

    delta -= d1;
    u64 periods = delta / 1024;
    delta %= 1024;

    // The d1 time belongs to the period just closed, so it is added before the decay and ages with
    // it; periods + 1 counts that closed period.
    sa->load_sum = decay_load(sa->load_sum, periods + 1);
    if (cfs_rq) cfs_rq->runnable_load_sum = decay_load(cfs_rq->runnable_load_sum, periods + 1);
    sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods + 1);

    u32 contrib = __compute_runnable_contrib(periods);
    if (w) {
      sa->load_sum += (u32)(w * contrib);
      if (cfs_rq) cfs_rq->runnable_load_sum += (u32)(w * contrib);
    }
    if (running) sa->util_sum += contrib * 1024;
  }

  if (w) {
    sa->load_sum += (u32)(w * (u32)delta);
    if (cfs_rq) cfs_rq->runnable_load_sum += (u32)(w * (u32)delta);
  }
  // Running time is scaled by 1024 where load time is scaled by weight, so util_avg of a fully
  // busy entity nears 1024.
  if (running) sa->util_sum += (u32)delta * 1024;
  sa->period_contrib += (u32)delta;

  // Averages are refreshed only when a period closed. Dividing by LOAD_AVG_MAX, the sum of an
  // always-active history, maps a full-time entity to its weight.
  if (decayed) {
    sa->load_avg = (u32)(sa->load_sum / LOAD_AVG_MAX);
    if (cfs_rq) cfs_rq->runnable_load_avg = (u32)(cfs_rq->runnable_load_sum / LOAD_AVG_MAX);
    sa->util_avg = sa->util_sum / LOAD_AVG_MAX;
  }
  return decayed;
}

// x -= v, stopping at 0 where the unsigned subtraction would wrap.
template <typename T, typename V> static void sub_positive(T *x, V v) {
  T val = *x;
  T res = (T)(val - (T)v);
  // For an unsigned T a wrapped result is larger than the start: 5 - 7 on u32 would give a huge
  // number, clamped here to 0.
  if (res > val) res = 0;
  *x = res;
}

// Subtracts the amounts remove_entity_load_avg queued without this queue's lock, then decays the
// queue. Returns nonzero when the queue decayed or load was removed.
int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq) {
  struct sched_avg *sa = &cfs_rq->avg;
  int removed = 0;
  if (atomic_read(&cfs_rq->removed_load_avg)) {
    // The exchange reads and zeroes in one step, so an amount added concurrently lands in this
    // fold or the next and is never lost. The sum drops by r * LOAD_AVG_MAX to stay matched with
    // the average.
    s32 r = __atomic_exchange_n(&cfs_rq->removed_load_avg.counter, 0, __ATOMIC_SEQ_CST);
    sub_positive(&sa->load_avg, (u32)r);
    sub_positive(&sa->load_sum, (u64)(u32)r * LOAD_AVG_MAX);
    removed = 1;
  }
  if (atomic_read(&cfs_rq->removed_util_avg)) {
    s32 r = __atomic_exchange_n(&cfs_rq->removed_util_avg.counter, 0, __ATOMIC_SEQ_CST);
    sub_positive(&sa->util_avg, (u32)r);
    sub_positive(&sa->util_sum, (u32)r * LOAD_AVG_MAX);
  }
  int decayed = __update_load_avg(now, sa, cfs_rq->load.weight, cfs_rq->curr != nullptr, cfs_rq);
  // The time is stored before its copy. cfs_rq_last_update_time reads them in the opposite order
  // and retries until they agree.
  sched_wmb();
  cfs_rq->load_last_update_time_copy = sa->last_update_time;
  return decayed || removed;
}

// Decays the entity first, weighted only while it is queued, then the queue at the same clock
// value. The second argument is unused.
void update_load_avg(struct sched_entity *se, int) {
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  u64 now = cfs_rq_clock_task(cfs_rq);
  __update_load_avg(now, &se->avg, se->on_rq * se->load.weight, cfs_rq->curr == se, nullptr);
  update_cfs_rq_load_avg(now, cfs_rq);
}

void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  if (!sched_feat(AGE_ON_ATTACH)) goto skip_aging;
  // A task that left a queue carries its history: age it to this queue's time first.
  if (se->avg.last_update_time)
    __update_load_avg(cfs_rq->avg.last_update_time, &se->avg, 0, 0, nullptr);
skip_aging:
  se->avg.last_update_time = cfs_rq->avg.last_update_time;
  cfs_rq->avg.load_avg += se->avg.load_avg;
  cfs_rq->avg.load_sum += se->avg.load_sum;
  cfs_rq->avg.util_avg += se->avg.util_avg;
  cfs_rq->avg.util_sum += se->avg.util_sum;
}

// Brings the entity to the queue's last update time, so both cover the same span, then takes it
// out clamped at zero.
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  __update_load_avg(cfs_rq->avg.last_update_time, &se->avg, se->on_rq * se->load.weight,
                    cfs_rq->curr == se, nullptr);
  sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
  sub_positive(&cfs_rq->avg.load_sum, se->avg.load_sum);
  sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
  sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
}

void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  struct sched_avg *sa = &se->avg;
  u64 now = cfs_rq_clock_task(cfs_rq);
  // A zero last_update_time, as init_entity_runnable_average leaves it, marks an entity with no
  // time base. It is not decayed here but is attached after its load joins the runnable sums.
  int migrated = !sa->last_update_time;
  if (!migrated)
    __update_load_avg(now, sa, se->on_rq * se->load.weight, cfs_rq->curr == se, nullptr);
  update_cfs_rq_load_avg(now, cfs_rq);
  cfs_rq->runnable_load_avg += sa->load_avg;
  cfs_rq->runnable_load_sum += sa->load_sum;
  if (migrated) attach_entity_load_avg(cfs_rq, se);
}

void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se) {
  update_load_avg(se, 1);
  // Signed arithmetic clamps at zero where rounding left the entity above the queue's runnable
  // total.
  s64 avg = (s64)cfs_rq->runnable_load_avg - (s64)se->avg.load_avg;
  cfs_rq->runnable_load_avg = avg > 0 ? (u32)avg : 0;
  s64 sum = (s64)cfs_rq->runnable_load_sum - (s64)se->avg.load_sum;
  cfs_rq->runnable_load_sum = sum > 0 ? (u64)sum : 0;
}

// The queue's last update time, read without its lock through the copy.
static u64 cfs_rq_last_update_time(struct cfs_rq *cfs_rq) {
  u64 copy, last;
  do {
    copy = *(volatile u64 *)&cfs_rq->load_last_update_time_copy;
    sched_rmb();
    last = *(volatile u64 *)&cfs_rq->avg.last_update_time;
  } while (last != copy);
  return last;
}

// For an entity leaving without the queue's lock. It is decayed to the queue's last time with no
// new load, and its averages are queued for update_cfs_rq_load_avg to subtract.
void remove_entity_load_avg(struct sched_entity *se) {
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  u64 last = cfs_rq_last_update_time(cfs_rq);
  __update_load_avg(last, &se->avg, 0, 0, nullptr);
  atomic_add((int)se->avg.load_avg, &cfs_rq->removed_load_avg);
  atomic_add((int)se->avg.util_avg, &cfs_rq->removed_util_avg);
}

void init_entity_runnable_average(struct sched_entity *se) {
  struct sched_avg *sa = &se->avg;
  sa->last_update_time = 0;
  // The first update crosses a period boundary and so refreshes the averages.
  sa->period_contrib = 1023;
  // A new entity starts as if it had always been runnable at its weight, with a sum that matches
  // that average.
  sa->load_avg = se->load.weight;
  sa->load_sum = (u32)(se->load.weight * LOAD_AVG_MAX);
  sa->util_avg = 0;
  sa->util_sum = 0;
}

void post_init_entity_util_avg(struct sched_entity *se) {
  struct cfs_rq *cfs_rq = cfs_rq_of(se);
  struct sched_avg *sa = &se->avg;
  // Half of the queue's spare utilization caps the new entity. Queue util 600 gives cap 212; at
  // 1024 or more, util stays 0.
  long cap = (long)(1024 - (long)cfs_rq->avg.util_avg) / 2;
  if (cap > 0) {
    if (cfs_rq->avg.util_avg != 0) {
      // Estimates from the entity's share of the queue's load; the +1 keeps an empty load from
      // dividing by zero. Util 600, weight 1024 and load 2047 give 300, cut to 212.
      sa->util_avg = (u32)(cfs_rq->avg.util_avg * se->load.weight) / (cfs_rq->avg.load_avg + 1);
      if (sa->util_avg > (u32)cap) sa->util_avg = (u32)cap;
    } else {
      sa->util_avg = (u32)cap;
    }
    sa->util_sum = sa->util_avg * LOAD_AVG_MAX;
  }
  struct task_struct *p = task_of(se);
  if (p->sched_class != &fair_sched_class) {
    // Treated as attached and detached already: a later switch to the fair class attaches it
    // with decay.
    se->avg.last_update_time = cfs_rq_clock_task(cfs_rq);
    return;
  }
  update_cfs_rq_load_avg(cfs_rq_clock_task(cfs_rq), cfs_rq);
  attach_entity_load_avg(cfs_rq, se);
}

void cpu_load_update_active(struct rq *this_rq) {
  u32 load = this_rq->cfs.runnable_load_avg;
  this_rq->nr_load_updates++;
  this_rq->cpu_load[0] = load;
  for (int i = 1; i < CPU_LOAD_IDX_MAX; i++) {
    u32 scale = 1u << i;
    u32 old = this_rq->cpu_load[i];
    u32 newl = load;
    // Round up while the load rises, so a steady load is reached.
    if (newl > old) newl += scale - 1;
    // Index i keeps 1/2^i of the new load. For i = 2, old 100 and load 200: (300 + 203) >> 2 =
    // 125. Falling, i = 1, old 200 and load 100 give 150.
    this_rq->cpu_load[i] = (old * (scale - 1) + newl) >> i;
  }
  sched_avg_update(this_rq);
}
