/* Event counters through the C library: semaphore mode, the ceiling, the size and flag errors,
 * wakes across processes, fdinfo and a read into an unmapped page; and the three event
 * descriptors watched together by one epoll instance. (The wake at close is the in-kernel
 * suite's: every user poller holds the file open.) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* The line of /proc/self/fdinfo/FD that starts with `key`, copied to `out` (without the newline);
 * 0, or -1 when there is none. Mounts /proc when needed. Shared by the descriptor suites. */
int eventfd_suite_fdinfo(int fd, const char *key, char *out, size_t size) {
  mkdir("/proc", 0555);
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
  char path[64], text[512];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
  int f = open(path, O_RDONLY);
  if (f < 0) return -1;
  ssize_t n = read(f, text, sizeof(text) - 1);
  close(f);
  if (n <= 0) return -1;
  text[n] = 0;
  for (char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
    if (strncmp(line, key, strlen(key)) != 0) continue;
    size_t len = strcspn(line, "\n");
    if (len >= size) len = size - 1;
    memcpy(out, line, len);
    out[len] = 0;
    return 0;
  }
  return -1;
}

/* A page that is mapped no more. */
void *eventfd_suite_unmapped_page(void) {
  void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  munmap(p, 4096);
  return p;
}

static uint64_t rd(int fd, ssize_t *got) {
  uint64_t v = 0;
  *got = read(fd, &v, sizeof(v));
  return v;
}
static ssize_t wr(int fd, uint64_t v) { return write(fd, &v, sizeof(v)); }

UTEST(eventfd, counter_table) {
  /* Semaphore mode: five reads of 1, then EAGAIN. */
  int fd = eventfd(5, EFD_SEMAPHORE | EFD_NONBLOCK);
  UASSERT_TRUE(fd >= 0);
  ssize_t got;
  for (int i = 0; i < 5; i++) {
    UEXPECT_EQ(1, rd(fd, &got));
    UEXPECT_EQ(8, got);
  }
  rd(fd, &got);
  UEXPECT_EQ(-1, got);
  UEXPECT_EQ(EAGAIN, errno);
  close(fd);

  /* The ceiling: all-ones minus 1 fits, then nothing more; readable but not writable. */
  fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  UASSERT_TRUE(fd >= 0);
  UEXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD));
  UEXPECT_EQ(8, wr(fd, 0xfffffffffffffffeull));
  UEXPECT_ERRNO(EAGAIN, wr(fd, 1));
  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  UEXPECT_EQ(1, poll(&p, 1, 0));
  UEXPECT_EQ(POLLIN, p.revents);
  UEXPECT_ERRNO(EINVAL, wr(fd, 0xffffffffffffffffull));
  /* Sizes below 8 bytes. */
  char seven[7] = {0};
  UEXPECT_ERRNO(EINVAL, read(fd, seven, 7));
  UEXPECT_ERRNO(EINVAL, write(fd, seven, 7));
  /* A read takes everything, a write of 0 adds nothing but succeeds. */
  UEXPECT_EQ(0xfffffffffffffffeull, rd(fd, &got));
  UEXPECT_EQ(8, wr(fd, 0));
  uint64_t none;
  UEXPECT_ERRNO(EAGAIN, read(fd, &none, 8));
  close(fd);

  /* Unknown flags, from glibc and from the plain call. */
  UEXPECT_ERRNO(EINVAL, eventfd(0, 2));
  UEXPECT_ERRNO(EINVAL, syscall(SYS_eventfd2, 0, 2));
  fd = syscall(SYS_eventfd, 3);
  UASSERT_TRUE(fd >= 0);
  eventfd_t v = 0;
  UEXPECT_EQ(0, eventfd_read(fd, &v));
  UEXPECT_EQ(3, v);
  close(fd);
}

UTEST(eventfd, blocked_reader_in_a_child_woken_by_a_write) {
  int fd = eventfd(0, 0);
  UASSERT_TRUE(fd >= 0);
  pid_t child = fork();
  if (child == 0) {
    ssize_t got;
    uint64_t v = rd(fd, &got);
    _exit(got == 8 && v == 3 ? 0 : 1);
  }
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, NULL);
  UEXPECT_EQ(0, eventfd_write(fd, 3));
  int status = -1;
  UEXPECT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_EQ(0, status);
  close(fd);
}

UTEST(eventfd, fdinfo_and_unmapped_read) {
  int fd = eventfd(0, EFD_NONBLOCK);
  UASSERT_TRUE(fd >= 0);
  UEXPECT_EQ(8, wr(fd, 5));
  char line[80];
  UASSERT_EQ(0, eventfd_suite_fdinfo(fd, "eventfd-count:", line, sizeof(line)));
  UEXPECT_EQ(0, strcmp(line, "eventfd-count:                5"));
  /* A read into an unmapped page fails and takes nothing. */
  void *hole = eventfd_suite_unmapped_page();
  UASSERT_TRUE(hole != NULL);
  UEXPECT_ERRNO(EFAULT, read(fd, hole, 8));
  ssize_t got;
  UEXPECT_EQ(5, rd(fd, &got));
  UEXPECT_EQ(8, got);
  close(fd);
}

UTEST(eventfd, three_descriptors_in_one_epoll) {
  int ep = epoll_create1(0);
  int efd = eventfd(0, EFD_NONBLOCK);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int sfd = signalfd(-1, &set, SFD_NONBLOCK);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  UASSERT_TRUE(ep >= 0 && efd >= 0 && sfd >= 0 && tfd >= 0);
  int fds[3] = {efd, sfd, tfd};
  for (int i = 0; i < 3; i++) {
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 100 + i};
    UASSERT_EQ(0, epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev));
  }
  struct epoll_event out[3];
  UEXPECT_EQ(0, epoll_wait(ep, out, 3, 0));

  /* Each source in turn: exactly its own watch is reported, then drained. */
  struct itimerspec its = {{0, 0}, {0, 10 * 1000 * 1000}};
  for (int i = 0; i < 3; i++) {
    if (i == 0) eventfd_write(efd, 1);
    if (i == 1) kill(getpid(), SIGUSR1);
    if (i == 2) UEXPECT_EQ(0, timerfd_settime(tfd, 0, &its, NULL));
    UEXPECT_EQ(1, epoll_wait(ep, out, 3, 1000));
    UEXPECT_EQ(100 + i, out[0].data.u64);
    UEXPECT_EQ(EPOLLIN, out[0].events);
    char buf[128];
    UEXPECT_TRUE(read(fds[i], buf, sizeof(buf)) > 0);
    UEXPECT_EQ(0, epoll_wait(ep, out, 3, 0));
  }

  /* Their links name them. */
  const char *names[3] = {"anon_inode:[eventfd]", "anon_inode:[signalfd]", "anon_inode:[timerfd]"};
  char line[8];
  eventfd_suite_fdinfo(efd, "pos:", line, sizeof(line)); /* mounts /proc */
  for (int i = 0; i < 3; i++) {
    char path[64], link[64] = {0};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fds[i]);
    UEXPECT_TRUE(readlink(path, link, sizeof(link) - 1) > 0);
    UEXPECT_EQ(0, strcmp(link, names[i]));
  }
  close(efd);
  close(sfd);
  close(tfd);
  close(ep);
  sigprocmask(SIG_UNBLOCK, &set, NULL);
}
