// I/O vector iterators on the CPU: checksum-and-copy through user segments (one of which runs
// into an invalid page), kernel segments, and the address limit's say in how segments are read.
#include "user_fault_fixture.h"

#include <vorex/checksum.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/uio.h>

using namespace ktest_user;

namespace {

u32 folded(u32 sum) { return (u16)~csum_fold(sum); }

void fill(volatile u8 *p, int n, int seed) {
  for (int i = 0; i < n; i++) p[i] = (u8)(i * 31 + seed);
}

}  // namespace

// Segments of 3, 0 and 5 bytes: the second piece starts at an odd offset and its sum must be
// rotated to add up to the sum of the whole.
KTEST(iov_csum, user_segments) {
  user_page_then_hole map;
  user_limit limit;
  fill(user_pages[0], 4096, 3);
  u8 *user = (u8 *)USER_PAIR;
  struct iovec v[3] = {{user + 100, 3}, {user + 200, 0}, {user + 301, 5}};
  struct iov_iter i;
  iov_iter_init(&i, WRITE, v, 3, 8);
  KASSERT_TRUE(iter_is_iovec(&i));
  alignas(4) u8 dst[8], expect[8];
  for (int k = 0; k < 3; k++) expect[k] = user_pages[0][100 + k];
  for (int k = 0; k < 5; k++) expect[3 + k] = user_pages[0][301 + k];
  __wsum sum = 0;
  KEXPECT_EQ(8u, csum_and_copy_from_iter(dst, 8, &sum, &i));
  KEXPECT_EQ(0u, i.count);
  KEXPECT_EQ(0ul, i.nr_segs);
  bool same = true;
  for (int k = 0; k < 8; k++) same &= dst[k] == expect[k];
  KEXPECT_TRUE(same);
  KEXPECT_EQ(folded(csum_partial(expect, 8, 0)), folded(sum));

  iov_iter_init(&i, READ, v, 3, 8);
  fill(dst, 8, 77);
  sum = 0;
  KEXPECT_EQ(8u, csum_and_copy_to_iter(dst, 8, &sum, &i));
  KEXPECT_EQ(folded(csum_partial(dst, 8, 0)), folded(sum));
  KEXPECT_EQ(dst[4], user_pages[0][302]);
}

// A piece that runs into the invalid page counts as not copied at all; the walk ends there and
// the iterator advances by the pieces before it.
KTEST_LATE(iov_csum, user_segment_into_invalid_page) {
  user_page_then_hole map;
  user_limit limit;
  recorded_bad_address() = 0;
  fill(user_pages[0], 4096, 9);
  u8 *user = (u8 *)USER_PAIR;
  struct iovec v[3] = {{user + 10, 10}, {(u8 *)BOUNDARY - 6, 20}, {user + 40, 5}};
  struct iov_iter i;
  iov_iter_init(&i, WRITE, v, 3, 35);
  alignas(4) u8 dst[40];
  __wsum sum = 0;
  KEXPECT_EQ(10u, csum_and_copy_from_iter(dst, 35, &sum, &i));
  KEXPECT_EQ(25u, i.count);
  KEXPECT_EQ(&v[1], i.iov);
  KEXPECT_EQ(folded(csum_partial(user_pages[0] + 10, 10, 0)), folded(sum));
  KEXPECT_TRUE(recorded_bad_address() >= BOUNDARY);

  iov_iter_init(&i, READ, v, 3, 35);
  sum = 0;
  KEXPECT_EQ(10u, csum_and_copy_to_iter(dst, 35, &sum, &i));
  KEXPECT_EQ(25u, i.count);
}

KTEST(iov_csum, kernel_segments_and_address_limit) {
  alignas(4) static u8 a[3], b[5], src[8];
  fill(src, 8, 1);
  struct kvec kv[3] = {{a, 3}, {b, 0}, {b, 5}};
  struct iov_iter i;
  iov_iter_kvec(&i, READ | ITER_KVEC, kv, 3, 8);
  KEXPECT_EQ(8u, copy_to_iter(src, 8, &i));
  KEXPECT_EQ(src[2], a[2]);
  KEXPECT_EQ(src[7], b[4]);
  // Kernel segments have no pages to pin.
  iov_iter_kvec(&i, READ | ITER_KVEC, kv, 3, 8);
  struct page *pages[1];
  size_t start;
  KEXPECT_EQ(-EFAULT, (int)iov_iter_get_pages(&i, pages, 8, 1, &start));

  // Under the kernel's limit an iovec names kernel memory; under a user limit a kernel-half
  // range is refused.
  struct iovec one;
  KEXPECT_EQ(0, import_single_range(READ, a, 3, &one, &i));
  KEXPECT_TRUE(iter_is_kvec(&i));
  {
    user_limit limit;
    KEXPECT_EQ(-EFAULT, import_single_range(READ, a, 3, &one, &i));
    KEXPECT_EQ(0, import_single_range(READ, nullptr, 0x80000000ul, &one, &i));
    KEXPECT_EQ(MAX_RW_COUNT, i.count);
    KEXPECT_TRUE(iter_is_iovec(&i));
  }
}
