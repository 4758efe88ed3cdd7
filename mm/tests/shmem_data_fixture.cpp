// The tmpfs instance and files of the data suites.
#include <vorex/err.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/libfs.h>
#include <vorex/page-flags.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uio.h>
#include <vorex/xattr.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>

#include "shmem_data_fixture.h"

namespace shmem_data {

namespace {

// Allocates a zeroed tmpfs inode record and hands back the VFS inode embedded in it, so SHMEM_I
// can later recover the record from that inode.
struct inode *data_alloc_inode(struct super_block *) {
  auto *info = static_cast<struct shmem_inode *>(kzalloc(sizeof(struct shmem_inode), GFP_KERNEL));
  if (!info) return nullptr;
  inode_init_once(&info->vfs_inode);
  // Every inode here is evicted by tmpfs's own eviction, which frees the attribute list: the
  // root directory needs an empty one too.
  simple_xattrs_init(&info->xattrs);
  return &info->vfs_inode;
}

// Frees the whole record that data_alloc_inode allocated, not just the embedded inode.
void data_destroy_inode(struct inode *inode) { kfree(SHMEM_I(inode)); }

// With generic_delete_inode the inode is evicted as soon as its last reference goes, so
// shmem_evict_inode gives its pages and accounting back at the final close.
constinit const struct super_operations data_sops = {
    .alloc_inode = data_alloc_inode,
    .destroy_inode = data_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .statfs = simple_statfs,
};

// `data` must point to an unsigned long holding the block limit, as instance passes it through
// kern_mount_data.
int data_fill_super(struct super_block *sb, void *data, int) {
  auto *sbinfo = static_cast<struct shmem_sb *>(kzalloc(SHMEM_SB_ALLOC_SIZE, GFP_KERNEL));
  if (!sbinfo) return -ENOMEM;
  sbinfo->max_blocks = *static_cast<unsigned long *>(data);
  spin_lock_init(&sbinfo->stat_lock);
  // s_fs_info is not set yet, so data_kill_sb would see no sbinfo: it has to be freed here.
  if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL)) {
    kfree(sbinfo);
    return -ENOMEM;
  }
  sb->s_fs_info = sbinfo;
  sb->s_maxbytes = SHMEM_MAX_BYTES;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = TMPFS_MAGIC;
  sb->s_op = &data_sops;
  sb->s_time_gran = 1;
  struct inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  // An empty directory: inode 1, with two links for its own entry and its parent's.
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  set_nlink(root, 2);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *data_mount(struct file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, data_fill_super);
}

// kill_litter_super evicts the remaining inodes first, and eviction may still update used_blocks,
// so the counter and sbinfo are freed only after it.
void data_kill_sb(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  kill_litter_super(sb);
  if (sbinfo) {
    percpu_counter_destroy(&sbinfo->used_blocks);
    kfree(sbinfo);
  }
}

struct file_system_type data_type = {
    .name = "shmem_data_test",
    .fs_flags = 0,
    .mount = data_mount,
    .kill_sb = data_kill_sb,
};

// Set by the first instance to register the type; a failed registration is tried again by the next
// instance.
bool registered;

// Wraps one kernel buffer in a single-segment iterator at `pos`; the position lives only in the
// local kiocb, so the file's own offset never moves.
ssize_t rw(struct file *f, void *buf, size_t len, loff_t pos, int dir) {
  struct kvec kv = {buf, len};
  struct iov_iter it;
  iov_iter_kvec(&it, dir | ITER_KVEC, &kv, 1, len);
  struct kiocb iocb = {};
  iocb.ki_filp = f;
  iocb.ki_pos = pos;
  return dir == READ ? shmem_file_read_iter(&iocb, &it) : generic_file_write_iter(&iocb, &it);
}

}  // namespace

// The limit's address is only read while the mount runs, before this constructor returns; on
// failure mnt stays null and the destructor does nothing.
instance::instance(unsigned long max_blocks) {
  if (!registered) registered = register_filesystem(&data_type) == 0;
  if (!registered) return;
  mnt = kern_mount_data(&data_type, &max_blocks);
  ok = !IS_ERR_OR_NULL(mnt);
  if (!ok) mnt = nullptr;
}

instance::~instance() {
  if (mnt) kern_unmount(mnt);
}

