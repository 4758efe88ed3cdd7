// tmpfs as a file system: the internal instance, instances with options (statfs, refusals,
// remount), the name operations with their counts and sizes, memfd_create and seals, unlinked
// files and file handles.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exportfs.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mount.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/percpu_counter.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/shmem_fs.h>
#include <vorex/splice.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "log_scan.h"
#include "mm/tests/shmem_ns_fixture.h"

using shmem_ns::instance;

namespace {

struct file *file_of(long fd) { return fget((unsigned int)fd); }

}  // namespace

// The internal instance exists after start-up, and a second set-up changes nothing.
KTEST_LATE(shmem_ns, internal_instance_once) {
  KASSERT_TRUE(!IS_ERR_OR_NULL(shm_mnt));
  struct super_block *sb = shm_mnt->mnt_sb;
  KEXPECT_EQ((unsigned long)TMPFS_MAGIC, sb->s_magic);
  KEXPECT_TRUE(sb->s_flags & MS_NOUSER);
  KEXPECT_TRUE(sb->s_flags & MS_POSIXACL);
  KEXPECT_EQ(0ul, SHMEM_SB(sb)->max_blocks);  // no limits on the internal instance
  KEXPECT_EQ(0ul, SHMEM_SB(sb)->max_inodes);
  struct vfsmount *before = shm_mnt;
  KEXPECT_EQ(0, shmem_init());
  KEXPECT_TRUE(before == shm_mnt);
  struct file_system_type *type = get_fs_type("tmpfs");
  KASSERT_TRUE(type != nullptr);
  KEXPECT_EQ(FS_USERNS_MOUNT, type->fs_flags & FS_USERNS_MOUNT);
  put_filesystem(type);
}

// Options reach statfs and the root directory; unlimited values read 0.
KTEST_LATE(shmem_ns, options_and_statfs) {
  {
    instance t("size=2m,nr_inodes=1k,mode=700,uid=1000,gid=100");
    KASSERT_TRUE(t.ok());
    struct kstatfs st = t.statfs();
    KEXPECT_EQ(0x01021994, st.f_type);
    KEXPECT_EQ(4096, st.f_bsize);
    KEXPECT_EQ(255, st.f_namelen);
    KEXPECT_EQ(512ull, st.f_blocks);
    KEXPECT_EQ(512ull, st.f_bfree);
    KEXPECT_EQ(1024ull, st.f_files);
    KEXPECT_EQ(1023ull, st.f_ffree);  // the root is one
    struct inode *root = t.root_inode();
    KEXPECT_EQ(S_IFDIR | 0700, root->i_mode);
    KEXPECT_EQ(1000u, root->i_uid.val);
    KEXPECT_EQ(100u, root->i_gid.val);
    KEXPECT_EQ(40, root->i_size);
    KEXPECT_EQ(SHMEM_MAX_BYTES, t.sb()->s_maxbytes);
  }
  {
    instance t("size=0,nr_inodes=0");
    KASSERT_TRUE(t.ok());
    struct kstatfs st = t.statfs();
    KEXPECT_EQ(0ull, st.f_blocks);
    KEXPECT_EQ(0ull, st.f_files);
    KEXPECT_EQ(0ull, st.f_ffree);
    KEXPECT_EQ(S_IFDIR | 01777, t.root_inode()->i_mode);
  }
  // A refused option fails the mount with its message.
  struct {
    const char *options, *message;
  } bad[] = {
      {"size", "tmpfs: No value for mount option 'size'"},
      {"size=10x", "tmpfs: Bad value '10x' for mount option 'size'"},
      {"foo=1", "tmpfs: Bad mount option foo"},
      // 2^32 pages do not fit the limit's word: it would wrap to 0, unlimited.
      {"size=16t", "tmpfs: Bad value '16t' for mount option 'size'"},
      {"nr_inodes=4294967296", "tmpfs: Bad value '4294967296' for mount option 'nr_inodes'"},
  };
  for (const auto &b : bad) {
    u64 from = log_seq_now();
    instance t(b.options);
    KEXPECT_EQ(-EINVAL, t.error);
    KEXPECT_TRUE(log_has(from, b.message));
  }
}

