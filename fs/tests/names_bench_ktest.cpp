// Benchmarks ("ktest=bench_dirs", make bench): the name calls on a cached testfs directory, in
// emulated instructions per pair of calls (Count runs at half the instruction rate): a file made
// and unlinked, a directory made and removed, and a file renamed there and back.
#include <asm/mipsregs.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/syscalls.h>

#include "fs/tests/namei_fixture.h"

using namespace namei_fixture;

namespace {

constexpr u32 kRuns = 500;

// Instructions per run of `pair` (warmed up once); *failures counts calls that did not answer 0.
template <typename Pair>
u32 per_pair(Pair pair, u32 *failures) {
  *failures = pair() ? 1 : 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) *failures += pair() ? 1 : 0;
  return (read_c0_count() - c0) * 2 / kRuns;
}

}  // namespace

KTEST_ALONE(bench_dirs, name_calls) {
  tree t;
  KASSERT_TRUE(t.ok);
  KASSERT_TRUE(t.dir(nullptr, "d"));
  KASSERT_EQ(0, sys_mknod("d/f", S_IFREG | 0644, 0));
  u32 failures;
  u32 create = per_pair([] { return sys_mknod("d/new", S_IFREG | 0644, 0) | sys_unlink("d/new"); }, &failures);
  KEXPECT_EQ(0u, failures);
  u32 dirs = per_pair([] { return sys_mkdir("d/sub", 0755) | sys_rmdir("d/sub"); }, &failures);
  KEXPECT_EQ(0u, failures);
  u32 moves = per_pair([] { return sys_rename("d/f", "d/g") | sys_rename("d/g", "d/f"); }, &failures);
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench create and unlink %u instructions per pair, mkdir and rmdir %u, two renames %u\n", create,
         dirs, moves);
}
