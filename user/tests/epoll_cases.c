/* epoll through the C library: level, edge and one-shot watches on pipes, the errors of
 * epoll_ctl and epoll_wait, signal masks, nesting, the instance inside poll() and across fork,
 * the per-user limit, and what fstat, /proc and fdinfo show of an instance. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

static int add(int epfd, int fd, unsigned int events, unsigned long long data) {
  struct epoll_event ev = {.events = events, .data.u64 = data};
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}
static int mod(int epfd, int fd, unsigned int events, unsigned long long data) {
  struct epoll_event ev = {.events = events, .data.u64 = data};
  return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}
/* Events reported by a wait that does not block: the count, the first record in *ev. */
static int peek(int epfd, struct epoll_event *ev) { return epoll_wait(epfd, ev, 1, 0); }

/* /proc, mounted for the cases that read it: whether `path` is there. */
static int proc_has(const char *path) {
  mkdir("/proc", 0555);
  if (access("/proc/sys", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) != 0)
    printf("utest: mount of /proc: %s\n", strerror(errno));
  return access(path, F_OK) == 0;
}
/* Each row is one watch mode: the reports expected from three non-blocking waits after data
   arrives, then from one wait after a further write. A level watch reports while bytes remain, an
   edge watch once per arrival, and a one-shot watch once and then not again until MOD re-arms it. */
UTEST(epoll, level_edge_and_oneshot_on_a_pipe) {
  static const struct {
    unsigned int flags;
    int reports[3]; /* reports of three waits after one write */
    int after_second_write;
  } cases[] = {
      {0, {1, 1, 1}, 1},
      {EPOLLET, {1, 0, 0}, 1},
      {EPOLLONESHOT, {1, 0, 0}, 0},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    int p[2];
    UASSERT_EQ(0, pipe(p));
    int epfd = epoll_create1(0);
    UASSERT_TRUE(epfd >= 0);
    /* The data value is offset by the row index, so a report carrying another row's value would
       not match. */
    UASSERT_EQ(0, add(epfd, p[0], EPOLLIN | cases[i].flags, 0x1234567890ull + i));
    /* Two writes before the first wait are one report for an edge watch. */
    UEXPECT_EQ(1, write(p[1], "a", 1));
    /* For the edge row two bytes arrive before the first wait, yet reports stays {1, 0, 0}: the
       two arrivals count as one edge. */
    if (cases[i].flags == EPOLLET) UEXPECT_EQ(1, write(p[1], "b", 1));
    for (int w = 0; w < 3; w++) {
      struct epoll_event ev = {0, {0}};
      /* ev is zeroed per wait so that a wait reporting nothing leaves no stale record to compare. */
      UEXPECT_EQ(cases[i].reports[w], peek(epfd, &ev));
      if (cases[i].reports[w]) {
        UEXPECT_EQ(EPOLLIN, ev.events);
        UEXPECT_EQ(0x1234567890ull + i, ev.data.u64);
      }
    }
    struct epoll_event ev;
    /* A new byte gives the level and edge watches a fresh report (1), while the one-shot watch,
       disarmed by its first report, stays at 0. */
    UEXPECT_EQ(1, write(p[1], "c", 1));
    UEXPECT_EQ(cases[i].after_second_write, peek(epfd, &ev));
    if (cases[i].flags == EPOLLONESHOT) {
      /* Re-arming with data 5 reports at once, because bytes are already queued; the record
         carries the new data. */
      UEXPECT_EQ(0, mod(epfd, p[0], EPOLLIN | EPOLLONESHOT, 5));
      UEXPECT_EQ(1, peek(epfd, &ev));
      UEXPECT_EQ(5, ev.data.u64);
    }
    /* Drained: nothing to report. */
    char buf[8];
    UEXPECT_TRUE(read(p[0], buf, sizeof(buf)) > 0);
    /* Only the level watch is checked after the read; with the pipe empty its report must fall to
       0. */
    if (cases[i].flags == 0) UEXPECT_EQ(0, peek(epfd, &ev));
    close(p[0]);
    close(p[1]);
    close(epfd);
  }
}

