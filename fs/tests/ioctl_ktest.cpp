// ioctl on the running kernel: the commands every file answers, those of regular files, the
// hand-over to the file's slot, and FS_IOC_FIEMAP over the generic walker on a file whose block
// map the case makes.
#include <vorex/buffer_head.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fiemap.h>
#include <vorex/file.h>
#include <vorex/ioctl.h>
#include <vorex/ktest.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/tests/namei_fixture.h"
#include "poll_driver.h"
#include "rw_fixture.h"
#include "user_mode.h"

using namespace poll_driver;

namespace {

long ioctl_int(int fd, unsigned int cmd, int *val) { return sys_ioctl((unsigned int)fd, cmd, (unsigned long)val); }

KTEST_LATE(ioctl, generic_commands) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  reset();
  struct dentry *reg = t.node(S_IFREG | 0644, 100);
  struct dentry *chr = t.node(S_IFCHR | 0644, 0, MKDEV(1, 3));
  KASSERT_TRUE(reg && chr);
  int fd = t.install(reg, FM_READ, &bare_fops);
  int dfd = t.install(chr, FM_READ, &drv_fops);
  KASSERT_TRUE(fd >= 0 && dfd >= 0);
  int v = -1;

  // Bytes readable: size less position on a regular file; the driver's answer elsewhere.
  t.file(fd)->f_pos = 30;
  KEXPECT_EQ(0, ioctl_int(fd, FIONREAD, &v));
  KEXPECT_EQ(70, v);
  drv.ioctl_answer = 0;
  KEXPECT_EQ(0, ioctl_int(dfd, FIONREAD, &v));
  KEXPECT_EQ((unsigned)FIONREAD, drv.last_cmd);

  // Asynchronous mode: the same state does not reach the driver; no slot cannot change it.
  v = 0;
  KEXPECT_EQ(0, ioctl_int(dfd, FIOASYNC, &v));
  KEXPECT_EQ(0, drv.fasync_calls);
  v = 1;
  KEXPECT_EQ(0, ioctl_int(dfd, FIOASYNC, &v));
  KEXPECT_EQ(1, drv.fasync_calls);
  KEXPECT_TRUE(t.file(dfd)->f_flags & FASYNC);
  KEXPECT_EQ(0, ioctl_int(dfd, FIOASYNC, &v));
  KEXPECT_EQ(1, drv.fasync_calls);
  KEXPECT_EQ(-ENOTTY, ioctl_int(fd, FIOASYNC, &v));
  drv.fasync_answer = -EIO;
  v = 0;
  KEXPECT_EQ(-EIO, ioctl_int(dfd, FIOASYNC, &v));
  drv.fasync_answer = 0;
  KEXPECT_EQ(0, ioctl_int(dfd, FIOASYNC, &v));

  // Sizes: the inode's byte count for files, none for devices; the block size.
  spin_lock(&reg->d_inode->i_lock);
  reg->d_inode->i_blocks = 3;
  reg->d_inode->i_bytes = 10;
  spin_unlock(&reg->d_inode->i_lock);
  loff_t qsize = -1;
  KEXPECT_EQ(0, sys_ioctl(fd, FIOQSIZE, (unsigned long)&qsize));
  KEXPECT_EQ(3 * 512 + 10, qsize);
  KEXPECT_EQ(-ENOTTY, sys_ioctl(dfd, FIOQSIZE, (unsigned long)&qsize));
  KEXPECT_EQ(0, ioctl_int(fd, FIGETBSZ, &v));
  KEXPECT_EQ((int)reg->d_inode->i_sb->s_blocksize, v);

  // Non-blocking mode and close-on-exec.
  v = 1;
  KEXPECT_EQ(0, ioctl_int(fd, FIONBIO, &v));
  KEXPECT_TRUE(t.file(fd)->f_flags & O_NONBLOCK);
  v = 0;
  KEXPECT_EQ(0, ioctl_int(fd, FIONBIO, &v));
  KEXPECT_EQ(0u, t.file(fd)->f_flags & O_NONBLOCK);
  KEXPECT_EQ(0, sys_ioctl(fd, FIOCLEX, 0));
  KEXPECT_TRUE(get_close_on_exec((unsigned)fd));
  KEXPECT_EQ(0, sys_ioctl(fd, FIONCLEX, 0));
  KEXPECT_TRUE(!get_close_on_exec((unsigned)fd));

