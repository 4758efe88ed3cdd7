// Benchmarks of the path walk (part of "ktest=bench_vfs", make bench), in emulated instructions
// per walk over a cached testfs tree: the lock-free walk of five components, the same walk forced
// into the reference walk by a revalidation that answers ECHILD, and walks through two links
// (embedded link stack) and three (allocated stack).
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>

#include "fs/tests/namei_fixture.h"

using namespace namei_fixture;

namespace {

constexpr u32 kRuns = 200;

u32 per_walk(const char *name, int *err) {
  struct path p;
  *err = walk(name, 0, &p);  // warm
  if (*err) return 0;
  path_put(&p);
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    if (walk(name, 0, &p) == 0) path_put(&p);
  }
  return (read_c0_count() - c0) * 2 / kRuns;
}

}  // namespace

KTEST_LATE(bench_vfs, path_walk) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *a = t.dir(nullptr, "a");
  struct dentry *b = a ? t.dir(a, "b") : nullptr;
  struct dentry *c = b ? t.dir(b, "c") : nullptr;
  struct dentry *d = c ? t.dir(c, "d") : nullptr;
  KASSERT_TRUE(d && t.dir(d, "e"));
  KASSERT_TRUE(t.link(nullptr, "p3", "a") && t.link(nullptr, "p2", "p3/.") && t.link(nullptr, "p1", "p2/."));
  int err;
  unsigned long fallbacks = namei_stats.rcu_fallbacks;
  u32 rcu = per_walk("/a/b/c/d/e", &err);
  KEXPECT_EQ(0, err);
  KEXPECT_EQ(fallbacks, namei_stats.rcu_fallbacks);  // the figure is the lock-free walk's
  u32 two = per_walk("/p2/b/c/d/e", &err);
  KEXPECT_EQ(0, err);
  u32 three = per_walk("/p1/b/c/d/e", &err);
  KEXPECT_EQ(0, err);
  reval rv;
  rv.rcu_answer = -ECHILD;
  watch(c, &rv);
  u32 ref = per_walk("/a/b/c/d/e", &err);
  KEXPECT_EQ(0, err);
  KEXPECT_TRUE(namei_stats.rcu_fallbacks - fallbacks >= kRuns);
  printk("ktest: bench path walk of five cached components %u instructions per operation, %u in the reference walk\n",
         rcu, ref);
  printk("ktest: bench path walk through two links %u instructions per operation, through three %u\n", two, three);
}
