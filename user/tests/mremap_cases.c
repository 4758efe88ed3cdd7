/* mremap as the C library uses it: realloc of an mmapped block grows it in place or moves it,
 * keeping every byte. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "utest.h"

UTEST(mremap, realloc_of_a_mapped_block_keeps_its_bytes) {
  const size_t small = 1 << 20, big = 8 << 20;
  unsigned char *p = malloc(small);  /* above the mmap threshold: a mapping of its own */
  UASSERT_TRUE(p != NULL);
  for (size_t i = 0; i < small; i++) p[i] = (unsigned char)(i * 13 + (i >> 12));
  unsigned char *q = realloc(p, big);
  UASSERT_TRUE(q != NULL);
  size_t bad = 0;
  for (size_t i = 0; i < small; i++) bad += q[i] != (unsigned char)(i * 13 + (i >> 12));
  UEXPECT_EQ(0, bad);
  memset(q + small, 0x77, big - small);
  UEXPECT_EQ(0x77, q[big - 1]);
  free(q);
}

UTEST(mremap, may_move_past_a_neighbour) {
  char *a = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(a != MAP_FAILED);
  UASSERT_EQ(0, munmap(a + 4096, 4096));
  char *b = mmap(a + 4096, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  UASSERT_TRUE(b == a + 4096);
  strcpy(a, "kept");
  UEXPECT_TRUE(mremap(a, 4096, 2 * 4096, 0) == MAP_FAILED);
  char *c = mremap(a, 4096, 2 * 4096, MREMAP_MAYMOVE);
  UASSERT_TRUE(c != MAP_FAILED && c != a);
  UEXPECT_EQ(0, strcmp(c, "kept"));
  UEXPECT_EQ(0, munmap(c, 2 * 4096));
  UEXPECT_EQ(0, munmap(a + 4096, 2 * 4096));
}