// Remount takes new limits only where the counts stay right, never the mode or owner.
KTEST_LATE(shmem_ns, remount_rules) {
  instance unlimited("size=0,nr_inodes=0");
  KASSERT_TRUE(unlimited.ok());
  auto remount = [](instance &t, const char *options) {
    char data[64];
    strscpy(data, options, sizeof(data));
    int flags = 0;
    return t.sb()->s_op->remount_fs(t.sb(), &flags, data);
  };
  KEXPECT_EQ(-EINVAL, remount(unlimited, "size=1m"));
  KEXPECT_EQ(-EINVAL, remount(unlimited, "nr_inodes=10"));
  KEXPECT_EQ(-EINVAL, remount(unlimited, "bad"));

  instance t("size=1m,nr_inodes=4,mode=755");
  KASSERT_TRUE(t.ok());
  KASSERT_EQ(0L, t.create("a"));
  KASSERT_EQ(0L, t.create("b"));
  // Three inodes in use (root, a, b).
  KEXPECT_EQ(-EINVAL, remount(t, "nr_inodes=2"));
  KEXPECT_EQ(0, remount(t, "nr_inodes=3,mode=777,uid=5"));
  KEXPECT_EQ(0ull, t.statfs().f_ffree);
  KEXPECT_EQ(S_IFDIR | 0755, t.root_inode()->i_mode);
  KEXPECT_EQ(0u, t.info()->uid.val);
  // Blocks in use: a smaller limit, and turning the limit off, are refused.
  percpu_counter_add(&t.info()->used_blocks, 10);
  KEXPECT_EQ(-EINVAL, remount(t, "nr_blocks=9"));
  KEXPECT_EQ(-EINVAL, remount(t, "size=0"));
  KEXPECT_EQ(0, remount(t, "nr_blocks=10"));
  KEXPECT_EQ(10ul, t.info()->max_blocks);
  KEXPECT_EQ(0ull, t.statfs().f_bavail);
  percpu_counter_add(&t.info()->used_blocks, -10);
  // Unlimited once nothing is in use; inodes are (root, a, b), so that limit stays.
  KEXPECT_EQ(0, remount(t, "size=0"));
  KEXPECT_EQ(0ull, t.statfs().f_blocks);
  KEXPECT_EQ(-EINVAL, remount(t, "nr_inodes=0"));
  KEXPECT_EQ(3ull, t.statfs().f_files);
}

// Directory sizes and link counts follow the names; hard links count against nr_inodes.
KTEST_LATE(shmem_ns, names_sizes_and_inode_limit) {
  instance t("nr_inodes=3");
  KASSERT_TRUE(t.ok());
  struct inode *root = t.root_inode();
  KASSERT_EQ(0L, t.create("a"));
  KEXPECT_EQ(60, root->i_size);
  KEXPECT_EQ(0L, sys_linkat(t.fd, "a", t.fd, "b", 0));
  KEXPECT_EQ(80, root->i_size);
  KEXPECT_EQ(2u, t.inode("a")->i_nlink);
  // Root, a and the link b use all three.
  KEXPECT_EQ(-ENOSPC, sys_linkat(t.fd, "a", t.fd, "c", 0));
  KEXPECT_EQ(-ENOSPC, sys_mkdirat(t.fd, "d", 0755));
  KEXPECT_EQ(0L, sys_unlinkat(t.fd, "b", 0));
  KEXPECT_EQ(60, root->i_size);
  KEXPECT_EQ(1ull, t.statfs().f_ffree);
  KEXPECT_EQ(0L, sys_mkdirat(t.fd, "d", 0755));
  KEXPECT_EQ(3u, root->i_nlink);
  KEXPECT_EQ(40, t.inode("d")->i_size);
  KEXPECT_EQ(2u, t.inode("d")->i_nlink);
}

