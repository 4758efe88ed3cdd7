// The simple file-system library's portable helpers: copies between a file position in a buffer
// and user or kernel memory, the addressability check of a block count, and the decoding of file
// handles that carry 32-bit inode numbers.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/libfs.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

// Copies between a file position in a fixed buffer and a caller's memory, checks that a block
// count is addressable, and decodes file handles holding 32-bit inode numbers. Each copy helper
// clamps the count to what lies after *ppos, returns 0 at or past the end, and advances *ppos by
// the bytes moved. The user-memory helpers fail with EFAULT only when nothing was copied and
// otherwise return the partial count: available 10, pos 7, count 8 moves 3 bytes and leaves pos at
// 10. The handle decoders choose the inode by fh_type and pass the result to d_obtain_alias.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available || !count) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  size_t left = copy_to_user(to, static_cast<const char *>(from) + pos, count);
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// Clamping keeps writes inside `available`; the bytes copied before a fault still count.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available || !count) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  size_t left = copy_from_user(static_cast<char *>(to) + pos, from, count);
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// A plain kernel copy that cannot fault; unlike the user variants, a zero count passes through and
// returns 0.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  memcpy(to, static_cast<const char *>(from) + pos, count);
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// Sector numbers are 64-bit and page indexes 32-bit: the last block must be reachable by both.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks) {
  constexpr unsigned page_shift = 12;
  if (num_blocks == 0) return 0;
  // Block sizes from 512 bytes (2^9) to one 4096-byte page (2^12) are accepted.
  if (blocksize_bits < 9 || blocksize_bits > page_shift) return -EINVAL;
  u64 last_fs_block = num_blocks - 1;
  u64 last_fs_page = last_fs_block >> (page_shift - blocksize_bits);
  // With blocksize_bits 12 and 2^32 + 1 blocks, the last page index is 2^32 and the call fails
  // with EFBIG.
  if (last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull) return -EFBIG;
  return 0;
}

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode) {
  // A handle shorter than 2 cannot hold an inode number and generation, so null is returned.
  if (fh_len < 2) return nullptr;
  struct inode *inode = nullptr;
  switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
      inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
      break;
  }
  return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode) {
  // The parent needs a third word; parent_gen is used only when the length exceeds 3, otherwise 0.
  if (fh_len <= 2) return nullptr;
  struct inode *inode = nullptr;
  switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
      inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
      break;
  }
  return d_obtain_alias(inode);
}