// The size is charged first and uncharged if no inode can be made; after that, a failure leaves
// cleanup to iput, path_put or close.
tfile::tfile(instance &in, loff_t size, unsigned long flags) {
  if (!in.ok || shmem_acct_size(flags, size)) return;
  struct super_block *sb = in.mnt->mnt_sb;
  inode = new_inode(sb);
  if (!inode) {
    shmem_unacct_size(flags, size);
    return;
  }
  struct shmem_inode *info = SHMEM_I(inode);
  spin_lock_init(&info->lock);
  info->flags = flags & SHMEM_NORESERVE;
  INIT_LIST_HEAD(&info->swaplist);
  simple_xattrs_init(&info->xattrs);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFREG | 0600;
  inode->i_mapping->a_ops = &shmem_aops;
  inode->i_fop = &shmem_file_operations;
  inode->i_size = size;
  mapping = inode->i_mapping;
  d = d_alloc_pseudo(sb, nullptr);
  if (!d) {
    iput(inode);
    inode = nullptr;
    return;
  }
  d_instantiate(d, inode);
  // The path holds its own references on the mount and dentry, separate from `d`'s, so a failed
  // alloc_file drops them without touching `d`.
  struct path p = {mntget(in.mnt), dget(d)};
  f = alloc_file(&p, FM_READ | FM_WRITE, &shmem_file_operations);
  if (IS_ERR(f)) {
    f = nullptr;
    path_put(&p);
    return;
  }
  f->f_flags |= O_LARGEFILE;
  ok = true;
}

// flush_delayed_fput runs the deferred final fput now, so the inode is evicted and its blocks are
// counted back before close returns.
void tfile::close() {
  if (f) fput(f);
  if (d) dput(d);
  f = nullptr;
  d = nullptr;
  flush_delayed_fput();
}

ssize_t tfile::read(void *buf, size_t len, loff_t pos) { return rw(f, buf, len, pos, READ); }
ssize_t tfile::write(const void *buf, size_t len, loff_t pos) { return rw(f, const_cast<void *>(buf), len, pos, WRITE); }

ssize_t tfile::read_user(void *buf, size_t len, loff_t pos) {
  // A user iovec over a kernel buffer: made under a user task's limit (so it stays a user
  // iovec), then read under the kernel's, so that the copy reaches the buffer.
  u32 *limit = (u32 *)((unsigned long)current_thread_info() + TI_ADDR_LIMIT);
  u32 saved = *limit;
  *limit = 0x80000000u;
  struct iovec iov = {buf, len};
  struct iov_iter it;
  iov_iter_init(&it, READ, &iov, 1, len);
  *limit = 0;
  struct kiocb iocb = {};
  iocb.ki_filp = f;
  iocb.ki_pos = pos;
  ssize_t ret = shmem_file_read_iter(&iocb, &it);
  *limit = saved;
  return ret;
}

// Read under info->lock with interrupts off, the lock the tests themselves take when they change
// allocated or swapped.
unsigned long tfile::allocated() const {
  struct shmem_inode *info = SHMEM_I(inode);
  spin_lock_irq(&info->lock);
  unsigned long n = info->allocated;
  spin_unlock_irq(&info->lock);
  return n;
}

unsigned long tfile::swapped() const {
  struct shmem_inode *info = SHMEM_I(inode);
  spin_lock_irq(&info->lock);
  unsigned long n = info->swapped;
  spin_unlock_irq(&info->lock);
  return n;
}

// i_blocks counts 512-byte sectors: a 4096-byte page adds 8, so three pages read as 24.
u64 tfile::blocks() const {
  spin_lock(&inode->i_lock);
  u64 n = inode->i_blocks;
  spin_unlock(&inode->i_lock);
  return n;
}

struct page *tfile::cached(unsigned long index) const { return find_get_page(mapping, index); }

// The reference from cached is dropped before returning, so the answer describes the page only at
// the moment of the lookup.
bool tfile::uptodate(unsigned long index) const {
  struct page *p = cached(index);
  bool ret = p && PageUptodate(p);
  if (p) put_page(p);
  return ret;
}

bool tfile::dirty(unsigned long index) const {
  struct page *p = cached(index);
  bool ret = p && PageDirty(p);
  if (p) put_page(p);
  return ret;
}

// `value` is cut to a byte before comparing, and a zero `len` gives true.
bool all_bytes(const void *buf, size_t len, int value) {
  const u8 *b = static_cast<const u8 *>(buf);
  for (size_t i = 0; i < len; i++)
    if (b[i] != (u8)value) return false;
  return true;
}

}  // namespace shmem_data
