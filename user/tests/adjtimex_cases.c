/* The NTP interface through the C library: adjtimex, ntp_adjtime, adjtime and clock_adjtime
 * (glibc tries the 64-bit-time call first and falls back to ours), the raw call, the rights they
 * need, a slew and a step seen on the wall clock, and an inserted leap second. The first case
 * sees the state the system booted with; the leap second comes last and leaves the clock just
 * after a midnight. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

static long long now_ns(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}
/* Wall time less raw monotonic time: what a slew or a step of the wall clock moves (monotonic
 * time is steered with the wall clock, raw time is not). */
static long long real_minus_mono(void) { return now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC_RAW); }
static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* Runs `fn` in a child as uid 1000; its exit status. */
static int as_user(int (*fn)(void)) {
  pid_t child = fork();
  if (child == 0) _exit(setuid(1000) != 0 ? 100 : fn());
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static int read_unprivileged(void) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  int ret = adjtimex(&tx);
  return ret == TIME_ERROR && tx.status == STA_UNSYNC ? 0 : 1;
}
static int set_freq_unprivileged(void) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_FREQUENCY;
  tx.freq = 65536;
  errno = 0;
  return adjtimex(&tx) == -1 && errno == EPERM ? 0 : 1;
}

UTEST(adjtimex, boot_state_and_rights) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  UEXPECT_EQ(TIME_ERROR, adjtimex(&tx));
  UEXPECT_EQ(STA_UNSYNC, tx.status);
  UEXPECT_EQ(16000000, tx.maxerror);
  UEXPECT_EQ(16000000, tx.esterror);
  UEXPECT_EQ(2, tx.constant);
  UEXPECT_EQ(1, tx.precision);
  UEXPECT_EQ(32768000, tx.tolerance);
  UEXPECT_EQ(10000, tx.tick);
  UEXPECT_EQ(0, tx.offset);
  UEXPECT_EQ(0, tx.freq);

  /* The raw call answers the same. */
  struct timex raw;
  memset(&raw, 0, sizeof(raw));
  UEXPECT_EQ(TIME_ERROR, syscall(SYS_adjtimex, &raw));
  UEXPECT_EQ(STA_UNSYNC, raw.status);
  UEXPECT_EQ(10000, raw.tick);
  UEXPECT_ERRNO(EFAULT, syscall(SYS_adjtimex, (void *)16));

  UEXPECT_EQ(0, as_user(read_unprivileged));
  UEXPECT_EQ(0, as_user(set_freq_unprivileged));
}

UTEST(adjtimex, bad_requests) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_TICK;
  tx.tick = 8999;
  UEXPECT_ERRNO(EINVAL, adjtimex(&tx));
  tx.tick = 11001;
  UEXPECT_ERRNO(EINVAL, ntp_adjtime(&tx));
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_SETOFFSET;
  tx.time.tv_usec = 1000000;
  UEXPECT_ERRNO(EINVAL, ntp_adjtime(&tx));

  /* Only the real-time clock can be steered. */
  memset(&tx, 0, sizeof(tx));
  UEXPECT_ERRNO(EOPNOTSUPP, clock_adjtime(CLOCK_MONOTONIC, &tx));
  UEXPECT_ERRNO(EINVAL, clock_adjtime(16, &tx));
  UEXPECT_EQ(TIME_ERROR, clock_adjtime(CLOCK_REALTIME, &tx));
  UEXPECT_EQ(10000, tx.tick);
}

UTEST(adjtimex, frequency_is_clamped) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_FREQUENCY;
  tx.freq = 40000000;
  ntp_adjtime(&tx);
  UEXPECT_EQ(32768000, tx.freq);
  tx.freq = 0;
  ntp_adjtime(&tx);
  UEXPECT_EQ(0, tx.freq);
}

UTEST(adjtimex, adjtime_slews_the_wall_clock) {
  long long before = real_minus_mono();
  struct timeval delta = {0, 1000}, old = {-1, -1};
  UASSERT_EQ(0, adjtime(&delta, &old));
  UEXPECT_EQ(0, old.tv_sec);
  UEXPECT_EQ(0, old.tv_usec);
  sleep_ms(1000);
  UASSERT_EQ(0, adjtime(NULL, &old));
  UEXPECT_EQ(0, old.tv_sec);
  UEXPECT_EQ(500, old.tv_usec);
  sleep_ms(1000);
  UASSERT_EQ(0, adjtime(NULL, &old));
  UEXPECT_EQ(0, old.tv_usec);
  /* The multiplier follows the interval a few ticks late at each change of the slew; what that
   * leaves is trimmed away slowly, so the wall clock is within a fifth of the slew of it. */
  sleep_ms(1000);
  long long grown = real_minus_mono() - before;
  if (grown < 800000 || grown > 1200000) {
    printf("wall clock moved %lld ns against monotonic, want 1 ms\n", grown);
    UEXPECT_TRUE(0);
  }
}

