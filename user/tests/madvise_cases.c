/* madvise and posix_fadvise as programs use them: accepted advice, gaps, discarding pages now or
 * lazily, fork exclusion, hole punching, and the file-advice errors. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static char *map_anon(int pages) {
  char *p = mmap(0, (size_t)pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

UTEST(madvise, argument_checks) {
  char *p = map_anon(1);
  UASSERT_TRUE(p != NULL);
  static const int bad[] = {12, 14, 18, 100, -1};
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) UEXPECT_ERRNO(EINVAL, madvise(p, 4096, bad[i]));
  UEXPECT_ERRNO(EINVAL, madvise(p + 1, 4096, MADV_NORMAL));
  UEXPECT_EQ(0, madvise(p, 0, MADV_DONTNEED));
  static const int good[] = {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTFORK,
                             MADV_DOFORK, MADV_DONTDUMP, MADV_DODUMP};
  for (unsigned i = 0; i < sizeof good / sizeof good[0]; i++) UEXPECT_EQ(0, madvise(p, 4096, good[i]));
}

/* DONTNEED: private anonymous pages read back as zeros; over a gap the mapped parts are still
 * discarded and the call reports ENOMEM; a locked area refuses. */
UTEST(madvise, dontneed_zeros_gaps_and_locks) {
  char *p = map_anon(3);
  UASSERT_TRUE(p != NULL);
  UASSERT_EQ(0, munmap(p + 4096, 4096));
  p[0] = 'a';
  p[2 * 4096] = 'b';
  UEXPECT_ERRNO(ENOMEM, madvise(p, 3 * 4096, MADV_DONTNEED));
  UEXPECT_EQ(0, p[0]);
  UEXPECT_EQ(0, p[2 * 4096]);

  char *l = map_anon(1);
  UASSERT_TRUE(l != NULL);
  l[0] = 'k';
  UASSERT_EQ(0, mlock(l, 4096));
  UEXPECT_ERRNO(EINVAL, madvise(l, 4096, MADV_DONTNEED));
  UEXPECT_ERRNO(EINVAL, madvise(l, 4096, MADV_FREE));
  UEXPECT_EQ('k', l[0]);
}

/* FREE: a page written after the advice keeps its new bytes; a file mapping refuses, and its
 * private copy survives. */
UTEST(madvise, free_keeps_later_writes_and_refuses_files) {
  char *p = map_anon(2);
  UASSERT_TRUE(p != NULL);
  memset(p, 'x', 2 * 4096);
  UASSERT_EQ(0, madvise(p, 2 * 4096, MADV_FREE));
  p[10] = 'y';
  UEXPECT_EQ('y', p[10]);

  int fd = open("/tests/utest", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  char *f = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  UASSERT_TRUE(f != MAP_FAILED);
  f[0] = 'Q';
  UEXPECT_ERRNO(EINVAL, madvise(f, 4096, MADV_FREE));
  UEXPECT_EQ('Q', f[0]);
  close(fd);
}

/* DONTFORK on the middle page: the child faults on it, the pages around it are inherited. */
UTEST(madvise, dontfork_middle_page) {
  char *p = map_anon(3);
  UASSERT_TRUE(p != NULL);
  memset(p, 'p', 3 * 4096);
  UASSERT_EQ(0, madvise(p + 4096, 4096, MADV_DONTFORK));
  pid_t c = fork();
  if (c == 0) {
    if (p[0] != 'p' || p[2 * 4096] != 'p') _exit(2);
    volatile char x = p[4096];
    (void)x;
    _exit(0);
  }
  UASSERT_TRUE(c > 0);
  int st;
  UASSERT_EQ(c, waitpid(c, &st, 0));
  UEXPECT_TRUE(WIFSIGNALED(st));
  if (WIFSIGNALED(st)) UEXPECT_EQ(SIGSEGV, WTERMSIG(st));
  UEXPECT_EQ(0, madvise(p + 4096, 4096, MADV_DOFORK));
}

/* REMOVE: a private file mapping refuses (EACCES), an anonymous one has no file (EINVAL); a
 * shared memfd mapping reads zeros over the hole and the object keeps its size. */
UTEST(madvise, remove_punches_a_hole) {
  char *p = map_anon(1);
  UASSERT_TRUE(p != NULL);
  UEXPECT_ERRNO(EINVAL, madvise(p, 4096, MADV_REMOVE));

  int m = memfd_create("remove", 0);
  UASSERT_TRUE(m >= 0);
  UASSERT_EQ(0, ftruncate(m, 3 * 4096));
  char *priv = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, m, 0);
  UASSERT_TRUE(priv != MAP_FAILED);
  UEXPECT_ERRNO(EACCES, madvise(priv, 4096, MADV_REMOVE));
  char *s = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
  UASSERT_TRUE(s != MAP_FAILED);
  memset(s, 'm', 3 * 4096);
  UASSERT_EQ(0, madvise(s + 4096, 4096, MADV_REMOVE));
  UEXPECT_EQ('m', s[0]);
  UEXPECT_EQ(0, s[4096]);
  UEXPECT_EQ(0, s[2 * 4096 - 1]);
  UEXPECT_EQ('m', s[2 * 4096]);
  char b = 1;
  UEXPECT_EQ(1, pread(m, &b, 1, 4096 + 5));
  UEXPECT_EQ(0, b);
  struct stat st;
  UASSERT_EQ(0, fstat(m, &st));
  UEXPECT_EQ(3 * 4096, st.st_size);
}

