// ID maps: the allocation order, the error paths, the tree's shape and memory, and randomized
// runs against std::map / std::set models.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>

#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/idr.h>

#include "kernel_fixture.h"

namespace {

class IdrEnv : public ::testing::Environment {
 public:
  // Runs once before any test, so the layer cache exists before the first fixture calls idr_init.
  void SetUp() override { idr_init_cache(); }
};
// The registration runs during static initialization. gtest takes ownership of the environment,
// and the pointer itself is never read.
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new IdrEnv);

// Gives each ID a distinct, non-null, 8-aligned value to store. For example, ID 0 maps to 0x1000
// and ID 2 to 0x1010.
void *ptr_for(int id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id) * 8 + 0x1000); }

class Idr : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    idr_init(&idr);
    // The baseline is taken after reset and init, so TearDown counts only what the tests left
    // allocated.
    baseline = fixture::live_allocations();
  }
  void TearDown() override {
    idr_destroy(&idr);
    // Layers freed by idr_destroy stay allocated until a grace period ends, so without this the
    // leak check would count them.
    fixture::rcu_grace_period();
    EXPECT_EQ(baseline, fixture::live_allocations()) << "layers leaked";
  }
  struct idr idr;
  long baseline = 0;
};

TEST_F(Idr, AllocatesLowestFreeAndReusesRemoved) {
  // Each leaf holds 256 IDs, so IDs 0 to 599 span three leaves under one top, which makes two
  // layers.
  for (int i = 0; i < 600; i++) ASSERT_EQ(i, idr_alloc(&idr, ptr_for(i), 0, 0, GFP_KERNEL));
  EXPECT_EQ(2, idr.layers);
  for (int i = 0; i < 600; i++) ASSERT_EQ(ptr_for(i), idr_find(&idr, i)) << i;
  EXPECT_EQ(nullptr, idr_find(&idr, 600));
  idr_remove(&idr, 1);
  EXPECT_EQ(nullptr, idr_find(&idr, 1));
  // The freed slot 1 is now the lowest free ID, so it is handed out before 600.
  EXPECT_EQ(1, idr_alloc(&idr, ptr_for(1), 0, 0, GFP_KERNEL));
  EXPECT_EQ(600, idr_alloc(&idr, ptr_for(600), 0, 0, GFP_KERNEL));
  EXPECT_EQ(0, fixture::warnings());
}

TEST_F(Idr, HighStartBuildsTwoLayers) {
  // A start past the first leaf's range builds the top and the leaf in one call. A level of 1
  // means the top sits directly above the leaves.
  EXPECT_EQ(300, idr_alloc(&idr, ptr_for(300), 300, 0, GFP_KERNEL));
  EXPECT_EQ(2, idr.layers);
  EXPECT_EQ(1, idr.top->level);
  EXPECT_EQ(nullptr, idr_find_slowpath(&idr, 299));
  EXPECT_EQ(ptr_for(300), idr_find_slowpath(&idr, 300));
  EXPECT_EQ(nullptr, idr_find(&idr, 299));
  // 1 << 20 would need a third layer, so the lookup fails without walking the tree.
  EXPECT_EQ(nullptr, idr_find(&idr, 1 << 20));  // beyond the tree
  EXPECT_EQ(nullptr, idr_find(&idr, -1));
}

TEST_F(Idr, LargestIdsAndExhaustion) {
  EXPECT_EQ(INT32_MAX, idr_alloc(&idr, ptr_for(1), INT32_MAX, 0, GFP_KERNEL));
  // 256^3 is below INT32_MAX, so a fourth layer is needed.
  EXPECT_EQ(4, idr.layers);
  // INT32_MAX is taken and nothing lies above it, so the range starting there is full.
  EXPECT_EQ(-ENOSPC, idr_alloc(&idr, ptr_for(1), INT32_MAX, 0, GFP_KERNEL));
  EXPECT_EQ(ptr_for(1), idr_find(&idr, INT32_MAX));
  // INT_MAX's leaf has room below it.
  EXPECT_EQ(INT32_MAX - 1, idr_alloc(&idr, ptr_for(2), INT32_MAX - 1, 0, GFP_KERNEL));
  int id = INT32_MAX;
  // `id = 5` stores 5 before its address is passed. The next entry at or above 5 is INT32_MAX - 1,
  // which is written back into id.
  EXPECT_EQ(ptr_for(2), idr_get_next(&idr, &(id = 5)));
  EXPECT_EQ(INT32_MAX - 1, id);
}

