// The per-process interval timers of alarm, setitimer and getitimer: real time (SIGALRM), user
// CPU time (SIGVTALRM) and user plus system CPU time (SIGPROF).
#pragma once

#include <vorex/hrtimer.h>
#include <vorex/time64.h>
#include <vorex/types.h>

// Natively the host's headers give the same numbers.
#if !defined(VOREX_NATIVE)
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif

// A CPU-time interval timer: the expiry and the interval in jiffies of CPU time (0: disarmed,
// one-shot), and the nanoseconds by which the rounded-up jiffies overstate what was asked,
// accumulated and for one interval.
struct cpu_itimer {
  u32 expires;
  u32 incr;
  u32 error;
  u32 incr_error;
};
static_assert(sizeof(struct cpu_itimer) == 16);

// The nanoseconds by which `jiffies` (rounded up from `ns`) overstate it; 0 if they do not.
static inline u32 cpu_itimer_excess(u64 jiffies, u64 ns, u32 tick_ns) {
  u64 back = jiffies * tick_ns;
  return back > ns ? (u32)(back - ns) : 0;
}

// Moves a fired periodic timer to its next expiry. Rounding each period up to whole jiffies would
// make the average period too long; the excess is accumulated instead and a jiffy is taken back
// whenever it amounts to one (a 1,500 us timer alternates 2 and 1 jiffies).
static inline void cpu_itimer_reload(struct cpu_itimer *it, u32 tick_ns) {
  it->expires += it->incr;
  it->error += it->incr_error;
  if (it->error >= tick_ns) {
    it->expires -= 1;
    it->error -= tick_ns;
  }
}

struct task_struct;
struct task_cputime;

// The real-time timer's callback: SIGALRM to the process. Re-arming waits for the signal's
// delivery.
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
// Reads (`which` 0-2) or sets an interval timer; -EINVAL for a bad which or timeval.
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
// alarm(): the seconds the previous alarm had left, rounded, never 0 while one was pending.
unsigned int alarm_setitimer(unsigned int seconds);
// From the CPU-timer tick check (siglock held): fires `it` when `cur_time` (jiffies) reached it,
// sending `signo` to tsk's process, and lowers *expires (0: none) to its next expiry.
void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo);

extern "C" {
long sys_alarm(unsigned int seconds);
long sys_getitimer(int which, struct itimerval *value);
long sys_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
}
