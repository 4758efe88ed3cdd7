/* Timer descriptors through the C library: periodic overruns from one read, disarming,
 * gettime mid-period, cancel-on-set across a settimeofday, the alarm clock's capability, the
 * clock, value and flag errors, fdinfo, and a read into an unmapped page. glibc's settime tries
 * the 64-bit-time call first and falls back to ours. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* The calls below expect 0 and, in `out`, the whole fdinfo line that starts with `key`, such as
   "clockid: 1". */
int eventfd_suite_fdinfo(int fd, const char *key, char *out, size_t size);
/* Expected to return an address that is not NULL and that read fails on with EFAULT. */
void *eventfd_suite_unmapped_page(void);

/* One count of nanoseconds: 2 s and 5 ns give 2000000005. A failing clock_gettime is not checked. */
static long long now_ns(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}
/* 1500 ms becomes {1, 500000000}. A sleep cut short by a signal is not resumed. */
static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, NULL);
}
/* `v` starts at 0, so a failed read returns 0 and leaves -1 in `got`. */
static uint64_t rd(int fd, ssize_t *got) {
  uint64_t v = 0;
  *got = read(fd, &v, sizeof(v));
  return v;
}

UTEST(timerfd, periodic_overruns_and_next_period) {
  int fd = timerfd_create(CLOCK_MONOTONIC, 0);
  UASSERT_TRUE(fd >= 0);
  /* The value and the interval are both 1 ms. After the 10 ms sleep, one read should return all 9
     to 11 expirations at once. */
  struct itimerspec its = {{0, 1000000}, {0, 1000000}};
  UASSERT_EQ(0, timerfd_settime(fd, 0, &its, NULL));
  sleep_ms(10);
  ssize_t got;
  uint64_t ticks = rd(fd, &got);
  UEXPECT_EQ(8, got);
  UEXPECT_TRUE(ticks >= 9 && ticks <= 11);
  /* The next read waits about one period. */
  long long t0 = now_ns(CLOCK_MONOTONIC);
  /* The previous read emptied the count, so this read blocks until the next expiry, allowed up to
     2 ms. */
  ticks = rd(fd, &got);
  long long waited = now_ns(CLOCK_MONOTONIC) - t0;
  UEXPECT_EQ(1, ticks);
  UEXPECT_TRUE(waited > 0 && waited <= 2000000);
  /* Mid-period the remaining time is below the interval. */
  struct itimerspec cur;
  UEXPECT_EQ(0, timerfd_gettime(fd, &cur));
  UEXPECT_EQ(0, cur.it_value.tv_sec);
  UEXPECT_TRUE(cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= 1000000);
  UEXPECT_EQ(1000000, cur.it_interval.tv_nsec);
  close(fd);
}

UTEST(timerfd, disarm_errors_and_fdinfo) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  UASSERT_TRUE(fd >= 0);
  /* Disarms the timer. With TFD_NONBLOCK, a read then fails with EAGAIN, and a buffer under 8
     bytes gives EINVAL. */
  struct itimerspec zero = {{0, 0}, {0, 0}}, old;
  UEXPECT_EQ(0, timerfd_settime(fd, 0, &zero, &old));
  char buf[8];
  UEXPECT_ERRNO(EAGAIN, read(fd, buf, 8));
  UEXPECT_ERRNO(EINVAL, read(fd, buf, 7));

  /* The bad cases are a value nanosecond of 10^9, an interval nanosecond of 10^9, negative value
     seconds, and flag 4, which is neither TFD_TIMER_ABSTIME nor TFD_TIMER_CANCEL_ON_SET. */
  static const struct {
    int flags;
    struct itimerspec its;
  } bad[] = {
      {0, {{0, 0}, {0, 1000000000}}},
      {0, {{0, 1000000000}, {0, 1}}},
      {0, {{0, 0}, {-1, 0}}},
      {4, {{0, 0}, {1, 0}}},
  };
  /* Made through syscall so the values reach this call as they are, not through glibc's settime. */
  for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
    UEXPECT_ERRNO(EINVAL, syscall(SYS_timerfd_settime, fd, bad[i].flags, &bad[i].its, NULL));
  UEXPECT_ERRNO(EINVAL, timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0));
  UEXPECT_ERRNO(EINVAL, timerfd_create(CLOCK_MONOTONIC, 1));
  /* Descriptor 1000 is not open, so EBADF; descriptor 0 is open but is not a timer, so EINVAL. */
  UEXPECT_ERRNO(EBADF, timerfd_gettime(1000, &old));
  UEXPECT_ERRNO(EINVAL, timerfd_gettime(0, &old));

  /* A 2.5 s one-shot armed absolute. */
  long long at = now_ns(CLOCK_MONOTONIC) + 2500000000ll;
  /* fdinfo shows the time left, not the absolute time: 2.5 s minus the few microseconds since give
     s = 2 and ns just under 500000000. */
  struct itimerspec abs = {{0, 0}, {at / 1000000000, at % 1000000000}};
  UEXPECT_EQ(0, timerfd_settime(fd, TFD_TIMER_ABSTIME, &abs, NULL));
  char line[80];
  UASSERT_EQ(0, eventfd_suite_fdinfo(fd, "settime flags:", line, sizeof(line)));
  UEXPECT_EQ(0, strcmp(line, "settime flags: 01"));
  UASSERT_EQ(0, eventfd_suite_fdinfo(fd, "clockid:", line, sizeof(line)));
  UEXPECT_EQ(0, strcmp(line, "clockid: 1"));
  unsigned long long s = 0, ns = 0;
  UASSERT_EQ(0, eventfd_suite_fdinfo(fd, "it_value:", line, sizeof(line)));
  UEXPECT_EQ(2, sscanf(line, "it_value: (%llu, %llu)", &s, &ns));
  UEXPECT_EQ(2, s);
  UEXPECT_TRUE(ns > 400000000 && ns <= 500000000);
  close(fd);
}

