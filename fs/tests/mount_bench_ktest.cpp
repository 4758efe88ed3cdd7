// Benchmarks ("ktest=bench_mount", make bench): mount(2) and umount2(2) of a ramfs instance and
// of a bind mount, in emulated instructions per pair of calls (Count runs at half the
// instruction rate). The unmounted instance's final teardown runs later, off the measured path.
#include <asm/mipsregs.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/syscalls.h>

#include "fs/tests/mount_calls_fixture.h"

using namespace mount_fixture;

namespace {

constexpr u32 kRuns = 200;

// Instructions per run of `pair` (warmed up once); *failures counts runs that did not answer 0.
template <typename Pair>
u32 per_pair(Pair pair, u32 *failures) {
  *failures = pair() ? 1 : 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) *failures += pair() ? 1 : 0;
  return (read_c0_count() - c0) * 2 / kRuns;
}

}  // namespace

KTEST_ALONE(bench_mount, mount_and_umount) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0l, sys_mkdir("/b", 0755));
  u32 failures;
  u32 ramfs = per_pair([] { return sys_mount("none", "/a", "ramfs", 0, nullptr) | sys_umount("/a", 0); }, &failures);
  KEXPECT_EQ(0u, failures);
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  u32 bind = per_pair([] { return sys_mount("/a", "/b", nullptr, MS_BIND, nullptr) | sys_umount("/b", 0); }, &failures);
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench mount and umount of ramfs %u instructions per pair, bind mount and umount %u\n", ramfs, bind);
}