  // Freezing needs the administrator, then freeze slots this file system lacks.
  {
    namei_fixture::as_user u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_ioctl(fd, FIFREEZE, 0));
    KEXPECT_EQ(-EPERM, sys_ioctl(fd, FITHAW, 0));
  }
  KEXPECT_EQ(-EOPNOTSUPP, sys_ioctl(fd, FIFREEZE, 0));

  // Everything else: the file's slot, whose "not mine" is ENOTTY like a missing slot.
  KEXPECT_EQ(-ENOTTY, sys_ioctl(fd, 0x1234, 0));
  drv.ioctl_answer = -ENOIOCTLCMD;
  KEXPECT_EQ(-ENOTTY, sys_ioctl(dfd, 0x1234, 0));
  drv.ioctl_answer = 5;
  KEXPECT_EQ(5, sys_ioctl(dfd, 0x1234, 0));
  KEXPECT_EQ(0x1234u, drv.last_cmd);
  // Block maps and reservations belong to regular files: on a device they reach the driver.
  drv.ioctl_answer = 6;
  KEXPECT_EQ(6, sys_ioctl(dfd, FIBMAP, 0));
  KEXPECT_EQ(6, sys_ioctl(dfd, FS_IOC_RESVSP, 0));
  KEXPECT_EQ(-EINVAL, ioctl_int(fd, FIBMAP, &v));  // no bmap on this file system
  struct space_resv sr;
  memset(&sr, 0, sizeof(sr));
  sr.l_whence = 3;
  sr.l_len = 4096;
  KEXPECT_EQ(-EINVAL, sys_ioctl(fd, FS_IOC_RESVSP64, (unsigned long)&sr));
  sr.l_whence = 1;
  KEXPECT_EQ(-EBADF, sys_ioctl(fd, FS_IOC_RESVSP, (unsigned long)&sr));  // not open for writing
  KEXPECT_EQ(-EBADF, sys_ioctl(99, FIONBIO, (unsigned long)&v));
  dput(reg);
  dput(chr);
}

KTEST_LATE(ioctl, clone_and_dedupe_requests) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 8192);
  KASSERT_TRUE(d != nullptr);
  int src = t.install(d, FM_READ | FM_WRITE, &bare_fops);
  int dst = t.install(d, FM_READ | FM_WRITE, &bare_fops);
  KASSERT_TRUE(src >= 0 && dst >= 0);
  KEXPECT_EQ(-EBADF, sys_ioctl(dst, FICLONE, 99));
  KEXPECT_EQ(-EOPNOTSUPP, sys_ioctl(dst, FICLONE, (unsigned long)src));
  struct file_clone_range cr = {src, 0, 4096, 0};
  KEXPECT_EQ(-EOPNOTSUPP, sys_ioctl(dst, FICLONERANGE, (unsigned long)&cr));
  cr.src_fd = 0x100000000ll + src;  // no int names it
  KEXPECT_EQ(-EBADF, sys_ioctl(dst, FICLONERANGE, (unsigned long)&cr));

  // 24 + 32 n bytes: 127 destinations fit a page, 128 do not.
  const unsigned int size = sizeof(struct file_dedupe_range) + 128 * sizeof(struct file_dedupe_range_info);
  auto *req = static_cast<struct file_dedupe_range *>(kzalloc(size, GFP_KERNEL));
  KASSERT_TRUE(req != nullptr);
  req->src_length = 4096;
  req->dest_count = 128;
  KEXPECT_EQ(-ENOMEM, sys_ioctl(src, FIDEDUPERANGE, (unsigned long)req));
  req->dest_count = 127;
  for (int i = 0; i < 127; i++) req->info[i] = {-1, 0, 7, 7, 0};
  KEXPECT_EQ(0, sys_ioctl(src, FIDEDUPERANGE, (unsigned long)req));
  // Each destination's own result came back.
  KEXPECT_EQ(-EBADF, req->info[0].status);
  KEXPECT_EQ(-EBADF, req->info[126].status);
  KEXPECT_EQ(0u, req->info[126].bytes_deduped);
  // The source's own error fails the call.
  req->reserved1 = 1;
  KEXPECT_EQ(-EINVAL, sys_ioctl(src, FIDEDUPERANGE, (unsigned long)req));
  kfree(req);
  dput(d);
}

// ---- FIEMAP ---------------------------------------------------------------------------------------

// The file's block 0 is device block 100; the rest are holes.
int map_block_zero(struct inode *, sector_t iblock, struct buffer_head *bh, int) {
  if (iblock == 0) {
    map_bh_block(bh, 100);
    bh->b_size = 1u << 12;
  }
  return 0;
}
int map_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  return generic_block_fiemap(inode, info, start, len, map_block_zero);
}
constinit const struct inode_operations map_iops = {.fiemap = map_fiemap};

