// Extent maps: the checks and the copy-out a file system's fiemap slot uses, and the generic
// walker over a block-mapping callback. Portable: tested natively with a fake callback.
#include <vorex/buffer_head.h>
#include <vorex/errno.h>
#include <vorex/fiemap.h>
#include <vorex/fs.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags) {
  u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    fieinfo->fi_flags = incompat;
    return -EBADR;
  }
  return 0;
}

int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags) {
  if (info->fi_extents_max == 0) {
    info->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (info->fi_extents_mapped >= info->fi_extents_max) return 1;
  // Flags that imply others: a delayed allocation has no location yet, encrypted data is
  // encoded, inline and tail data are not block-aligned.
  if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
  struct fiemap_extent extent;
  memset(&extent, 0, sizeof(extent));
  extent.fe_logical = logical;
  extent.fe_physical = phys;
  extent.fe_length = len;
  extent.fe_flags = flags;
  struct fiemap_extent *dest = info->fi_extents_start + info->fi_extents_mapped;
  if (copy_to_user(dest, &extent, sizeof(extent))) return -EFAULT;
  info->fi_extents_mapped++;
  return (info->fi_extents_mapped == info->fi_extents_max || (flags & FIEMAP_EXTENT_LAST)) ? 1 : 0;
}

// Walks the blocks of [start, start + len): each mapped run becomes an extent, emitted once the
// next one is known (so the last can carry FIEMAP_EXTENT_LAST), holes are skipped.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block) {
  const loff_t isize = i_size_read(inode);
  const unsigned int blkbits = inode->i_blkbits;
  const loff_t blocksize = 1ll << blkbits;
  int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
  if (ret) return ret;

  bool whole_file = false;
  if (len >= isize) {
    whole_file = true;
    len = isize;
  }
  if (len < blocksize) len = blocksize;

  sector_t start_blk = (u64)start >> blkbits;
  sector_t last_blk = (u64)(start + len - 1) >> blkbits;
  u64 logical = 0, phys = 0, size = 0;
  u32 flags = FIEMAP_EXTENT_MERGED;
  bool past_eof = false;

  for (;;) {
    struct buffer_head map_bh;
    memset(&map_bh, 0, sizeof(map_bh));
    map_bh.b_size = (size_t)len;
    ret = get_block(inode, start_blk, &map_bh, 0);
    if (ret) break;

    if (!buffer_mapped(&map_bh)) {
      start_blk++;
      // Once the hole reaches the end of the file the pending extent is the last.
      if (!past_eof && (loff_t)(start_blk << blkbits) >= isize) past_eof = true;
      // The pending extent waits across holes: the next mapping emits it, or the end of the
      // file marks it the last, however many hole blocks lie before the end. Only a range that
      // ends inside the file emits it here.
      if (past_eof && size) {
        flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
        ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
      } else if (size && start_blk > last_blk) {
        ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
        size = 0;
      }
      if (start_blk > last_blk || past_eof || ret) break;
    } else {
      // Past the range asked for (and it was not the whole file): the pending extent ends it.
      if (start_blk > last_blk && !whole_file) {
        ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
        break;
      }
      if (size) {
        ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
        if (ret) break;
      }
      logical = (u64)start_blk << blkbits;
      phys = (u64)map_bh.b_blocknr << blkbits;
      size = map_bh.b_size;
      flags = FIEMAP_EXTENT_MERGED;
      start_blk += (sector_t)(size >> blkbits);
      if (!past_eof && (loff_t)(logical + size) >= isize) past_eof = true;
    }
    _cond_resched();
    if (fatal_signal_pending(current)) {
      ret = -EINTR;
      break;
    }
  }
  // A full array is no error.
  if (ret == 1) ret = 0;
  return ret;
}