KTEST_LATE(shmem_ns, directories_and_rename) {
  instance t;
  KASSERT_TRUE(t.ok());
  struct inode *root = t.root_inode();
  KASSERT_EQ(0L, sys_mkdirat(t.fd, "d", 0755));
  KASSERT_EQ(0L, sys_mkdirat(t.fd, "e", 0755));
  KASSERT_EQ(0L, t.create("d/f"));
  KASSERT_EQ(0L, t.create("g"));
  KEXPECT_EQ(-ENOTEMPTY, sys_unlinkat(t.fd, "d", AT_REMOVEDIR));
  KEXPECT_EQ(-EINVAL, sys_renameat2(t.fd, "g", t.fd, "h", 8));
  KEXPECT_EQ(-ENOTEMPTY, sys_renameat2(t.fd, "e", t.fd, "d", 0));
  KEXPECT_EQ(-EEXIST, sys_renameat2(t.fd, "g", t.fd, "d/f", RENAME_NOREPLACE));
  KEXPECT_EQ(4u, root->i_nlink);

  // A directory moved into another takes its ".." count along.
  KEXPECT_EQ(0L, sys_renameat2(t.fd, "e", t.fd, "d/e", 0));
  KEXPECT_EQ(3u, root->i_nlink);
  KEXPECT_EQ(3u, t.inode("d")->i_nlink);
  KEXPECT_EQ(80, t.inode("d")->i_size);
  KEXPECT_EQ(80, root->i_size);  // d and g

  // Exchanging a directory with a file across parents moves one count each way.
  KEXPECT_EQ(0L, sys_renameat2(t.fd, "g", t.fd, "d/e", RENAME_EXCHANGE));
  KEXPECT_TRUE(S_ISDIR(t.inode("g")->i_mode));
  KEXPECT_TRUE(S_ISREG(t.inode("d/e")->i_mode));
  KEXPECT_EQ(4u, root->i_nlink);
  KEXPECT_EQ(2u, t.inode("d")->i_nlink);

  // A whiteout leaves a 0:0 character device under the old name.
  KEXPECT_EQ(0L, sys_renameat2(t.fd, "d/f", t.fd, "moved", RENAME_WHITEOUT));
  struct inode *w = t.inode("d/f");
  KASSERT_TRUE(w != nullptr);
  KEXPECT_EQ(S_IFCHR, w->i_mode & S_IFMT);
  KEXPECT_EQ(0u, w->i_rdev);
  KEXPECT_TRUE(S_ISREG(t.inode("moved")->i_mode));

  // An unnamed temporary file adds no name.
  loff_t size = root->i_size;
  long tmp = sys_openat(t.fd, ".", O_TMPFILE | O_RDWR, 0600);
  KEXPECT_TRUE(tmp >= 0);
  if (tmp >= 0) {
    struct file *f = fget((unsigned int)tmp);
    KEXPECT_EQ(0u, file_inode(f)->i_nlink);
    KEXPECT_TRUE(S_ISREG(file_inode(f)->i_mode));
    fput(f);
    instance::close_now(tmp);
  }
  KEXPECT_EQ(size, root->i_size);

  // Replacing an empty directory drops its count and the old parent's.
  KASSERT_EQ(0L, sys_mkdirat(t.fd, "x", 0755));
  KASSERT_EQ(0L, sys_mkdirat(t.fd, "y", 0755));
  unsigned int before = root->i_nlink;
  KEXPECT_EQ(0L, sys_renameat2(t.fd, "x", t.fd, "y", 0));
  KEXPECT_EQ(before - 1, root->i_nlink);
  KEXPECT_EQ(0L, sys_unlinkat(t.fd, "y", AT_REMOVEDIR));
  KEXPECT_EQ(before - 2, root->i_nlink);
}

// Short targets stay in the inode; over a page is refused before any inode is used.
KTEST_LATE(shmem_ns, symlinks) {
  instance t("nr_inodes=10");
  KASSERT_TRUE(t.ok());
  static char target[4200];
  memset(target, 'x', sizeof(target));
  target[127] = '\0';
  KASSERT_EQ(0L, sys_symlinkat(target, t.fd, "short"));
  struct inode *s = t.inode("short");
  KASSERT_TRUE(s != nullptr);
  KEXPECT_EQ(127, s->i_size);
  KEXPECT_TRUE(s->i_link != nullptr && !strcmp(s->i_link, target));
  KEXPECT_TRUE(s->i_op->get_link == simple_get_link);
  char buf[200] = {};
  KEXPECT_EQ(127L, sys_readlinkat(t.fd, "short", buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, target, 127));

  target[127] = 'x';
  target[4096] = '\0';  // 4097 bytes with the NUL
  u64 free_before = t.statfs().f_ffree;
  KEXPECT_EQ(-ENAMETOOLONG, sys_symlinkat(target, t.fd, "long"));
  KEXPECT_EQ(free_before, t.statfs().f_ffree);
}

// A target too long for the inode goes to page 0 and reads back whole.
KTEST_LATE(shmem_ns, page_symlink_round_trip) {
  instance t;
  KASSERT_TRUE(t.ok());
  static char target[301];
  for (int i = 0; i < 300; i++) target[i] = (char)('a' + i % 26);
  target[300] = '\0';
  KASSERT_EQ(0L, sys_symlinkat(target, t.fd, "paged"));
  struct inode *l = t.inode("paged");
  KASSERT_TRUE(l != nullptr);
  KEXPECT_EQ(300, l->i_size);
  KEXPECT_TRUE(l->i_link == nullptr);
  KEXPECT_EQ(1ul, l->i_mapping->nrpages);
  static char buf[400];
  KEXPECT_EQ(300L, sys_readlinkat(t.fd, "paged", buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, target, 300));
}

