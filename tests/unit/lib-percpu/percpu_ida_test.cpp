// Per-CPU tag allocator: refills, steals, overflow back to the global list, sleeping.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel_fixture.h"
#include "percpu_fixture.h"

#include <vorex/errno.h>
#include <vorex/percpu.h>
#include <vorex/percpu_ida.h>
#include <vorex/sched.h>
#include <vorex/wait.h>

// Sleeping natively: the test decides what "meanwhile" happens and whether a signal arrives.
// The allocator asks for pending signals right before it would sleep, so that is where the
// "meanwhile" runs; the sleep itself then returns at once.
static std::function<int()> g_on_sleep;
// Counts __wake_up calls so a test can see when a free wakes a sleeper; SetUp sets it back to 0.
static int g_wakes;
// With no hook set, a signal is reported as pending, so an allocation that would sleep gives up
// instead of sleeping.
int signal_pending_state(long, task_struct *) { return g_on_sleep ? g_on_sleep() : 1; }
// Returns at once: the hook in signal_pending_state has already made the change that a real sleep
// would wait for.
void schedule() {}
void __wake_up(wait_queue_head *, unsigned int, int, void *) { g_wakes++; }

namespace {

// SetUp resets both fixtures (live-allocation counts, failure injection, two CPUs online) and
// clears the sleep hook, so each test starts from a blank pool.
struct PercpuIda : testing::Test {
  percpu_ida pool;
  void SetUp() override {
    fixture::reset();
    percpu_fixture_reset();
    g_on_sleep = nullptr;
    g_wakes = 0;
  }
  // Direct access to any CPU's cache, used to act as CPU 1, which the allocator itself never runs
  // on.
  percpu_ida_cpu *cache(int cpu) { return per_cpu_ptr(pool.cpu_caches, cpu); }
  // Tags come back in the order percpu_ida_for_each_free visits them; the callback returns 0, so
  // the walk never stops early.
  std::vector<unsigned> free_list() {
    std::vector<unsigned> v;
    percpu_ida_for_each_free(&pool, [](unsigned tag, void *d) { static_cast<std::vector<unsigned> *>(d)->push_back(tag); return 0; }, &v);
    return v;
  }
};

// With 4 tags, at most 2 per cache and batches of 2, the first allocation moves tags 3 and 2 from
// the end of the global list into CPU 0's cache and hands out 3, leaving 2 cached and 0, 1 on the
// list.
TEST_F(PercpuIda, RefillFromTheGlobalListInBatches) {
  ASSERT_EQ(0, __percpu_ida_init(&pool, 4, 2, 2));
  EXPECT_EQ(3, percpu_ida_alloc(&pool, TASK_RUNNING));
  EXPECT_EQ(1u, percpu_ida_free_tags(&pool, 0));
  EXPECT_EQ(2u, percpu_ida_free_tags(&pool, 2)) << "the global list";
  EXPECT_EQ(1ul, pool.cpus_with_tags);
  EXPECT_EQ((std::vector<unsigned>{2, 0, 1}), free_list()) << "caches first, then the list";
  EXPECT_EQ(2, percpu_ida_alloc(&pool, TASK_RUNNING));
  EXPECT_EQ(1, percpu_ida_alloc(&pool, TASK_RUNNING));
  EXPECT_EQ(0, percpu_ida_alloc(&pool, TASK_RUNNING));
  EXPECT_EQ(-ENOSPC, percpu_ida_alloc(&pool, TASK_RUNNING));

  // Freeing into a full cache moves a batch back to the global list.
  percpu_ida_free(&pool, 0);
  EXPECT_EQ(1, g_wakes) << "the first tag in an empty cache wakes a waiter";
  // The cache now holds 2, its maximum, so a batch of 2 goes back to the global list: 0 cached, 2
  // listed.
  percpu_ida_free(&pool, 2);
  EXPECT_EQ(0u, percpu_ida_free_tags(&pool, 0));
  EXPECT_EQ(2u, percpu_ida_free_tags(&pool, 2));
  EXPECT_EQ(2, g_wakes);
  // Destroy must free everything init allocated, including the pages, which the fixture takes from
  // the general allocator.
  percpu_ida_destroy(&pool);
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST_F(PercpuIda, StealsAnotherCpusCache) {
  ASSERT_EQ(0, __percpu_ida_init(&pool, 4, 4, 2));
  // Every tag sits in CPU 1's cache.
  for (unsigned t = 0; t < 4; t++) cache(1)->freelist[t] = t;
  cache(1)->free_count = 4;
  pool.free_count = 0;
  pool.cpus_with_tags = 2;
  // CPU 0's cache and the global list are empty and cpus_with_tags has only bit 1 set, so all 4
  // tags move from CPU 1. One, tag 3, is handed out and 3 stay in CPU 0's cache.
  EXPECT_EQ(3, percpu_ida_alloc(&pool, TASK_RUNNING));
  EXPECT_EQ(0u, cache(1)->free_count);
  EXPECT_EQ(3u, cache(0)->free_count);
  EXPECT_EQ(1ul, pool.cpus_with_tags) << "robbed CPU cleared, this one set";
  EXPECT_EQ(1u, pool.last_stolen);

  int seen = 0;
  // The callback counts visits and returns 7 on the second, which for_each_free passes back as its
  // own result.
  EXPECT_EQ(7, percpu_ida_for_each_free(&pool, [](unsigned, void *d) { return ++*static_cast<int *>(d) == 2 ? 7 : 0; }, &seen));
  EXPECT_EQ(2, seen) << "stops at the first nonzero result";
  percpu_ida_destroy(&pool);
}

TEST_F(PercpuIda, SleepersGetAFreedTagOrStopOnASignal) {
  ASSERT_EQ(0, __percpu_ida_init(&pool, 1, 1, 1));
  ASSERT_EQ(0, percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE));
  int sleeps = 0;
  g_on_sleep = [&] {
    sleeps++;
    percpu_ida_free(&pool, 0);  // another task gives the tag back meanwhile
    return 0;
  };
  // The only tag is taken, so the allocation sleeps; the hook frees tag 0 before the sleep and the
  // retry gets it after exactly one sleep.
  EXPECT_EQ(0, percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE));
  EXPECT_EQ(1, sleeps);
  g_on_sleep = [] { return 1; };
  // An interruptible wait with a signal pending returns without a tag.
  EXPECT_EQ(-ERESTARTSYS, percpu_ida_alloc(&pool, TASK_INTERRUPTIBLE));
  percpu_ida_destroy(&pool);
}

