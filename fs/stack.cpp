// Copies from a lower inode for file systems stacked on another one.
#include <vorex/fs.h>
#include <vorex/seqlock.h>
#include <vorex/spinlock.h>

void fsstack_copy_inode_size(struct inode *dst, struct inode *src) {
  // The size is 64 bits wide: read it whole, not half before and half after a change.
  loff_t i_size;
  unsigned int seq;
  do {
    seq = read_seqcount_begin(&src->i_size_seqcount);
    i_size = src->i_size;
  } while (read_seqcount_retry(&src->i_size_seqcount, seq));

  spin_lock(&src->i_lock);
  u64 i_blocks = src->i_blocks;
  spin_unlock(&src->i_lock);

  spin_lock(&dst->i_lock);
  write_seqcount_begin(&dst->i_size_seqcount);
  dst->i_size = i_size;
  write_seqcount_end(&dst->i_size_seqcount);
  dst->i_blocks = i_blocks;
  spin_unlock(&dst->i_lock);
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src) {
  dest->i_mode = src->i_mode;
  dest->i_uid = src->i_uid;
  dest->i_gid = src->i_gid;
  dest->i_rdev = src->i_rdev;
  dest->i_atime = src->i_atime;
  dest->i_mtime = src->i_mtime;
  dest->i_ctime = src->i_ctime;
  dest->i_blkbits = src->i_blkbits;
  dest->i_flags = src->i_flags;
  set_nlink(dest, src->i_nlink);
}
