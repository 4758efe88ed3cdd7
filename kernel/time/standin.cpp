// Stand-ins for NTP, POSIX CPU-time timers and timekeeping across suspend, which are not built
// yet. Each goes when its real definition lands.
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/posix-timers.h>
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

VX_STANDIN(kernel/time) void run_posix_cpu_timers(struct task_struct *) {}

// No system suspend yet.
VX_STANDIN(kernel/time) int timekeeping_suspend() { return 0; }
VX_STANDIN(kernel/time) void timekeeping_resume() {}

VX_STANDIN_SETUP(kernel/time, "ntp_tick_adj=", standin_ntp_tick_adj);

// The process CPU-time timers arrive with the POSIX clocks: nothing to re-arm yet.
VX_STANDIN(kernel/time) void update_rlimit_cpu(struct task_struct *, unsigned long) {}

// CPU-time timers are not built: a task has none to detach.
VX_STANDIN(kernel/time) void posix_cpu_timers_exit(struct task_struct *) {}
VX_STANDIN(kernel/time) void posix_cpu_timers_exit_group(struct task_struct *) {}

// The CPU-time clocks are not built: their tables register ids 2 and 3 and answer every
// operation with -EINVAL (no timers, no sleeps), so no caller mistakes them for working clocks.
static int standin_cpu_clock(const clockid_t, struct timespec64 *) { return -EINVAL; }
VX_STANDIN(kernel/time) extern constinit const struct k_clock clock_posix_cpu = {
    .clock_getres = standin_cpu_clock, .clock_get = standin_cpu_clock};
VX_STANDIN(kernel/time) extern constinit const struct k_clock clock_process = {
    .clock_getres = standin_cpu_clock, .clock_get = standin_cpu_clock};
VX_STANDIN(kernel/time) extern constinit const struct k_clock clock_thread = {
    .clock_getres = standin_cpu_clock, .clock_get = standin_cpu_clock};
VX_STANDIN(kernel/time) void posix_cpu_timer_schedule(struct k_itimer *) {}
