/* Benchmark (make bench): what a tracer pays per traced system call, one PTRACE_SYSCALL entry stop
 * and one exit stop with the waits that report them, in cycles of virtual time (a cycle is 10 ns;
 * compare the plain system-call round trip of kernel-bench-kernel). */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

#define ROUNDS 50

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

UTEST(bench_ptrace, syscall_stop_pair) {
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    if (syscall(SYS_ptrace, 0, 0, 0, 0)) _exit(90);
    raise(SIGSTOP);
    for (;;) syscall(SYS_getpid);
  }
  int status;
  UASSERT_EQ(pid, waitpid(pid, &status, 0));
  long long t0 = now_ns();
  for (int i = 0; i < 2 * ROUNDS; i++) {
    UASSERT_EQ(0, syscall(SYS_ptrace, 24 /* PTRACE_SYSCALL */, pid, 0, 0));
    UASSERT_EQ(pid, waitpid(pid, &status, 0));
    UASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP);
  }
  printf("utest: bench traced system call (entry and exit stop): %lld cycles of virtual time per pair (%d pairs)\n",
         (now_ns() - t0) / 10 / ROUNDS, ROUNDS);
  kill(pid, SIGKILL);
  waitpid(pid, 0, 0);
}
