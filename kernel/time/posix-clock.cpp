// Clocks reached through a file descriptor (negative ids whose low three bits are 3). No driver
// provides such a clock, so no descriptor can name one: every operation finds no clock.
#include <vorex/errno.h>
#include <vorex/posix-timers.h>

static int pc_clock_getres(const clockid_t, struct timespec64 *) { return -EINVAL; }
static int pc_clock_settime(const clockid_t, const struct timespec64 *) { return -EINVAL; }
static int pc_clock_gettime(const clockid_t, struct timespec64 *) { return -EINVAL; }
static int pc_clock_adjtime(const clockid_t, struct timex *) { return -EINVAL; }
static int pc_timer_create(struct k_itimer *) { return -EINVAL; }
static int pc_timer_settime(struct k_itimer *, int, struct itimerspec64 *, struct itimerspec64 *) { return -EINVAL; }
static int pc_timer_delete(struct k_itimer *) { return -EINVAL; }
static void pc_timer_gettime(struct k_itimer *, struct itimerspec64 *) {}

constinit const struct k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};
