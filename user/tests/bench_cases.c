/* Benchmarks from user space (make bench; the suite runs only when named): process creation and
 * program loading as a program waits for them, in cycles of virtual time from the monotonic
 * clock (the board's CPU runs at 100 MHz, one instruction a cycle: a cycle is 10 ns). The figure
 * is elapsed time, so it holds the child's run on either CPU and any idle time between. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

#define ROUNDS 20

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void report(const char *what, long long ns) {
  printf("utest: bench %s: %lld cycles of virtual time per round (%d rounds)\n", what, ns / 10 / ROUNDS, ROUNDS);
}

UTEST(bench, fork_exit_wait) {
  long long t0 = now_ns();
  for (int i = 0; i < ROUNDS; i++) {
    pid_t pid = fork();
    UASSERT_TRUE(pid >= 0);
    if (pid == 0) _exit(0);
    int status;
    UASSERT_EQ(pid, waitpid(pid, &status, 0));
    UASSERT_EQ(0, status);
  }
  report("fork+exit+wait", now_ns() - t0);
}

UTEST(bench, fork_execve_static_wait) {
  long long t0 = now_ns();
  for (int i = 0; i < ROUNDS; i++) {
    pid_t pid = fork();
    UASSERT_TRUE(pid >= 0);
    if (pid == 0) {
      char *argv[] = {"/tests/utest", "--exit", 0};
      execv(argv[0], argv);
      _exit(127);
    }
    int status;
    UASSERT_EQ(pid, waitpid(pid, &status, 0));
    UASSERT_EQ(0, status);
  }
  report("fork+execve(static)+exit+wait", now_ns() - t0);
}
