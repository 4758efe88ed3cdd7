// Benchmarks ("ktest=bench_mount", make bench): mount(2) and umount2(2) of a ramfs instance and
// of a bind mount, in emulated instructions per call and per pair. The unmounted instance's final
// teardown runs later, off the measured path.
#include <asm/mipsregs.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/syscalls.h>

#include "fs/tests/mount_calls_fixture.h"

using namespace mount_fixture;

namespace {

constexpr u32 kRuns = 100;

// Instructions (Count ticks at half the instruction rate) of `mount` alone, and of the mount with
// its unmount `umount`, per run (warmed up once); *failures counts calls that did not answer 0.
// The unmount waits for a grace period before it releases the mount: while the CPUs idle for it
// the clock runs on, so the pair's figure is the time of the call, not only its instructions.
template <typename Mount, typename Umount>
void measure(Mount mount, Umount umount, u32 *mount_only, u32 *pair, u32 *failures) {
  *failures = (mount() ? 1 : 0) + (umount() ? 1 : 0);
  u32 in_mount = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    u32 m0 = read_c0_count();
    *failures += mount() ? 1 : 0;
    in_mount += read_c0_count() - m0;
    *failures += umount() ? 1 : 0;
  }
  *pair = (read_c0_count() - c0) * 2 / kRuns;
  *mount_only = in_mount * 2 / kRuns;
}

}  // namespace

KTEST_ALONE(bench_mount, mount_and_umount) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0l, sys_mkdir("/b", 0755));
  u32 failures, ramfs_mount, ramfs_pair, bind_mount, bind_pair;
  measure([] { return sys_mount("none", "/a", "ramfs", 0, nullptr); }, [] { return sys_umount("/a", 0); },
          &ramfs_mount, &ramfs_pair, &failures);
  KEXPECT_EQ(0u, failures);
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  measure([] { return sys_mount("/a", "/b", nullptr, MS_BIND, nullptr); }, [] { return sys_umount("/b", 0); },
          &bind_mount, &bind_pair, &failures);
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench ramfs mount %u instructions, with its umount %u; bind mount %u, with its umount %u\n",
         ramfs_mount, ramfs_pair, bind_mount, bind_pair);
}
