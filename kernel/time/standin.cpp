// Stand-ins for NTP, POSIX CPU-time timers and timekeeping across suspend, which are not built
// yet. Each goes when its real definition lands.
#include <vorex/errno.h>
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
