// Stand-ins for the timer wheel, high-resolution timers, NTP, POSIX CPU-time timers and
// timekeeping across suspend, which are not built yet. Each goes when its real definition lands.
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/posix-timers.h>
#include <vorex/standin.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

#include <vorex/timekeeper_internal.h>

VX_STANDIN_STEP(kernel/time, init_timers)
VX_STANDIN_STEP(kernel/time, hrtimers_init)

// No scheduler or timer wheel yet: a timed sleep ends at once, its time used up.
VX_STANDIN(kernel/time) long schedule_timeout(long) { return 0; }

// No timer wheel yet: an armed timer never runs (its users treat that as "not rearmed").
VX_STANDIN(kernel/time) void add_timer(struct timer_list *) {}
VX_STANDIN(kernel/time) void run_local_timers() {}

// No high-resolution timers: nothing waits on the real or TAI clocks.
VX_STANDIN(kernel/time) void hrtimer_interrupt(struct clock_event_device *) {}
VX_STANDIN(kernel/time) void clock_was_set() {}
VX_STANDIN(kernel/time) void clock_was_set_delayed() {}

// NTP not built: the tick lasts exactly 1,000,000 ns, no leap second is pending.
VX_STANDIN(kernel/time) u64 ntp_tick_length() { return (u64)TICK_NSEC << 32; }
VX_STANDIN(kernel/time) int second_overflow(s64) { return 0; }
VX_STANDIN(kernel/time) ktime_t ntp_get_next_leap() { return KTIME_MAX; }
VX_STANDIN(kernel/time) void ntp_init() {}
VX_STANDIN(kernel/time) void ntp_clear() {}

VX_STANDIN(kernel/time) void run_posix_cpu_timers(struct task_struct *) {}

// No system suspend yet.
VX_STANDIN(kernel/time) int timekeeping_suspend() { return 0; }
VX_STANDIN(kernel/time) void timekeeping_resume() {}

VX_STANDIN_SETUP(kernel/time, "highres=", standin_highres);
VX_STANDIN_SETUP(kernel/time, "ntp_tick_adj=", standin_ntp_tick_adj);

// No high-resolution timers: no CPU is in high-resolution mode, so the scheduler's
// high-resolution tick is never armed; the base time is the scheduler clock.
VX_STANDIN(kernel/time) bool hrtick_hres_active(int) { return false; }
VX_STANDIN(kernel/time) u64 hrtick_base_now(int) { return sched_clock(); }
VX_STANDIN(kernel/time) void hrtick_arm(int, u64) {}
