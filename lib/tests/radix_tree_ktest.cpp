// The radix tree's per-CPU node reserve across CPU hot-unplug: a CPU that goes down gives its
// preloaded nodes back to the node cache.
#include <vorex/cpu.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/radix-tree.h>
#include <vorex/smp.h>
#include <vorex/workqueue.h>

namespace {

// Runs on CPU 1: fills its reserve and answers how many nodes it holds.
long preload_here(void *) {
  if (smp_processor_id() != 1) return -1;
  int ret = radix_tree_preload(GFP_KERNEL);
  long nr = this_cpu_ptr(&radix_tree_preloads)->nr;
  radix_tree_preload_end();
  return ret ? ret : nr;
}

}  // namespace

KTEST_LATE(radix_tree, dead_cpu_gives_back_its_preload) {
  KASSERT_EQ((long)RADIX_TREE_PRELOAD_SIZE, work_on_cpu(1, preload_here, nullptr));
  struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, 1);
  KASSERT_TRUE(rtp->nodes != nullptr);
  KASSERT_EQ(0, cpu_down(1));
  KEXPECT_EQ(0u, rtp->nr);
  KEXPECT_TRUE(rtp->nodes == nullptr);
  KASSERT_EQ(0, cpu_up(1));
  // The reserve fills again on the returning CPU.
  KEXPECT_EQ((long)RADIX_TREE_PRELOAD_SIZE, work_on_cpu(1, preload_here, nullptr));
}
