// I/O vector iterators over user, kernel and page segments: copies across segment boundaries
// and empty segments, short copies at user faults, position bookkeeping, page pinning counts,
// imports and fused checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "kernel_fixture.h"

#include <vorex/checksum.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

// ---- Native stand-ins for memory and user access ----

struct page {
  alignas(4096) char data[4096];
  int refs;
};
void *page_address(const struct page *p) { return const_cast<char *>(p->data); }
void get_page(struct page *p) { p->refs++; }

static unsigned long g_limit_mask = 1ul << 62;  // host addresses are all "user" addresses
unsigned long current_addr_limit() { return g_limit_mask; }

// User memory natively comes from the fixture; g_bad/g_bad_len name its faulting range.
static const void *&g_bad = fixture::user_bad;
static size_t &g_bad_len = fixture::user_bad_len;

static struct {
  unsigned long start;
  int nr, write, calls, result;
} g_gup;
int get_user_pages_fast(unsigned long start, int nr, int write, struct page **pages) {
  g_gup.start = start;
  g_gup.nr = nr;
  g_gup.write = write;
  g_gup.calls++;
  int n = g_gup.result < 0 ? g_gup.result : std::min(nr, g_gup.result);
  for (int k = 0; k < n; k++) pages[k] = nullptr;
  return n;
}

namespace {

struct IovTest : testing::Test {
  void SetUp() override {
    fixture::reset();
    g_bad = nullptr;
    g_bad_len = 0;
    g_limit_mask = 1ul << 62;
    g_gup = {0, 0, 0, 0, 1 << 20};
  }
  void TearDown() override { EXPECT_EQ(0, fixture::live_allocations()); }
};

std::vector<char> pattern(size_t n, char first = 'a') {
  std::vector<char> v(n);
  for (size_t k = 0; k < n; k++) v[k] = (char)(first + k % 26);
  return v;
}

// Three buffers of 3, 0 and 5 bytes (plus 4 for the longer cases) as every kind of iterator.
struct segs3 {
  static constexpr size_t lens[4] = {3, 0, 5, 4};
  page pages[4];
  iovec iov[4];
  kvec kv[4];
  bio_vec bv[4];
  segs3() {
    for (int s = 0; s < 4; s++) {
      memset(pages[s].data, '.', sizeof(pages[s].data));
      pages[s].refs = 1;
      char *base = pages[s].data + 100 + s;
      iov[s] = {base, (u32)lens[s]};
      kv[s] = {base, (u32)lens[s]};
      bv[s] = {&pages[s], (u32)lens[s], (u32)(100 + s)};
    }
  }
  void setup(iov_iter *i, int kind, int dir, int nr = 3) {
    size_t total = 0;
    for (int s = 0; s < nr; s++) total += lens[s];
    if (kind == 0) iov_iter_init(i, dir, iov, nr, total);
    if (kind == 1) iov_iter_kvec(i, dir | ITER_KVEC, kv, nr, total);
    if (kind == 2) iov_iter_bvec(i, dir | ITER_BVEC, bv, nr, total);
  }
  std::string contents(int nr = 3) {
    std::string s;
    for (int k = 0; k < nr; k++) s.append(pages[k].data + 100 + k, lens[k]);
    return s;
  }
};

TEST_F(IovTest, CopiesAcrossSegmentsOfEveryKind) {
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    {
      segs3 s;
      iov_iter i;
      s.setup(&i, kind, READ);
      auto src = pattern(8);
      EXPECT_EQ(8u, copy_to_iter(src.data(), 20, &i));
      EXPECT_EQ("abcdefgh", s.contents());
      EXPECT_EQ(0u, i.count);
      EXPECT_EQ(0u, i.nr_segs);
      EXPECT_EQ('.', s.pages[0].data[103]);  // nothing written past a segment
      EXPECT_EQ(0u, copy_to_iter(src.data(), 5, &i));
    }
    {
      segs3 s;
      memcpy(s.pages[0].data + 100, "xyz", 3);
      memcpy(s.pages[2].data + 102, "12345", 5);
      iov_iter i;
      s.setup(&i, kind, WRITE);
      char dst[8] = {};
      // In pieces of 2: positions land inside, at the end of, and past the empty segment.
      for (int k = 0; k < 4; k++) ASSERT_EQ(2u, copy_from_iter(dst + 2 * k, 2, &i));
      EXPECT_EQ(0, memcmp(dst, "xyz12345", 8));
    }
    {
      segs3 s;
      iov_iter i;
      s.setup(&i, kind, READ);
      iov_iter_advance(&i, 1);
      EXPECT_EQ(7u, iov_iter_zero(100, &i));
      EXPECT_EQ(std::string(".\0\0\0\0\0\0\0", 8), s.contents());
    }
  }
}