UTEST(epoll, ctl_errors) {
  int p[2];
  UASSERT_EQ(0, pipe(p));
  int e1 = epoll_create(1), e2 = epoll_create1(0);
  UASSERT_TRUE(e1 >= 0 && e2 >= 0);
  /* d is a second descriptor for the same pipe end, so it is a separate watch: re-adding p[0]
     gives EEXIST, adding d succeeds, and one byte yields two reports. */
  int d = dup(p[0]);
  UEXPECT_EQ(0, add(e1, p[0], EPOLLIN, 1));
  UEXPECT_ERRNO(EEXIST, add(e1, p[0], EPOLLIN, 1));
  UEXPECT_EQ(0, add(e1, d, EPOLLIN, 2));
  UEXPECT_EQ(1, write(p[1], "x", 1));
  struct epoll_event ev[4];
  UEXPECT_EQ(2, epoll_wait(e1, ev, 4, 0));

  /* An instance may not watch itself, and once e1 watches e2, e2 watching e1 would close a loop,
     so it is refused with ELOOP. */
  UEXPECT_ERRNO(EINVAL, add(e1, e1, EPOLLIN, 0));
  UEXPECT_EQ(0, add(e1, e2, EPOLLIN, 0));
  UEXPECT_ERRNO(ELOOP, add(e2, e1, EPOLLIN, 0));

  int reg = open("/tests/utest", O_RDONLY);
  UASSERT_TRUE(reg >= 0);
  UEXPECT_ERRNO(EPERM, add(e1, reg, EPOLLIN, 0));
  close(reg);
  UEXPECT_ERRNO(EBADF, add(e1, 999, EPOLLIN, 0));
  UEXPECT_ERRNO(EBADF, add(999, p[0], EPOLLIN, 0));
  /* p[0] is a pipe and not an instance, so using it as the epoll descriptor gives EINVAL. */
  UEXPECT_ERRNO(EINVAL, add(p[0], p[1], EPOLLIN, 0));
  UEXPECT_ERRNO(ENOENT, epoll_ctl(e2, EPOLL_CTL_DEL, p[1], NULL));
  UEXPECT_ERRNO(ENOENT, mod(e2, p[1], EPOLLOUT, 0));
  UEXPECT_ERRNO(EFAULT, epoll_ctl(e2, EPOLL_CTL_ADD, p[1], (struct epoll_event *)8));
  UEXPECT_ERRNO(EINVAL, epoll_ctl(e2, 4, p[1], &ev[0]));

  /* EPOLLEXCLUSIVE: not with MOD, not with EPOLLPRI, not on an instance. */
  UEXPECT_EQ(0, add(e2, p[1], EPOLLOUT | EPOLLEXCLUSIVE, 0));
  /* Once a watch holds EPOLLEXCLUSIVE, every MOD on it is refused, even one that omits the flag. */
  UEXPECT_ERRNO(EINVAL, mod(e2, p[1], EPOLLOUT | EPOLLEXCLUSIVE, 0));
  UEXPECT_ERRNO(EINVAL, mod(e2, p[1], EPOLLOUT, 0));
  UEXPECT_ERRNO(EINVAL, add(e2, p[0], EPOLLIN | EPOLLPRI | EPOLLEXCLUSIVE, 0));
  int e3 = epoll_create1(0);
  UEXPECT_ERRNO(EINVAL, add(e3, e2, EPOLLIN | EPOLLEXCLUSIVE, 0));
}

/* A chain of five instances may get a head; a chain of six may not. */
UTEST(epoll, nesting_limit) {
  /* The adds on this line build the chain e1 to e5. The next adds give it the head e0, then
     lengthen it below e1 to six instances (e1 to e6), so a new head e7 on e1 is refused. */
  int e[8];
  for (int i = 0; i < 8; i++) UASSERT_TRUE((e[i] = epoll_create1(0)) >= 0);
  for (int i = 1; i < 5; i++) UEXPECT_EQ(0, add(e[i], e[i + 1], EPOLLIN, 0));
  UEXPECT_EQ(0, add(e[0], e[1], EPOLLIN, 0));
  UEXPECT_EQ(0, add(e[5], e[6], EPOLLIN, 0));
  UEXPECT_ERRNO(ELOOP, add(e[7], e[1], EPOLLIN, 0));
}

