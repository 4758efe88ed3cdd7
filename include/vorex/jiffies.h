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
static inline unsigned long __msecs_to_jiffies(unsigned int m) { return (int)m < 0 ? MAX_JIFFY_OFFSET : m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }

// Time records to jiffies, rounding up (a timer never fires early), saturating at
// MAX_JIFFY_OFFSET; and back.
struct timespec64;
struct timeval;
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