UTEST(adjtimex, setoffset_steps_and_clears_the_offset) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_STATUS;
  tx.status = STA_PLL;
  UASSERT_EQ(TIME_OK, ntp_adjtime(&tx));
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_OFFSET;
  tx.offset = 100000;
  ntp_adjtime(&tx);
  UEXPECT_EQ(100000, tx.offset);

  long long before = real_minus_mono();
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_SETOFFSET;
  tx.time.tv_sec = 2;
  /* Setting the clock loses the synchronisation. */
  UEXPECT_EQ(TIME_ERROR, ntp_adjtime(&tx));
  UEXPECT_EQ(0, tx.offset);
  long long moved = real_minus_mono() - before;
  if (moved < 1999000000ll || moved > 2001000000ll) {
    printf("wall clock moved %lld ns, want 2 s\n", moved);
    UEXPECT_TRUE(0);
  }
  /* Back, in nanoseconds this time. */
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  tx.time.tv_sec = -3;
  tx.time.tv_usec = 999999999;
  ntp_adjtime(&tx);
  moved = real_minus_mono() - before;
  UEXPECT_TRUE(moved > -2000000 && moved < 2000000);
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_MICRO;
  ntp_adjtime(&tx);
}

/* 23:59:55 UTC on 2024-10-03, a day whose end can take a leap second. */
#define LEAP_DAY_END 1728000000ll

static int klog_count(const char *what) {
  static char buf[1 << 17];
  int n = klogctl(3, buf, sizeof(buf) - 1);
  if (n < 0) return -1;
  buf[n] = 0;
  int count = 0;
  for (const char *p = buf; (p = strstr(p, what)) != NULL; p++) count++;
  return count;
}

UTEST(adjtimex, inserted_leap_second) {
  struct timeval tv = {(time_t)(LEAP_DAY_END - 5), 0};
  UASSERT_EQ(0, settimeofday(&tv, NULL));
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_MAXERROR | ADJ_STATUS;
  tx.maxerror = 0;
  tx.status = STA_PLL | STA_INS;
  UASSERT_EQ(TIME_OK, ntp_adjtime(&tx));

  /* Every 100 ms: the second and the clock state, until two seconds after midnight. The leap is
   * armed at the next second. */
  int last_second = 0, samples = 0, states_seen = 0, bad = 0, prev_state = TIME_OK;
  for (int i = 0; i < 100; i++) {
    memset(&tx, 0, sizeof(tx));
    int state = ntp_adjtime(&tx);
    long long t = time(NULL);
    if (t == LEAP_DAY_END - 1) last_second++;
    if (state != prev_state) {
      /* Only 0 → 1 → 3 → 4, and 3 only inside 23:59:59. */
      if (!((prev_state == TIME_OK && state == TIME_INS) || (prev_state == TIME_INS && state == TIME_OOP) ||
            (prev_state == TIME_OOP && state == TIME_WAIT))) {
        printf("state %d after %d at %lld\n", state, prev_state, t);
        bad++;
      }
      states_seen++;
      prev_state = state;
    }
    if (state == TIME_OOP && t != LEAP_DAY_END - 1) bad++;
    if (state == TIME_INS && t >= LEAP_DAY_END) bad++;
    samples++;
    if (t >= LEAP_DAY_END + 2) break;
    sleep_ms(100);
  }
  UEXPECT_EQ(0, bad);
  UEXPECT_EQ(3, states_seen);
  UEXPECT_EQ(TIME_WAIT, prev_state);
  /* 23:59:59 lasted two seconds. */
  if (last_second < 17 || last_second > 21) {
    printf("23:59:59 seen in %d of %d samples\n", last_second, samples);
    UEXPECT_TRUE(0);
  }
  UEXPECT_EQ(1, klog_count("Clock: inserting leap second 23:59:60 UTC"));

  memset(&tx, 0, sizeof(tx));
  tx.modes = ADJ_STATUS;
  tx.status = STA_PLL;
  UEXPECT_EQ(TIME_WAIT, ntp_adjtime(&tx));
  sleep_ms(1100);
  memset(&tx, 0, sizeof(tx));
  UEXPECT_EQ(TIME_OK, ntp_adjtime(&tx));
}