UTEST(epoll, closed_watched_pipe) {
  int p[2];
  UASSERT_EQ(0, pipe(p));
  int epfd = epoll_create1(0);
  UASSERT_EQ(0, add(epfd, p[0], EPOLLIN, 9));
  UEXPECT_EQ(1, write(p[1], "x", 1));
  int old = p[0];
  /* Closing the only descriptor of the watched file ends the watch: the pending byte is not
     reported, and DEL by the closed number gives EBADF. */
  close(p[0]);
  struct epoll_event ev;
  UEXPECT_EQ(0, peek(epfd, &ev));
  UEXPECT_ERRNO(EBADF, epoll_ctl(epfd, EPOLL_CTL_DEL, old, NULL));
  int again[2];
  UASSERT_EQ(0, pipe(again));
  /* The new pipe takes the lowest free number, the old one. DEL then gives ENOENT, because the
     watch belonged to the old file and not to the number. */
  UASSERT_EQ(old, again[0]);
  UEXPECT_ERRNO(ENOENT, epoll_ctl(epfd, EPOLL_CTL_DEL, old, NULL));
}

UTEST(epoll, wait_arguments_and_timeouts) {
  int p[2];
  UASSERT_EQ(0, pipe(p));
  int epfd = epoll_create1(0);
  UASSERT_EQ(0, add(epfd, p[1], EPOLLOUT, 0));
  struct epoll_event ev;
  UEXPECT_ERRNO(EINVAL, epoll_wait(epfd, &ev, 0, 0));
  volatile int too_many = 134217728; /* one record past 2 GB */
  UEXPECT_ERRNO(EINVAL, epoll_wait(epfd, &ev, too_many, 0));
  UEXPECT_ERRNO(EBADF, epoll_wait(999, &ev, 1, 0));
  UEXPECT_ERRNO(EINVAL, epoll_wait(p[0], &ev, 1, 0));
  /* The page is mapped and then unmapped, so its address is known to be unmapped when epoll_wait
     stores into it. */
  void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(page != MAP_FAILED);
  munmap(page, 4096);
  UEXPECT_ERRNO(EFAULT, epoll_wait(epfd, (struct epoll_event *)page, 1, 0));
  /* Still ready afterwards: the failed store lost nothing. */
  UEXPECT_EQ(1, epoll_wait(epfd, &ev, 1, 0));

  /* With its only watch removed the instance reports nothing, so the 100 ms wait must time out,
     and the elapsed time must lie in [100, 200) ms. */
  UASSERT_EQ(0, epoll_ctl(epfd, EPOLL_CTL_DEL, p[1], NULL));
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  UEXPECT_EQ(0, epoll_wait(epfd, &ev, 1, 0));
  UEXPECT_EQ(0, epoll_wait(epfd, &ev, 1, 100));
  clock_gettime(CLOCK_MONOTONIC, &b);
  /* A negative nanosecond difference is absorbed by the seconds term: from 1.9 s to 2.05 s gives
     1000 - 850 = 150 ms. */
  long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
  UEXPECT_TRUE(ms >= 100 && ms < 200);
}

UTEST(epoll, create_flags) {
  /* epoll_create1 accepts only EPOLL_CLOEXEC, so flag 1 is EINVAL, and epoll_create needs a size
     above zero. */
  UEXPECT_ERRNO(EINVAL, epoll_create1(1));
  UEXPECT_ERRNO(EINVAL, epoll_create(0));
  int e = epoll_create1(EPOLL_CLOEXEC);
  UASSERT_TRUE(e >= 0);
  UEXPECT_EQ(FD_CLOEXEC, fcntl(e, F_GETFD));
  int f = epoll_create(1);
  UEXPECT_EQ(0, fcntl(f, F_GETFD));
  UEXPECT_EQ(O_RDWR, fcntl(f, F_GETFL) & O_ACCMODE);
}

static volatile sig_atomic_t handled;
static void on_usr1(int sig) { (void)sig; handled = 1; }

