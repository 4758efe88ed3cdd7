// tmpfs file handles. A handle is the inode's generation and number; tmpfs never looks inodes up
// by number otherwise, so an inode enters the inode hash only when its first handle is made.
// Parents cannot be found from a child: a handle reaches a file only while it is in the cache.
#include <vorex/shmem_fs.h>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exportfs.h>
#include <vorex/fs.h>
#include <vorex/spinlock.h>

namespace {

constexpr int SHMEM_FH_WORDS = 3;

u64 fh_inode_number(const u32 *fh) { return ((u64)fh[2] << 32) | fh[1]; }

int shmem_match(struct inode *inode, void *data) {
  const u32 *fh = static_cast<const u32 *>(data);
  return (u64)inode->i_ino == fh_inode_number(fh) && inode->i_generation == fh[0];
}

DEFINE_SPINLOCK(shmem_fh_hash_lock);

int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *) {
  if (*len < SHMEM_FH_WORDS) {
    *len = SHMEM_FH_WORDS;
    return FILEID_INVALID;
  }
  if (inode_unhashed(inode)) {
    // Two handles of one inode may be made at once: hash it only once.
    spin_guard guard(&shmem_fh_hash_lock);
    if (inode_unhashed(inode)) __insert_inode_hash(inode, (unsigned long)(inode->i_ino + inode->i_generation));
  }
  fh[0] = inode->i_generation;
  fh[1] = (u32)inode->i_ino;
  fh[2] = (u32)((u64)inode->i_ino >> 32);
  *len = SHMEM_FH_WORDS;
  return FILEID_INO32_GEN;
}

struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int) {
  if (fh_len < SHMEM_FH_WORDS) return nullptr;
  u32 *fh = fid->raw;
  unsigned long hash = (unsigned long)(fh_inode_number(fh) + fh[0]);
  struct inode *inode = ilookup5(sb, hash, shmem_match, fh);
  if (!inode) return nullptr;
  struct dentry *dentry = d_find_alias(inode);
  iput(inode);
  return dentry;
}

struct dentry *shmem_get_parent(struct dentry *) { return static_cast<struct dentry *>(ERR_PTR(-ESTALE)); }

}  // namespace

constinit const struct export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};
