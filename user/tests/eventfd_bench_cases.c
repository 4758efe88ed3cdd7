/* Benchmarks of the event descriptors (make bench; the suite runs only when named), in cycles of
 * virtual time from the monotonic clock (100 MHz, one instruction a cycle: a cycle is 10 ns):
 * an eventfd ping-pong between processes pinned to the two CPUs, a 1 ms periodic timerfd from
 * expiry to the return of read, and a signalfd read of a queued signal beside the delivery of
 * the same signal to a handler. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

#define ROUNDS 200

static long long bench_now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

UTEST(bench_eventfd, ping_pong_across_cpus) {
  int ping = eventfd(0, 0), pong = eventfd(0, 0);
  UASSERT_TRUE(ping >= 0 && pong >= 0);
  pid_t child = fork();
  if (child == 0) {
    pin(1);
    eventfd_t v;
    for (int i = 0; i < ROUNDS; i++) {
      if (eventfd_read(ping, &v) || eventfd_write(pong, v)) _exit(1);
    }
    _exit(0);
  }
  pin(0);
  eventfd_t v;
  long long t0 = bench_now_ns();
  for (int i = 0; i < ROUNDS; i++) {
    UASSERT_EQ(0, eventfd_write(ping, 1));
    UASSERT_EQ(0, eventfd_read(pong, &v));
  }
  long long ns = bench_now_ns() - t0;
  int status = -1;
  UEXPECT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_EQ(0, status);
  printf("utest: bench eventfd write to read return, across CPUs: %lld cycles of virtual time per one-way trip (%d round trips)\n",
         ns / 10 / (2 * ROUNDS), ROUNDS);
}

UTEST(bench_eventfd, periodic_timerfd_expiry_to_read) {
  int fd = timerfd_create(CLOCK_MONOTONIC, 0);
  UASSERT_TRUE(fd >= 0);
  long long start = bench_now_ns() + 1000000;
  struct itimerspec its = {{0, 1000000}, {start / 1000000000, start % 1000000000}};
  UASSERT_EQ(0, timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL));
  long long late = 0, expiries = 0;
  const int reads = 50;
  for (int i = 0; i < reads; i++) {
    uint64_t ticks;
    UASSERT_EQ(8, read(fd, &ticks, 8));
    expiries += (long long)ticks;
    /* The latest expiry counted was at start + (expiries - 1) periods. */
    late += bench_now_ns() - (start + (expiries - 1) * 1000000);
  }
  close(fd);
  printf("utest: bench timerfd 1 ms period, expiry to read return: %lld cycles of virtual time per read (%d reads, %lld expiries)\n",
         late / 10 / reads, reads, expiries);
}

static volatile int handled;
static void on_usr2(int sig) {
  (void)sig;
  handled++;
}

UTEST(bench_eventfd, signalfd_read_against_handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int fd = signalfd(-1, &set, 0);
  UASSERT_TRUE(fd >= 0);
  struct signalfd_siginfo rec;
  long long t0 = bench_now_ns();
  for (int i = 0; i < ROUNDS; i++) {
    kill(getpid(), SIGUSR1);
    UASSERT_EQ(sizeof(rec), read(fd, &rec, sizeof(rec)));
  }
  long long by_fd = bench_now_ns() - t0;
  close(fd);
  signal(SIGUSR2, on_usr2);
  t0 = bench_now_ns();
  for (int i = 0; i < ROUNDS; i++) kill(getpid(), SIGUSR2);
  long long by_handler = bench_now_ns() - t0;
  UEXPECT_EQ(ROUNDS, handled);
  printf("utest: bench signal taken by signalfd read: %lld cycles of virtual time per signal; by a handler: %lld (%d signals)\n",
         by_fd / 10 / ROUNDS, by_handler / 10 / ROUNDS, ROUNDS);
}
