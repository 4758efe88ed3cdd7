/* Scheduling policies and priorities as a program meets them: the priority ranges, real-time
 * policies for root and for an unprivileged user within its limits, the attribute record's size
 * rules, nice, the round-robin interval, and sched_yield handing the CPU to a peer. */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* Call numbers passed straight to syscall(), so these cases see the kernel's own return values and
   errno, such as a policy returned with RESET_ON_FORK still ORed in. */
#define NR_nice 4034
#define NR_sched_setscheduler 4160
#define NR_sched_getscheduler 4161
#define NR_sched_setattr 4349
#define NR_sched_getattr 4350
#define POLICY_DEADLINE 6
/* ORed into the policy argument of the raw set call, and expected back ORed into the raw get
   call's result. */
#define RESET_ON_FORK 0x40000000

/* Fields sit at offsets 0, 4, 8, 16, 20, 24, 32 and 40, each 64-bit one on a multiple of 8, so
   there is no padding and the record is exactly 48 bytes. */
struct attr {
  uint32_t size, policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
};
_Static_assert(sizeof(struct attr) == 48, "the attribute record");

/* Runs fn in a child that drops to uid 1000 after setting the limit `res` to `value`; the
 * child's exit status is fn's count of failed checks. */
static int as_user(int res, rlim_t value, int (*fn)(void)) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit rl = {value, value};
    /* The limit goes first because, once the child is uid 1000 and unprivileged, it could no
       longer raise its hard limit; exit code 100 marks a failed setup rather than a count from fn. */
    if (setrlimit(res, &rl) || setuid(1000)) _exit(100);
    _exit(fn());
  }
  int status = -1;
  waitpid(pid, &status, 0);
  /* 200 stands for a child that did not exit normally; a failed waitpid leaves status at -1, where
     WIFEXITED is false, so it also yields 200. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

/* Any result other than -1 gives 0, so a call that succeeds when it should have failed never
   matches the expected errno and counts as a failure. */
static int errno_of(long r) { return r == -1 ? errno : 0; }

UTEST(sched, priority_range_per_policy) {
  static const struct {
    int policy, max, min;
  } rows[] = {{0, 0, 0}, {1, 99, 1}, {2, 99, 1}, {3, 0, 0}, {5, 0, 0}, {6, 0, 0}};
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    UEXPECT_EQ(rows[i].max, sched_get_priority_max(rows[i].policy));
    UEXPECT_EQ(rows[i].min, sched_get_priority_min(rows[i].policy));
  }
  UEXPECT_ERRNO(EINVAL, sched_get_priority_max(4));
  UEXPECT_ERRNO(EINVAL, sched_get_priority_min(4));
  UEXPECT_ERRNO(EINVAL, sched_get_priority_max(7));
}

UTEST(sched, fifo_for_root_and_reset_on_fork) {
  struct sched_param sp = {10};
  /* An assert, because every later check here assumes FIFO at priority 10 is in force. */
  UASSERT_EQ(0, sched_setscheduler(0, SCHED_FIFO, &sp));
  UEXPECT_EQ(SCHED_FIFO, sched_getscheduler(0));
  sp.sched_priority = 0;
  UEXPECT_EQ(0, sched_getparam(0, &sp));
  UEXPECT_EQ(10, sp.sched_priority);
  /* Priority 0 lies outside FIFO's 1..99, priority 1 outside OTHER's 0..0, and 4 is no policy; pid
     -1 is invalid, and 99999 is taken to be unused. */
  UEXPECT_ERRNO(EINVAL, sched_setscheduler(0, SCHED_FIFO, &(struct sched_param){0}));
  UEXPECT_ERRNO(EINVAL, sched_setscheduler(0, SCHED_OTHER, &(struct sched_param){1}));
  UEXPECT_ERRNO(EINVAL, sched_setscheduler(0, 4, &(struct sched_param){0}));
  UEXPECT_ERRNO(EINVAL, sched_getscheduler(-1));
  UEXPECT_ERRNO(ESRCH, sched_getscheduler(99999));

  sp.sched_priority = 5;
  UEXPECT_EQ(0, syscall(NR_sched_setscheduler, 0, RESET_ON_FORK | SCHED_FIFO, &sp));
  UEXPECT_EQ(RESET_ON_FORK | SCHED_FIFO, syscall(NR_sched_getscheduler, 0));
  pid_t pid = fork();
  /* The child exits 0 only if the fork reset its policy to SCHED_OTHER. */
  if (pid == 0) _exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
  /* Only a privileged caller may clear the bit again. */
  sp.sched_priority = 0;
  /* A plain SCHED_OTHER, with the bit left out, clears it, so the raw get returns exactly
     SCHED_OTHER. */
  UEXPECT_EQ(0, sched_setscheduler(0, SCHED_OTHER, &sp));
  UEXPECT_EQ(SCHED_OTHER, syscall(NR_sched_getscheduler, 0));
}

