// Memory pools over a scripted allocator: which flags each attempt carries, when the reserve is
// used, refilled and resized, and what a sleeping caller does when nothing is left.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/gfp.h>
#include <vorex/mempool.h>

namespace {

struct fake_allocator {
  int next_id = 1;
  long successes_left = -1;  // < 0: always succeed
  std::vector<gfp_t> attempts;
  std::vector<long> freed;
};
fake_allocator *fa;

void *fake_alloc(gfp_t gfp, void *data) {
  EXPECT_EQ(fa, data);
  fa->attempts.push_back(gfp);
  if (fa->successes_left == 0) return nullptr;
  if (fa->successes_left > 0) fa->successes_left--;
  return reinterpret_cast<void *>((long)fa->next_id++ * 16);
}
void fake_free(void *element, void *data) {
  EXPECT_EQ(fa, data);
  fa->freed.push_back(reinterpret_cast<long>(element) / 16);
}

std::function<void()> on_sleep;
std::vector<long> sleeps;

class Mempool : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    fa = &alloc;
    sleeps.clear();
    on_sleep = nullptr;
    live_before = fixture::live_allocations();
  }
  long live() const { return fixture::live_allocations() - live_before; }
  fake_allocator alloc;
  long live_before = 0;
};

constexpr gfp_t kAdded = __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;

TEST_F(Mempool, FailingAllocatorLeavesExactlyTheReserveToAtomicCallers) {
  mempool_t *pool = mempool_create(3, fake_alloc, fake_free, fa);
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(3, pool->curr_nr);
  EXPECT_EQ((std::vector<gfp_t>{GFP_KERNEL, GFP_KERNEL, GFP_KERNEL}), alloc.attempts);
  alloc.successes_left = 0;
  alloc.attempts.clear();
  // The reserve is a stack: the last element filled goes first.
  for (long want : {3, 2, 1}) EXPECT_EQ(want * 16, reinterpret_cast<long>(mempool_alloc(pool, GFP_ATOMIC)));
  EXPECT_EQ(nullptr, mempool_alloc(pool, GFP_ATOMIC));
  EXPECT_EQ(nullptr, mempool_alloc(pool, GFP_NOWAIT));
  // Non-sleeping flags have nothing to strip, so each call tries the allocator once.
  const gfp_t a = GFP_ATOMIC | kAdded;
  EXPECT_EQ((std::vector<gfp_t>{a, a, a, a, GFP_NOWAIT | kAdded}), alloc.attempts);
  for (long id : {1, 2, 3}) mempool_free(reinterpret_cast<void *>(id * 16), pool);
  EXPECT_TRUE(alloc.freed.empty());
  mempool_destroy(pool);
  EXPECT_EQ((std::vector<long>{3, 2, 1}), alloc.freed);
  EXPECT_EQ(0, live());
}

TEST_F(Mempool, AllocatorFirstThenReserve) {
  mempool_t *pool = mempool_create(2, fake_alloc, fake_free, fa);
  alloc.attempts.clear();
  // While the allocator works the reserve is not touched, and the first try neither reclaims nor
  // does I/O.
  void *e = mempool_alloc(pool, GFP_KERNEL);
  EXPECT_EQ(3 * 16, reinterpret_cast<long>(e));
  EXPECT_EQ(2, pool->curr_nr);
  EXPECT_EQ((std::vector<gfp_t>{(GFP_KERNEL | kAdded) & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)}), alloc.attempts);
  // A full reserve sends frees to the allocator.
  mempool_free(e, pool);
  EXPECT_EQ((std::vector<long>{3}), alloc.freed);
  mempool_free(nullptr, pool);
  EXPECT_EQ(1u, alloc.freed.size());
  mempool_destroy(pool);
  mempool_destroy(nullptr);
}

TEST_F(Mempool, CreationFailureUndoesEverything) {
  alloc.successes_left = 2;
  EXPECT_EQ(nullptr, mempool_create(3, fake_alloc, fake_free, fa));
  EXPECT_EQ((std::vector<long>{2, 1}), alloc.freed);
  EXPECT_EQ(0, live());
  fixture::fail_allocs_after(1);  // the record, not the array
  EXPECT_EQ(nullptr, mempool_create(3, fake_alloc, fake_free, fa));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, live());
}

TEST_F(Mempool, ResizeShrinksAndGrowsAtOnce) {
  mempool_t *pool = mempool_create(4, fake_alloc, fake_free, fa);
  EXPECT_EQ(0, mempool_resize(pool, 2));
  EXPECT_EQ((std::vector<long>{4, 3}), alloc.freed);
  EXPECT_EQ(2, pool->min_nr);
  EXPECT_EQ(2, pool->curr_nr);
  alloc.attempts.clear();
  EXPECT_EQ(0, mempool_resize(pool, 5));
  EXPECT_EQ(5, pool->min_nr);
  EXPECT_EQ(5, pool->curr_nr);
  EXPECT_EQ((std::vector<gfp_t>(3, GFP_KERNEL)), alloc.attempts);
  // A grow the allocator cannot fill still succeeds; frees top the reserve up later.
  alloc.successes_left = 1;
  EXPECT_EQ(0, mempool_resize(pool, 8));
  EXPECT_EQ(8, pool->min_nr);
  EXPECT_EQ(6, pool->curr_nr);
  mempool_free(reinterpret_cast<void *>(100 * 16), pool);
  EXPECT_EQ(7, pool->curr_nr);
  // No memory for the bigger array: nothing changes.
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, mempool_resize(pool, 20));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(8, pool->min_nr);
  alloc.freed.clear();
  mempool_destroy(pool);
  EXPECT_EQ(7u, alloc.freed.size());
  EXPECT_EQ(0, live());
}

TEST_F(Mempool, SleepingCallerRetriesAfterTheTimeout) {
  mempool_t *pool = mempool_create(1, fake_alloc, fake_free, fa);
  alloc.successes_left = 0;
  void *reserved = mempool_alloc(pool, GFP_KERNEL);
  EXPECT_EQ(16, reinterpret_cast<long>(reserved));
  alloc.attempts.clear();
  // Nothing comes back; after the time-out the allocator has recovered.
  on_sleep = [&] { alloc.successes_left = -1; };
  void *e = mempool_alloc(pool, GFP_KERNEL);
  EXPECT_EQ(2 * 16, reinterpret_cast<long>(e));
  EXPECT_EQ((std::vector<long>{5000}), sleeps);
  gfp_t full = GFP_KERNEL | kAdded;
  EXPECT_EQ((std::vector<gfp_t>{full & ~(__GFP_DIRECT_RECLAIM | __GFP_IO), full, full}), alloc.attempts);
  mempool_free(reserved, pool);
  mempool_free(e, pool);
  mempool_destroy(pool);
}

TEST_F(Mempool, SleepingCallerTakesAReturnedElement) {
  mempool_t *pool = mempool_create(1, fake_alloc, fake_free, fa);
  alloc.successes_left = 0;
  void *held = mempool_alloc(pool, GFP_KERNEL);
  // Another task frees while this one sleeps: the allocator still fails, the reserve serves.
  on_sleep = [&] { mempool_free(held, pool); };
  EXPECT_EQ(held, mempool_alloc(pool, GFP_KERNEL));
  EXPECT_EQ(1u, sleeps.size());
  EXPECT_TRUE(alloc.freed.empty());
  mempool_free(held, pool);
  mempool_destroy(pool);
}

}  // namespace

long io_schedule_timeout(long timeout) {
  sleeps.push_back(timeout);
  if (on_sleep) {
    auto f = on_sleep;
    on_sleep = nullptr;
    f();
  }
  return 0;
}
