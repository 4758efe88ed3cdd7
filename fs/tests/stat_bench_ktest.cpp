// Benchmark of the status calls (part of "ktest=bench_vfs", make bench), in emulated instructions
// per call: stat64 of a cached three-component path into a kernel buffer, and fstat64 of an open
// descriptor, which walks nothing.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/stat.h>

#include "fs/tests/namei_fixture.h"
#include "fs/tests/fd_fixture.h"

using namespace namei_fixture;

namespace {
constexpr u32 kRuns = 200;
}  // namespace

KTEST_LATE(bench_vfs, stat64_calls) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *a = t.dir(nullptr, "a");
  struct dentry *b = a ? t.dir(a, "b") : nullptr;
  struct dentry *c = b ? t.file(b, "c") : nullptr;
  KASSERT_TRUE(c);
  struct stat64_record st;
  KASSERT_EQ(0l, sys_stat64("/a/b/c", &st));  // warm
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) sys_stat64("/a/b/c", &st);
  u32 by_name = (read_c0_count() - c0) * 2 / kRuns;
  int fd = fd_fixture::open_fd(t.mnt, c, FM_READ);
  KASSERT_TRUE(fd >= 0);
  KASSERT_EQ(0l, sys_fstat64((unsigned)fd, &st));
  c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) sys_fstat64((unsigned)fd, &st);
  u32 by_fd = (read_c0_count() - c0) * 2 / kRuns;
  fd_fixture::close_fd(fd);
  printk("ktest: bench stat64 of a cached three-component path %u instructions per operation, fstat64 %u\n",
         by_name, by_fd);
}
