// Extent maps (FS_IOC_FIEMAP): the user records, the state handed to a file system's fiemap
// slot, and the helpers file systems fill it with.
#pragma once

#include <vorex/types.h>

struct inode;
struct buffer_head;

// The request header (user memory), followed by fm_extent_count extent records.
struct fiemap {
  u64 fm_start;
  u64 fm_length;
  u32 fm_flags;          // in: request flags; on -EBADR out: the unsupported ones
  u32 fm_mapped_extents; // out
  u32 fm_extent_count;   // records the array holds; 0 only counts
  u32 fm_reserved;
};
struct fiemap_extent {
  u64 fe_logical;
  u64 fe_physical;
  u64 fe_length;
  u64 fe_reserved64[2];
  u32 fe_flags;
  u32 fe_reserved[3];
};
static_assert(sizeof(struct fiemap) == 32 && __builtin_offsetof(struct fiemap, fm_flags) == 16 &&
              __builtin_offsetof(struct fiemap, fm_mapped_extents) == 20 &&
              __builtin_offsetof(struct fiemap, fm_extent_count) == 24);
static_assert(sizeof(struct fiemap_extent) == 56 && __builtin_offsetof(struct fiemap_extent, fe_length) == 16 &&
              __builtin_offsetof(struct fiemap_extent, fe_flags) == 40);
// The largest extent count whose array size fits in 32 bits.
#define FIEMAP_MAX_EXTENTS (0xffffffffu / sizeof(struct fiemap_extent))
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

#define FIEMAP_FLAG_SYNC 0x1
#define FIEMAP_FLAG_XATTR 0x2
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x1
#define FIEMAP_EXTENT_UNKNOWN 0x2
#define FIEMAP_EXTENT_DELALLOC 0x4
#define FIEMAP_EXTENT_ENCODED 0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100
#define FIEMAP_EXTENT_DATA_INLINE 0x200
#define FIEMAP_EXTENT_DATA_TAIL 0x400
#define FIEMAP_EXTENT_MERGED 0x1000

// What a file system's fiemap slot fills.
struct fiemap_extent_info {
  unsigned int fi_flags;
  unsigned int fi_extents_mapped;
  unsigned int fi_extents_max;  // 0: count only
  struct fiemap_extent *fi_extents_start;  // user memory
};

// 0, or -EBADR with fi_flags replaced by the request flags outside `fs_flags`.
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
// Stores the next extent: 0 to go on, 1 when the array is full or this was the last, -EFAULT.
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);

// The block-mapping callback of a block file system: maps file block `iblock` into `bh` (b_size
// in: the bytes wanted; out: the bytes mapped), creating nothing when create is 0.
typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
// The generic extent walker over get_block, for [start, start + len). The __ form needs the
// inode's i_rwsem held; generic_block_fiemap takes it for writing.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block);
