/* Signal descriptors through the C library: the set and size errors, reads of one and two
 * records, the records of a child's exit, of sigqueue and of a POSIX timer, a set change waking
 * a reader in another thread, fdinfo, a read into an unmapped page, and epoll watches (with the
 * hook of an exited child detached). */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

int eventfd_suite_fdinfo(int fd, const char *key, char *out, size_t size);
void *eventfd_suite_unmapped_page(void);

/* Blocks `sigs` (0-terminated) and returns a signal descriptor for them with `flags`. */
static int block_and_open(const int *sigs, int flags, sigset_t *set) {
  sigemptyset(set);
  for (; *sigs; sigs++) sigaddset(set, *sigs);
  sigprocmask(SIG_BLOCK, set, NULL);
  return signalfd(-1, set, flags);
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, NULL);
}

UTEST(signalfd, errors_and_two_records_in_one_read) {
  /* SIGKILL and SIGSTOP are dropped from the set: nothing to read. */
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGKILL);
  sigaddset(&only, SIGSTOP);
  int fd = signalfd(-1, &only, SFD_NONBLOCK);
  UASSERT_TRUE(fd >= 0);
  struct signalfd_siginfo rec[3];
  UEXPECT_ERRNO(EAGAIN, read(fd, rec, sizeof(rec[0])));
  close(fd);

  UEXPECT_ERRNO(EINVAL, syscall(SYS_signalfd4, -1, &only, 8, 0));
  UEXPECT_ERRNO(EINVAL, syscall(SYS_signalfd4, -1, &only, 16, 1));
  UEXPECT_ERRNO(EINVAL, syscall(SYS_signalfd4, -1, (void *)16, 16, 0)); /* unreadable mask */
  UEXPECT_ERRNO(EBADF, signalfd(1000, &only, 0));
  UEXPECT_ERRNO(EINVAL, signalfd(0, &only, 0)); /* not a signal descriptor */

  sigset_t set;
  fd = block_and_open((int[]){SIGUSR1, SIGUSR2, 0}, SFD_NONBLOCK, &set);
  UASSERT_TRUE(fd >= 0);
  UEXPECT_ERRNO(EINVAL, read(fd, rec, 100));
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGUSR2);
  UEXPECT_EQ(256, read(fd, rec, sizeof(rec)));
  UEXPECT_EQ(SIGUSR1, rec[0].ssi_signo);
  UEXPECT_EQ(SIGUSR2, rec[1].ssi_signo);
  UEXPECT_EQ(SI_USER, rec[0].ssi_code);
  UEXPECT_EQ(getpid(), rec[0].ssi_pid);
  UEXPECT_EQ(0, rec[0].ssi_uid);
  UEXPECT_ERRNO(EAGAIN, read(fd, rec, sizeof(rec)));
  close(fd);
}

UTEST(signalfd, child_exit_record) {
  sigset_t set;
  int fd = block_and_open((int[]){SIGCHLD, 0}, 0, &set);
  UASSERT_TRUE(fd >= 0);
  pid_t child = fork();
  if (child == 0) {
    /* 100 ms of user time. */
    struct timespec a, b;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    while ((b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec) < 100000000ll);
    _exit(7);
  }
  struct signalfd_siginfo rec;
  UASSERT_EQ(sizeof(rec), read(fd, &rec, sizeof(rec)));
  UEXPECT_EQ(SIGCHLD, rec.ssi_signo);
  UEXPECT_EQ(CLD_EXITED, rec.ssi_code);
  UEXPECT_EQ(child, rec.ssi_pid);
  UEXPECT_EQ(0, rec.ssi_uid);
  UEXPECT_EQ(7, rec.ssi_status);
  /* About ten clock ticks of user and system time together. */
  UEXPECT_TRUE(rec.ssi_utime + rec.ssi_stime >= 8 && rec.ssi_utime + rec.ssi_stime <= 13);
  waitpid(child, NULL, 0);
  close(fd);
}

UTEST(signalfd, sigqueue_and_timer_records) {
  sigset_t set;
  int fd = block_and_open((int[]){SIGUSR1, SIGRTMIN + 1, 0}, SFD_NONBLOCK, &set);
  UASSERT_TRUE(fd >= 0);
  struct signalfd_siginfo rec;
  UEXPECT_EQ(0, sigqueue(getpid(), SIGUSR1, (union sigval){.sival_int = 42}));
  UASSERT_EQ(sizeof(rec), read(fd, &rec, sizeof(rec)));
  UEXPECT_EQ(SI_QUEUE, rec.ssi_code);
  UEXPECT_EQ(42, rec.ssi_int);
  UEXPECT_EQ(getpid(), rec.ssi_pid);

  /* A periodic POSIX timer missing a few periods while its signal is pending. */
  struct sigevent sev = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGRTMIN + 1};
  sev.sigev_value.sival_ptr = (void *)0x12345678;
  timer_t t;
  UASSERT_EQ(0, timer_create(CLOCK_MONOTONIC, &sev, &t));
  struct itimerspec its = {{0, 1000000}, {0, 1000000}};
  UASSERT_EQ(0, timer_settime(t, 0, &its, NULL));
  sleep_ms(10);
  UASSERT_EQ(sizeof(rec), read(fd, &rec, sizeof(rec)));
  timer_delete(t);
  UEXPECT_EQ(SIGRTMIN + 1, rec.ssi_signo);
  UEXPECT_EQ(SI_TIMER, rec.ssi_code);
  UEXPECT_EQ((uint32_t)(intptr_t)t, rec.ssi_tid);
  UEXPECT_TRUE(rec.ssi_overrun >= 5);
  UEXPECT_EQ(0x12345678, rec.ssi_ptr);
  UEXPECT_EQ(0x12345678, rec.ssi_int);
  close(fd);
}