/* Under RLIMIT_RTPRIO 0 even the lowest FIFO priority, 1, must be refused with EPERM. */
static int fifo1_refused(void) {
  struct sched_param sp = {1};
  return errno_of(sched_setscheduler(0, SCHED_FIFO, &sp)) != EPERM;
}

/* With the limit at 10, priority 10 equals the limit and is allowed, while 11 is refused; the
   result counts failures from 0 to 3. */
static int fifo_within_limit(void) {
  int bad = 0;
  struct sched_param sp = {10};
  bad += sched_setscheduler(0, SCHED_FIFO, &sp) != 0;
  sp.sched_priority = 11;
  bad += errno_of(sched_setscheduler(0, SCHED_FIFO, &sp)) != EPERM;
  /* Never the deadline policy, whatever else allows. */
  struct attr a = {48, POLICY_DEADLINE, 0, 0, 0, 10000000, 100000000, 100000000};
  bad += errno_of(syscall(NR_sched_setattr, 0, &a, 0)) != EPERM;
  return bad;
}

UTEST(sched, unprivileged_realtime_within_rlimit_rtprio) {
  UEXPECT_EQ(0, as_user(RLIMIT_RTPRIO, 0, fifo1_refused));
  UEXPECT_EQ(0, as_user(RLIMIT_RTPRIO, 10, fifo_within_limit));
}