TEST_F(IovTest, ZeroBytesChangeNothing) {
  segs3 s;
  iov_iter i;
  s.setup(&i, 0, READ);
  iov_iter before = i;
  char c = 'q';
  EXPECT_EQ(0u, copy_to_iter(&c, 0, &i));
  i.count = 0;
  EXPECT_EQ(0u, copy_to_iter(&c, 1, &i));
  EXPECT_EQ(before.iov, i.iov);
  EXPECT_EQ(before.nr_segs, i.nr_segs);
  EXPECT_EQ("...", s.contents().substr(0, 3));
}

TEST_F(IovTest, AdvanceRevertAndSegmentCounts) {
  segs3 s;
  iov_iter i;
  s.setup(&i, 0, READ, 4);  // 3, 0, 5, 4
  EXPECT_EQ(3u, iov_iter_single_seg_count(&i));
  iov_iter_advance(&i, 3);  // exactly the first segment
  EXPECT_EQ(&s.iov[1], i.iov);
  EXPECT_EQ(0u, i.seg_offset);
  EXPECT_EQ(3u, i.nr_segs);
  iov_iter_advance(&i, 2);
  EXPECT_EQ(&s.iov[2], i.iov);
  EXPECT_EQ(2u, i.seg_offset);
  EXPECT_EQ(3u, iov_iter_single_seg_count(&i));
  iov_iter_advance(&i, 3);
  EXPECT_EQ(&s.iov[3], i.iov);
  EXPECT_EQ(0u, i.seg_offset);
  EXPECT_EQ(4u, i.count);
  iov_iter_revert(&i, 4);  // back into segment 2, past nothing but itself
  EXPECT_EQ(&s.iov[2], i.iov);
  EXPECT_EQ(1u, i.seg_offset);
  iov_iter_revert(&i, 2);  // over the empty segment into the first
  EXPECT_EQ(&s.iov[0], i.iov);
  EXPECT_EQ(2u, i.seg_offset);
  EXPECT_EQ(4u, i.nr_segs);
  EXPECT_EQ(10u, i.count);
  auto src = pattern(10);
  EXPECT_EQ(10u, copy_to_iter(src.data(), 11, &i));
  EXPECT_EQ(std::string("..a") + "bcdef" + "ghij", s.contents(4));
  iov_iter_advance(&i, 5);  // capped at count
  EXPECT_EQ(0u, i.count);
}

TEST_F(IovTest, ShortCopiesAtUserFaults) {
  alignas(4096) static char user[8192];
  auto src = pattern(100);
  // The user buffer's second page is unmapped: 60 bytes fit before it.
  char *base = user + 4096 - 60;
  g_bad = user + 4096;
  g_bad_len = 4096;
  iovec v[2] = {{base, 100}, {user, 10}};
  iov_iter i;
  iov_iter_init(&i, READ, v, 2, 110);
  EXPECT_EQ(60u, copy_to_iter(src.data(), 100, &i));
  EXPECT_EQ(50u, i.count);
  EXPECT_EQ(60u, i.seg_offset);
  EXPECT_EQ(0, memcmp(base, src.data(), 60));

  iov_iter_init(&i, WRITE, v, 2, 110);
  std::vector<char> dst(100, 'z');
  EXPECT_EQ(60u, copy_from_iter(dst.data(), 100, &i));
  EXPECT_EQ(std::vector<char>(40, 0), std::vector<char>(dst.begin() + 60, dst.end()));

  iov_iter_init(&i, READ, v, 2, 110);
  EXPECT_EQ(60u, iov_iter_zero(100, &i));
  EXPECT_EQ(-EFAULT, iov_iter_fault_in_readable(&i, 100));

  // The atomic copy stops short too, and never advances.
  page pg{};
  iov_iter_init(&i, WRITE, v, 2, 110);
  EXPECT_EQ(60u, iov_iter_copy_from_user_atomic(&pg, &i, 10, 100));
  EXPECT_EQ(110u, i.count);
  EXPECT_EQ(0, memcmp(pg.data + 10, base, 60));

  g_bad = nullptr;
  EXPECT_EQ(0, iov_iter_fault_in_readable(&i, 100));
  iovec wrap = {reinterpret_cast<void *>(~0ul - 10), 100};
  iov_iter_init(&i, WRITE, &wrap, 1, 100);
  EXPECT_EQ(-EFAULT, iov_iter_fault_in_readable(&i, 100));
}