TEST_F(Idr, ArgumentErrors) {
  // An end of 0 means no limit. An end equal to or below start is an empty range: it fails with
  // -ENOSPC and gives no warning.
  EXPECT_EQ(-ENOSPC, idr_alloc(&idr, ptr_for(0), 5, 5, GFP_KERNEL));
  EXPECT_EQ(-ENOSPC, idr_alloc(&idr, ptr_for(0), 5, 3, GFP_KERNEL));
  EXPECT_EQ(0, fixture::warnings());
  // A negative start warns only the first time.
  EXPECT_EQ(-EINVAL, idr_alloc(&idr, ptr_for(0), -1, 0, GFP_KERNEL));
  EXPECT_EQ(-EINVAL, idr_alloc(&idr, ptr_for(0), -7, 0, GFP_KERNEL));
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("lib/idr"));
  EXPECT_EQ(nullptr, idr.top);

  // An ID past `end` is refused, leaving the layers built on the way.
  ASSERT_EQ(0, idr_alloc(&idr, ptr_for(0), 0, 1, GFP_KERNEL));
  EXPECT_EQ(-ENOSPC, idr_alloc(&idr, ptr_for(0), 0, 1, GFP_KERNEL));
  // The end is exclusive: [2, 3) can only yield 2.
  EXPECT_EQ(2, idr_alloc(&idr, ptr_for(2), 2, 3, GFP_KERNEL));
}

TEST_F(Idr, CyclicRotatesAndWraps) {
  // The cyclic cursor continues after the last ID it handed out rather than from the lowest free
  // one.
  EXPECT_EQ(1, idr_alloc_cyclic(&idr, ptr_for(1), 1, 4, GFP_KERNEL));
  EXPECT_EQ(2, idr_alloc_cyclic(&idr, ptr_for(2), 1, 4, GFP_KERNEL));
  idr_remove(&idr, 1);
  EXPECT_EQ(3, idr_alloc_cyclic(&idr, ptr_for(3), 1, 4, GFP_KERNEL));  // not the freed 1
  EXPECT_EQ(1, idr_alloc_cyclic(&idr, ptr_for(1), 1, 4, GFP_KERNEL));  // wrapped
  // IDs 1, 2 and 3 fill [1, 4), so there is nowhere to go even after wrapping.
  EXPECT_EQ(-ENOSPC, idr_alloc_cyclic(&idr, ptr_for(9), 1, 4, GFP_KERNEL));
  idr_remove(&idr, 2);
  EXPECT_EQ(2, idr_alloc_cyclic(&idr, ptr_for(2), 1, 4, GFP_KERNEL));

  // The cursor past INT_MAX goes back to start.
  EXPECT_EQ(INT32_MAX, idr_alloc_cyclic(&idr, ptr_for(5), INT32_MAX, 0, GFP_KERNEL));
  // After the wrap the search starts at 1, and IDs 1 to 3 are still held, so 4 is the lowest free
  // ID.
  EXPECT_EQ(4, idr_alloc_cyclic(&idr, ptr_for(4), 1, 0, GFP_KERNEL));
}

TEST_F(Idr, RemoveWarnsForUnallocatedIds) {
  ASSERT_EQ(0, idr_alloc(&idr, ptr_for(0), 0, 0, GFP_KERNEL));
  // Each ID is unallocated for a different reason. 7 is an empty slot in the existing leaf, 300
  // lies outside the one-layer tree, and 1 << 20 lies far beyond it. All three warn.
  for (int id : {7, 300, 1 << 20}) {
    fixture::clear_log();
    idr_remove(&idr, id);
    EXPECT_NE(std::string::npos,
              fixture::log().find("idr_remove called for id=" + std::to_string(id) + " which is not allocated.\n"));
  }
  idr_remove(&idr, -3);  // ignored quietly
  EXPECT_EQ(3, fixture::warnings());
  EXPECT_EQ(ptr_for(0), idr_find(&idr, 0));
}