UTEST(epoll, pwait_mask) {
  signal(SIGUSR1, on_usr1);
  sigset_t block, none, now;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, NULL);
  int epfd = epoll_create1(0);
  struct epoll_event ev;
  sigemptyset(&none);
  /* The kernel's mask is 16 bytes. */
  errno = 0;
  /* The raw call passes a signal-set size of 8 and is refused; the C library's wrapper passes the
     kernel's size. */
  UEXPECT_EQ(-1, syscall(SYS_epoll_pwait, epfd, &ev, 1, 0, &none, 8));
  UEXPECT_EQ(EINVAL, errno);

  pid_t parent = getpid();
  /* SIGUSR1 is blocked, but epoll_pwait waits with an empty mask. The child's signal, sent 20 ms
     later, therefore reaches the handler during the wait, which returns EINTR, and the blocking
     mask is back in force afterwards. */
  pid_t child = fork();
  if (child == 0) {
    usleep(20000);
    kill(parent, SIGUSR1);
    _exit(0);
  }
  handled = 0;
  UEXPECT_ERRNO(EINTR, epoll_pwait(epfd, &ev, 1, 2000, &none));
  UEXPECT_EQ(1, handled);
  sigprocmask(SIG_BLOCK, NULL, &now);
  UEXPECT_TRUE(sigismember(&now, SIGUSR1));
  waitpid(child, NULL, 0);
}

UTEST(epoll, instance_in_poll_and_across_fork) {
  int p[2];
  UASSERT_EQ(0, pipe(p));
  int epfd = epoll_create1(0);
  UASSERT_EQ(0, add(epfd, p[0], EPOLLIN, 1));
  struct pollfd pf = {epfd, POLLIN, 0};
  /* An instance is itself pollable: it is readable once any of its watches is ready. */
  UEXPECT_EQ(0, poll(&pf, 1, 0));
  UEXPECT_EQ(1, write(p[1], "x", 1));
  UEXPECT_EQ(1, poll(&pf, 1, 0));
  UEXPECT_EQ(POLLIN, pf.revents);

  /* One instance in both processes: the child's watch is reported to the parent. */
  int q[2];
  UASSERT_EQ(0, pipe(q));
  pid_t child = fork();
  /* The child adds a watch to its copy of the same instance. The empty pipe's write end is
     writable, so the parent sees two reports: the byte in p and the child's watch with data 77. */
  if (child == 0) _exit(add(epfd, q[1], EPOLLOUT, 77) == 0 ? 0 : 1);
  int status = -1;
  waitpid(child, &status, 0);
  UEXPECT_EQ(0, status);
  struct epoll_event ev[4];
  int n = epoll_wait(epfd, ev, 4, 0);
  UEXPECT_EQ(2, n);
  int seen = 0;
  for (int i = 0; i < n; i++) seen |= ev[i].data.u64 == 77;
  UEXPECT_EQ(1, seen);
}

UTEST(epoll, per_user_limit) {
  const char *path = "/proc/sys/fs/epoll/max_user_watches";
  UASSERT_TRUE(proc_has(path));
  char saved[32] = "";
  FILE *f = fopen(path, "r");
  UASSERT_TRUE(f != NULL);
  UASSERT_TRUE(fgets(saved, sizeof(saved), f) != NULL);
  fclose(f);
  UEXPECT_TRUE(atol(saved) > 0);
  int p[2];
  UASSERT_EQ(0, pipe(p));
  int epfd = epoll_create1(0);
  f = fopen(path, "w");
  UASSERT_TRUE(f != NULL);
  /* With the limit at 10, ten watches fit and the eleventh gives ENOSPC. Writing back the saved
     text, newline included, lets it in. */
  fputs("10\n", f);
  fclose(f);
  int fds[11];
  /* Each watch needs its own descriptor, so the same pipe end is duplicated eleven times. */
  for (int i = 0; i < 11; i++) fds[i] = dup(p[0]);
  for (int i = 0; i < 10; i++) UEXPECT_EQ(0, add(epfd, fds[i], EPOLLIN, i));
  UEXPECT_ERRNO(ENOSPC, add(epfd, fds[10], EPOLLIN, 10));
  f = fopen(path, "w");
  UASSERT_TRUE(f != NULL);
  fputs(saved, f);
  fclose(f);
  UEXPECT_EQ(0, add(epfd, fds[10], EPOLLIN, 10));
}

