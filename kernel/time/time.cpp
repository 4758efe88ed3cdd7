// Conversions between the kernel's time units: nanoseconds, second/sub-second pairs, jiffies
// and user clock ticks, and between seconds since 1970 and calendar dates.
#include <vorex/bug.h>
#include <vorex/jiffies.h>
#include <vorex/math64.h>
#include <vorex/time64.h>

// ---- Second/nanosecond pairs ----

void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec) {
  // Carried by repeated steps: callers pass nanoseconds within a few seconds of the range. The
  // seconds wrap rather than overflow: timespec64_add_safe looks for the wrap afterwards.
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    sec = (s64)((u64)sec + 1);
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    sec = (s64)((u64)sec - 1);
  }
  ts->tv_sec = sec;
  ts->tv_nsec = (long)nsec;
}

void set_normalized_timespec(struct timespec *ts, s64 sec, s64 nsec) {
  struct timespec64 t;
  set_normalized_timespec64(&t, sec, nsec);
  ts->tv_sec = (decltype(ts->tv_sec))t.tv_sec;
  ts->tv_nsec = t.tv_nsec;
}

struct timespec64 ns_to_timespec64(s64 nsec) {
  struct timespec64 ts = {0, 0};
  if (!nsec) return ts;
  s32 rem;
  ts.tv_sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
  if (rem < 0) {
    ts.tv_sec--;
    rem += NSEC_PER_SEC;
  }
  ts.tv_nsec = rem;
  return ts;
}

struct timespec ns_to_timespec(s64 nsec) {
  struct timespec64 t = ns_to_timespec64(nsec);
  struct timespec ts;
  ts.tv_sec = (decltype(ts.tv_sec))t.tv_sec;
  ts.tv_nsec = t.tv_nsec;
  return ts;
}

struct timeval ns_to_timeval(s64 nsec) {
  struct timespec64 t = ns_to_timespec64(nsec);
  struct timeval tv;
  tv.tv_sec = (decltype(tv.tv_sec))t.tv_sec;
  tv.tv_usec = t.tv_nsec / 1000;
  return tv;
}

struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs) {
  struct timespec res;
  // The sum of the 32-bit seconds is taken in 32 bits, as the record holds it.
  s32 sec = (s32)((u32)lhs.tv_sec + (u32)rhs.tv_sec);
  set_normalized_timespec(&res, sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
  if ((s32)res.tv_sec < (s32)lhs.tv_sec || (s32)res.tv_sec < (s32)rhs.tv_sec) res.tv_sec = 0x7FFFFFFF;
  return res;
}

struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs) {
  struct timespec64 res;
  // Wrapping addition, then the overflow shows as a sum below an operand.
  s64 sec = (s64)((u64)lhs.tv_sec + (u64)rhs.tv_sec);
  set_normalized_timespec64(&res, sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
    res.tv_sec = (s64)(~0ull >> 1);
    res.tv_nsec = 0;
  }
  return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned int gran) {
  if (gran == 1) {
    // nothing to cut
  } else if (gran == (unsigned int)NSEC_PER_SEC) {
    t.tv_nsec = 0;
  } else if (gran > 1 && gran < (unsigned int)NSEC_PER_SEC) {
    t.tv_nsec -= t.tv_nsec % gran;
  } else {
    WARN(1, "illegal file time granularity: %u", gran);
  }
  return t;
}

// ---- Jiffies and clock ticks (HZ = 1000, USER_HZ = 100) ----

// Fixed-point factors of the round-up conversion of seconds and nanoseconds to jiffies.
static constexpr u64 SEC_CONVERSION = 4194304000ull;  // 2^22 jiffies per second
static constexpr u64 NSEC_CONVERSION = 2251799814ull;  // 2^51 / 10^6, rounded up
static constexpr int NSEC_JIFFIE_SC = 29;
static constexpr int SEC_JIFFIE_SC = 22;

unsigned int jiffies_to_usecs(unsigned long j) { return (u32)((u32)j * 1000u); }

unsigned long __usecs_to_jiffies(unsigned int u) {
  if (u > 0xFFFFF830u) return MAX_JIFFY_OFFSET;
  return (u + 999u) / 1000u;
}