TEST_F(Idr, ReplaceAndItsErrors) {
  ASSERT_EQ(0, idr_alloc(&idr, ptr_for(0), 0, 0, GFP_KERNEL));
  ASSERT_EQ(1, idr_alloc(&idr, ptr_for(1), 0, 0, GFP_KERNEL));
  // Replace returns the previous pointer and leaves the ID allocated.
  EXPECT_EQ(ptr_for(1), idr_replace(&idr, ptr_for(77), 1));
  EXPECT_EQ(ptr_for(77), idr_find(&idr, 1));
  idr_remove(&idr, 1);
  struct {
    int id;
    long err;
  } const cases[] = {{1, -ENOENT}, {2, -ENOENT}, {5000, -ENOENT}, {-1, -EINVAL}};
  for (auto c : cases) {
    void *r = idr_replace(&idr, ptr_for(3), c.id);
    ASSERT_TRUE(IS_ERR(r)) << c.id;
    EXPECT_EQ(c.err, PTR_ERR(r)) << c.id;
  }
}

TEST_F(Idr, RemovingEverythingEmptiesTheMap) {
  std::mt19937 rng(7);
  std::vector<int> ids;
  // Each start is free, so each ID equals its start. The starts cross leaf boundaries and reach 1
  // << 30, which needs four layers. The seeded shuffle removes them in a fixed but unsorted order.
  for (int start : {0, 5, 255, 256, 70000, 1 << 24, 1 << 30}) ids.push_back(idr_alloc(&idr, ptr_for(1), start, 0, GFP_KERNEL));
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int id : ids) idr_remove(&idr, id);
  EXPECT_EQ(nullptr, idr.top);
  EXPECT_EQ(0, idr.layers);
  // The cached hint is cleared along with the top once the last ID goes.
  EXPECT_EQ(nullptr, idr.hint);
  EXPECT_TRUE(idr_is_empty(&idr));
  EXPECT_LT(baseline, fixture::live_allocations()) << "layers must outlive a grace period for readers";
  fixture::rcu_grace_period();
  EXPECT_EQ(baseline, fixture::live_allocations());
  EXPECT_EQ(0, fixture::warnings());
}

TEST_F(Idr, RemoveShrinksOneLevelPerCall) {
  ASSERT_EQ(0, idr_alloc(&idr, ptr_for(0), 0, 0, GFP_KERNEL));
  ASSERT_EQ(1 << 24, idr_alloc(&idr, ptr_for(1), 1 << 24, 0, GFP_KERNEL));
  EXPECT_EQ(4, idr.layers);
  // Only ID 0 is left, and it fits in one layer, yet this call drops just one level.
  idr_remove(&idr, 1 << 24);
  EXPECT_EQ(3, idr.layers);
  idr_remove(&idr, 12345);  // warns, and shrinks one more step
  EXPECT_EQ(2, idr.layers);
  EXPECT_EQ(ptr_for(0), idr_find(&idr, 0));
}

