/* Pipes through the C library's wrapper and through the bare o32 call, whose two descriptors come
 * back in two registers. */
#define _GNU_SOURCE
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utest.h"

/* The o32 pipe call as the C library makes it: no argument, the read end in v0, the write end in
 * v1, a3 set on error with the error number in v0. */
static long raw_pipe(int fd[2]) {
  register long v0 __asm__("$2") = SYS_pipe;
  register long v1 __asm__("$3") = 0;
  register long a3 __asm__("$7");
  __asm__ volatile("syscall"
                   : "+r"(v0), "+r"(v1), "=r"(a3)
                   :
                   : "$1", "$4", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                     "$24", "$25", "hi", "lo", "memory");
  if (a3) return -v0;
  fd[0] = (int)v0;
  fd[1] = (int)v1;
  return 0;
}

/* Ten bytes in at fd[1] come out whole at fd[0]. */
static void check_connected(struct utest_ctx *ctx, const int fd[2]) {
  char buf[16] = "";
  UEXPECT_EQ(10, write(fd[1], "0123456789", 10));
  UEXPECT_EQ(10, read(fd[0], buf, sizeof(buf)));
  UEXPECT_EQ(0, memcmp(buf, "0123456789", 10));
}

UTEST(pipe, library_pipe_carries_ten_bytes) {
  int fd[2] = {-1, -1};
  UASSERT_EQ(0, pipe(fd));
  UEXPECT_TRUE(fd[0] >= 0 && fd[1] >= 0 && fd[0] != fd[1]);
  check_connected(ctx, fd);
}

UTEST(pipe, o32_call_returns_both_descriptors_in_registers) {
  int fd[2] = {-1, -1};
  UASSERT_EQ(0, raw_pipe(fd));
  UEXPECT_TRUE(fd[0] >= 0 && fd[1] >= 0 && fd[0] != fd[1]);
  /* The lowest free descriptors, read end first. */
  UEXPECT_EQ(fd[0] + 1, fd[1]);
  check_connected(ctx, fd);
}

UTEST(pipe, ends_and_errors) {
  int fd[2];
  char c;
  UASSERT_EQ(0, pipe(fd));
  /* Each end is one-way. */
  UEXPECT_ERRNO(EBADF, write(fd[0], "x", 1));
  UEXPECT_ERRNO(EBADF, read(fd[1], &c, 1));
  /* With the writer gone, the reader sees what is left, then end of file. */
  UEXPECT_EQ(1, write(fd[1], "x", 1));
  UEXPECT_EQ(0, close(fd[1]));
  UEXPECT_EQ(1, read(fd[0], &c, 1));
  UEXPECT_EQ(0, read(fd[0], &c, 1));
  /* With the reader gone, a write fails with EPIPE (SIGPIPE ignored here). */
  UASSERT_EQ(0, pipe(fd));
  signal(SIGPIPE, SIG_IGN);
  UEXPECT_EQ(0, close(fd[0]));
  UEXPECT_ERRNO(EPIPE, write(fd[1], "x", 1));
  UEXPECT_ERRNO(EFAULT, syscall(SYS_pipe2, (int *)8, 0));
}
