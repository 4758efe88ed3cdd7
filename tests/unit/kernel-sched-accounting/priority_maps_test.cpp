// The real-time priority map and the deadline heap on two CPUs, read the way the classes read
// them: which CPU a task of a given priority or deadline may preempt.
#include <gtest/gtest.h>

#include "cpudeadline.h"
#include "cpupri.h"

#include <vorex/sched.h>

namespace {

// Builds a task whose allowed CPUs come from a bit mask (default 3, CPUs 0 and 1), with
// nr_cpus_allowed taken as the popcount so the mask and the count always agree; for example,
// allowed 2 gives only CPU 1 and a count of 1.
struct task_struct make_task(int prio, unsigned int allowed = 3, u64 deadline = 0) {
  struct task_struct t = {};
  t.prio = prio;
  t.cpus_allowed.bits[0] = allowed;
  t.nr_cpus_allowed = __builtin_popcount(allowed);
  t.dl.deadline = deadline;
  return t;
}

class CpupriTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nr_cpu_ids = 2;
    ASSERT_EQ(0, cpupri_init(&cp));
  }
  void TearDown() override { cpupri_cleanup(&cp); }
  int find(int prio, unsigned int allowed = 3, unsigned int *mask_out = nullptr) {
    struct task_struct t = make_task(prio, allowed);
    // The mask starts as 0xF0, bits no CPU here uses, so a test can tell whether the search wrote
    // it: a failed search leaves 0xF0 in place.
    cpumask_t mask = {{0xF0}};
    int r = cpupri_find(&cp, &t, &mask);
    if (mask_out) *mask_out = mask.bits[0];
    return r;
  }
  struct cpupri cp;
};

TEST_F(CpupriTest, StartsWithEveryCpuOutsideTheMap) {
  EXPECT_EQ(-1, cp.cpu_to_pri[0]);
  EXPECT_EQ(-1, cp.cpu_to_pri[1]);
  EXPECT_EQ(0, find(0));
}

TEST_F(CpupriTest, IdleCpuIsFoundFirstThenFairThenLowerRealTime) {
  cpupri_set(&cp, 0, 140);  // idle task
  cpupri_set(&cp, 1, 120);  // fair task
  unsigned int mask;
  // CPU 0 runs its idle task, so it is the lowest level and the result holds only bit 0 (value 1),
  // even though CPU 1's fair task also ranks below priority 50.
  EXPECT_EQ(1, find(50, 3, &mask));
  EXPECT_EQ(1u, mask);
  cpupri_set(&cp, 0, 50);  // real-time priority 50
  EXPECT_EQ(1, find(10, 3, &mask));
  EXPECT_EQ(2u, mask);  // the fair CPU is the lowest
  cpupri_set(&cp, 1, 30);
  EXPECT_EQ(1, find(10, 3, &mask));
  EXPECT_EQ(1u, mask);  // priority 50 is lower work than 30
  EXPECT_EQ(0, find(60, 3, &mask));
  EXPECT_EQ(0xF0u, mask) << "a failed search leaves the mask alone";
  // Fair and idle tasks never find anything.
  EXPECT_EQ(0, find(120));
  EXPECT_EQ(0, find(140));
}

TEST_F(CpupriTest, AllowedMaskLimitsTheSearch) {
  cpupri_set(&cp, 0, 140);
  cpupri_set(&cp, 1, 10);
  unsigned int mask;
  EXPECT_EQ(0, find(20, 2, &mask)) << "allowed only on the CPU running better work";
  EXPECT_EQ(0xF0u, mask);
  EXPECT_EQ(1, find(20, 1, &mask));
  EXPECT_EQ(1u, mask);
}

TEST_F(CpupriTest, SameValueTwiceChangesNothingAndInvalidRemovesTheCpu) {
  cpupri_set(&cp, 0, 50);
  cpupri_set(&cp, 0, 50);
  // Real-time priority 50 sits at index 101 - 50 = 51 of the map. Setting the same value a second
  // time leaves that level's count at one, not two.
  EXPECT_EQ(1, atomic_read(&cp.pri_to_cpu[101 - 50].count));
  EXPECT_EQ(101 - 50, cp.cpu_to_pri[0]);
  // Priority 120 is a fair level, so CPU 0 leaves level 51. Both that level's count and its mask
  // drop back to zero.
  cpupri_set(&cp, 0, 120);
  EXPECT_EQ(0, atomic_read(&cp.pri_to_cpu[101 - 50].count));
  EXPECT_EQ(0u, cp.pri_to_cpu[101 - 50].mask.bits[0]);
  // -1 takes the CPU out of the map altogether: every level is empty and cpu_to_pri returns to -1,
  // as it was after init.
  cpupri_set(&cp, 0, -1);
  for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
    EXPECT_EQ(0, atomic_read(&cp.pri_to_cpu[i].count)) << i;
    EXPECT_EQ(0u, cp.pri_to_cpu[i].mask.bits[0]) << i;
  }
  EXPECT_EQ(-1, cp.cpu_to_pri[0]);
}

class CpudlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nr_cpu_ids = 2;
    ASSERT_EQ(0, cpudl_init(&cp));
  }
  void TearDown() override { cpudl_cleanup(&cp); }
  int find(u64 deadline, unsigned int allowed = 3, bool with_mask = false) {
    // Only the deadline matters to the deadline heap, so the priority is left at -1.
    struct task_struct t = make_task(-1, allowed, deadline);
    cpumask_t mask = {{0}};
    // Without with_mask a null mask is passed, which makes the search consult only the heap root
    // and never the free CPUs.
    return cpudl_find(&cp, &t, with_mask ? &mask : nullptr);
  }
  struct cpudl cp;
};

TEST_F(CpudlTest, LatestDeadlineIsAtTheRootAndPreemptableOnlyByAnEarlierOne) {
  cpudl_set(&cp, 0, 100, 1);
  cpudl_set(&cp, 1, 200, 1);
  // The root holds the latest deadline, 200 from CPU 1. A deadline of 150 is earlier, so it may
  // preempt CPU 1. A deadline of 250 may not, and the search gives -1.
  EXPECT_EQ(1, cp.elements[0].cpu);
  EXPECT_EQ(2, cp.size);
  EXPECT_EQ(1, find(150));
  EXPECT_EQ(-1, find(250));
  EXPECT_EQ(-1, find(150, 1)) << "the root CPU is not allowed";
  // An update that makes CPU 0 the latest moves it up.
  cpudl_set(&cp, 0, 300, 1);
  EXPECT_EQ(0, cp.elements[0].cpu);
  EXPECT_EQ(1, cp.elements[1].cpu);
  EXPECT_EQ(0, cp.elements[0].idx == 0 ? 0 : 1);
}

TEST_F(CpudlTest, RemovingTheRootMovesTheOtherUpAndFreesTheCpu) {
  cpudl_set(&cp, 0, 100, 1);
  cpudl_set(&cp, 1, 200, 1);
  EXPECT_EQ(0u, cp.free_cpus.bits[0]);
  // Valid flag 0 takes CPU 1 out of the heap. CPU 0 moves up to the root, CPU 1's idx becomes -1,
  // and its bit (value 2) is set in free_cpus.
  cpudl_set(&cp, 1, 0, 0);
  EXPECT_EQ(1, cp.size);
  EXPECT_EQ(0, cp.elements[0].cpu);
  EXPECT_EQ(100u, cp.elements[0].dl);
  EXPECT_EQ(-1, cp.elements[1].idx);
  EXPECT_EQ(2u, cp.free_cpus.bits[0]);
  // A CPU not in the heap: nothing changes.
  cpudl_set(&cp, 1, 0, 0);
  EXPECT_EQ(1, cp.size);
  EXPECT_EQ(0, cp.elements[0].cpu);
}

TEST_F(CpudlTest, FreeAllowedCpuComesBeforeAnyHeapCpuWhenAMaskIsAsked) {
  cpudl_set(&cp, 0, 100, 1);
  cpudl_set_freecpu(&cp, 1);
  EXPECT_EQ(1, find(50, 3, true));
  EXPECT_EQ(0, find(50, 1, true)) << "the free CPU is not allowed: the heap decides";
  EXPECT_EQ(0, find(50, 3, false)) << "without a mask only the heap is asked";
  cpudl_clear_freecpu(&cp, 1);
  EXPECT_EQ(0, find(50, 3, true));
}

TEST_F(CpudlTest, OrderIsWrapSafe) {
  // near_wrap is 51 below 2^64, so near_wrap + 100 wraps to 49. It still counts as later: CPU 1
  // takes the root, and near_wrap + 10 may preempt it.
  u64 near_wrap = ~0ull - 50;
  cpudl_set(&cp, 0, near_wrap, 1);
  cpudl_set(&cp, 1, near_wrap + 100, 1);  // wrapped past zero: later
  EXPECT_EQ(1, cp.elements[0].cpu);
  EXPECT_EQ(1, find(near_wrap + 10));
}

}  // namespace