// Seals stop the data changes they name: writes and hole punching after the write seal, a
// smaller size after the shrink seal, any growth after the grow seal.
KTEST_LATE(shmem_ns, seals_stop_data_changes) {
  static char data[8192];
  memset(data, 'd', sizeof(data));
  long wfd = sys_memfd_create("wseal", MFD_ALLOW_SEALING);
  long sfd = sys_memfd_create("sgseal", MFD_ALLOW_SEALING);
  KASSERT_TRUE(wfd >= 0 && sfd >= 0);
  struct file *w = file_of(wfd), *sg = file_of(sfd);
  KASSERT_TRUE(w != nullptr && sg != nullptr);

  KEXPECT_EQ(8192L, kernel_write(w, data, sizeof(data), 0));
  KEXPECT_EQ(0L, sys_fcntl((unsigned int)wfd, F_ADD_SEALS, F_SEAL_WRITE));
  KEXPECT_EQ(-EPERM, (long)kernel_write(w, data, 10, 0));
  KEXPECT_EQ(-EPERM, (long)vfs_fallocate(w, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096));
  KEXPECT_EQ(8192, i_size_read(file_inode(w)));

  KEXPECT_EQ(8192L, kernel_write(sg, data, sizeof(data), 0));
  KEXPECT_EQ(0L, sys_fcntl((unsigned int)sfd, F_ADD_SEALS, F_SEAL_SHRINK));
  KEXPECT_EQ(-EPERM, sys_ftruncate((unsigned int)sfd, 4096));
  KEXPECT_EQ(0L, sys_ftruncate((unsigned int)sfd, 12288));
  KEXPECT_EQ(0L, sys_fcntl((unsigned int)sfd, F_ADD_SEALS, F_SEAL_GROW));
  KEXPECT_EQ(-EPERM, (long)kernel_write(sg, data, 10, 12288));
  KEXPECT_EQ(-EPERM, sys_ftruncate((unsigned int)sfd, 16384));
  KEXPECT_EQ(-EPERM, (long)vfs_fallocate(sg, 0, 0, 65536));
  KEXPECT_EQ(10L, kernel_write(sg, data, 10, 100));  // inside the file, still allowed
  KEXPECT_EQ(12288, i_size_read(file_inode(sg)));
  fput(w);
  fput(sg);
  instance::close_now(wfd);
  instance::close_now(sfd);
}

// memfd_create: the name's limits, the flags, and what the file looks like.
KTEST_LATE(shmem_ns, memfd_names_and_flags) {
  static char name[260];
  memset(name, 'n', sizeof(name));
  name[249] = '\0';
  long fd = sys_memfd_create(name, MFD_CLOEXEC);
  KASSERT_TRUE(fd >= 0);
  struct file *f = file_of(fd);
  KASSERT_TRUE(f != nullptr);
  char buf[300];
  char *p = d_path(&f->f_path, buf, sizeof(buf));
  KASSERT_TRUE(!IS_ERR(p));
  KEXPECT_EQ(0, strncmp(p, "/memfd:nnnn", 11));
  KEXPECT_EQ(1u + 6 + 249 + 10, strlen(p));
  KEXPECT_EQ(0, strcmp(p + strlen(p) - 10, " (deleted)"));
  KEXPECT_EQ((unsigned int)(O_RDWR | O_LARGEFILE), f->f_flags & (O_ACCMODE | O_LARGEFILE));
  KEXPECT_EQ(FM_LSEEK | FM_PREAD | FM_PWRITE, f->f_mode & (FM_LSEEK | FM_PREAD | FM_PWRITE));
  KEXPECT_EQ(0u, file_inode(f)->i_nlink);
  KEXPECT_EQ((long)F_SEAL_SEAL, sys_fcntl((unsigned int)fd, F_GET_SEALS, 0));
  KEXPECT_EQ(FD_CLOEXEC, sys_fcntl((unsigned int)fd, F_GETFD, 0));
  fput(f);
  instance::close_now(fd);

  name[249] = 'n';
  name[250] = '\0';
  KEXPECT_EQ(-EINVAL, sys_memfd_create(name, 0));
  KEXPECT_EQ(-EINVAL, sys_memfd_create("x", 4));
  KEXPECT_EQ(-EFAULT, sys_memfd_create(reinterpret_cast<const char *>(0x10), 0));
}

