/* Benchmarks of the scheduling calls (make bench; the suite runs only when named), in cycles of
 * virtual time from the monotonic clock (a cycle is 10 ns): a sched_yield hand-over between two
 * processes on one CPU, a sched_getscheduler round trip beside the null call getppid, and a
 * setpriority of a runnable peer on the same CPU. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void report(const char *what, long long ns, long rounds) {
  printf("utest: bench %s: %lld cycles of virtual time each (%ld rounds)\n", what, ns / 10 / rounds, rounds);
}

static int pin_to_cpu0(void) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  return sched_setaffinity(0, sizeof(one), &one);
}

/* Two processes on CPU 0 pass a counter back and forth, yielding while it is the other's turn:
 * the time per turn is one hand-over from user space to user space. */
UTEST(bench_sched, yield_hand_over) {
  enum { kTurns = 2000 };
  volatile int *turn = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(turn != MAP_FAILED);
  *turn = 0;
  UASSERT_EQ(0, pin_to_cpu0());
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  const int mine = pid == 0;
  long long t0 = now_ns();
  long yields = 0;
  while (*turn < kTurns) {
    if ((*turn & 1) == mine) __atomic_add_fetch(turn, 1, __ATOMIC_SEQ_CST);
    else if (sched_yield() == 0) yields++;
  }
  if (pid == 0) _exit(0);
  long long ns = now_ns() - t0;
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
  report("sched_yield hand-over", ns, kTurns);
  printf("utest: bench sched_yield calls by the parent: %ld for %d turns\n", yields, kTurns / 2);
}

UTEST(bench_sched, getscheduler_beside_the_null_call) {
  enum { kCalls = 2000 };
  long long t0 = now_ns();
  for (int i = 0; i < kCalls; i++) UASSERT_EQ(SCHED_OTHER, sched_getscheduler(0));
  report("sched_getscheduler", now_ns() - t0, kCalls);
  t0 = now_ns();
  for (int i = 0; i < kCalls; i++) UASSERT_TRUE(syscall(SYS_getppid) > 0);
  report("getppid (null call)", now_ns() - t0, kCalls);
}

/* setpriority of a peer that is queued on the same CPU while the caller runs. */
UTEST(bench_sched, renice_a_queued_peer) {
  enum { kCalls = 1000 };
  UASSERT_EQ(0, pin_to_cpu0());
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0)
    for (;;) {
    }
  /* At nice -20 the caller outweighs the peer (nice 0..7) by 88 times or more: the peer stays
   * queued, and the figure holds little of its running. */
  UEXPECT_EQ(0, setpriority(PRIO_PROCESS, 0, -20));
  int failed = 0;
  long long t0 = now_ns();
  for (int i = 0; i < kCalls; i++) failed += setpriority(PRIO_PROCESS, pid, i & 7) != 0;
  long long ns = now_ns() - t0;
  errno = 0;
  int nice_seen = getpriority(PRIO_PROCESS, pid);
  kill(pid, SIGKILL);  /* before any check, so a failure leaves no spinning child */
  UEXPECT_EQ(0, failed);
  UEXPECT_EQ((kCalls - 1) & 7, nice_seen);
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  report("setpriority of a queued peer", ns, kCalls);
}
