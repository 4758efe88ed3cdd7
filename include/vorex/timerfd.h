// Timer descriptors: one-shot or periodic timers whose expirations are read as a 64-bit count,
// on the real-time, monotonic and boot-time clocks and on the two alarm clocks.
#pragma once

#include <vorex/fcntl.h>

// Flags of timerfd_settime, and of timerfd_create.
#define TFD_TIMER_ABSTIME 1
#define TFD_TIMER_CANCEL_ON_SET 2
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)
#define TFD_CLOEXEC O_CLOEXEC
#define TFD_NONBLOCK O_NONBLOCK
#define TFD_CREATE_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)
static_assert(TFD_CLOEXEC == 0x80000 && TFD_NONBLOCK == 0x80);

// The wall clock was set: wake the absolute real-time timers armed with cancel-on-set.
void timerfd_clock_was_set();

struct itimerspec;
extern "C" {
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr);
long sys_timerfd_gettime(int ufd, struct itimerspec *otmr);
}
