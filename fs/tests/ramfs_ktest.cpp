// ramfs: mount options, the directory operations and link counts, special files and links, the
// super block's statistics, and files whose pages stay in memory until they are deleted.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/pagemap.h>
#include <vorex/ramfs.h>
#include <vorex/root_dev.h>
#include <vorex/stat.h>
#include <vorex/statfs.h>
#include <vorex/string.h>
#include <vorex/mmzone.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/vmstat.h>

#include "fs/tests/mount_calls_fixture.h"

using namespace mount_fixture;

namespace {

struct inode *inode_at(const char *name) {
  struct path p;
  if (kern_path(name, 0, &p)) return nullptr;
  struct inode *inode = p.dentry->d_inode;
  path_put(&p);  // the tree keeps the dentry
  return inode;
}

}  // namespace

// The root's mode comes from "mode=" (octal, masked to 12 bits); a malformed mode is refused;
// other options are accepted and ignored.
KTEST_LATE(ramfs, mount_options) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KEXPECT_EQ(S_IFDIR | 0755, s.root->mnt_root->d_inode->i_mode);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  static const struct {
    const char *options;
    long err;
    umode_t mode;
  } cases[] = {
      {"mode=1777", 0, S_IFDIR | 01777},
      {"size=10m,mode=700", 0, S_IFDIR | 0700},
      {"mode=177777", 0, S_IFDIR | 07777},
      {",,nr_inodes=5,", 0, S_IFDIR | 0755},
      {"mode=8x", -EINVAL, 0},
      {"mode=7x", -EINVAL, 0},
  };
  for (const auto &c : cases) {
    KEXPECT_EQ(c.err, sys_mount("none", "/a", "ramfs", 0, c.options));
    if (c.err) continue;
    KEXPECT_EQ(c.mode, inode_at("/a")->i_mode);
    KEXPECT_EQ(0l, sys_umount("/a", 0));
  }
  // A sticky world-writable root lets anyone create, and only owners remove.
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, "mode=1777"));
  {
    unprivileged u(1000, 1000);
    KEXPECT_EQ(0l, sys_mkdir("/a/mine", 0755));
  }
  KEXPECT_EQ(1000u, inode_at("/a/mine")->i_uid.val);
  {
    unprivileged u(1001, 1001);
    KEXPECT_EQ(-EPERM, sys_rmdir("/a/mine"));
  }
}

// Directories start with two links and raise their parent's count; names stay until removed;
// links, device and FIFO nodes carry what they were made with.
KTEST_LATE(ramfs, names) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  struct inode *root = s.root->mnt_root->d_inode;
  unsigned before = root->i_nlink;
  KASSERT_EQ(0l, sys_mkdir("/d", 0750));
  struct inode *d = inode_at("/d");
  KASSERT_TRUE(d != nullptr);
  KEXPECT_EQ(2u, d->i_nlink);
  KEXPECT_EQ(before + 1, root->i_nlink);
  KEXPECT_EQ(S_IFDIR | 0750, d->i_mode);
  KEXPECT_EQ(0l, sys_mkdir("/d/e", 0755));
  KEXPECT_EQ(3u, d->i_nlink);
  KEXPECT_EQ(-ENOTEMPTY, sys_rmdir("/d"));
  KEXPECT_EQ(0l, sys_rmdir("/d/e"));
  KEXPECT_EQ(2u, d->i_nlink);

  KEXPECT_EQ(0l, sys_symlink("/d/target", "/l"));
  char buf[32] = {};
  KEXPECT_EQ(9l, sys_readlink("/l", buf, sizeof(buf)));
  KEXPECT_EQ(0, strcmp("/d/target", buf));
  KEXPECT_EQ(S_IFLNK | 0777, inode_at("/l")->i_mode);

  KEXPECT_EQ(0l, sys_mknod("/c", S_IFCHR | 0600, (4u << 8) | 64));  // the user encoding
  struct inode *c = inode_at("/c");
  KASSERT_TRUE(c != nullptr);
  KEXPECT_EQ(S_IFCHR | 0600, c->i_mode);
  KEXPECT_EQ(MKDEV(4, 64), c->i_rdev);
  KEXPECT_EQ(0l, sys_mknod("/p", S_IFIFO | 0644, 0));
  KEXPECT_EQ(S_IFIFO | 0644, inode_at("/p")->i_mode);

  KEXPECT_EQ(0l, sys_link("/c", "/c2"));
  KEXPECT_EQ(2u, c->i_nlink);
  KEXPECT_EQ(0l, sys_rename("/c2", "/d/c3"));
  KEXPECT_EQ(0l, sys_unlink("/c"));
  KEXPECT_EQ(1u, inode_at("/d/c3")->i_nlink);
}

// The super block: magic, block size and the largest file through the statistics slot.
KTEST_LATE(ramfs, super_block) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  struct super_block *sb = s.root->mnt_sb;
  KEXPECT_EQ((unsigned long)RAMFS_MAGIC, sb->s_magic);
  KEXPECT_EQ(4096ul, sb->s_blocksize);
  KEXPECT_EQ(0x7ffffffffffll, sb->s_maxbytes);
  KEXPECT_EQ(1u, sb->s_time_gran);
  struct kstatfs st = {};
  KASSERT_TRUE(sb->s_op->statfs != nullptr);
  KEXPECT_EQ(0, sb->s_op->statfs(s.root->mnt_root, &st));
  KEXPECT_EQ((long)RAMFS_MAGIC, st.f_type);
  KEXPECT_EQ(4096l, st.f_bsize);
}

// The page cache of the (one) node, counted exactly.
static unsigned long cached_pages() { return node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES); }

// File data lives in page cache that is never evicted; deleting the file gives the pages back.
KTEST_LATE(ramfs, file_pages) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  static char page[PAGE_SIZE];
  memset(page, 'r', sizeof(page));
  constexpr unsigned long kPages = 32;
  long fd = sys_open("/f", O_CREAT | O_RDWR, 0644);
  KASSERT_TRUE(fd >= 0);
  for (unsigned long i = 0; i < kPages; i++) KEXPECT_EQ((long)PAGE_SIZE, sys_write((unsigned)fd, page, PAGE_SIZE));
  struct inode *inode = inode_at("/f");
  KASSERT_TRUE(inode != nullptr);
  KEXPECT_EQ((loff_t)(kPages * PAGE_SIZE), inode->i_size);
  KEXPECT_EQ(kPages, inode->i_mapping->nrpages);
  KEXPECT_TRUE(mapping_unevictable(inode->i_mapping));
  // Memory pressure drops none of them.
  shrink_all_memory(1ul << 20);
  KEXPECT_EQ(kPages, inode->i_mapping->nrpages);
  char back[8] = {};
  KEXPECT_EQ(0l, sys_lseek((unsigned)fd, 0, 0));
  KEXPECT_EQ(8l, sys_read((unsigned)fd, back, sizeof(back)));
  KEXPECT_EQ(0, memcmp(back, "rrrrrrrr", 8));
  KEXPECT_EQ(0l, sys_close((unsigned)fd));
  flush_delayed_fput();
  // Nothing but the page cache holds the data, and it stays after the last close.
  KEXPECT_EQ(kPages, inode->i_mapping->nrpages);
  unsigned long before = cached_pages();
  KEXPECT_EQ(0l, sys_unlink("/f"));
  KEXPECT_TRUE(before >= cached_pages() + kPages);
}
