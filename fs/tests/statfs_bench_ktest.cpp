// Benchmarks ("ktest=bench_vfs", make bench) of the statfs and sync calls and the mount tables,
// in emulated instructions per call (Count runs at half the instruction rate): statfs of "/",
// sync with nothing dirty, fsync of a clean tmpfs file, and an open, whole read and close of
// /proc/self/mountinfo in a namespace of 20 mounts.
#include <asm/mipsregs.h>
#include <vorex/fcntl.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/statfs.h>
#include <vorex/syscalls.h>

#include "fs/tests/mount_calls_fixture.h"

using namespace mount_fixture;

namespace {

constexpr u32 kRuns = 100;
char text[4096];

// Instructions per call of `op` over kRuns calls (warmed up once); *failures counts the calls
// that did not answer as `op` says.
template <typename Op> u32 per_call(Op op, u32 *failures) {
  *failures += op() ? 0 : 1;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) *failures += op() ? 0 : 1;
  return (read_c0_count() - c0) * 2 / kRuns;
}

// The whole text of `path`: its length, or a negative errno.
long read_all(const char *path) {
  long fd = sys_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = sys_read((unsigned)fd, text, sizeof(text))) > 0) total += n;
  sys_close((unsigned)fd);
  return n < 0 ? n : total;
}

}  // namespace

KTEST_ALONE(bench_vfs, statfs_sync_and_mountinfo) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/proc", 0555));
  KASSERT_EQ(0l, sys_mount("proc", "/proc", "proc", 0, nullptr));
  KASSERT_EQ(0l, sys_mkdir("/t", 0755));
  KASSERT_EQ(0l, sys_mount("tmpfs", "/t", "tmpfs", 0, nullptr));
  // With the sandbox's root, /proc and /t: 20 mounts.
  for (int i = 0; i < 17; i++) {
    char name[8];
    snprintf(name, sizeof(name), "/m%d", i);
    KASSERT_EQ(0l, sys_mkdir(name, 0755));
    KASSERT_EQ(0l, sys_mount("none", name, "ramfs", 0, nullptr));
  }
  long fd = sys_open("/t/f", O_RDWR | O_CREAT, 0644);
  KASSERT_TRUE(fd >= 0);

  u32 failures = 0;
  struct statfs_record rec;
  u32 statfs_root = per_call([&] { return sys_statfs("/", &rec) == 0; }, &failures);
  u32 sync_clean = per_call([] { return sys_sync() == 0; }, &failures);
  u32 fsync_clean = per_call([&] { return sys_fsync((unsigned)fd) == 0; }, &failures);
  long len = read_all("/proc/self/mountinfo");
  u32 mountinfo = per_call([&] { return read_all("/proc/self/mountinfo") == len; }, &failures);
  KEXPECT_EQ(0u, failures);
  KEXPECT_TRUE(len > 20 * 40);
  sys_close((unsigned)fd);
  printk("ktest: bench statfs of / %u instructions per call, sync with nothing dirty %u, fsync of a clean tmpfs "
         "file %u, open, read and close of /proc/self/mountinfo with 20 mounts %u\n",
         statfs_root, sync_clean, fsync_clean, mountinfo);
}