TEST_F(IovTest, AlignmentAndPageCounts) {
  alignas(4096) static char buf[3 * 4096];
  iovec v[2] = {{buf + 4095, 2}, {buf + 8, 4096}};
  iov_iter i;
  iov_iter_init(&i, READ, v, 2, 4098);
  EXPECT_EQ(4, iov_iter_npages(&i, 16));  // 2 bytes across a page boundary count 2
  EXPECT_EQ(3, iov_iter_npages(&i, 3));
  EXPECT_EQ(0xfffu, iov_iter_alignment(&i) & 0xfff);
  // The first piece's start does not count; lengths other than the whole do.
  EXPECT_EQ((8u | 4098u) & 0xfff, iov_iter_gap_alignment(&i) & 0xfff);
  iov_iter_advance(&i, 2);
  EXPECT_EQ(2, iov_iter_npages(&i, 16));
  EXPECT_EQ(8u, iov_iter_alignment(&i) & 0xfff);
  i.count = 0;
  EXPECT_EQ(0, iov_iter_npages(&i, 16));
  EXPECT_EQ(0u, iov_iter_alignment(&i));
}

TEST_F(IovTest, GetPages) {
  alignas(4096) static char buf[4 * 4096];
  page *pages[8];
  size_t start = 0;
  iovec v = {buf + 100, 8192};
  iov_iter i;
  iov_iter_init(&i, READ, &v, 1, 8192);
  EXPECT_EQ(8192, iov_iter_get_pages(&i, pages, 1 << 20, 8, &start));
  EXPECT_EQ(3, g_gup.nr);
  EXPECT_EQ((unsigned long)buf, g_gup.start);
  EXPECT_EQ(1, g_gup.write);  // a read fills the pages
  EXPECT_EQ(100u, start);
  EXPECT_EQ(8192u, i.count);  // not advanced
  EXPECT_EQ(8092, iov_iter_get_pages(&i, pages, 1 << 20, 2, &start));
  EXPECT_EQ(4096 - 100, iov_iter_get_pages(&i, pages, 100 + 4096 * 2, 2, &start) - 4096);
  g_gup.result = 1;  // only the first page could be pinned
  EXPECT_EQ(4096 - 100, iov_iter_get_pages(&i, pages, 1 << 20, 8, &start));
  g_gup.result = -ENOMEM;
  EXPECT_EQ(-ENOMEM, iov_iter_get_pages(&i, pages, 1 << 20, 8, &start));

  page **array = nullptr;
  EXPECT_EQ(-ENOMEM, iov_iter_get_pages_alloc(&i, &array, 1 << 20, &start));
  EXPECT_EQ(nullptr, array);
  g_gup.result = 1 << 20;
  iov_iter_init(&i, WRITE, &v, 1, 8192);
  EXPECT_EQ(8192, iov_iter_get_pages_alloc(&i, &array, 1 << 20, &start));
  EXPECT_EQ(0, g_gup.write);
  kvfree(array);

  segs3 s;
  s.setup(&i, 1, READ);
  EXPECT_EQ(-EFAULT, iov_iter_get_pages(&i, pages, 100, 8, &start));
  s.setup(&i, 2, READ);
  iov_iter_advance(&i, 1);
  EXPECT_EQ(2, iov_iter_get_pages(&i, pages, 100, 8, &start));
  EXPECT_EQ(&s.pages[0], pages[0]);
  EXPECT_EQ(101u, start);
  EXPECT_EQ(2, s.pages[0].refs);
  array = nullptr;
  EXPECT_EQ(2, iov_iter_get_pages_alloc(&i, &array, 100, &start));
  EXPECT_EQ(&s.pages[0], array[0]);
  kvfree(array);
}

// Asking for no pages pins none and writes nothing; an iterator with no segment left (fresh
// and empty, or used up) has no current segment to measure.
TEST_F(IovTest, NothingAskedNothingLeft) {
  alignas(4096) static char buf[2 * 4096];
  page *pages[2] = {nullptr, nullptr};
  size_t start = 77;
  iovec v = {buf + 100, 4096};
  iov_iter i;
  iov_iter_init(&i, READ, &v, 1, 4096);
  EXPECT_EQ(0, iov_iter_get_pages(&i, pages, 4096, 0, &start));
  EXPECT_EQ(0, g_gup.calls);
  EXPECT_EQ(77u, start);
  segs3 s;
  s.setup(&i, 2, READ);
  EXPECT_EQ(0, iov_iter_get_pages(&i, pages, 100, 0, &start));
  EXPECT_EQ(nullptr, pages[0]);
  EXPECT_EQ(1, s.pages[0].refs);
  EXPECT_EQ(77u, start);

  for (int kind = 0; kind < 3; kind++) {
    s.setup(&i, kind, READ, 4);
    iov_iter_advance(&i, 12);
    EXPECT_EQ(0u, i.count) << kind;
    EXPECT_EQ(0u, iov_iter_single_seg_count(&i)) << kind;
  }
  iov_iter_init(&i, READ, nullptr, 0, 0);
  EXPECT_EQ(0u, iov_iter_single_seg_count(&i));
  iov_iter_kvec(&i, READ | ITER_KVEC, nullptr, 0, 0);
  EXPECT_EQ(0u, iov_iter_single_seg_count(&i));
  iov_iter_bvec(&i, READ | ITER_BVEC, nullptr, 0, 0);
  EXPECT_EQ(0u, iov_iter_single_seg_count(&i));
}

