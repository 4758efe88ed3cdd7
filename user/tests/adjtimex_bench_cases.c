/* adjtimex from user space (make bench; runs only when named): a read-only request through the
 * C library (which tries the 64-bit-time call first and falls back to ours) and through the raw
 * call, beside a call that does nothing, in cycles of virtual time (a cycle is 10 ns). */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

#define ROUNDS 2000

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

UTEST(bench_adjtimex, read_only_round_trip) {
  struct timex tx;
  memset(&tx, 0, sizeof(tx));
  long long t0 = now_ns();
  for (int i = 0; i < ROUNDS; i++) UASSERT_TRUE(adjtimex(&tx) >= 0);
  long long libc = now_ns() - t0;
  t0 = now_ns();
  for (int i = 0; i < ROUNDS; i++) UASSERT_TRUE(syscall(SYS_adjtimex, &tx) >= 0);
  long long raw = now_ns() - t0;
  t0 = now_ns();
  for (int i = 0; i < ROUNDS; i++) syscall(SYS_getppid);
  long long null_call = now_ns() - t0;
  printf("utest: bench adjtimex (C library, with the fallback): %lld cycles of virtual time per call\n",
         libc / 10 / ROUNDS);
  printf("utest: bench adjtimex (raw call): %lld cycles of virtual time per call\n", raw / 10 / ROUNDS);
  printf("utest: bench getppid: %lld cycles of virtual time per call\n", null_call / 10 / ROUNDS);
  if (null_call > 0) printf("utest: bench adjtimex/getppid ratio: %lld.%02lld\n", raw / null_call, raw * 100 / null_call % 100);
}