UTEST(epoll, what_stat_proc_and_fdinfo_show) {
  int a = epoll_create1(0), b = epoll_create1(0);
  struct stat sa, sb;
  UASSERT_EQ(0, fstat(a, &sa));
  UASSERT_EQ(0, fstat(b, &sb));
  /* Every instance shares one anonymous inode, so two instances show the same device and inode
     number. */
  UEXPECT_EQ(sa.st_dev, sb.st_dev);
  UEXPECT_EQ(sa.st_ino, sb.st_ino);
  UASSERT_TRUE(proc_has("/proc/self/fdinfo"));
  char path[64], link[64] = "";
  snprintf(path, sizeof(path), "/proc/self/fd/%d", a);
  UEXPECT_EQ(22, readlink(path, link, sizeof(link) - 1));
  UEXPECT_EQ(0, strcmp(link, "anon_inode:[eventpoll]"));

  int p[2];
  UASSERT_EQ(0, pipe(p));
  /* The pipe end is placed at descriptor 5 so that the fdinfo line can be compared as fixed text. */
  UASSERT_EQ(5, dup2(p[0], 5));
  UASSERT_EQ(0, add(a, 5, EPOLLIN, 0x1234));
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", a);
  FILE *f = fopen(path, "r");
  UASSERT_TRUE(f != NULL);
  char line[128];
  int found = 0;
  while (fgets(line, sizeof(line), f))
    if (strcmp(line, "tfd:        5 events:       19 data:             1234\n") == 0) found = 1;
  fclose(f);
  UEXPECT_EQ(1, found);
}

/* EPOLLWAKEUP needs the capability to block suspend: without it the bit is dropped. */
UTEST(epoll, wakeup_bit_needs_capability) {
  UASSERT_TRUE(proc_has("/proc/self/fdinfo"));
  static const struct {
    int as_user;
    const char *want;
  } cases[] = {
      {0, "tfd:        5 events: 20000019 data:                7\n"},
      {1, "tfd:        5 events:       19 data:                7\n"},
  };
  for (int i = 0; i < 2; i++) {
    pid_t child = fork();
    if (child == 0) {
      int p[2];
      if (pipe(p) || dup2(p[0], 5) != 5) _exit(3);
      int e = epoll_create1(0);
      char path[64], line[128];
      snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", e);
      /* Opened while still root: the record is written when it is read. */
      FILE *f = fopen(path, "r");
      if (!f) _exit(5);
      /* The user case drops to uid 1000 only after the fdinfo file is open and before the add, so
         the add is made without the capability. */
      if (cases[i].as_user && setuid(1000) != 0) _exit(2);
      if (add(e, 5, EPOLLIN | EPOLLWAKEUP, 7)) _exit(4);
      int found = 0;
      while (fgets(line, sizeof(line), f))
        if (strcmp(line, cases[i].want) == 0) found = 1;
      /* The distinct exit codes tell which step failed, and the parent expects 0. */
      _exit(found ? 0 : 6);
    }
    int status = -1;
    waitpid(child, &status, 0);
    UEXPECT_EQ(0, status);
  }
}

static void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

/* A child on CPU 1 and the parent waiting on CPU 0 trade bytes through two pipes, one wait per
 * byte: a lost wake-up stalls one side until its five-second time-out. */
UTEST(epoll, ping_pong_thousand_bytes) {
  int to_child[2], to_parent[2];
  UASSERT_EQ(0, pipe(to_child));
  UASSERT_EQ(0, pipe(to_parent));
  pin_to(0);
  pid_t child = fork();
  if (child == 0) {
    pin_to(1);
    int e = epoll_create1(0);
    add(e, to_child[0], EPOLLIN, 0);
    for (int i = 0; i < 1000; i++) {
      struct epoll_event ev;
      char c;
      if (epoll_wait(e, &ev, 1, 5000) != 1 || read(to_child[0], &c, 1) != 1) _exit(1);
      if (write(to_parent[1], &c, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  int e = epoll_create1(0);
  UASSERT_EQ(0, add(e, to_parent[0], EPOLLIN, 0));
  int lost = 0;
  /* The parent sends byte i and waits for its echo. lost holds the 1-based round of the first
     failure, so 0 means all 1000 bytes came back in order. */
  for (int i = 0; i < 1000 && !lost; i++) {
    char c = (char)i, back = 0;
    struct epoll_event ev;
    if (write(to_child[1], &c, 1) != 1 || epoll_wait(e, &ev, 1, 5000) != 1 || read(to_parent[0], &back, 1) != 1 ||
        back != c)
      lost = i + 1;
  }
  UEXPECT_EQ(0, lost);
  int status = -1;
  waitpid(child, &status, 0);
  UEXPECT_EQ(0, status);
}
