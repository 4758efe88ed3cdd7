// Benchmarks ("ktest=bench_dirs", make bench): reading a directory of 10,000 entries through
// getdents64, and getcwd ten directories deep, in emulated instructions. Count runs at half the
// instruction rate, so two instructions per Count step.
#include <asm/mipsregs.h>
#include <vorex/dcache.h>
#include <vorex/dirent.h>
#include <vorex/err.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>

#include "fs/tests/d_path_fixture.h"
#include "fs/tests/fd_fixture.h"
#include "fs/tests/testfs.h"

namespace {

// Count advances once per two instructions, so the tick difference is doubled; the u32 subtraction
// still gives the right difference across one wrap of Count, e.g. count0 0xfffffff0 and a reading
// of 0x10 give 32 ticks, so 64 instructions.
u32 insns_since(u32 count0) { return (read_c0_count() - count0) * 2; }


}  // namespace

KTEST_ALONE(bench_dirs, getdents64_over_10000_entries) {
  constexpr int kEntries = 10000, kRuns = 3;
  KASSERT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR_OR_NULL(mnt));
  struct dentry *dir = testfs_mkdir(mnt->mnt_root, "big", 0755);
  KASSERT_TRUE(!IS_ERR(dir));
  char name[16];
  for (int i = 0; i < kEntries; i++) {
    // "entry%05d" makes entry00000 to entry09999, 10 characters plus the NUL, well inside the
    // 16-byte buffer.
    snprintf(name, sizeof(name), "entry%05d", i);
    struct dentry *d = testfs_create(dir, name, 0644);
    KASSERT_TRUE(!IS_ERR(d));
    // The loop keeps no reference to the files it creates; only the directory's dentry is held.
    dput(d);
  }
  constexpr unsigned int kBuf = 32768;
  auto *buf = static_cast<struct getdents64_record *>(kmalloc(kBuf, GFP_KERNEL));
  KASSERT_TRUE(buf != nullptr);
  u32 total = 0;
  for (int run = 0; run < kRuns; run++) {
    int fd = fd_fixture::open_fd(mnt, dir, FM_READ);
    KASSERT_TRUE(fd >= 0);
    int seen = 0;
    u32 c0 = read_c0_count();
    long n;
    // Reads until the call returns 0 at the end or a negative error; the check after the timing
    // tells the two apart.
    while ((n = sys_getdents64((unsigned)fd, buf, kBuf)) > 0)
      for (long at = 0; at < n; at += reinterpret_cast<struct getdents64_record *>((char *)buf + at)->d_reclen) seen++;
    total += insns_since(c0);
    KEXPECT_EQ(0l, n);
    // The two extra records are "." and "..".
    KEXPECT_EQ(kEntries + 2, seen);
    // Each run closes its descriptor, so the next open starts reading from the first entry again.
    __close_fd(current->files, (unsigned)fd);
  }
  // Averages over runs and records with integer division: a total of 3,003,000 gives 1,001,000 per
  // run, then 100 per record.
  printk("ktest: bench getdents64 over %d entries: %u instructions per entry\n", kEntries,
         total / kRuns / (kEntries + 2));
  kfree(buf);
  dput(dir);
  // The closed directories hold the mount until their delayed release.
  flush_delayed_fput();
  mntput(mnt);
}

KTEST_ALONE(bench_dirs, getcwd_ten_deep) {
  constexpr u32 kRuns = 1000;
  private_fs_struct own_fs;
  KASSERT_EQ(0, own_fs.err);
  KASSERT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR_OR_NULL(mnt));
  struct dentry *chain[10];
  struct dentry *at = mnt->mnt_root;
  char name[8];
  for (int i = 0; i < 10; i++) {
    snprintf(name, sizeof(name), "dir%d", i);
    chain[i] = testfs_mkdir(at, name, 0755);
    KASSERT_TRUE(!IS_ERR(chain[i]));
    at = chain[i];
  }
  struct path old_root, old_pwd;
  get_fs_root(current->fs, &old_root);
  get_fs_pwd(current->fs, &old_pwd);
  // The root is the mount's root, so the path getcwd builds stops there: "/dir0/dir1/.../dir9".
  struct path root = {mnt, mnt->mnt_root}, pwd = {mnt, at};
  set_fs_root(current->fs, &root);
  set_fs_pwd(current->fs, &pwd);
  char buf[128];
  long len = 0;
  u32 c0 = read_c0_count();
  // Only the last call's length is checked; all calls see the same tree.
  for (u32 i = 0; i < kRuns; i++) len = sys_getcwd(buf, sizeof(buf));
  u32 per = insns_since(c0) / kRuns;
  KEXPECT_EQ(51l, len);  // ten "/dirN" and the NUL
  printk("ktest: bench getcwd ten directories deep: %u instructions per call\n", per);
  set_fs_root(current->fs, &old_root);
  set_fs_pwd(current->fs, &old_pwd);
  path_put(&old_root);
  path_put(&old_pwd);
  // Drops the chain from the deepest directory up, the reverse of the order of creation.
  for (int i = 9; i >= 0; i--) dput(chain[i]);
  mntput(mnt);
}
