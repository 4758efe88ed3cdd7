// The tick count and its comparisons.
#pragma once

// Ticks per second.
#define HZ 1000

// Advanced by the tick; read as a 32-bit value by most users.
extern volatile unsigned long jiffies;

// Comparisons that stay right across the counter's wrap.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