TEST_F(Idr, GetNextAndForEachSkipHoles) {
  // The IDs straddle the 255/256 leaf boundary and leave large gaps. Because each is allocated
  // with start equal to itself, each gets exactly that ID.
  const int ids[] = {3, 255, 256, 70000, 1 << 24};
  for (int id : ids) ASSERT_EQ(id, idr_alloc(&idr, ptr_for(id), id, 0, GFP_KERNEL));
  std::vector<int> seen;
  int id;
  void *p;
  // The walk visits entries in ascending ID order, so the seen list must equal the sorted input.
  idr_for_each_entry(&idr, p, id) {
    EXPECT_EQ(ptr_for(id), p);
    seen.push_back(id);
  }
  EXPECT_EQ(std::vector<int>(std::begin(ids), std::end(ids)), seen);

  id = (1 << 24) + 1;  // above every ID: NULL, start left alone
  EXPECT_EQ(nullptr, idr_get_next(&idr, &id));
  EXPECT_EQ((1 << 24) + 1, id);
  id = -4;
  // A negative starting ID finds nothing.
  EXPECT_EQ(nullptr, idr_get_next(&idr, &id));

  auto stop_at_256 = [](int i, void *, void *data) -> int {
    static_cast<std::vector<int> *>(data)->push_back(i);
    // Any nonzero return stops the walk, and idr_for_each returns that value.
    return i == 256 ? 42 : 0;
  };
  seen.clear();
  EXPECT_EQ(42, idr_for_each(&idr, stop_at_256, &seen));
  EXPECT_EQ((std::vector<int>{3, 255, 256}), seen);
}

// Preloaded layers carry an allocation under a lock when the slab has nothing left, and
// running out of them is a clean -ENOMEM.
TEST_F(Idr, PreloadCarriesAllocationsUntilExhausted) {
  // This fills the per-CPU reserve. Ending the preload section keeps the reserved layers.
  idr_preload(GFP_KERNEL);
  idr_preload_end();
  // From here every slab allocation fails, so each new layer has to come from the reserve.
  fixture::fail_allocs_after(0);
  // 0 needs a leaf, 256 a new top and a leaf, each further 256 one leaf: 7 IDs from 8 layers.
  for (int i = 0; i < 7; i++) ASSERT_EQ(i * 256, idr_alloc(&idr, ptr_for(i), i * 256, 0, GFP_NOWAIT)) << i;
  // The eighth ID would need a ninth layer, and the reserve is empty.
  EXPECT_EQ(-ENOMEM, idr_alloc(&idr, ptr_for(7), 7 * 256, 0, GFP_NOWAIT));
  // A negative count turns allocation failure off again.
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(7 * 256, idr_alloc(&idr, ptr_for(7), 7 * 256, 0, GFP_NOWAIT));
  for (int i = 0; i < 8; i++) EXPECT_EQ(ptr_for(i), idr_find(&idr, i * 256));
}

TEST_F(Idr, PreloadIsLeftAloneWhileTheSlabServes) {
  idr_preload(GFP_KERNEL);
  long with_reserve = fixture::live_allocations();
  ASSERT_EQ(0, idr_alloc(&idr, ptr_for(0), 0, 0, GFP_NOWAIT));
  // The slab served the leaf, raising the count by one, and the reserve stayed untouched.
  EXPECT_EQ(with_reserve + 1, fixture::live_allocations());
  // All eight reserved layers are still there.
  fixture::fail_allocs_after(0);
  // ID 256 needs a new top and a leaf, and each further ID one leaf: 8 layers for 7 IDs. This
  // exactly uses up the reserve.
  for (int i = 1; i <= 7; i++) ASSERT_EQ(i * 256, idr_alloc(&idr, ptr_for(i), i * 256, 0, GFP_NOWAIT)) << i;
  EXPECT_EQ(-ENOMEM, idr_alloc(&idr, ptr_for(8), 8 * 256, 0, GFP_NOWAIT));
  fixture::fail_allocs_after(-1);
}

// The per-CPU reserve belongs to process context: interrupts neither fill it quietly nor take
// from it.
TEST_F(Idr, PreloadIsNotForInterrupts) {
  idr_preload(GFP_KERNEL);
  fixture::set_in_interrupt(true);
  idr_preload(GFP_ATOMIC);
  // Two atomic preloads in interrupt context produce only one warning.
  idr_preload(GFP_ATOMIC);
  EXPECT_EQ(1, fixture::warnings());
  fixture::fail_allocs_after(0);
  // An interrupt does not draw from the reserve, so with the slab failing the allocation fails.
  EXPECT_EQ(-ENOMEM, idr_alloc(&idr, ptr_for(0), 0, 0, GFP_ATOMIC));
  fixture::set_in_interrupt(false);
  // Only the reserve filled in process context is available. The interrupt-time preloads added
  // nothing, so again only 7 IDs fit.
  for (int i = 0; i < 7; i++) ASSERT_EQ(i * 256, idr_alloc(&idr, ptr_for(i), i * 256, 0, GFP_ATOMIC)) << i;
  EXPECT_EQ(-ENOMEM, idr_alloc(&idr, ptr_for(7), 7 * 256, 0, GFP_ATOMIC));
  fixture::fail_allocs_after(-1);
}