// Seals: who may add them, and which stop further seals.
KTEST_LATE(shmem_ns, seal_rules) {
  long plain = sys_memfd_create("plain", 0);
  long sealable = sys_memfd_create("sealable", MFD_ALLOW_SEALING);
  KASSERT_TRUE(plain >= 0 && sealable >= 0);
  unsigned int fd = (unsigned int)sealable;
  KEXPECT_EQ(-EPERM, sys_fcntl((unsigned int)plain, F_ADD_SEALS, F_SEAL_WRITE));
  KEXPECT_EQ(0L, sys_fcntl(fd, F_GET_SEALS, 0));
  KEXPECT_EQ(-EINVAL, sys_fcntl(fd, F_ADD_SEALS, 0x10));
  KEXPECT_EQ(0L, sys_fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW));
  KEXPECT_EQ((long)(F_SEAL_SHRINK | F_SEAL_GROW), sys_fcntl(fd, F_GET_SEALS, 0));

  // Not on a file of another kind, nor through a read-only descriptor.
  instance t;
  KASSERT_TRUE(t.ok());
  KEXPECT_EQ(-EINVAL, sys_fcntl((unsigned int)t.fd, F_ADD_SEALS, F_SEAL_GROW));
  KEXPECT_EQ(-EINVAL, sys_fcntl((unsigned int)t.fd, F_GET_SEALS, 0));
  struct file *f = file_of(sealable);
  KASSERT_TRUE(f != nullptr);
  struct file *ro = dentry_open(&f->f_path, O_RDONLY, current_cred());
  KASSERT_TRUE(!IS_ERR(ro));
  KEXPECT_EQ(-EPERM, shmem_add_seals(ro, F_SEAL_WRITE));
  fput(ro);

  KEXPECT_EQ(0L, sys_fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL));
  KEXPECT_EQ(-EPERM, sys_fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE));
  KEXPECT_EQ((long)(F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW), sys_fcntl(fd, F_GET_SEALS, 0));
  fput(f);
  instance::close_now(plain);
  instance::close_now(fd);
}

// The write seal waits for writable mappings and pinned pages, and then shuts out new mappings.
KTEST_LATE(shmem_ns, write_seal_waits_for_users) {
  long fd = sys_memfd_create("pins", MFD_ALLOW_SEALING);
  KASSERT_TRUE(fd >= 0);
  struct file *f = file_of(fd);
  KASSERT_TRUE(f != nullptr);
  struct address_space *mapping = f->f_mapping;

  // A writable shared mapping exists.
  atomic_inc(&mapping->i_mmap_writable);
  KEXPECT_EQ(-EBUSY, shmem_add_seals(f, F_SEAL_WRITE));
  atomic_dec(&mapping->i_mmap_writable);

  // A page held by someone else for the whole wait.
  struct page *page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(page != nullptr);
  KASSERT_EQ(0, add_to_page_cache_lru(page, mapping, 0, GFP_KERNEL));
  SetPageUptodate(page);
  unlock_page(page);
  unsigned long start = jiffies;
  KEXPECT_EQ(-EBUSY, shmem_add_seals(f, F_SEAL_WRITE));
  KEXPECT_TRUE(jiffies - start >= 150);  // 10 + 20 + 40 + 80 ms
  KEXPECT_EQ(0, radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_TOWRITE));
  KEXPECT_EQ(0, atomic_read(&mapping->i_mmap_writable));  // allowed again after the failure

  // Only the page cache holds it now: the seal goes on at once.
  put_page(page);
  KEXPECT_EQ(0, shmem_add_seals(f, F_SEAL_WRITE));
  KEXPECT_EQ(-1, atomic_read(&mapping->i_mmap_writable));
  // Adding it again changes nothing.
  KEXPECT_EQ(0, shmem_add_seals(f, F_SEAL_WRITE));
  KEXPECT_EQ(-1, atomic_read(&mapping->i_mmap_writable));

  page = find_lock_page(mapping, 0);
  KASSERT_TRUE(page != nullptr);
  delete_from_page_cache(page);
  unlock_page(page);
  put_page(page);
  fput(f);
  instance::close_now(fd);
}

