/* Benchmarks of the per-process files (make bench; the suite runs only when named), in cycles
 * of virtual time (one instruction a cycle at 100 MHz): busybox ps over 200 processes, a whole
 * read of maps and of smaps with 100 mappings, and a pagemap read of 8 MB. */
#include "proc_pid_util.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void report(const char *what, long long ns, int rounds) {
  printf("utest: bench %s: %lld cycles of virtual time per round (%d rounds)\n", what, ns / 10 / rounds, rounds);
}

UTEST(bench_proc_pid, ps_over_200_processes) {
  UASSERT_EQ(0, ensure_proc());
  static pid_t kids[200];
  for (int i = 0; i < 200; i++) {
    kids[i] = sleeping_child();
    UASSERT_TRUE(kids[i] > 0);
  }
  static char out[65536];
  const char *argv[] = {"ps", NULL};
  long long t0 = now_ns();
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), argv));
  report("busybox ps, 200 processes", now_ns() - t0, 1);
  for (int i = 0; i < 200; i++) reap(kids[i]);
}

UTEST(bench_proc_pid, maps_smaps_and_pagemap) {
  UASSERT_EQ(0, ensure_proc());
  /* 100 mappings that do not merge: every other page of a range made inaccessible. */
  char *base = mmap(NULL, 100 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(base != MAP_FAILED);
  for (int i = 0; i < 50; i++) {
    base[2 * i * 4096] = 1;
    UASSERT_EQ(0, mprotect(base + (2 * i + 1) * 4096, 4096, PROT_NONE));
  }
  static char text[1 << 20];
  const int rounds = 5;
  long long t0 = now_ns();
  for (int i = 0; i < rounds; i++) UASSERT_TRUE(read_text("/proc/self/maps", text, sizeof(text)) > 0);
  report("read of maps, 100 mappings and the program's", now_ns() - t0, rounds);
  t0 = now_ns();
  for (int i = 0; i < rounds; i++) UASSERT_TRUE(read_text("/proc/self/smaps", text, sizeof(text)) > 0);
  report("read of smaps, 100 mappings and the program's", now_ns() - t0, rounds);
  int fd = open("/proc/self/pagemap", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  static uint64_t entries[2048];
  off_t at = (off_t)(((unsigned long)base & ~0x3ffffful) / 4096 * 8);
  t0 = now_ns();
  for (int i = 0; i < rounds; i++) UASSERT_EQ(sizeof(entries), pread(fd, entries, sizeof(entries), at));
  report("pagemap read of 8 MB", now_ns() - t0, rounds);
  close(fd);
}
