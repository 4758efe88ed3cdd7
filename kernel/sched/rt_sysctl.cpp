// The real-time bandwidth and round-robin slice tunables: kernel.sched_rt_period_us,
// kernel.sched_rt_runtime_us and kernel.sched_rr_timeslice_ms.
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/mutex.h>
#include <vorex/rcupdate.h>
#include <vorex/sysctl.h>

#include "sched.h"

namespace {

// Checks the values proc_dointvec has already stored in the globals. It returns 0 or -EINVAL and
// leaves restoring the old values to the caller. A period of zero is always rejected.
int sched_rt_global_validate() {
  if (sysctl_sched_rt_period == 0) return -EINVAL;
  // Unsigned: any negative runtime but "unlimited" is larger than every period.
  if (sysctl_sched_rt_runtime != -1 && (unsigned int)sysctl_sched_rt_runtime > sysctl_sched_rt_period)
    return -EINVAL;
  return 0;
}

// Admitted deadline bandwidth must still fit under the new limit on every root domain.
int sched_dl_global_validate() {
  // The proposed real-time limit, expressed as a deadline bandwidth ratio. Each possible CPU's
  // root domain is checked against it, and the first one whose admitted total_bw exceeds the limit
  // ends the walk with -EBUSY.
  u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
  int ret = 0;
  int cpu;
  for_each_possible_cpu(cpu) {
    if (ret) break;
    // dl_bw_of goes through the queue's root domain, which is replaced on rebuild and read under
    // RCU. The sched RCU read section therefore covers every use of dl_b.
    rcu_read_lock_sched();
    struct dl_bw *dl_b = dl_bw_of(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    if (new_bw < dl_b->total_bw) ret = -EBUSY;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    rcu_read_unlock_sched();
  }
  return ret;
}

void sched_rt_do_global() {
  unsigned long flags;
  // The default bandwidth's lock is taken first, and each queue's rt_runtime_lock nests inside it.
  // The per-CPU runtimes and def_rt_bandwidth are all updated within this one outer hold.
  raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
  int cpu;
  for_each_possible_cpu(cpu) {
    struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_runtime = global_rt_runtime();
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
  }
  def_rt_bandwidth.rt_runtime = global_rt_runtime();
  // The microsecond tunable is multiplied by 1000 to give nanoseconds, e.g. 1000000 us becomes
  // 1000000000 ns.
  def_rt_bandwidth.rt_period = (s64)global_rt_period();
  raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
}

void sched_dl_do_global() {
  def_dl_bandwidth.dl_period = global_rt_period();
  def_dl_bandwidth.dl_runtime = global_rt_runtime();
  // An unlimited runtime (-1) sets each root domain's limit to all ones instead of computing a
  // ratio.
  u64 new_bw = global_rt_runtime() == RUNTIME_INF ? ~0ull : to_ratio(global_rt_period(), global_rt_runtime());
  int cpu;
  for_each_possible_cpu(cpu) {
    rcu_read_lock_sched();
    struct dl_bw *dl_b = dl_bw_of(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    dl_b->bw = new_bw;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    rcu_read_unlock_sched();
  }
}

// These mutexes serialise the writers of each tunable, so one handler's save, parse, check and
// restore steps cannot interleave with another's.
DEFINE_MUTEX(rt_handler_mutex);
DEFINE_MUTEX(rr_handler_mutex);

}  // namespace

int sched_rt_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  mutex_guard guard(&rt_handler_mutex);
  // The old values are saved before proc_dointvec overwrites the globals, so a rejected write can
  // be undone.
  unsigned int old_period = sysctl_sched_rt_period;
  int old_runtime = sysctl_sched_rt_runtime;
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  // A read, or a write that failed to parse, returns here without being checked or applied.
  if (ret || !write) return ret;
  ret = sched_rt_global_validate();
  if (!ret) ret = sched_dl_global_validate();
  if (ret) {
    sysctl_sched_rt_period = old_period;
    sysctl_sched_rt_runtime = old_runtime;
    return ret;
  }
  // The new values are applied only after both checks pass: the real-time queues first, then the
  // deadline limits.
  sched_rt_do_global();
  sched_dl_do_global();
  return 0;
}

int sched_rr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  mutex_guard guard(&rr_handler_mutex);
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  // Written in milliseconds, kept in jiffies; nothing sensible below one gives the default.
  if (!ret && write)
    sched_rr_timeslice = sched_rr_timeslice <= 0 ? 100 : (int)__msecs_to_jiffies((unsigned int)sched_rr_timeslice);
  return ret;
}
