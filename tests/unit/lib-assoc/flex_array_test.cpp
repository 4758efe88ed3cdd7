// Flexible arrays: capacity limits, elements in the base page versus parts, the free poison,
// part allocation on demand and shrinking.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"

#include <vorex/errno.h>
#include <vorex/flex_array.h>

// Every reciprocal the arrays compute goes through here (the link wraps the helper): a
// divisor of 0 would be a division by zero, which neither the host's software division nor
// the MIPS divide reports.
static int g_reciprocals, g_reciprocals_of_zero;
extern "C" struct reciprocal_value __real__Z16reciprocal_valuej(u32 d);
extern "C" struct reciprocal_value __wrap__Z16reciprocal_valuej(u32 d) {
  g_reciprocals++;
  if (d == 0) g_reciprocals_of_zero++;
  return __real__Z16reciprocal_valuej(d);
}

namespace {

struct FlexTest : testing::Test {
  void SetUp() override { fixture::reset(); }
  void TearDown() override { EXPECT_EQ(0, fixture::live_allocations()); }
};

bool all_bytes(const void *p, int n, int v) {
  for (int i = 0; i < n; i++)
    if (static_cast<const unsigned char *>(p)[i] != v) return false;
  return true;
}

TEST_F(FlexTest, CapacityLimit) {
  struct {
    int size;
    unsigned total;
    bool ok;
  } cases[] = {{4, 1019 * 1024, true},  {4, 1019 * 1024 + 1, false}, {4096, 1019, true},
               {4096, 1020, false},     {4097, 1, false},           {0, 0, true},
               {0, 1, false},           {3, 1019 * 1365, true},     {-1, 1, false}};
  for (const auto &c : cases) {
    flex_array *fa = flex_array_alloc(c.size, c.total, GFP_KERNEL);
    EXPECT_EQ(c.ok, fa != nullptr) << c.size << " x " << c.total;
    if (fa) flex_array_free(fa);
  }
}

// Elements larger than a page fit no part: such an array holds nothing, and making one
// divides by nothing.
TEST_F(FlexTest, ElementsLargerThanAPage) {
  g_reciprocals_of_zero = 0;
  for (int size : {4097, 8192, 1 << 30}) {
    flex_array *fa = flex_array_alloc(size, 0, GFP_KERNEL);
    ASSERT_NE(nullptr, fa) << size;
    EXPECT_EQ(0, fa->elems_per_part);
    char v[8] = {};
    EXPECT_EQ(-ENOSPC, flex_array_put(fa, 0, v, GFP_KERNEL));
    EXPECT_EQ(nullptr, flex_array_get(fa, 0));
    flex_array_free(fa);
    EXPECT_EQ(nullptr, flex_array_alloc(size, 1, GFP_KERNEL)) << size;
  }
  EXPECT_EQ(0, g_reciprocals_of_zero);
  // The wrap sees the ordinary arrays' divisors, so it is in the path.
  int before = g_reciprocals;
  flex_array *fa = flex_array_alloc(4096, 1, GFP_KERNEL);
  ASSERT_NE(nullptr, fa);
  flex_array_free(fa);
  EXPECT_EQ(before + 1, g_reciprocals);
  EXPECT_EQ(0, g_reciprocals_of_zero);
}

TEST_F(FlexTest, BaseResidentElements) {
  for (gfp_t flags : {GFP_KERNEL, GFP_KERNEL | __GFP_ZERO}) {
    flex_array *fa = flex_array_alloc(4, 1019, flags);
    ASSERT_NE(nullptr, fa);
    int fill = flags & __GFP_ZERO ? 0 : FLEX_ARRAY_FREE;
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 0), 4, fill));
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 1018), 4, fill));
    // The elements live in the base page itself.
    EXPECT_EQ(reinterpret_cast<char *>(fa->parts) + 4 * 1018, flex_array_get(fa, 1018));
    u32 v = 0x12345678;
    EXPECT_EQ(0, flex_array_put(fa, 1018, &v, GFP_KERNEL));
    EXPECT_EQ(0, memcmp(&v, flex_array_get(fa, 1018), 4));
    EXPECT_EQ(-ENOSPC, flex_array_put(fa, 1019, &v, GFP_KERNEL));
    EXPECT_EQ(nullptr, flex_array_get(fa, 1019));
    EXPECT_EQ(0, flex_array_clear(fa, 1018));
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 1018), 4, FLEX_ARRAY_FREE));
    EXPECT_EQ(0, flex_array_shrink(fa));
    flex_array_free(fa);
  }
}