// A failed growth leaves the map as it was; the layers built so far wait in its reserve.
TEST_F(Idr, FailedGrowthParksLayers) {
  ASSERT_EQ(0, idr_alloc(&idr, ptr_for(0), 0, 0, GFP_KERNEL));
  struct idr_layer *top = idr.top;
  fixture::fail_allocs_after(1);  // the first new top succeeds, the second fails
  // 1 << 16 needs two new tops above the existing leaf to reach three layers. The second
  // allocation fails, so the growth is abandoned.
  EXPECT_EQ(-ENOMEM, idr_alloc(&idr, ptr_for(1), 1 << 16, 0, GFP_KERNEL));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(top, idr.top);
  EXPECT_EQ(1, idr.layers);
  // The one top that was built waits blank in the free list, with no prefix and no child.
  EXPECT_EQ(1, idr.free_count);
  EXPECT_EQ(0, idr.free_list->prefix);
  EXPECT_EQ(nullptr, idr.free_list->slots[0]);
  EXPECT_EQ(ptr_for(0), idr_find(&idr, 0));
  // The retry succeeds, using the parked layer plus fresh ones.
  EXPECT_EQ(1 << 16, idr_alloc(&idr, ptr_for(1), 1 << 16, 0, GFP_KERNEL));
}

TEST_F(Idr, RandomOpsMatchMapModel) {
  std::mt19937 rng(12345);
  std::map<int, void *> model;
  // Mixes IDs within one leaf, across a few leaves, across several levels, and across the whole
  // 31-bit range.
  auto random_id = [&]() -> int {
    switch (rng() % 4) {
      case 0: return rng() % 64;
      case 1: return rng() % 2000;
      case 2: return rng() % 300000;
      default: return static_cast<int>(rng() & 0x7fffffff);
    }
  };
  auto lowest_free = [&](int start, int end) -> int {
    // The end is exclusive and 0 means no limit. long long lets id step past INT32_MAX without
    // overflowing. For example, with the model {5, 6, 8} and start 5, the scan walks 5 to 6 to 7
    // and stops at 7.
    long long limit = end > 0 ? end - 1 : INT32_MAX;
    long long id = start;
    for (auto it = model.lower_bound(start); it != model.end() && it->first == id; ++it) id++;
    return id > limit ? -ENOSPC : static_cast<int>(id);
  };
  for (int step = 0; step < 6000; step++) {
    int op = rng() % 10;
    if (op < 5) {
      int start = random_id();
      // A third of the time the range is at most 3 IDs wide, and an end equal to start is empty.
      // An end pushed past INT32_MAX is clamped to 0, which means unbounded.
      long long wide_end = rng() % 3 == 0 ? start + static_cast<long long>(rng() % 4) : 0;
      int end = wide_end > INT32_MAX ? 0 : static_cast<int>(wide_end);
      void *p = ptr_for(step);
      int want = lowest_free(start, end);
      ASSERT_EQ(want, idr_alloc(&idr, p, start, end, GFP_KERNEL)) << step;
      if (want >= 0) model[want] = p;
    } else if (op < 8 && !model.empty()) {
      // Picks the first held ID at or above a random one, wrapping to the smallest, so removals
      // and replacements always hit allocated IDs.
      auto it = model.lower_bound(random_id());
      if (it == model.end()) it = model.begin();
      if (op == 7) {
        void *p = ptr_for(step + 1000000);
        ASSERT_EQ(it->second, idr_replace(&idr, p, it->first));
        it->second = p;
      } else {
        idr_remove(&idr, it->first);
        model.erase(it);
      }
    } else {
      int id = random_id();
      auto it = model.lower_bound(id);
      int next = id;
      void *p = idr_get_next(&idr, &next);
      if (it == model.end()) {
        ASSERT_EQ(nullptr, p);
        ASSERT_EQ(id, next);
      } else {
        ASSERT_EQ(it->second, p);
        ASSERT_EQ(it->first, next);
      }
      // count is tested first so that operator[] never inserts a key into the model.
      ASSERT_EQ(model.count(id) ? model[id] : nullptr, idr_find(&idr, id));
    }
    // Lets layers retired by earlier removals actually be freed during the run.
    if (step % 500 == 0) fixture::rcu_grace_period();
  }
  for (auto &[id, p] : model) ASSERT_EQ(p, idr_find(&idr, id));
  std::map<int, void *> walked;
  idr_for_each(
      &idr, [](int id, void *p, void *data) { (*static_cast<std::map<int, void *> *>(data))[id] = p; return 0; },
      &walked);
  EXPECT_EQ(model, walked);
  for (auto &[id, p] : model) idr_remove(&idr, id);
  EXPECT_EQ(nullptr, idr.top);
  EXPECT_EQ(0, fixture::warnings());
}

