/* process_vm_readv and process_vm_writev between a parent and its forked child: argument checks,
 * short transfers at an unmapped segment, permissions, and a transfer larger than one pass. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PAGE 4096

/* A child that waits for its parent to end it; it shares the parent's layout after the fork. */
static pid_t idle_child(void) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

static void end_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

UTEST(process_vm, argument_checks_and_short_reads) {
  static char source[2 * PAGE] = "first segment";
  char *gap = mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(gap != MAP_FAILED);
  UASSERT_EQ(0, munmap(gap, PAGE));
  pid_t child = idle_child();
  UASSERT_TRUE(child > 0);

  char buf[64];
  struct iovec local = {buf, sizeof(buf)};
  struct iovec remote[2] = {{source, 16}, {gap, 16}};
  UEXPECT_ERRNO(EINVAL, process_vm_readv(child, &local, 1, remote, 1, 1));
  struct iovec empty = {buf, 0};
  UEXPECT_EQ(0, process_vm_readv(999999, &empty, 1, remote, 1, 0));
  UEXPECT_ERRNO(ESRCH, process_vm_readv(999999, &local, 1, remote, 1, 0));
  /* The second segment is unmapped: the first's bytes; the first unmapped: EFAULT. */
  memset(buf, 0, sizeof(buf));
  UEXPECT_EQ(16, process_vm_readv(child, &local, 1, remote, 2, 0));
  UEXPECT_EQ(0, strcmp(buf, "first segment"));
  UEXPECT_ERRNO(EFAULT, process_vm_readv(child, &local, 1, &remote[1], 1, 0));
  /* A segment of length zero is skipped. */
  struct iovec skip[2] = {{gap, 0}, {source, 5}};
  UEXPECT_EQ(5, process_vm_readv(child, &local, 1, skip, 2, 0));
  end_child(child);
}

/* 10 MB, more than one pinning pass, read from the child and written back to it intact. */
UTEST(process_vm, ten_megabytes_both_ways) {
  const size_t len = 10 << 20;
  unsigned char *area = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned char *copy = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(area != MAP_FAILED && copy != MAP_FAILED);
  for (size_t i = 0; i < len; i += 512) area[i] = (unsigned char)(i / 512 * 7 + 1);
  int ready[2], done[2];
  UASSERT_EQ(0, pipe(ready));
  UASSERT_EQ(0, pipe(done));
  pid_t child = fork();
  UASSERT_TRUE(child >= 0);
  if (child == 0) {
    /* Change the child's copy so the parent's write-back is visible, then report. */
    for (size_t i = 0; i < len; i += 512) area[i] ^= 0xff;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(done[0], &c, 1) != 1) _exit(2);
    for (size_t i = 0; i < len; i += 512)
      if (area[i] != (unsigned char)(i / 512 * 7 + 1)) _exit(1);
    _exit(0);
  }
  char c;
  UASSERT_EQ(1, read(ready[0], &c, 1));
  struct iovec local = {copy, len}, remote = {area, len};
  UEXPECT_EQ((long)len, process_vm_readv(child, &local, 1, &remote, 1, 0));
  size_t bad = 0;
  for (size_t i = 0; i < len; i += 512) bad += copy[i] != (unsigned char)((i / 512 * 7 + 1) ^ 0xff);
  UEXPECT_EQ(0, bad);
  /* Write the parent's bytes back over the child's. */
  struct iovec mine = {area, len};
  UEXPECT_EQ((long)len, process_vm_writev(child, &mine, 1, &remote, 1, 0));
  UASSERT_EQ(1, write(done[1], "d", 1));
  int status = 0;
  UASSERT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_TRUE(WIFEXITED(status));
  UEXPECT_EQ(0, WEXITSTATUS(status));
}

/* A caller that may not attach to a root target is refused with EPERM, not EACCES. */
UTEST(process_vm, unprivileged_caller_gets_eperm) {
  UASSERT_EQ(0, getuid());
  static char secret[16] = "root's bytes";
  pid_t parent = getpid();
  pid_t child = fork();
  UASSERT_TRUE(child >= 0);
  if (child == 0) {
    char buf[16];
    struct iovec local = {buf, sizeof(buf)}, remote = {secret, sizeof(secret)};
    if (setuid(1000)) _exit(3);
    long r = process_vm_readv(parent, &local, 1, &remote, 1, 0);
    _exit(r == -1 && errno == EPERM ? 0 : 1);
  }
  int status = 0;
  UASSERT_EQ(child, waitpid(child, &status, 0));
  UEXPECT_TRUE(WIFEXITED(status));
  UEXPECT_EQ(0, WEXITSTATUS(status));
}

/* Pages handed to a pipe by vmsplice are pinned user pages: they read back as they were. */
UTEST(process_vm, vmsplice_of_three_pages_reads_back) {
  static char pages[3 * PAGE] __attribute__((aligned(PAGE)));
  for (int i = 0; i < 3 * PAGE; i++) pages[i] = (char)(i * 31 + 5);
  int fds[2];
  UASSERT_EQ(0, pipe(fds));
  struct iovec iov = {pages, sizeof(pages)};
  UEXPECT_EQ(3 * PAGE, vmsplice(fds[1], &iov, 1, 0));
  static char back[3 * PAGE];
  size_t got = 0;
  while (got < sizeof(back)) {
    ssize_t n = read(fds[0], back + got, sizeof(back) - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  UEXPECT_EQ(3 * PAGE, got);
  UEXPECT_EQ(0, memcmp(pages, back, sizeof(back)));
  close(fds[0]);
  close(fds[1]);
}

/* MAP_POPULATE faults the pages in at mmap: touching them afterwards costs no minor fault. */
UTEST(process_vm, populated_pages_take_no_minor_faults) {
  const size_t len = 64 * PAGE;
  struct rusage before, after;
  volatile unsigned char *p =
      mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  UASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
  for (size_t i = 0; i < len; i += PAGE) p[i] = 1;
  UASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
  UEXPECT_EQ(0, after.ru_minflt - before.ru_minflt);
  /* Without it, each page's first store faults. */
  volatile unsigned char *q = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(q != MAP_FAILED);
  UASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
  for (size_t i = 0; i < len; i += PAGE) q[i] = 1;
  UASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
  UEXPECT_TRUE(after.ru_minflt - before.ru_minflt >= 64);
  munmap((void *)p, len);
  munmap((void *)q, len);
}
