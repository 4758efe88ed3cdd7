// The tick count and its comparisons.
#pragma once

#include <vorex/seqlock.h>
#include <vorex/types.h>

// Ticks per second.
#define HZ 1000
#define TICK_NSEC 1000000L

// The 64-bit tick count; it starts 300 s before the 32-bit wrap so that wrap bugs show early.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
extern u64 jiffies_64;
// Advanced by the tick; the low word of jiffies_64 (the linker makes it an alias).
extern volatile unsigned long jiffies;
// Guards the updates of jiffies_64 and of the tick's next period.
extern seqlock_t jiffies_lock;

// Reads jiffies_64 consistently against the tick's update of its two halves.
u64 get_jiffies_64();

// Comparisons that stay right across the counter's wrap: the signed 32-bit difference.
#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

// Conversions at HZ = 1000: a jiffy is a millisecond. A count that is negative as a signed value
// becomes the largest safe offset.
#define MAX_JIFFY_OFFSET 0x3ffffffeul
// Seconds beyond which a time converts to the largest jiffy count, 1,073,741,000.
#define MAX_SEC_IN_JIFFIES 1073741L
// Clock ticks as user space counts them (times, /proc): 10 ms each.
#define USER_HZ 100
static inline unsigned long __msecs_to_jiffies(unsigned int m) { return (int)m < 0 ? MAX_JIFFY_OFFSET : m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }

struct timespec64;
struct timeval;
// Wraps at 32 bits.
unsigned int jiffies_to_usecs(unsigned long j);
// Rounds up; beyond 0xFFFFF830 µs the largest safe offset.
unsigned long __usecs_to_jiffies(unsigned int u);
// Round up to whole jiffies; from MAX_SEC_IN_JIFFIES seconds on, 1,073,741,000.
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timespec64(unsigned long j, struct timespec64 *value);
void jiffies_to_timeval(unsigned long j, struct timeval *value);
// Truncated to clock ticks; clock ticks that overflow give 0xFFFFFFFF jiffies.
unsigned long jiffies_to_clock_t(unsigned long j);
unsigned long clock_t_to_jiffies(unsigned long c);
u64 jiffies_64_to_clock_t(u64 j);
u64 nsec_to_clock_t(u64 ns);
u64 nsecs_to_jiffies64(u64 ns);
unsigned long nsecs_to_jiffies(u64 ns);