// Unlinked files: the size limit, the private flag, and no name anywhere.
KTEST_LATE(shmem_ns, unlinked_files) {
  KEXPECT_EQ(-EINVAL, PTR_ERR(shmem_file_setup("big", SHMEM_MAX_BYTES + 1, SHMEM_NORESERVE)));
  KEXPECT_EQ(-EINVAL, PTR_ERR(shmem_file_setup("neg", -1, SHMEM_NORESERVE)));
  struct file *f = shmem_file_setup("some", SHMEM_MAX_BYTES, SHMEM_NORESERVE);
  KASSERT_TRUE(!IS_ERR(f));
  struct inode *inode = file_inode(f);
  KEXPECT_EQ(SHMEM_MAX_BYTES, inode->i_size);
  KEXPECT_EQ(0u, inode->i_nlink);
  KEXPECT_EQ(0u, inode->i_flags & S_PRIVATE);
  KEXPECT_TRUE(f->f_op == &shmem_file_operations);
  KEXPECT_TRUE(f->f_mode & FM_WRITE);
  KEXPECT_TRUE(inode->i_sb == shm_mnt->mnt_sb);
  fput(f);

  f = shmem_kernel_file_setup("kernel", 4096, SHMEM_NORESERVE);
  KASSERT_TRUE(!IS_ERR(f));
  KEXPECT_EQ((unsigned int)S_PRIVATE, file_inode(f)->i_flags & S_PRIVATE);
  fput(f);

  // A shared anonymous area gets its own file, and its old one is dropped.
  struct vm_area_struct vma = {};
  vma.vm_start = 0x10000000;
  vma.vm_end = 0x10004000;
  vma.vm_flags = VM_SHARED | VM_NORESERVE;
  KASSERT_EQ(0, shmem_zero_setup(&vma));
  KASSERT_TRUE(vma.vm_file != nullptr);
  KEXPECT_EQ(0x4000, file_inode(vma.vm_file)->i_size);
  KEXPECT_TRUE(vma.vm_ops == &shmem_vm_ops);
  char buf[64];
  char *p = d_path(&vma.vm_file->f_path, buf, sizeof(buf));
  KEXPECT_TRUE(!IS_ERR(p) && !strcmp(p, "/dev/zero (deleted)"));
  fput(vma.vm_file);

  KEXPECT_EQ((unsigned long)-ENOMEM, shmem_get_unmapped_area(nullptr, 0, 0x80001000ul, 0, 0));
}

// File handles: the short buffer, the round trip, no parents, and unguessable generations.
KTEST_LATE(shmem_ns, file_handles) {
  instance t;
  KASSERT_TRUE(t.ok());
  KASSERT_EQ(0L, t.create("a"));
  KASSERT_EQ(0L, t.create("b"));
  KASSERT_EQ(0L, sys_mkdirat(t.fd, "d", 0755));
  const struct export_operations *ops = t.sb()->s_export_op;
  KASSERT_TRUE(ops != nullptr);
  struct inode *a = t.inode("a");
  u32 fh[4] = {};
  int len = 2;
  KEXPECT_EQ(FILEID_INVALID, ops->encode_fh(a, fh, &len, nullptr));
  KEXPECT_EQ(3, len);
  len = 4;
  KEXPECT_EQ(FILEID_INO32_GEN, ops->encode_fh(a, fh, &len, nullptr));
  KEXPECT_EQ(3, len);
  KEXPECT_EQ(a->i_generation, fh[0]);
  KEXPECT_EQ((u32)a->i_ino, fh[1]);
  KEXPECT_EQ(0u, fh[2]);

  struct fid fid = {};
  memcpy(fid.raw, fh, sizeof(u32) * 3);
  struct dentry *d = ops->fh_to_dentry(t.sb(), &fid, 3, 1);
  KEXPECT_TRUE(d == t.at("a"));
  if (!IS_ERR_OR_NULL(d)) dput(d);
  KEXPECT_TRUE(ops->fh_to_dentry(t.sb(), &fid, 2, 1) == nullptr);
  fid.raw[0] ^= 1;  // a wrong generation finds nothing
  KEXPECT_TRUE(ops->fh_to_dentry(t.sb(), &fid, 3, 1) == nullptr);

  KEXPECT_EQ(-ESTALE, PTR_ERR(ops->get_parent(t.at("d"))));
  // Made in the same instant, yet not sharing a generation.
  KEXPECT_TRUE(t.inode("a")->i_generation != t.inode("b")->i_generation);
}