struct fiemap_req {
  struct fiemap hdr;
  struct fiemap_extent ext[2];
};

KTEST_LATE(ioctl, fiemap_requests) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 4 * 4096);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &bare_fops);
  KASSERT_TRUE(fd >= 0);
  struct fiemap_req r;
  memset(&r, 0, sizeof(r));
  r.hdr.fm_length = 4 * 4096;
  KEXPECT_EQ(-EOPNOTSUPP, sys_ioctl(fd, FS_IOC_FIEMAP, (unsigned long)&r));

  d->d_inode->i_blkbits = 12;
  d->d_inode->i_op = &map_iops;
  r.hdr.fm_extent_count = 2;
  KEXPECT_EQ(0, sys_ioctl(fd, FS_IOC_FIEMAP, (unsigned long)&r));
  KEXPECT_EQ(1u, r.hdr.fm_mapped_extents);
  KEXPECT_EQ(0u, r.ext[0].fe_logical);
  KEXPECT_EQ(100u << 12, r.ext[0].fe_physical);
  KEXPECT_EQ(4096u, r.ext[0].fe_length);
  KEXPECT_EQ(0x1001u, r.ext[0].fe_flags);

  const struct {
    const char *what;
    u64 start, length;
    u32 flags, count;
    long result;
    u32 flags_back, mapped;
  } cases[] = {
      {"count 0: the number only", 0, 4 * 4096, 0, 0, 0, 0, 1},
      {"length 0", 0, 0, 0, 2, -EINVAL, 0, 0},
      {"more records than 32 bits hold", 0, 4096, 0, 76695845, -EINVAL, 0, 0},
      {"the extended-attribute tree", 0, 4096, FIEMAP_FLAG_XATTR, 2, -EBADR, FIEMAP_FLAG_XATTR, 0},
      {"sync first is accepted", 0, 4096, FIEMAP_FLAG_SYNC, 2, 0, FIEMAP_FLAG_SYNC, 1},
      {"a start past the largest file", 1ull << 60, 4096, 0, 2, -EFBIG, 0, 0},
      {"a length past it is cut", 0, ~0ull, 0, 2, 0, 0, 1},
  };
  for (const auto &c : cases) {
    memset(&r, 0, sizeof(r));
    r.hdr = {c.start, c.length, c.flags, 0x5555, c.count, 0};
    long res = sys_ioctl(fd, FS_IOC_FIEMAP, (unsigned long)&r);
    KEXPECT_EQ(c.result, res);
    if (res != c.result) printk("ioctl.fiemap_requests: %s\n", c.what);
    // The header comes back once the file system was asked.
    if (c.result == 0 || c.result == -EBADR) {
      KEXPECT_EQ(c.flags_back, r.hdr.fm_flags);
      KEXPECT_EQ(c.mapped, r.hdr.fm_mapped_extents);
    } else {
      KEXPECT_EQ(0x5555u, r.hdr.fm_mapped_extents);
    }
  }
  dput(d);
}

// From user mode: FIONREAD into the data page, and into kernel memory (EFAULT).
USER_SNIPPET(ioctlsnip, fionread,
             "\tmove $16, $4\n\tlui $23, 0x40\n\tori $23, $23, 0x1000\n"
             "\tli $2, 4054\n\tmove $4, $16\n\tli $5, 0x467f\n\tmove $6, $23\n\tsyscall\n"
             "\tsw $2, 0x200($23)\n\tsw $7, 0x204($23)\n"
             "\tli $2, 4054\n\tmove $4, $16\n\tli $5, 0x467f\n\tlui $6, 0x8000\n\tsyscall\n"
             "\tsw $2, 0x208($23)\n\tsw $7, 0x20c($23)\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(ioctl, user_buffers) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 100);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &bare_fops);
  KASSERT_TRUE(fd >= 0);
  t.file(fd)->f_pos = 30;
  ktest_user::user_program p = fionread.program();
  p.real_syscalls = true;
  p.task = current;
  p.a0 = (u32)fd;
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  const u32 *data = ktest_user::user_data_page();
  KEXPECT_EQ(70u, data[0]);
  KEXPECT_EQ(0u, data[0x200 / 4]);
  KEXPECT_EQ(0u, data[0x204 / 4]);
  KEXPECT_EQ((u32)EFAULT, data[0x208 / 4]);
  KEXPECT_EQ(1u, data[0x20c / 4]);
  dput(d);
}

}  // namespace
