// The shrinker pass natively: how LRU pressure becomes requests to a cache, what is carried over
// between passes, and the registry's rules.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/percpu.h>
#include <vorex/shrinker.h>
#include <vorex/vmstat.h>

#include "kernel_fixture.h"
#include "shrinker_internal.h"

namespace {

// A cache of `freeable` objects that records every request and frees what it is asked for
// (or answers stop).
struct test_shrinker {
  struct shrinker s = {};
  unsigned long freeable = 0;
  bool stop = false;
  std::vector<unsigned long> calls;
  std::vector<int> *order = nullptr;  // the registry's visiting order, by id
  int id = 0;
  int counts = 0;  // count_objects calls
};

unsigned long count_cb(struct shrinker *s, struct shrink_control *) {
  auto *t = container_of(s, test_shrinker, s);
  t->counts++;
  return t->freeable;
}
unsigned long scan_cb(struct shrinker *s, struct shrink_control *sc) {
  auto *t = container_of(s, test_shrinker, s);
  t->calls.push_back(sc->nr_to_scan);
  if (t->order) t->order->push_back(t->id);
  if (t->stop) return SHRINK_STOP;
  unsigned long n = sc->nr_to_scan < t->freeable ? sc->nr_to_scan : t->freeable;
  t->freeable -= n;
  return n;
}

unsigned long slabs_scanned() { return this_cpu_ptr(&vm_event_states)->event[SLABS_SCANNED]; }

class Shrinkers : public ::testing::Test {
 protected:
  void SetUp() override { fixture::reset(); }
  void TearDown() override {
    for (auto *t : registered) {
      unregister_shrinker(&t->s);
      delete t;
    }
    fixture::fail_allocs_after(-1);
  }
  test_shrinker *add(unsigned long freeable, long batch = 0, long deferred = 0) {
    auto *t = new test_shrinker;
    t->s.count_objects = count_cb;
    t->s.scan_objects = scan_cb;
    t->s.seeks = DEFAULT_SEEKS;
    t->s.batch = batch;
    t->freeable = freeable;
    t->id = (int)registered.size();
    EXPECT_EQ(0, register_shrinker(&t->s));
    atomic_long_set(t->s.nr_deferred, deferred);
    registered.push_back(t);
    return t;
  }
  std::vector<test_shrinker *> registered;
};

TEST_F(Shrinkers, PressureBecomesRequests) {
  struct {
    const char *what;
    unsigned long freeable;
    long batch, deferred;
    unsigned long scanned, eligible;
    bool stop;
    std::vector<unsigned long> calls;
    long deferred_after;
  } cases[] = {
      // 4 * 32 / 2 * 1000 / 1024 = 62: under one batch and under the cache, so all of it waits.
      {"light pressure is deferred", 1000, 0, 0, 32, 1023, false, {}, 62},
      // A cache smaller than a batch is scanned whole once the pressure reaches its size.
      {"small cache scanned whole", 50, 128, 0, 25, 49, false, {50}, 0},
      {"small cache below its size", 50, 128, 0, 24, 49, false, {}, 48},
      // Scanning every eligible page asks for twice the cache, the cap; 15 batches, 80 carried.
      {"full pressure in batches", 1000, 0, 0, 1000, 999, false,
       {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}, 80},
      {"batch of the shrinker's own", 100, 30, 0, 100, 99, false, {30, 30, 30, 30, 30, 30}, 20},
      // A backlog alone, under light pressure, never asks for more than half the cache.
      {"backlog capped at half", 1000, 0, 100000, 32, 1023, false, {128, 128, 128}, 116},
      {"backlog under heavy pressure capped at twice", 100, 0, 100000, 100, 99, false, {128}, 72},
      // A stop answer keeps the whole remaining total for the next pass.
      {"stop keeps the rest", 1000, 0, 0, 1000, 999, true, {128}, 2000},
      {"nothing freeable", 0, 0, 7, 1000, 999, false, {}, 7},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto *t = add(c.freeable, c.batch, c.deferred);
    t->stop = c.stop;
    unsigned long before = slabs_scanned();
    unsigned long freed = shrink_slab(GFP_KERNEL, 0, nullptr, c.scanned, c.eligible);
    EXPECT_EQ(c.calls, t->calls);
    EXPECT_EQ(c.deferred_after, atomic_long_read(t->s.nr_deferred));
    unsigned long asked = 0;
    for (auto n : c.calls) asked += n;
    EXPECT_EQ(c.stop ? 0 : asked, slabs_scanned() - before);
    EXPECT_EQ(c.stop ? 0 : (asked < c.freeable ? asked : c.freeable), freed);
    unregister_shrinker(&t->s);
    registered.pop_back();
    delete t;
  }
}

// No scanned count stands for one reclaim batch of 32 pages.
TEST_F(Shrinkers, ZeroScannedCountsAsABatch) {
  auto *t = add(1000);
  shrink_slab(GFP_KERNEL, 0, nullptr, 0, 1023);
  EXPECT_EQ(62, atomic_long_read(t->s.nr_deferred));
}

TEST_F(Shrinkers, NegativeTotalIsReportedAndReplacedByTheCache) {
  auto *t = add(1000, 0, LONG_MAX);
  fixture::clear_log();
  shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 999);
  EXPECT_NE(std::string::npos, fixture::log().find("vmscan: shrink_slab: "));
  EXPECT_NE(std::string::npos, fixture::log().find(" negative objects to delete nr=-"));
  // The cache's own size, not the wrapped total: seven batches of 128 and 104 carried over.
  ASSERT_EQ(7u, t->calls.size());
  EXPECT_EQ(104, atomic_long_read(t->s.nr_deferred));
}

TEST_F(Shrinkers, RegistryKeepsOrderAndRefusesWithoutMemory) {
  std::vector<int> order;
  for (int i = 0; i < 3; i++) add(200)->order = &order;
  fixture::fail_allocs_after(0);
  test_shrinker extra;
  extra.s.count_objects = count_cb;
  extra.s.scan_objects = scan_cb;
  extra.s.seeks = DEFAULT_SEEKS;
  extra.freeable = 200;
  EXPECT_EQ(-ENOMEM, register_shrinker(&extra.s));
  fixture::fail_allocs_after(-1);
  shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 999);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2}), order);
  EXPECT_TRUE(extra.calls.empty());
  // An unregistered shrinker is never called again.
  order.clear();
  unregister_shrinker(&registered[1]->s);
  delete registered[1];
  registered.erase(registered.begin() + 1);
  registered[0]->freeable = registered[1]->freeable = 200;
  shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 999);
  for (int id : order) EXPECT_NE(1, id);
  EXPECT_FALSE(order.empty());
}

// A pass never waits for a registration: it reports progress and touches nothing.
TEST_F(Shrinkers, BusyRegistryCountsAsProgress) {
  auto *t = add(1000);
  down_write(&shrinker_rwsem);
  EXPECT_EQ(1u, shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 999));
  up_write(&shrinker_rwsem);
  EXPECT_TRUE(t->calls.empty());
  EXPECT_EQ(0, atomic_long_read(t->s.nr_deferred));
}

// Dropping the caches repeats passes until one frees 10 objects or fewer.
TEST_F(Shrinkers, DropSlabEmptiesTheCaches) {
  auto *a = add(5000);
  auto *b = add(11);
  drop_slab();
  EXPECT_EQ(0u, a->freeable);
  EXPECT_EQ(0u, b->freeable);
  // The first pass freed 5011 objects, so a second one ran and found nothing.
  EXPECT_EQ(2, a->counts);
}

}  // namespace
