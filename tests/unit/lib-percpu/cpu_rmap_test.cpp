// CPU affinity reverse maps and their interrupt glue.
#include <gtest/gtest.h>

#include <map>

#include "kernel_fixture.h"
#include "percpu_fixture.h"

#include <vorex/cpu_rmap.h>
#include <vorex/errno.h>
#include <vorex/topology.h>

// Topology and interrupt notifiers for the maps: siblings and packages settable by the test,
// notifiers kept per line, registration failing on demand.
static std::map<unsigned, irq_affinity_notify *> g_notifiers;
static int g_notifier_error;
cpumask_t cpu_sibling_map[NR_CPUS], cpu_core_map[NR_CPUS];
// Every CPU gets the same sibling and package masks.
static void set_siblings(u32 mask) {
  for (auto &m : cpu_sibling_map) m.bits[0] = mask;
}
static void set_package(u32 mask) {
  for (auto &m : cpu_core_map) m.bits[0] = mask;
}
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify) {
  if (notify && g_notifier_error) return g_notifier_error;
  auto old = g_notifiers[irq];
  g_notifiers[irq] = notify;
  if (old) old->release(old);
  return 0;
}

namespace {

struct CpuRmap : testing::Test {
  void SetUp() override {
    fixture::reset();
    percpu_fixture_reset();
    set_siblings(3);
    set_package(3);
    g_notifiers.clear();
    g_notifier_error = 0;
  }
};

TEST_F(CpuRmap, AllocSpreadsCpusAndRejectsHugeMaps) {
  EXPECT_EQ(nullptr, alloc_cpu_rmap(0x10000, GFP_KERNEL));
  for (unsigned size : {0u, 1u, 2u, 5u}) {
    cpu_rmap *m = alloc_cpu_rmap(size, GFP_KERNEL);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, m->refs);
    EXPECT_EQ(size, m->capacity);
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      EXPECT_EQ(size ? cpu % size : 0, m->near[cpu].nearest) << size;
      EXPECT_EQ(0xffff, m->near[cpu].distance);
    }
    EXPECT_EQ(1, cpu_rmap_put(m));
  }
  fixture::fail_allocs_after(0);
  EXPECT_EQ(nullptr, alloc_cpu_rmap(2, GFP_KERNEL));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST_F(CpuRmap, EachCpuFindsItsNearestObject) {
  cpu_rmap *m = alloc_cpu_rmap(2, GFP_KERNEL);
  int a, b;
  EXPECT_EQ(0, cpu_rmap_add(m, &a));
  EXPECT_EQ(1, cpu_rmap_add(m, &b));
  const unsigned long cpu0 = 1, cpu1 = 2, none = 0;

  EXPECT_EQ(0, cpu_rmap_update(m, 0, &cpu0));
  EXPECT_EQ(&a, cpu_rmap_lookup_obj(m, 0));
  EXPECT_EQ(0, m->near[0].distance);
  EXPECT_EQ(&a, cpu_rmap_lookup_obj(m, 1)) << "the sibling thread's object";
  EXPECT_EQ(1, m->near[1].distance);

  cpu_rmap_update(m, 1, &cpu1);
  EXPECT_EQ(0, cpu_rmap_lookup_index(m, 0));
  EXPECT_EQ(1, cpu_rmap_lookup_index(m, 1));
  EXPECT_EQ(0, m->near[0].distance);
  EXPECT_EQ(0, m->near[1].distance);

  // Object 1 loses its CPU: CPU 1 falls back to object 0 through its package (no siblings).
  set_siblings(0);
  cpu_rmap_update(m, 1, &none);
  EXPECT_EQ(0, cpu_rmap_lookup_index(m, 1));
  EXPECT_EQ(2, m->near[1].distance);
  // Neither sibling nor package: any online CPU's object, at distance 3.
  set_package(0);
  cpu_rmap_update(m, 1, &cpu1);
  cpu_rmap_update(m, 1, &none);
  EXPECT_EQ(0, cpu_rmap_lookup_index(m, 1));
  EXPECT_EQ(3, m->near[1].distance);
  EXPECT_EQ(1, cpu_rmap_put(m));
}

TEST_F(CpuRmap, InterruptGlueFollowsAffinityAndReleases) {
  cpu_rmap *m = alloc_irq_cpu_rmap(3);
  ASSERT_EQ(0, irq_cpu_rmap_add(m, 20));
  ASSERT_EQ(0, irq_cpu_rmap_add(m, 21));
  EXPECT_EQ(3, m->refs);
  const unsigned long cpu1 = 2;
  g_notifiers[21]->notify(g_notifiers[21], &cpu1);
  EXPECT_EQ(1, cpu_rmap_lookup_index(m, 1));
  EXPECT_EQ(0, m->near[1].distance);

  // A line that refuses the notifier: the error comes back and nothing is left dangling.
  g_notifier_error = -EBUSY;
  EXPECT_EQ(-EBUSY, irq_cpu_rmap_add(m, 22));
  EXPECT_EQ(3, m->refs);
  EXPECT_EQ(3, m->filled) << "the slot stays used";
  EXPECT_EQ(nullptr, m->objects[2]) << "but holds nothing: its glue is freed";
  g_notifier_error = 0;
  // A CPU whose nearest object is the failed one finds no glue there.
  const unsigned long cpu0 = 1;
  cpu_rmap_update(m, 2, &cpu0);
  EXPECT_EQ(nullptr, cpu_rmap_lookup_obj(m, 0));

  free_irq_cpu_rmap(m);  // drops both notifiers and the map's own reference
  EXPECT_EQ(0, fixture::live_allocations());
  free_irq_cpu_rmap(nullptr);
}

TEST_F(CpuRmap, GlueAllocationFailure) {
  cpu_rmap *m = alloc_cpu_rmap(1, GFP_KERNEL);
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, irq_cpu_rmap_add(m, 3));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, m->filled);
  EXPECT_EQ(1, cpu_rmap_put(m));
}

TEST_F(CpuRmap, FullMapIsABug) {
  cpu_rmap *m = alloc_cpu_rmap(1, GFP_KERNEL);
  int a;
  cpu_rmap_add(m, &a);
  EXPECT_DEATH(cpu_rmap_add(m, &a), "");
  cpu_rmap_put(m);
}

}  // namespace
