// Device-number maps on a test map: which range answers a number, how a probe that finds nothing
// narrows the next try, and that unmapping gives back exactly what mapping took.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"

#include <vorex/kobj_map.h>
#include <vorex/kobject.h>
#include <vorex/mutex.h>
#include <vorex/root_dev.h>

namespace {

// Each range answers with its own object, or with none when `refuse` is set; every call is logged.
struct range_obj {
  struct kobject kobj;
  bool refuse;
  std::vector<int> hits;  // index of each call
};

std::vector<range_obj *> g_calls;
struct kobject *obj_probe(dev_t, int *index, void *data) {
  auto *r = static_cast<range_obj *>(data);
  r->hits.push_back(*index);
  g_calls.push_back(r);
  return r->refuse ? nullptr : &r->kobj;
}

// The numbers nothing narrower claims: the base probe finds no object.
int g_base_calls;
struct kobject *base_probe(dev_t, int *, void *) {
  g_base_calls++;
  return nullptr;
}

struct KobjMapTest : testing::Test {
  struct mutex lock;
  struct kobj_map *map;
  void SetUp() override {
    fixture::reset();
    g_calls.clear();
    g_base_calls = 0;
    mutex_init(&lock);
    // A map lives as long as the system; each test's map and records go with the test.
    fixture::begin_allocation_scope();
    map = kobj_map_init(base_probe, &lock);
    ASSERT_NE(nullptr, map);
  }
  void TearDown() override { fixture::release_scoped_allocations(); }
  // The object answering `dev`, with its index.
  range_obj *lookup(dev_t dev, int *index = nullptr) {
    int i = -1;
    struct kobject *k = kobj_lookup(map, dev, &i);
    if (index) *index = i;
    return k ? container_of(k, range_obj, kobj) : nullptr;
  }
  void map_range(range_obj *r, dev_t dev, unsigned long range) {
    ASSERT_EQ(0, kobj_map(map, dev, range, nullptr, obj_probe, nullptr, r));
  }
};

TEST_F(KobjMapTest, RangesAcrossMajorsAndSharedChains) {
  range_obj wide{}, pair{}, one{}, far{};
  long before = fixture::live_allocations();
  map_range(&wide, MKDEV(4, 0), 1ul << 20);           // all of major 4
  map_range(&pair, MKDEV(4, 1048575), 2);             // last of major 4, first of major 5
  map_range(&one, MKDEV(1, 3), 1);                    // chain 1
  map_range(&far, MKDEV(256, 3), 1);                  // chain 1 too
  int index;
  EXPECT_EQ(&wide, lookup(MKDEV(4, 0), &index));
  EXPECT_EQ(0, index);
  EXPECT_EQ(&pair, lookup(MKDEV(4, 1048575), &index));  // narrower than the whole major
  EXPECT_EQ(0, index);
  EXPECT_EQ(&pair, lookup(MKDEV(5, 0), &index));
  EXPECT_EQ(1, index);
  EXPECT_EQ(&wide, lookup(MKDEV(4, 1048574)));
  EXPECT_EQ(0, g_base_calls);
  EXPECT_EQ(nullptr, lookup(MKDEV(5, 1)));  // the base probe
  EXPECT_EQ(1, g_base_calls);
  EXPECT_EQ(&one, lookup(MKDEV(1, 3)));
  EXPECT_EQ(&far, lookup(MKDEV(256, 3)));
  EXPECT_EQ(nullptr, lookup(MKDEV(256, 4)));
  EXPECT_EQ(nullptr, lookup(MKDEV(259, 0)));  // chain 4 holds major 4's range only for major 4

  kobj_unmap(map, MKDEV(4, 1048575), 2);
  EXPECT_EQ(&wide, lookup(MKDEV(4, 1048575)));
  EXPECT_EQ(nullptr, lookup(MKDEV(5, 0)));  // gone from both chains
  kobj_unmap(map, MKDEV(4, 0), 1ul << 20);
  kobj_unmap(map, MKDEV(1, 3), 1);
  kobj_unmap(map, MKDEV(256, 3), 1);
  kobj_unmap(map, MKDEV(7, 0), 1);  // never mapped: nothing changes
  EXPECT_EQ(before, fixture::live_allocations());
  EXPECT_EQ(nullptr, lookup(MKDEV(1, 3)));
}

TEST_F(KobjMapTest, FailedNarrowProbeDoesNotFallBackToWiderRange) {
  range_obj wide{}, narrow{};
  narrow.refuse = true;
  map_range(&wide, MKDEV(8, 0), 256);
  map_range(&narrow, MKDEV(8, 16), 16);
  g_calls.clear();
  EXPECT_EQ(nullptr, lookup(MKDEV(8, 20)));
  EXPECT_EQ(std::vector<range_obj *>{&narrow}, g_calls);  // asked once, the wide range never
  EXPECT_EQ(std::vector<int>{4}, narrow.hits);
  EXPECT_EQ(&wide, lookup(MKDEV(8, 40)));
  narrow.refuse = false;
  EXPECT_EQ(&narrow, lookup(MKDEV(8, 20)));
}

// A probe that finds nothing may have loaded a driver that mapped a narrower range: the walk
// starts again and takes it.
range_obj g_loaded{};
struct kobj_map *g_map;
struct kobject *loading_probe(dev_t dev, int *, void *) {
  kobj_map(g_map, dev, 1, nullptr, obj_probe, nullptr, &g_loaded);
  return nullptr;
}

TEST_F(KobjMapTest, RetryAfterEmptyProbeTakesNarrowerRange) {
  g_map = map;
  g_loaded = {};
  ASSERT_EQ(0, kobj_map(map, MKDEV(9, 0), 8, nullptr, loading_probe, nullptr, nullptr));
  int index;
  EXPECT_EQ(&g_loaded, lookup(MKDEV(9, 3), &index));
  EXPECT_EQ(0, index);
  kobj_unmap(map, MKDEV(9, 3), 1);
  kobj_unmap(map, MKDEV(9, 0), 8);
}

TEST_F(KobjMapTest, IdenticalRangesLaterFirstAndUnmappedFirst) {
  range_obj first{}, second{};
  map_range(&first, MKDEV(10, 0), 4);
  map_range(&second, MKDEV(10, 0), 4);
  EXPECT_EQ(&second, lookup(MKDEV(10, 1)));
  kobj_unmap(map, MKDEV(10, 0), 4);
  EXPECT_EQ(&first, lookup(MKDEV(10, 1)));
  kobj_unmap(map, MKDEV(10, 0), 4);
  EXPECT_EQ(nullptr, lookup(MKDEV(10, 1)));
}

// A lock callback that refuses skips that record without calling its probe; as after an empty
// probe, only narrower ranges would still be tried, so the wider one does not answer.
int refuse_lock(dev_t, void *) { return -1; }

TEST_F(KobjMapTest, RefusedLockSkipsRecordAndMapFailsWhole) {
  range_obj wide{}, narrow{};
  map_range(&wide, MKDEV(11, 0), 64);
  ASSERT_EQ(0, kobj_map(map, MKDEV(11, 0), 2, nullptr, obj_probe, refuse_lock, &narrow));
  EXPECT_EQ(nullptr, lookup(MKDEV(11, 1)));
  EXPECT_TRUE(narrow.hits.empty());
  EXPECT_TRUE(wide.hits.empty());
  EXPECT_EQ(&wide, lookup(MKDEV(11, 2)));

  long before = fixture::live_allocations();
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, kobj_map(map, MKDEV(12, 0), 1, nullptr, obj_probe, nullptr, &narrow));
  EXPECT_EQ(nullptr, kobj_map_init(base_probe, &lock));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(before, fixture::live_allocations());
  EXPECT_EQ(nullptr, lookup(MKDEV(12, 0)));
}

}  // namespace