/* The C library gives freed heap memory back with MADV_DONTNEED. */
UTEST(madvise, malloc_trim_returns_a_freed_chunk) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  char *big = malloc(1 << 20);
  char *guard = malloc(64);  /* keeps the big chunk off the top of the heap */
  UASSERT_TRUE(big && guard);
  memset(big, 'z', 1 << 20);
  free(big);
  UEXPECT_EQ(1, malloc_trim(0));
  char *again = malloc(1 << 20);
  UASSERT_TRUE(again != NULL);
  memset(again, 'w', 1 << 20);
  UEXPECT_EQ('w', again[(1 << 20) - 1]);
  free(guard);
}

/* posix_fadvise returns the error number instead of setting errno. */
UTEST(fadvise, errors) {
  int pfd[2];
  UASSERT_EQ(0, pipe(pfd));
  UEXPECT_EQ(ESPIPE, posix_fadvise(pfd[0], 0, 0, POSIX_FADV_NORMAL));
  int fd = open("/tests/utest", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  UEXPECT_EQ(EINVAL, posix_fadvise(fd, 0, -1, POSIX_FADV_NORMAL));
  UEXPECT_EQ(EINVAL, posix_fadvise(fd, 0, 0, 6));
  static const int ok[] = {POSIX_FADV_NORMAL, POSIX_FADV_RANDOM, POSIX_FADV_SEQUENTIAL,
                           POSIX_FADV_WILLNEED, POSIX_FADV_NOREUSE, POSIX_FADV_DONTNEED};
  for (unsigned i = 0; i < sizeof ok / sizeof ok[0]; i++) UEXPECT_EQ(0, posix_fadvise(fd, 4096, 100, ok[i]));
  close(fd);
  UEXPECT_EQ(EBADF, posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL));
  /* A 64-bit offset and length reach the kernel whole: a length that overflows is "to the end". */
  fd = open("/tests/utest", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  UEXPECT_EQ(0, posix_fadvise64(fd, 1LL << 40, 0x7fffffffffffffffLL, POSIX_FADV_DONTNEED));
  /* Negative only in the high word: the kernel must see the whole length. */
  UEXPECT_EQ(EINVAL, posix_fadvise64(fd, 0, -(1LL << 33), POSIX_FADV_NORMAL));
  close(fd);
}