static unsigned long jiffies_of(u64 sec, u64 nsec) {
  if (sec >= (u64)MAX_SEC_IN_JIFFIES) return (unsigned long)(MAX_SEC_IN_JIFFIES * 1000);
  u64 j = (sec * SEC_CONVERSION + (((nsec + TICK_NSEC - 1) * NSEC_CONVERSION) >> NSEC_JIFFIE_SC)) >> SEC_JIFFIE_SC;
  return (unsigned long)(u32)j;
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value) {
  return jiffies_of((u64)value->tv_sec, (u64)(s64)value->tv_nsec);
}

unsigned long timeval_to_jiffies(const struct timeval *value) {
  return jiffies_of((u64)(u32)value->tv_sec, (u64)(s64)value->tv_usec * NSEC_PER_USEC);
}

void jiffies_to_timespec64(unsigned long j, struct timespec64 *value) {
  u64 ns = (u64)(u32)j * TICK_NSEC;
  u32 rem;
  value->tv_sec = (s64)div_u64_rem(ns, NSEC_PER_SEC, &rem);
  value->tv_nsec = rem;
}

void jiffies_to_timeval(unsigned long j, struct timeval *value) {
  u64 ns = (u64)(u32)j * TICK_NSEC;
  u32 rem;
  value->tv_sec = (decltype(value->tv_sec))div_u64_rem(ns, NSEC_PER_SEC, &rem);
  value->tv_usec = rem / NSEC_PER_USEC;
}

unsigned long jiffies_to_clock_t(unsigned long j) { return (u32)div_u64((u64)(u32)j * TICK_NSEC, NSEC_PER_SEC / USER_HZ); }

unsigned long clock_t_to_jiffies(unsigned long c) {
  if ((u32)c >= 0xFFFFFFFFu / (HZ / USER_HZ)) return 0xFFFFFFFFu;
  return (u32)c * (HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 j) { return div_u64(j * TICK_NSEC, NSEC_PER_SEC / USER_HZ); }
u64 nsec_to_clock_t(u64 ns) { return div_u64(ns, NSEC_PER_SEC / USER_HZ); }
u64 nsecs_to_jiffies64(u64 ns) { return div_u64(ns, NSEC_PER_SEC / HZ); }
unsigned long nsecs_to_jiffies(u64 ns) { return (u32)nsecs_to_jiffies64(ns); }

// ---- Calendar ----

s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec) {
  // March first: February, with its leap day, ends the counting year.
  if ((int)(mon -= 2) <= 0) {
    mon += 12;
    year -= 1;
  }
  s64 days = (s64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + year * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// 64-bit divisions go through div_s64_rem: the kernel links no division helper.
static s32 mod_s64(s64 a, s32 b) {
  s32 rem;
  div_s64_rem(a, b, &rem);
  return rem;
}

static bool is_leap_year(s64 year) {
  return mod_s64(year, 4) == 0 && (mod_s64(year, 100) != 0 || mod_s64(year, 400) == 0);
}

// Division rounding towards minus infinity, for a positive divisor.
static s64 floor_div(s64 a, s32 b) {
  s32 rem;
  s64 q = div_s64_rem(a, b, &rem);
  return rem < 0 ? q - 1 : q;
}

// Leap days from year 0 up to and including `year`.
static s64 leaps_thru_end_of(s64 year) { return floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400); }

static const unsigned short days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

void time64_to_tm(s64 t, int offset, struct tm *result) {
  s32 rem32;
  s64 days = div_s64_rem(t, 86400, &rem32);
  s64 rem = (s64)rem32 + offset;
  while (rem < 0) {
    rem += 86400;
    --days;
  }
  while (rem >= 86400) {
    rem -= 86400;
    ++days;
  }
  int r = (int)rem;
  result->tm_hour = r / 3600;
  r %= 3600;
  result->tm_min = r / 60;
  result->tm_sec = r % 60;
  // 1 January 1970 was a Thursday.
  int wday = mod_s64(4 + days, 7);
  result->tm_wday = wday < 0 ? wday + 7 : wday;

  s64 y = 1970;
  while (days < 0 || days >= (is_leap_year(y) ? 366 : 365)) {
    s64 guess = y + floor_div(days, 365);
    days -= (guess - y) * 365 + leaps_thru_end_of(guess - 1) - leaps_thru_end_of(y - 1);
    y = guess;
  }
  result->tm_year = (int)(y - 1900);
  result->tm_yday = (int)days;
  const unsigned short *ip = days_before_month[is_leap_year(y)];
  int m = 11;
  while (days < ip[m]) --m;
  result->tm_mon = m;
  result->tm_mday = (int)(days - ip[m] + 1);
}
