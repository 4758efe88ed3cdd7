// Benchmarks of inode writeback ("ktest=bench_vfs", make bench), in emulated instructions per
// operation over 1,000 testfs inodes writing back to a test device: marking an inode dirty that
// is dirty already (the early return) and one that is clean (queued on b_dirty), and the
// flusher's write-out of them all, from the request to its completion. Count runs at half the
// instruction rate, so two instructions per Count step.
#include <asm/mipsregs.h>
#include <vorex/backing-dev.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/writeback.h>

#include "fs/tests/testfs.h"

namespace {

constexpr u32 kInodes = 1000;

u32 insns_since(u32 count0) { return (read_c0_count() - count0) * 2; }

atomic_t bench_writes;
int bench_write_inode(struct inode *, struct writeback_control *) {
  atomic_inc(&bench_writes);
  return 0;
}
void bench_evict_inode(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}
constinit const struct super_operations bench_wb_sops = {
    .write_inode = bench_write_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bench_evict_inode,
    .statfs = simple_statfs,
};

}  // namespace

KTEST_ALONE(bench_vfs, inode_dirtying_and_flusher_pass) {
  static struct backing_dev_info bdi;
  static struct inode *inodes[kInodes];
  memset(&bdi, 0, sizeof(bdi));
  bdi.name = "wbbench";
  KASSERT_EQ(0, bdi_init(&bdi));
  KASSERT_EQ(0, bdi_register(&bdi, nullptr, "wbbench"));
  testfs_register();
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR(mnt));
  struct super_block *sb = mnt->mnt_sb;
  sb->s_op = &bench_wb_sops;
  sb->s_bdi = &bdi;
  u32 made = 0;
  for (; made < kInodes; made++) {
    struct inode *inode = new_inode(sb);
    if (!inode) break;
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFREG | 0644;
    inode_fake_hash(inode);
    inodes[made] = inode;
  }
  KEXPECT_EQ(kInodes, made);

  if (made == kInodes) {
    u32 c0 = read_c0_count();
    for (u32 i = 0; i < kInodes; i++) mark_inode_dirty(inodes[i]);
    u32 clean = insns_since(c0) / kInodes;
    c0 = read_c0_count();
    for (u32 i = 0; i < kInodes; i++) mark_inode_dirty(inodes[i]);
    u32 dirty = insns_since(c0) / kInodes;
    printk("ktest: bench __mark_inode_dirty: %u instructions per clean inode, %u per inode dirty already\n", clean,
           dirty);

    atomic_set(&bench_writes, 0);
    down_read(&sb->s_umount);
    c0 = read_c0_count();
    writeback_inodes_sb_nr(sb, LONG_MAX, WB_REASON_SYNC);
    u32 pass = insns_since(c0) / kInodes;
    up_read(&sb->s_umount);
    KEXPECT_EQ((int)kInodes, atomic_read(&bench_writes));
    printk("ktest: bench flusher pass over %u dirty inodes: %u instructions per inode\n", kInodes, pass);
  }

  for (u32 i = 0; i < made; i++) iput(inodes[i]);
  mntput(mnt);
  bdi_destroy(&bdi);
}