UTEST(sched, setattr_record_size_rules) {
  unsigned char buf[64];
  struct attr *a = (struct attr *)buf;
  memset(buf, 0, sizeof(buf));
  /* A size below 48 fails with E2BIG, and the call writes its own size, 48, back into the caller's
     record. */
  a->size = 40;
  UEXPECT_ERRNO(E2BIG, syscall(NR_sched_setattr, 0, a, 0));
  UEXPECT_EQ(48, a->size);
  /* 56 is accepted because the 8 bytes beyond 48 are all zero; a nonzero byte among them, such as
     buf[50] at 128, turns the same call into E2BIG. */
  a->size = 56;
  UEXPECT_EQ(0, syscall(NR_sched_setattr, 0, a, 0));
  buf[50] = 1;
  UEXPECT_ERRNO(E2BIG, syscall(NR_sched_setattr, 0, a, 0));
  UEXPECT_EQ(48, a->size);
  buf[50] = 0;
  a->size = 4097;
  UEXPECT_ERRNO(E2BIG, syscall(NR_sched_setattr, 0, a, 0));
  UEXPECT_EQ(48, a->size);
  /* Size 0 is accepted as the base record; the zeroed buffer gives policy 0 with nice 3, which
     getpriority then reports. */
  a->size = 0;
  a->nice = 3;
  UEXPECT_EQ(0, syscall(NR_sched_setattr, 0, a, 0));
  UEXPECT_EQ(3, getpriority(PRIO_PROCESS, 0));
  UEXPECT_ERRNO(EINVAL, syscall(NR_sched_setattr, 0, a, 1));
  UEXPECT_ERRNO(EINVAL, syscall(NR_sched_setattr, -1, a, 0));
  UEXPECT_ERRNO(ESRCH, syscall(NR_sched_setattr, 99999, a, 0));

  /* A record running off the end of the mapping. */
  long page = sysconf(_SC_PAGESIZE);
  /* Two pages are mapped and the second is unmapped, leaving a hole directly after the first. */
  char *map = mmap(0, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(map != MAP_FAILED);
  UASSERT_EQ(0, munmap(map + page, page));
  /* The record starts 20 bytes before the hole, so its size field is writable but the rest faults,
     for both setattr and getattr. */
  struct attr *edge = (struct attr *)(map + page - 20);
  edge->size = 48;
  UEXPECT_ERRNO(EFAULT, syscall(NR_sched_setattr, 0, edge, 0));
  UEXPECT_ERRNO(EFAULT, syscall(NR_sched_getattr, 0, edge, 48, 0));
}

UTEST(sched, getattr_record) {
  struct attr a;
  /* Unlike setattr, getattr refuses a wrong size with EINVAL; 47 is one below the record. */
  UEXPECT_ERRNO(EINVAL, syscall(NR_sched_getattr, 0, &a, 47, 0));
  UEXPECT_ERRNO(EINVAL, syscall(NR_sched_getattr, 0, &a, 4097, 0));
  UEXPECT_ERRNO(EINVAL, syscall(NR_sched_getattr, 0, &a, 48, 1));
  UEXPECT_ERRNO(EINVAL, syscall(NR_sched_getattr, -1, &a, 48, 0));
  UEXPECT_ERRNO(ESRCH, syscall(NR_sched_getattr, 99999, &a, 48, 0));
  struct sched_param sp = {10};
  UASSERT_EQ(0, sched_setscheduler(0, SCHED_FIFO, &sp));
  /* Filling with 0xff means every field checked as 0 must have been written by the call. */
  memset(&a, 0xff, sizeof(a));
  UEXPECT_EQ(0, syscall(NR_sched_getattr, 0, &a, 48, 0));
  UEXPECT_EQ(48, a.size);
  UEXPECT_EQ(SCHED_FIFO, a.policy);
  UEXPECT_EQ(10, a.priority);
  UEXPECT_EQ(0, a.nice);
  UEXPECT_EQ(0, a.flags);
}

/* RLIMIT_NICE allows nice down to 20 minus the limit: with 20 that floor is 0, so -5 is refused. */
static int nice_within_20(void) { return errno_of(syscall(NR_nice, -5)) != EPERM; }
/* With a limit of 25 the floor is 20 - 25 = -5, so -5 is allowed. */
static int nice_within_25(void) {
  int bad = syscall(NR_nice, -5) != 0;
  return bad + (getpriority(PRIO_PROCESS, 0) != -5);
}
/* With a limit of 0 nothing can be lowered; +100 clamps to 19, and the refused -100 leaves it at
   19. */
static int nice_clamped(void) {
  int bad = syscall(NR_nice, 100) != 0;
  bad += getpriority(PRIO_PROCESS, 0) != 19;
  bad += errno_of(syscall(NR_nice, -100)) != EPERM;
  return bad + (getpriority(PRIO_PROCESS, 0) != 19);
}

UTEST(sched, nice_within_rlimit_nice) {
  UEXPECT_EQ(0, as_user(RLIMIT_NICE, 20, nice_within_20));
  UEXPECT_EQ(0, as_user(RLIMIT_NICE, 25, nice_within_25));
  UEXPECT_EQ(0, as_user(RLIMIT_NICE, 0, nice_clamped));
  /* glibc's nice() for root. */
  errno = 0;
  /* errno is cleared first because nice() can legitimately return -1; here root goes from 0 to -2. */
  UEXPECT_EQ(-2, nice(-2));
  UEXPECT_EQ(0, errno);
}

/* The set result is ignored; tv_sec = -1 makes an unwritten timespec fail the callers' tv_sec == 0
   checks. */
static void rr_interval(int policy, int prio, struct timespec *ts) {
  struct sched_param sp = {prio};
  sched_setscheduler(0, policy, &sp);
  ts->tv_sec = -1;
  sched_rr_get_interval(0, ts);
}

/* /proc, mounted for the cases that use it. */
static void mount_proc(void) {
  mkdir("/proc", 0555);
  /* Mounts only when /proc/sys is absent; a mount failure is printed, not fatal, and a failing
     mkdir of an existing /proc is ignored. */
  if (access("/proc/sys", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) != 0)
    printf("utest: mount of /proc: %s\n", strerror(errno));
}

static int write_text(const char *path, const char *text) {
  mount_proc();
  FILE *f = fopen(path, "w");
  if (!f) return -1;
  int r = fputs(text, f) < 0;
  /* fclose is checked too, since buffered text may fail only when it is flushed. */
  return fclose(f) || r ? -1 : 0;
}

UTEST(sched, round_robin_interval) {
  struct timespec ts;
  rr_interval(SCHED_RR, 1, &ts);
  UEXPECT_EQ(0, ts.tv_sec);
  /* FIFO has no slice and reports 0; OTHER reports a positive value of up to 100 ms. */
  UEXPECT_EQ(100000000, ts.tv_nsec);
  rr_interval(SCHED_FIFO, 1, &ts);
  UEXPECT_EQ(0, ts.tv_sec);
  UEXPECT_EQ(0, ts.tv_nsec);
  rr_interval(SCHED_OTHER, 0, &ts);
  UEXPECT_EQ(0, ts.tv_sec);
  UEXPECT_TRUE(ts.tv_nsec > 0 && ts.tv_nsec <= 100000000);
  UEXPECT_ERRNO(EINVAL, sched_rr_get_interval(-1, &ts));
  UEXPECT_ERRNO(ESRCH, sched_rr_get_interval(99999, &ts));

  UASSERT_EQ(0, write_text("/proc/sys/kernel/sched_rr_timeslice_ms", "10\n"));
  rr_interval(SCHED_RR, 1, &ts);
  UEXPECT_EQ(10000000, ts.tv_nsec);
  UEXPECT_EQ(0, write_text("/proc/sys/kernel/sched_rr_timeslice_ms", "100\n"));
}

/* Polls the flag every 1 ms; the volatile read makes each pass reload it. */
static void *idle_thread(void *arg) {
  while (!*(volatile int *)arg) usleep(1000);
  return 0;
}

UTEST(sched, pthread_policy_round_trip) {
  volatile int stop = 0;
  pthread_t t;
  UASSERT_EQ(0, pthread_create(&t, 0, idle_thread, (void *)&stop));
  struct sched_param sp = {20};
  UEXPECT_EQ(0, pthread_setschedparam(t, SCHED_RR, &sp));
  int policy = -1;
  /* Sentinel values of -1 ensure policy and priority come from the get call. */
  sp.sched_priority = -1;
  UEXPECT_EQ(0, pthread_getschedparam(t, &policy, &sp));
  UEXPECT_EQ(SCHED_RR, policy);
  UEXPECT_EQ(20, sp.sched_priority);
  stop = 1;
  UEXPECT_EQ(0, pthread_join(t, 0));
}

/* Two processes on CPU 0 take turns: each advances the shared counter on its own parity and
 * yields otherwise. Without yield giving the CPU away, the waiting one spins out its slice. */
UTEST(sched, yield_ping_pong_on_one_cpu) {
  enum { kTurns = 10000 };
  volatile int *turn = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(turn != MAP_FAILED);
  *turn = 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  /* Pinned before the fork, so the child inherits the mask and both processes share CPU 0. */
  UASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  /* The parent (0) advances even values and the child (1) odd ones, so 0→1 is the parent's step
     and 1→2 the child's; each makes 5000 of the 10000 steps. */
  int mine = pid == 0;
  long yields = 0;
  while (*turn < kTurns) {
    if ((*turn & 1) == mine) {
      /* Atomic, because the counter lives in memory shared between the two processes. */
      __atomic_add_fetch(turn, 1, __ATOMIC_SEQ_CST);
    } else {
      UEXPECT_EQ(0, sched_yield());
      yields++;
    }
  }
  if (pid == 0) _exit(0);
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
  UEXPECT_TRUE(*turn >= kTurns);
}

/* Fields of /proc/PID/stat by their number (counting from 1, the pid), after the name in
 * parentheses; 0 when the file or the field is missing. */
static int stat_fields(const char *path, char *comm, size_t comm_len, long *fields, int n) {
  char text[1024];
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  /* Holds at most 1023 bytes so the terminator fits; strrchr finds the last ')', since the name
     itself may hold one. */
  size_t len = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[len] = 0;
  char *open = strchr(text, '('), *close = strrchr(text, ')');
  if (!open || !close || close < open) return 0;
  snprintf(comm, comm_len, "%.*s", (int)(close - open - 1), open + 1);
  char *p = close + 1;
  /* fields is indexed by field number and needs n + 1 entries; field 3, the state letter, is
     stored as 0. */
  for (int i = 3; i <= n; i++) {
    while (*p == ' ') p++;
    if (!*p) return 0;
    if (i == 3) {
      p++; /* the state letter */
      fields[i] = 0;
    } else {
      fields[i] = strtol(p, &p, 10);
    }
  }
  return 1;
}

/* The grace-period threads take the real-time priority of "rcutree.kthread_prio=N" (the
 * user-sched-rcu-kthread-prio entry boots with 5) and stay normal without it. */
UTEST(sched, rcu_threads_follow_kthread_prio) {
  mount_proc();
  char cmdline[1024] = "";
  FILE *f = fopen("/proc/cmdline", "r");
  UASSERT_TRUE(f != NULL);
  if (!fgets(cmdline, sizeof(cmdline), f)) cmdline[0] = 0;
  fclose(f);
  const char *opt = strstr(cmdline, "rcutree.kthread_prio=");
  /* 0 when the option is absent, meaning the threads should stay normal. */
  const long prio = opt ? atol(opt + strlen("rcutree.kthread_prio=")) : 0;
  int seen = 0;
  DIR *d = opendir("/proc");
  UASSERT_TRUE(d != NULL);
  struct dirent *e;
  while ((e = readdir(d))) {
    /* Only names starting with 1 to 9 are process directories. */
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300], comm[32];
    long fields[42] = {0};
    snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
    if (!stat_fields(path, comm, sizeof(comm), fields, 41)) continue;
    if (strcmp(comm, "rcu_sched") && strcmp(comm, "rcu_bh")) continue;
    seen++;
    /* priority (18), rt_priority (40), policy (41) */
    UEXPECT_EQ(prio ? -1 - prio : 20, fields[18]);
    UEXPECT_EQ(prio, fields[40]);
    UEXPECT_EQ(prio ? SCHED_FIFO : SCHED_OTHER, fields[41]);
  }
  closedir(d);
  /* Exactly the two threads named rcu_sched and rcu_bh must be found. */
  UEXPECT_EQ(2, seen);
}
