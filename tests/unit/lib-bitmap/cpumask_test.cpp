// CPU masks over the chip's two CPUs, and the node-mask walk.
#include <gtest/gtest.h>

#include <vector>

#include <vorex/cpumask.h>
#include <vorex/nodemask.h>

// Both CPUs possible; the tests choose which are online.
unsigned int nr_cpu_ids = 2;
// Bit n of the first word is CPU n, so 3 starts both CPUs online; a test that changes it must put
// it back.
struct cpumask __cpu_online_mask = {{3}};

namespace {

// Builds a mask whose first word is `bits`, e.g. 2 gives CPU 1 alone.
struct cpumask mask_of(u32 bits) { return {{bits}}; }

TEST(Cpumask, SearchesOverTwoCpus) {
  struct cpumask both = mask_of(3), zero = mask_of(1), one = mask_of(2), none = mask_of(0);
  EXPECT_EQ(1u, cpumask_any_but(&both, 0));
  EXPECT_EQ(0u, cpumask_any_but(&both, 1));
  // Excluding CPU 0 from a mask that holds only CPU 0 leaves no CPU, so the result is at least
  // nr_cpu_ids.
  EXPECT_GE(cpumask_any_but(&zero, 0), nr_cpu_ids);
  EXPECT_GE(cpumask_any_but(&none, 0), nr_cpu_ids);

  // A start of -1 makes the search begin at CPU 0.
  EXPECT_EQ(0u, cpumask_next_and(-1, &both, &zero));
  EXPECT_EQ(1u, cpumask_next_and(-1, &both, &one));
  EXPECT_GE(cpumask_next_and(0, &both, &zero), nr_cpu_ids);
  EXPECT_GE(cpumask_next_and(-1, &zero, &one), nr_cpu_ids);

  std::vector<int> seen;
  int cpu;
  for_each_cpu(cpu, &both) seen.push_back(cpu);
  EXPECT_EQ((std::vector<int>{0, 1}), seen);
  seen.clear();
  for_each_cpu_and(cpu, &both, &one) seen.push_back(cpu);
  EXPECT_EQ((std::vector<int>{1}), seen);
  seen.clear();
  for_each_cpu_not(cpu, &one) seen.push_back(cpu);
  EXPECT_EQ((std::vector<int>{0}), seen);
  for_each_cpu(cpu, &none) ADD_FAILURE() << cpu;

  // Only possible CPUs count, even if a stray bit is set beyond them.
  struct cpumask stray = mask_of(0x4);
  // Bit 2 lies at or beyond nr_cpu_ids, so the mask counts as empty.
  EXPECT_TRUE(cpumask_empty(&stray));
  EXPECT_EQ(0u, cpumask_weight(&stray));
  EXPECT_EQ(1u, cpumask_weight(cpumask_of(1)));
  EXPECT_TRUE(cpumask_test_cpu(1, cpumask_of(1)));
  EXPECT_FALSE(cpumask_test_cpu(0, cpumask_of(1)));
}

TEST(Cpumask, LocalSpreadCyclesOnlineCpus) {
  __cpu_online_mask = mask_of(3);
  // With both CPUs online, index i maps to CPU i % 2: 0, 1, 0, 1, 0, 1.
  for (unsigned i = 0; i < 6; i++) EXPECT_EQ(i % 2, cpumask_local_spread(i, 0)) << i;
  EXPECT_EQ(1u, cpumask_local_spread(1, -1));
  __cpu_online_mask = mask_of(2);  // only CPU 1 online
  for (unsigned i = 0; i < 4; i++) EXPECT_EQ(1u, cpumask_local_spread(i, 0));
  // Restores the shared online mask for later tests.
  __cpu_online_mask = mask_of(3);
}

TEST(Nodemask, NextNodeWraps) {
  nodemask_t one = {{1}}, empty = {{0}};
  // Only node 0 is set, so the search from 0 wraps back round to 0.
  EXPECT_EQ(0, __next_node_in(0, &one));
  EXPECT_EQ(0, __next_node_in(-1, &one));
  EXPECT_EQ(MAX_NUMNODES, __next_node_in(0, &empty));
}

}  // namespace