TEST_F(IovTest, Imports) {
  static char buf[16];
  iovec one;
  iov_iter i;
  ASSERT_EQ(0, import_single_range(READ, buf, 0x80000000ul, &one, &i));
  EXPECT_EQ(MAX_RW_COUNT, i.count);
  EXPECT_EQ(MAX_RW_COUNT, one.len);
  EXPECT_TRUE(iter_is_iovec(&i));
  EXPECT_EQ(-EFAULT, import_single_range(READ, reinterpret_cast<void *>(1ul << 62), 4, &one, &i));

  iovec user[10];
  for (int k = 0; k < 10; k++) user[k] = {buf + k, (u32)(k + 1)};
  iovec fast[8];
  iovec *iov = fast;
  ASSERT_EQ(0, import_iovec(WRITE, user, 3, 8, &iov, &i));
  EXPECT_EQ(nullptr, iov);  // the caller's array was used
  EXPECT_EQ(6u, i.count);
  EXPECT_EQ(fast, i.iov);
  iov = fast;
  ASSERT_EQ(0, import_iovec(WRITE, user, 10, 8, &iov, &i));
  ASSERT_NE(nullptr, iov);
  EXPECT_EQ(55u, i.count);
  // dup_iter copies the remaining records.
  iov_iter copy;
  const void *dup = dup_iter(&copy, &i, GFP_KERNEL);
  ASSERT_NE(nullptr, dup);
  EXPECT_EQ(0, memcmp(dup, iov, 10 * sizeof(iovec)));
  EXPECT_EQ(dup, copy.segs);
  kfree(dup);
  kfree(iov);
  iov = fast;
  EXPECT_EQ(-EINVAL, import_iovec(WRITE, user, 1025, 8, &iov, &i));
  EXPECT_EQ(nullptr, iov);
  user[9].base = reinterpret_cast<void *>(1ul << 62);
  iov = fast;
  EXPECT_EQ(-EFAULT, import_iovec(WRITE, user, 10, 8, &iov, &i));
  EXPECT_EQ(nullptr, iov);
  // Under the kernel's limit the segments are kernel addresses.
  g_limit_mask = 0;
  iov = fast;
  ASSERT_EQ(0, import_iovec(WRITE, user, 3, 8, &iov, &i));
  EXPECT_TRUE(iter_is_kvec(&i));
}

TEST_F(IovTest, ChecksumCopiesRotateOddPieces) {
  auto data = pattern(8, 'A');
  u32 whole = csum_partial(data.data(), 8, 0);
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    segs3 s;
    iov_iter i;
    s.setup(&i, kind, READ);
    __wsum sum = 0;
    EXPECT_EQ(8u, csum_and_copy_to_iter(data.data(), 8, &sum, &i));
    EXPECT_EQ(csum_fold(whole), csum_fold(sum));
    EXPECT_EQ("ABCDEFGH", s.contents());
    // The second piece starts at the odd offset 3: without the rotation the sums differ.
    EXPECT_NE(csum_fold(csum_add(csum_partial(data.data(), 3, 0), csum_partial(data.data() + 3, 5, 0))),
              csum_fold(sum));

    s.setup(&i, kind, WRITE);
    char dst[8];
    sum = 0;
    EXPECT_EQ(8u, csum_and_copy_from_iter(dst, 8, &sum, &i));
    EXPECT_EQ(0, memcmp(dst, data.data(), 8));
    EXPECT_EQ(csum_fold(whole), csum_fold(sum));
  }
  // A faulting user piece counts as not copied at all.
  segs3 s;
  iov_iter i;
  s.setup(&i, 0, WRITE);
  g_bad = s.pages[2].data + 104;
  g_bad_len = 1;
  char dst[8];
  __wsum sum = 0;
  EXPECT_EQ(3u, csum_and_copy_from_iter(dst, 8, &sum, &i));
  EXPECT_EQ(5u, i.count);
}

}  // namespace