TEST_F(PercpuIda, InitRefusesBadSizesAndCleansUpOnFailure) {
  EXPECT_EQ(-EINVAL, __percpu_ida_init(&pool, 0x80000001ul, 2, 1));
  EXPECT_NE(std::string::npos, fixture::log().find("percpu_ida_init(): nr_tags too large\n"));
  struct {
    unsigned long tags, max, batch;
  } bad[] = {{4, 2, 3}, {4, 2, 0}, {4, 0, 0}};
  for (auto &b : bad) EXPECT_EQ(-EINVAL, __percpu_ida_init(&pool, b.tags, b.max, b.batch));
  // This count passes the size check, so only the list allocation fails.
  EXPECT_EQ(-ENOMEM, __percpu_ida_init(&pool, 0x80000000ul, 2, 1)) << "8 GiB of list cannot exist";
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, __percpu_ida_init(&pool, 8, 2, 1));
  fixture::fail_allocs_after(-1);
  percpu_fail_next_alloc();
  EXPECT_EQ(-ENOMEM, __percpu_ida_init(&pool, 8, 2, 1));
  // Every failed init released what it had already allocated.
  EXPECT_EQ(0, fixture::live_allocations());
  EXPECT_EQ(0, percpu_ida_init(&pool, 5000));
  // The default batch of 32 moves tags 4968 to 4999 into CPU 0's cache; 4999 is handed out and 31
  // remain.
  EXPECT_EQ(4999, percpu_ida_alloc(&pool, TASK_RUNNING));  // the last of a batch of 32
  EXPECT_EQ(31u, percpu_ida_free_tags(&pool, 0));
  percpu_ida_destroy(&pool);
}

TEST_F(PercpuIda, FreeingAnUnknownTagIsABug) {
  ASSERT_EQ(0, __percpu_ida_init(&pool, 4, 2, 1));
  // Only tags 0 to 3 exist.
  EXPECT_DEATH(percpu_ida_free(&pool, 4), "");
  percpu_ida_destroy(&pool);
}

}  // namespace