TEST_F(FlexTest, PartsOnDemandClearAndShrink) {
  // 1020 elements of 4 bytes no longer fit the base: 1024 per part.
  flex_array *fa = flex_array_alloc(4, 5000, GFP_KERNEL);
  ASSERT_NE(nullptr, fa);
  EXPECT_EQ(nullptr, flex_array_get(fa, 0));
  EXPECT_EQ(-EINVAL, flex_array_clear(fa, 2000));
  for (u32 n : {0u, 1023u, 1024u, 2047u, 4999u}) {
    u32 v = n * 3 + 1;
    ASSERT_EQ(0, flex_array_put(fa, n, &v, GFP_KERNEL)) << n;
  }
  for (u32 n : {0u, 1023u, 1024u, 2047u, 4999u}) EXPECT_EQ(n * 3 + 1, *static_cast<u32 *>(flex_array_get(fa, n)));
  EXPECT_EQ(nullptr, flex_array_get(fa, 2048));  // part 2 never written
  EXPECT_TRUE(all_bytes(flex_array_get(fa, 1), 4, FLEX_ARRAY_FREE));
  // Clearing part 1's two elements makes it free again.
  EXPECT_EQ(0, flex_array_clear(fa, 1024));
  EXPECT_EQ(0, flex_array_shrink(fa));
  EXPECT_EQ(0, flex_array_clear(fa, 2047));
  EXPECT_EQ(1, flex_array_shrink(fa));
  EXPECT_EQ(nullptr, flex_array_get(fa, 1024));
  EXPECT_NE(nullptr, flex_array_get(fa, 0));
  EXPECT_EQ(-ENOSPC, flex_array_clear(fa, 5000));
  flex_array_free(fa);
}

TEST_F(FlexTest, Prealloc) {
  flex_array *empty = flex_array_alloc(8, 0, GFP_KERNEL);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0, flex_array_prealloc(empty, 0, 0, GFP_KERNEL));
  EXPECT_EQ(-ENOSPC, flex_array_prealloc(empty, 0, 1, GFP_KERNEL));
  flex_array_free(empty);

  flex_array *fa = flex_array_alloc(100, 200, GFP_KERNEL);  // 40 per part
  ASSERT_NE(nullptr, fa);
  EXPECT_EQ(-ENOSPC, flex_array_prealloc(fa, 150, 51, GFP_KERNEL));
  EXPECT_EQ(-ENOSPC, flex_array_prealloc(fa, 200, 1, GFP_KERNEL));
  EXPECT_EQ(0, flex_array_prealloc(fa, 5, 0, GFP_KERNEL));
  fixture::fail_allocs_after(2);
  EXPECT_EQ(-ENOMEM, flex_array_prealloc(fa, 39, 100, GFP_KERNEL));  // parts 0..3
  fixture::fail_allocs_after(-1);
  EXPECT_NE(nullptr, fa->parts[0]);
  EXPECT_NE(nullptr, fa->parts[1]);
  EXPECT_EQ(nullptr, fa->parts[2]);
  EXPECT_EQ(0, flex_array_prealloc(fa, 39, 100, GFP_KERNEL | __GFP_ZERO));
  EXPECT_TRUE(all_bytes(flex_array_get(fa, 80), 100, 0));  // part 2 came zeroed
  EXPECT_TRUE(all_bytes(flex_array_get(fa, 40), 100, FLEX_ARRAY_FREE));
  EXPECT_EQ(nullptr, fa->parts[4]);
  // Zeroed parts are not free space: only the poisoned ones go.
  EXPECT_EQ(2, flex_array_shrink(fa));
  EXPECT_NE(nullptr, fa->parts[2]);
  flex_array_free(fa);

  // A pointer-sized element read back through get_ptr.
  flex_array *ptrs = flex_array_alloc(sizeof(void *), 10, GFP_KERNEL);
  void *p = &ptrs;
  ASSERT_EQ(0, flex_array_put(ptrs, 3, &p, GFP_KERNEL));
  EXPECT_EQ(p, flex_array_get_ptr(ptrs, 3));
  EXPECT_EQ(nullptr, flex_array_get_ptr(ptrs, 10));
  flex_array_free(ptrs);
}

}  // namespace
