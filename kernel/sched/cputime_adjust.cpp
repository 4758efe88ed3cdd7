// The reported user/system split: the tick counts, scaled so that their sum is the precise run
// time, and never below what was reported before.
#include <vorex/sched.h>
#include <vorex/sched/cputime.h>

static u64 ns_to_jiffies(u64 ns) { return ns / 1000000ull; }

void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st) {
  unsigned long flags;
  raw_spin_lock_irqsave(&prev->lock, flags);
  u64 rtime = ns_to_jiffies(curr->sum_exec_runtime);
  u64 stime = curr->stime, utime = curr->utime;
  if (prev->stime + prev->utime >= rtime) goto out;
  if (stime == 0) {
    utime = rtime;
    goto update;
  }
  if (utime == 0) {
    stime = rtime;
    goto update;
  }
  stime = stime * rtime / (stime + utime);
update:
  // Neither half may go back: a rising share of one is taken from the other's growth.
  if (stime < prev->stime) stime = prev->stime;
  utime = rtime - stime;
  if (utime < prev->utime) {
    utime = prev->utime;
    stime = rtime - utime;
  }
  prev->stime = stime;
  prev->utime = utime;
out:
  *ut = prev->utime;
  *st = prev->stime;
  raw_spin_unlock_irqrestore(&prev->lock, flags);
}