class Ida : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    ida_init(&ida);
    baseline = fixture::live_allocations();
  }
  void TearDown() override {
    ida_destroy(&ida);
    fixture::rcu_grace_period();
    EXPECT_EQ(baseline, fixture::live_allocations()) << "layers or leaves leaked";
  }
  struct ida ida;
  long baseline = 0;
};

TEST_F(Ida, GetNewNeedsPreGet) {
  int id = -1;
  // Without a prior ida_pre_get there is no reserved memory, so the call asks to be retried.
  EXPECT_EQ(-EAGAIN, ida_get_new_above(&ida, 0, &id));
  ASSERT_EQ(1, ida_pre_get(&ida, GFP_KERNEL));
  EXPECT_EQ(0, ida_get_new_above(&ida, 10, &id));
  EXPECT_EQ(10, id);
  ida_remove(&ida, 10);
}

TEST_F(Ida, SimpleGetFillsLeavesInOrder) {
  for (int i = 0; i < 1000; i++) ASSERT_EQ(i, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
  // 991 is the last ID of leaf 0, 992 the first of leaf 1; leaf 0 is full.
  ASSERT_EQ(1, ida.idr.layers);
  struct idr_layer *leaf = ida.idr.top;
  ASSERT_NE(nullptr, leaf->slots[0]);
  ASSERT_NE(nullptr, leaf->slots[1]);
  EXPECT_EQ(IDA_BITMAP_BITS, reinterpret_cast<struct ida_leaf *>(leaf->slots[0])->busy);
  EXPECT_EQ(8, reinterpret_cast<struct ida_leaf *>(leaf->slots[1])->busy);
  EXPECT_EQ(1u, leaf->full[0] & 1);
  ida_simple_remove(&ida, 500);
  // Freeing any ID in the first bitmap clears its full bit, so the search can return there.
  EXPECT_EQ(0u, leaf->full[0] & 1);
  EXPECT_EQ(500, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
  EXPECT_EQ(1000, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
  for (int i = 0; i <= 1000; i++) ida_simple_remove(&ida, i);
  EXPECT_EQ(nullptr, ida.idr.top);
  EXPECT_EQ(0, fixture::warnings());
}

TEST_F(Ida, SimpleGetLimitLeavesNothingBehind) {
  ASSERT_EQ(5, ida_simple_get(&ida, 5, 6, GFP_KERNEL));
  // The only candidate, 5, is taken. The ID found past the limit (6) is released again, as the
  // next call shows.
  EXPECT_EQ(-ENOSPC, ida_simple_get(&ida, 5, 6, GFP_KERNEL));
  EXPECT_EQ(6, ida_simple_get(&ida, 6, 7, GFP_KERNEL));  // 6 was handed back
  EXPECT_EQ(0, fixture::warnings());
  ida_simple_remove(&ida, 5);
  ida_simple_remove(&ida, 6);
  fixture::fail_allocs_after(0);
  ida_destroy(&ida);  // empties the reserve, so pre_get has to allocate
  ida_init(&ida);
  EXPECT_EQ(-ENOMEM, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
  fixture::fail_allocs_after(-1);
}

TEST_F(Ida, HighIdsAndTheTopOfTheRange) {
  const int top_id = INT32_MAX;
  // INT32_MAX is the highest ID allowed. Asking for it twice fails the second time.
  EXPECT_EQ(top_id, ida_simple_get(&ida, top_id, 0, GFP_KERNEL));
  EXPECT_EQ(-ENOSPC, ida_simple_get(&ida, top_id, 0, GFP_KERNEL));
  EXPECT_EQ(1 << 20, ida_simple_get(&ida, 1 << 20, 0, GFP_KERNEL));
  ida_simple_remove(&ida, top_id);
  ida_simple_remove(&ida, 1 << 20);
  EXPECT_EQ(nullptr, ida.idr.top);
}

TEST_F(Ida, RemoveWarnsForUnallocatedIds) {
  ASSERT_EQ(3, ida_simple_get(&ida, 3, 0, GFP_KERNEL));
  // 4 is a free bit beside 3, 992 * 5 falls in a bitmap slot that was never created, and 1 << 30
  // is outside the tree.
  for (int id : {4, 992 * 5, 1 << 30}) {
    fixture::clear_log();
    ida_remove(&ida, id);
    EXPECT_NE(std::string::npos,
              fixture::log().find("ida_remove called for id=" + std::to_string(id) + " which is not allocated.\n"));
  }
  EXPECT_EQ(3, fixture::warnings());
  // The lowest free ID is still 0, so the failed removals marked nothing.
  EXPECT_EQ(0, ida_simple_get(&ida, 0, 0, GFP_KERNEL));  // nothing was disturbed
  ida_simple_remove(&ida, 0);
  ida_simple_remove(&ida, 3);
}

TEST_F(Ida, RandomOpsMatchSetModel) {
  std::mt19937 rng(99);
  std::set<int> model;
  for (int step = 0; step < 8000; step++) {
    if (rng() % 3 != 0 || model.empty()) {
      // Start is usually small and sometimes in the millions. The end, when set, lies 1 to 3 above
      // start, and otherwise 0 means unbounded.
      unsigned start = rng() % 4 == 0 ? rng() % 5000000 : rng() % 3000;
      unsigned end = rng() % 4 == 0 ? start + rng() % 3 + 1 : 0;
      long long id = start;
      for (auto it = model.lower_bound(start); it != model.end() && *it == id; ++it) id++;
      // For example, with the model {10, 11}, start 10 and end 12, the scan reaches 12, which is
      // at or past the end, so the result is -ENOSPC.
      int want = end && id >= end ? -ENOSPC : static_cast<int>(id);
      ASSERT_EQ(want, ida_simple_get(&ida, start, end, GFP_KERNEL)) << step;
      if (want >= 0) model.insert(want);
    } else {
      auto it = model.lower_bound(rng() % 3000);
      if (it == model.end()) it = model.begin();
      ida_simple_remove(&ida, *it);
      model.erase(it);
    }
  }
  for (int id : model) ida_simple_remove(&ida, id);
  EXPECT_EQ(nullptr, ida.idr.top);
  EXPECT_EQ(0, fixture::warnings());
}

TEST(IdaDeath, SimpleGetRejectsBadRanges) {
  struct ida ida;
  ida_init(&ida);
  // Each of these calls must end the process. EXPECT_DEATH runs them in a child, and the empty
  // pattern accepts any message.
  EXPECT_DEATH((void)ida_simple_get(&ida, 5, 3, GFP_KERNEL), "");
  EXPECT_DEATH((void)ida_simple_get(&ida, 0x80000000u, 0, GFP_KERNEL), "");
  EXPECT_DEATH(ida_simple_remove(&ida, 0x80000000u), "");
}

}  // namespace
