/* Mappings through the C library (mmap2) and through the o32 mmap call, whose offset is in bytes. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PAGE 4096

UTEST(mmap, anonymous_page_store_and_unmap) {
  unsigned char *p = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  UEXPECT_EQ(0, (unsigned long)p % PAGE);
  UEXPECT_EQ(0, p[0] | p[PAGE - 1]);
  p[0] = 0x5a;
  p[PAGE - 1] = 0xa5;
  UEXPECT_EQ(0x5a, p[0]);
  UEXPECT_EQ(0xa5, p[PAGE - 1]);
  UASSERT_EQ(0, munmap(p, PAGE));
  /* Gone: a touch is a segmentation fault (in a child, which it ends). */
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    *(volatile unsigned char *)p = 1;
    _exit(0);
  }
  int status = 0;
  UASSERT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_TRUE(WIFSIGNALED(status));
  UEXPECT_EQ(SIGSEGV, WTERMSIG(status));
}

/* A file of two pages, the second filled with 'B'. */
static int two_page_file(struct utest_ctx *ctx, char *name, size_t size) {
  static char page[PAGE];
  snprintf(name, size, "/tmp/utest-mmap-%d", getpid());
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
  UEXPECT_TRUE(fd >= 0);
  if (fd < 0) return -1;
  memset(page, 'A', PAGE);
  UEXPECT_EQ(PAGE, write(fd, page, PAGE));
  memset(page, 'B', PAGE);
  UEXPECT_EQ(PAGE, write(fd, page, PAGE));
  return fd;
}

UTEST(mmap, o32_calls_take_bytes_and_pages) {
  char name[64];
  int fd = two_page_file(ctx, name, sizeof(name));
  UASSERT_TRUE(fd >= 0);
  /* mmap: the offset in bytes; mmap2: in 4096-byte units. Both reach the second page. */
  char *a = (char *)syscall(SYS_mmap, 0, PAGE, PROT_READ, MAP_SHARED, fd, PAGE);
  char *b = (char *)syscall(SYS_mmap2, 0, PAGE, PROT_READ, MAP_SHARED, fd, 1);
  UASSERT_TRUE(a != MAP_FAILED && b != MAP_FAILED);
  UEXPECT_EQ('B', a[0]);
  UEXPECT_EQ('B', b[PAGE - 1]);
  /* A byte offset that is not page-aligned is refused. */
  UEXPECT_ERRNO(EINVAL, syscall(SYS_mmap, 0, PAGE, PROT_READ, MAP_SHARED, fd, 100));
  UEXPECT_EQ(0, munmap(a, PAGE));
  UEXPECT_EQ(0, munmap(b, PAGE));
  close(fd);
  unlink(name);
}

/* An anonymous shared map is one object (a tmpfs file): what the parent writes after fork the
 * child sees, and what the child writes the parent sees. */
UTEST(mmap, shared_anonymous_survives_fork) {
  volatile unsigned char *p = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  int go[2];
  UASSERT_EQ(0, pipe(go));
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(2);
    if (p[0] != 0x5a) _exit(3);
    p[1] = 0xa5;
    _exit(0);
  }
  close(go[0]);
  p[0] = 0x5a;
  UASSERT_EQ(1, write(go[1], "g", 1));
  int status = 0;
  UASSERT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_TRUE(WIFEXITED(status));
  UEXPECT_EQ(0, WEXITSTATUS(status));
  UEXPECT_EQ(0xa5, p[1]);
  close(go[1]);
  UEXPECT_EQ(0, munmap((void *)p, PAGE));
}
