/* mincore: argument checks, gaps, anonymous and file residency, and ranges longer than one pass. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "utest.h"

UTEST(mincore, argument_checks) {
  char *p = mmap(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  unsigned char v[2] = {0xAA, 0xAA};
  UEXPECT_ERRNO(EINVAL, mincore(p + 1, 4096, v));
  UEXPECT_EQ(0, mincore(p, 0, v));
  UEXPECT_EQ(0xAA, v[0]);
  /* Two result bytes at 0x7FFFFFFF end past the user limit. */
  UEXPECT_ERRNO(EFAULT, mincore(p, 2 * 4096, (unsigned char *)0x7FFFFFFF));
  /* The range itself beyond the user limit. */
  UEXPECT_ERRNO(ENOMEM, mincore((void *)0x7FFFF000, 2 * 4096, v));
}

UTEST(mincore, anonymous_pages_and_a_gap) {
  char *p = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  UASSERT_EQ(0, munmap(p + 2 * 4096, 4096));
  volatile char c = p[4096];  /* read once: the zero page is mapped */
  (void)c;
  unsigned char v[2];
  UASSERT_EQ(0, mincore(p, 2 * 4096, v));
  UEXPECT_EQ(0, v[0]);
  UEXPECT_EQ(1, v[1]);
  /* A second area after the gap: the bytes before the gap are written, then ENOMEM. */
  char *q = mmap(p + 3 * 4096, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  UASSERT_TRUE(q == p + 3 * 4096);
  unsigned char w[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  UEXPECT_ERRNO(ENOMEM, mincore(p, 4 * 4096, w));
  UEXPECT_EQ(0, w[0]);
  UEXPECT_EQ(1, w[1]);
  UEXPECT_EQ(0xAA, w[2]);
  UEXPECT_EQ(0xAA, w[3]);
}

/* A file page this mapping never touched still counts when the page cache holds it: our own
 * program file is cached because we run from it. A memfd's pages answer from tmpfs. */
UTEST(mincore, file_pages_from_the_page_cache) {
  int fd = open("/tests/utest", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  char *p = mmap(0, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  unsigned char v = 0xAA;
  UEXPECT_EQ(0, mincore(p, 4096, &v));
  UEXPECT_EQ(1, v);
  close(fd);

  int m = memfd_create("mincore", 0);
  UASSERT_TRUE(m >= 0);
  UASSERT_EQ(0, ftruncate(m, 2 * 4096));
  UASSERT_EQ(1, pwrite(m, "x", 1, 4096));
  char *s = mmap(0, 2 * 4096, PROT_READ, MAP_SHARED, m, 0);
  UASSERT_TRUE(s != MAP_FAILED);
  unsigned char w[2];
  UASSERT_EQ(0, mincore(s, 2 * 4096, w));
  UEXPECT_EQ(0, w[0]);
  UEXPECT_EQ(1, w[1]);
}

/* 5,000 pages take two passes; every third page touched, each byte must match. */
UTEST(mincore, long_range_in_passes) {
  const size_t n = 5000;
  char *p = mmap(0, n * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  for (size_t i = 0; i < n; i += 3) p[i * 4096] = 1;
  static unsigned char v[5000];
  memset(v, 0xAA, sizeof v);
  UASSERT_EQ(0, mincore(p, n * 4096, v));
  size_t bad = 0;
  for (size_t i = 0; i < n; i++) bad += v[i] != (i % 3 == 0);
  UEXPECT_EQ(0, bad);
}
