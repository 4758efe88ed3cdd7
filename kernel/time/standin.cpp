// Stand-ins for timekeeping, the tick, the timer wheel and high-resolution timers, which are not
// built yet. Each goes when its real definition lands.
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/standin.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

VX_STANDIN_STEP(kernel/time, tick_init)
VX_STANDIN_STEP(kernel/time, init_timers)
VX_STANDIN_STEP(kernel/time, hrtimers_init)
VX_STANDIN_STEP(kernel/time, timekeeping_init)
VX_STANDIN_STEP(kernel/time, sched_clock_postinit)

// No monotonic clock yet.
VX_STANDIN(kernel/time) s64 ktime_get() { return 0; }

// The tick count, until the tick drives it.
VX_STANDIN(kernel/time) volatile unsigned long jiffies;

// No scheduler or timer wheel yet: a timed sleep ends at once, its time used up.
VX_STANDIN(kernel/time) long schedule_timeout(long) { return 0; }

// No timer wheel yet: an armed timer never runs (its users treat that as "not rearmed").
VX_STANDIN(kernel/time) void add_timer(struct timer_list *) {}

VX_STANDIN_SETUP(kernel/time, "highres=", standin_highres);
VX_STANDIN_SETUP(kernel/time, "ntp_tick_adj=", standin_ntp_tick_adj);
VX_STANDIN_SETUP(kernel/time, "clock=", standin_clock);
VX_STANDIN_SETUP(kernel/time, "clocksource=", standin_clocksource);
VX_STANDIN_EARLY_PARAM(kernel/time, "skew_tick", standin_skew_tick);