/* A thread of the caller's group (raw clone: no futex-based join is needed) that blocks reading
 * `thread_fd` and records what it read. */
static int thread_fd;
static volatile int thread_result, thread_done;
static int reader_thread(void *arg) {
  (void)arg;
  struct signalfd_siginfo rec;
  long n = syscall(SYS_read, thread_fd, &rec, sizeof(rec));
  thread_result = n == (long)sizeof(rec) ? (int)rec.ssi_signo : -1;
  __atomic_store_n(&thread_done, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_exit, 0);
  return 0;
}

UTEST(signalfd, set_change_wakes_a_reader_in_another_thread) {
  sigset_t set;
  int fd = block_and_open((int[]){SIGUSR2, 0}, 0, &set);
  UASSERT_TRUE(fd >= 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, NULL);
  thread_fd = fd;
  static char stack[16384] __attribute__((aligned(16)));
  pid_t tid = clone(reader_thread, stack + sizeof(stack),
                    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, NULL);
  UASSERT_TRUE(tid > 0);
  /* SIGUSR1 is pending for the group but outside the set: the reader keeps sleeping. */
  kill(getpid(), SIGUSR1);
  sleep_ms(20);
  UEXPECT_EQ(0, thread_done);
  /* Widening the set through the same descriptor wakes it. */
  UEXPECT_EQ(fd, signalfd(fd, &usr1, 0));
  for (int i = 0; i < 100 && !__atomic_load_n(&thread_done, __ATOMIC_SEQ_CST); i++) sleep_ms(5);
  UEXPECT_EQ(1, thread_done);
  UEXPECT_EQ(SIGUSR1, thread_result);
  close(fd);
}

UTEST(signalfd, fdinfo_and_unmapped_read) {
  sigset_t set;
  int fd = block_and_open((int[]){SIGUSR1, 0}, SFD_NONBLOCK, &set);
  UASSERT_TRUE(fd >= 0);
  char line[80];
  UASSERT_EQ(0, eventfd_suite_fdinfo(fd, "sigmask:", line, sizeof(line)));
  UEXPECT_EQ(0, strcmp(line, "sigmask:\t00000000000000000000000000008000"));

  kill(getpid(), SIGUSR1);
  void *hole = eventfd_suite_unmapped_page();
  UASSERT_TRUE(hole != NULL);
  UEXPECT_ERRNO(EFAULT, read(fd, hole, sizeof(struct signalfd_siginfo)));
  sigset_t pending;
  sigpending(&pending);
  UEXPECT_EQ(1, sigismember(&pending, SIGUSR1));
  struct signalfd_siginfo rec;
  UEXPECT_EQ(sizeof(rec), read(fd, &rec, sizeof(rec)));
  UEXPECT_EQ(SIGUSR1, rec.ssi_signo);
  close(fd);
}

UTEST(signalfd, epoll_watch_and_exited_child_hook) {
  sigset_t set;
  int fd = block_and_open((int[]){SIGUSR1, 0}, SFD_NONBLOCK, &set);
  int ep = epoll_create1(0);
  UASSERT_TRUE(fd >= 0 && ep >= 0);
  struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 9}, out;
  UASSERT_EQ(0, epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev));
  UEXPECT_EQ(0, epoll_wait(ep, &out, 1, 0));
  kill(getpid(), SIGUSR1);
  UEXPECT_EQ(1, epoll_wait(ep, &out, 1, 1000));
  UEXPECT_EQ(9, out.data.u64);
  struct signalfd_siginfo rec;
  UEXPECT_EQ(sizeof(rec), read(fd, &rec, sizeof(rec)));

  /* A child hooks the instance on its own signal queue through a descriptor of its own, then
   * exits: its table goes, and the hook with it. */
  pid_t child = fork();
  if (child == 0) {
    int cfd = dup(fd);
    struct epoll_event cev = {.events = EPOLLIN, .data.u64 = 10};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev) != 0) _exit(1);
    struct epoll_event o;
    epoll_wait(ep, &o, 1, 0);
    _exit(0);
  }
  int status = -1;
  UEXPECT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_EQ(0, status);
  kill(getpid(), SIGUSR1);
  UEXPECT_TRUE(epoll_wait(ep, &out, 1, 100) >= 1);
  close(ep);
  close(fd);
}