UTEST(timerfd, cancel_on_set) {
  int rt = timerfd_create(CLOCK_REALTIME, 0);
  int mono = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  UASSERT_TRUE(rt >= 0 && mono >= 0);
  int both = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
  /* The deadline is 1000 s ahead, so only a clock change can end a read before the case finishes. */
  long long r = now_ns(CLOCK_REALTIME) + 1000ll * 1000000000;
  struct itimerspec far = {{0, 0}, {r / 1000000000, 0}};
  UASSERT_EQ(0, timerfd_settime(rt, both, &far, NULL));
  long long m = now_ns(CLOCK_MONOTONIC) + 1000ll * 1000000000;
  struct itimerspec mfar = {{0, 0}, {m / 1000000000, 0}};
  UASSERT_EQ(0, timerfd_settime(mono, both, &mfar, NULL));

  /* A child blocks reading; setting the clock ends its read with ECANCELED. */
  pid_t child = fork();
  if (child == 0) {
    ssize_t got;
    rd(rt, &got);
    _exit(got == -1 && errno == ECANCELED ? 0 : 1);
  }
  /* Gives the child time to block in its read before the clock moves. */
  sleep_ms(20);
  struct timeval tv;
  gettimeofday(&tv, NULL);
  tv.tv_sec += 10;
  UASSERT_EQ(0, settimeofday(&tv, NULL));
  int status = -1;
  UEXPECT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_EQ(0, status);

  /* Again with nobody reading: poll reports it, one read reports it, the next one waits. */
  gettimeofday(&tv, NULL);
  /* Putting the clock back is a second set, and it cancels again. */
  tv.tv_sec -= 10;
  UASSERT_EQ(0, settimeofday(&tv, NULL));
  struct pollfd p = {rt, POLLIN, 0};
  UEXPECT_EQ(1, poll(&p, 1, 0));
  ssize_t got;
  rd(rt, &got);
  UEXPECT_EQ(-1, got);
  UEXPECT_EQ(ECANCELED, errno);
  p.revents = 0;
  /* This poll times out after 20 ms, so the cancellation is reported to one read only. */
  UEXPECT_EQ(0, poll(&p, 1, 20));
  /* Still armed. */
  struct itimerspec cur;
  UEXPECT_EQ(0, timerfd_gettime(rt, &cur));
  /* The realtime deadline is about 1000 s minus the time elapsed, still above 900. */
  UEXPECT_TRUE(cur.it_value.tv_sec > 900);
  /* The monotonic timer never is. */
  char buf[8];
  UEXPECT_ERRNO(EAGAIN, read(mono, buf, 8));
  close(rt);
  close(mono);
}

UTEST(timerfd, alarm_clock_needs_the_capability) {
  pid_t child = fork();
  if (child == 0) {
    /* Exit 2 tells a failed setuid apart from a wrong timerfd_create result, which gives exit 1. */
    if (setuid(1000) != 0) _exit(2);
    errno = 0;
    int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, 0);
    _exit(fd == -1 && errno == EPERM ? 0 : 1);
  }
  int status = -1;
  UEXPECT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_EQ(0, status);

  /* As root it fires like the boot-time clock. */
  int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, 0);
  UASSERT_TRUE(fd >= 0);
  struct itimerspec its = {{0, 0}, {0, 5000000}};
  UEXPECT_EQ(0, timerfd_settime(fd, 0, &its, NULL));
  long long t0 = now_ns(CLOCK_BOOTTIME);
  ssize_t got;
  UEXPECT_EQ(1, rd(fd, &got));
  UEXPECT_EQ(8, got);
  /* A 5 ms one-shot may take up to 6 ms. */
  UEXPECT_TRUE(now_ns(CLOCK_BOOTTIME) - t0 <= 6000000);
  close(fd);
}

UTEST(timerfd, unmapped_read_keeps_the_ticks) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  UASSERT_TRUE(fd >= 0);
  struct itimerspec its = {{0, 0}, {0, 1000000}};
  UASSERT_EQ(0, timerfd_settime(fd, 0, &its, NULL));
  /* The 1 ms one-shot has expired once by now. */
  sleep_ms(5);
  void *hole = eventfd_suite_unmapped_page();
  UASSERT_TRUE(hole != NULL);
  UEXPECT_ERRNO(EFAULT, read(fd, hole, 8));
  ssize_t got;
  /* The failed copy leaves the tick unconsumed, so this read still gets it. */
  UEXPECT_EQ(1, rd(fd, &got));
  UEXPECT_EQ(8, got);
  close(fd);
}
