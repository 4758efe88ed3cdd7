/* Locking memory: the limits, mlock2's lock-on-fault with its accounting, holes, and mlockall's
 * current and future locks, read back through /proc/self/status and mincore. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utest.h"

/* The "VmLck" line of /proc/self/status, in kB, or -1. */
static long vm_locked_kb(void) {
  mkdir("/proc", 0555);
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[128];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmLck: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

/* Resident pages of [p, p + n pages) by mincore, or -1. */
static int resident(void *p, int n) {
  unsigned char v[64];
  if (mincore(p, (size_t)n * 4096, v)) return -1;
  int r = 0;
  for (int i = 0; i < n; i++) r += v[i] & 1;
  return r;
}

/* An unprivileged process with a memory-lock limit of `bytes`. */
static int become_user_with_limit(rlim_t bytes) {
  vm_locked_kb();  /* /proc is mounted while we still may */
  struct rlimit rl = {bytes, bytes};
  if (setrlimit(RLIMIT_MEMLOCK, &rl)) return -1;
  return setuid(1000);
}

static void *map_anon(int pages) {
  void *p = mmap(0, (size_t)pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

UTEST(mlock, limits_and_flags) {
  char *p = map_anon(32);
  UASSERT_TRUE(p != NULL);
  UEXPECT_ERRNO(EINVAL, syscall(SYS_mlock2, p, 4096, 2));
  UEXPECT_ERRNO(EINVAL, mlockall(0));
  UEXPECT_ERRNO(EINVAL, mlockall(8));
  UASSERT_EQ(0, become_user_with_limit(64 * 1024));
  UEXPECT_ERRNO(ENOMEM, mlock(p, 128 * 1024));
  UEXPECT_EQ(0, mlock(p, 64 * 1024));
  UEXPECT_EQ(64, vm_locked_kb());
  /* total_vm is far above 64 KB: nothing gets locked. */
  UEXPECT_ERRNO(ENOMEM, mlockall(MCL_CURRENT));
  UEXPECT_EQ(64, vm_locked_kb());
}

UTEST(mlock, no_limit_no_lock) {
  char *p = map_anon(1);
  UASSERT_TRUE(p != NULL);
  UASSERT_EQ(0, become_user_with_limit(0));
  UEXPECT_ERRNO(EPERM, mlock(p, 4096));
  UEXPECT_ERRNO(EPERM, mlockall(MCL_CURRENT));
}

/* Lock-on-fault locks nothing in; a later plain mlock of the same range populates it without
 * counting its pages again. */
UTEST(mlock, onfault_then_plain_lock_counts_once) {
  char *p = map_anon(4);
  UASSERT_TRUE(p != NULL);
  long base = vm_locked_kb();
  UASSERT_EQ(0, syscall(SYS_mlock2, p, 4 * 4096, 1));
  UEXPECT_EQ(base + 16, vm_locked_kb());
  UEXPECT_EQ(0, resident(p, 4));
  p[4096] = 1;
  UEXPECT_EQ(1, resident(p, 4));
  UASSERT_EQ(0, mlock(p, 4 * 4096));
  UEXPECT_EQ(base + 16, vm_locked_kb());
  UEXPECT_EQ(4, resident(p, 4));
  UEXPECT_EQ(0, munlock(p, 4 * 4096));
  UEXPECT_EQ(base, vm_locked_kb());
}

UTEST(mlock, hole_locks_the_part_before) {
  char *p = map_anon(3);
  UASSERT_TRUE(p != NULL);
  UASSERT_EQ(0, munmap(p + 2 * 4096, 4096));
  long base = vm_locked_kb();
  UEXPECT_ERRNO(ENOMEM, mlock(p, 3 * 4096));
  UEXPECT_EQ(base + 8, vm_locked_kb());
}

UTEST(mlock, future_locks_new_mappings_and_heap) {
  UASSERT_EQ(0, mlockall(MCL_FUTURE));
  long base = vm_locked_kb();
  char *p = map_anon(3);
  UASSERT_TRUE(p != NULL);
  UEXPECT_EQ(3, resident(p, 3));
  UEXPECT_EQ(base + 12, vm_locked_kb());
  char *brk0 = sbrk(0);
  char *b = sbrk(2 * 4096);
  UASSERT_TRUE(b != (void *)-1);
  /* The heap grew by at least one whole page, and that page is locked and resident. */
  UEXPECT_TRUE(vm_locked_kb() >= base + 16);
  char *whole = (char *)(((unsigned long)brk0 + 4095) & ~4095ul);
  UEXPECT_EQ(1, resident(whole, 1));
  /* MCL_ONFAULT alone unlocks everything and ends the future locks. */
  UASSERT_EQ(0, mlockall(MCL_ONFAULT));
  UEXPECT_EQ(0, vm_locked_kb());
  char *q = map_anon(2);
  UASSERT_TRUE(q != NULL);
  UEXPECT_EQ(0, resident(q, 2));
  UEXPECT_EQ(0, vm_locked_kb());
}

UTEST(mlock, current_then_munlockall) {
  char *p = map_anon(2);
  UASSERT_TRUE(p != NULL);
  UASSERT_EQ(0, mlockall(MCL_CURRENT));
  UEXPECT_EQ(2, resident(p, 2));
  UEXPECT_TRUE(vm_locked_kb() >= 8);
  UEXPECT_EQ(0, munlockall());
  UEXPECT_EQ(0, vm_locked_kb());
}
