// Stand-ins for NTP, POSIX CPU-time timers and timekeeping across suspend, which are not built
// yet. Each goes when its real definition lands.
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/rcupdate.h>
#include <vorex/signal.h>
#include <vorex/standin.h>
#include <vorex/timekeeping.h>
#include <vorex/time.h>
#include <vorex/timer.h>

#include <vorex/timekeeper_internal.h>


// NTP not built: the tick lasts exactly 1,000,000 ns, no leap second is pending.
VX_STANDIN(kernel/time) u64 ntp_tick_length() { return (u64)TICK_NSEC << 32; }
VX_STANDIN(kernel/time) int second_overflow(s64) { return 0; }
VX_STANDIN(kernel/time) ktime_t ntp_get_next_leap() { return KTIME_MAX; }
VX_STANDIN(kernel/time) void ntp_init() {}
VX_STANDIN(kernel/time) void ntp_clear() {}

// No system suspend yet.
VX_STANDIN(kernel/time) int timekeeping_suspend() { return 0; }
VX_STANDIN(kernel/time) void timekeeping_resume() {}

VX_STANDIN_SETUP(kernel/time, "ntp_tick_adj=", standin_ntp_tick_adj);

// POSIX timers come with the clock calls: a group has none to delete.
VX_STANDIN(kernel/time) void exit_itimers(struct signal_struct *) {}

// The POSIX-timer core (the clock table, the timer signal) is built beside the CPU-time clocks:
// until it lands a fixed clock is not registered anywhere, and a timer's signal is queued as the
// core will queue it.
VX_STANDIN(kernel/time) void posix_timers_register_clock(const clockid_t, const struct k_clock *) {}
VX_STANDIN(kernel/time) int posix_timer_event(struct k_itimer *timr, int si_private) {
  timr->sigq->info._sifields._timer._sys_private = si_private;
  bool shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
  int ret = -1;
  rcu_read_lock();
  struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
  if (task) ret = send_sigqueue(timr->sigq, task, shared);
  rcu_read_unlock();
  return ret > 0;
}

// Conversions at HZ = 1000 until the conversion library lands: round up, saturate.
VX_STANDIN(kernel/time) unsigned long timespec64_to_jiffies(const struct timespec64 *value) {
  if (value->tv_sec < 0) return 0;
  u64 j = (u64)value->tv_sec * HZ + ((u64)value->tv_nsec + TICK_NSEC - 1) / TICK_NSEC;
  return j > MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : (unsigned long)j;
}
VX_STANDIN(kernel/time) void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value) {
  value->tv_sec = jiffies / HZ;
  value->tv_nsec = (long)(jiffies % HZ) * TICK_NSEC;
}
VX_STANDIN(kernel/time) unsigned long timeval_to_jiffies(const struct timeval *value) {
  if (value->tv_sec < 0) return 0;
  u64 j = (u64)value->tv_sec * HZ + ((u64)value->tv_usec * 1000 + TICK_NSEC - 1) / TICK_NSEC;
  return j > MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : (unsigned long)j;
}
VX_STANDIN(kernel/time) void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value) {
  value->tv_sec = (s32)(jiffies / HZ);
  value->tv_usec = (long)(jiffies % HZ) * 1000;
}

// The classic time calls set the time zone; until they exist it stays UTC.
VX_STANDIN(kernel/time) struct timezone sys_tz;
