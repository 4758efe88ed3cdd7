// fadvise64_64: how a program will read a file. It tunes the open file's read-ahead, reads ahead,
// or writes back and drops the cached pages of a range. Advice that cannot act stays silent.
#include <vorex/backing-dev.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/writeback.h>

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
static_assert(POSIX_FADV_NORMAL == 0 && POSIX_FADV_RANDOM == 1 && POSIX_FADV_SEQUENTIAL == 2 &&
              POSIX_FADV_WILLNEED == 3 && POSIX_FADV_DONTNEED == 4 && POSIX_FADV_NOREUSE == 5);
static_assert(FM_RANDOM == 0x1000);

// The device behind a mapping's host: its read-ahead window and congestion state.
static struct backing_dev_info *mapping_bdi(struct address_space *mapping) {
  struct inode *inode = mapping->host;
  if (!inode) return &noop_backing_dev_info;
  if (S_ISBLK(inode->i_mode) && inode->i_bdev) return blk_get_backing_dev_info(inode->i_bdev);
  return inode->i_sb && inode->i_sb->s_bdi ? inode->i_sb->s_bdi : &noop_backing_dev_info;
}

static bool bdi_write_congested(struct backing_dev_info *bdi) {
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, 1 << WB_async_congested);
  return bdi->wb.congested && (bdi->wb.congested->state & (1u << WB_async_congested));
}

static long do_fadvise(struct file *file, loff_t offset, loff_t len, int advice) {
  struct inode *inode = file_inode(file);
  if (S_ISFIFO(inode->i_mode)) return -ESPIPE;
  struct address_space *mapping = file->f_mapping;
  if (!mapping || len < 0) return -EINVAL;

  // The last byte: to the end of the file for a length of 0 or a sum that overflows.
  loff_t endbyte = (loff_t)((u64)offset + (u64)len);
  if (!len || endbyte < len) endbyte = -1;
  else endbyte--;
  struct backing_dev_info *bdi = mapping_bdi(mapping);

  switch (advice) {
    case POSIX_FADV_NORMAL:
      file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
      {
        spin_guard g(&file->f_lock);
        file->f_mode &= ~FM_RANDOM;
      }
      return 0;
    case POSIX_FADV_RANDOM: {
      spin_guard g(&file->f_lock);
      file->f_mode |= FM_RANDOM;
      return 0;
    }
    case POSIX_FADV_SEQUENTIAL:
      file->f_ra.ra_pages = (unsigned int)bdi->ra_pages * 2;
      {
        spin_guard g(&file->f_lock);
        file->f_mode &= ~FM_RANDOM;
      }
      return 0;
    case POSIX_FADV_WILLNEED: {
      const unsigned long start_index = (unsigned long)(offset >> PAGE_SHIFT);
      const unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
      unsigned long nrpages = end_index - start_index + 1;
      if (!nrpages) nrpages = ~0ul;  // the whole index space wrapped
      force_page_cache_readahead(mapping, file, start_index, nrpages);  // advice: failures are silent
      return 0;
    }
    case POSIX_FADV_NOREUSE:
      return 0;
    case POSIX_FADV_DONTNEED: {
      if (!bdi_write_congested(bdi)) __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
      // Only whole pages go: a partial page at either end may still be in use.
      const unsigned long start_index = (unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
      unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
      if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK) {
        if (!end_index) return 0;
        end_index--;
      }
      if (end_index >= start_index) {
        const unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
        // Pages still sitting in some CPU's vector cannot be dropped: drain them all and retry.
        if (count < end_index - start_index + 1) {
          lru_add_drain_all();
          invalidate_mapping_pages(mapping, start_index, end_index);
        }
      }
      return 0;
    }
    default:
      return -EINVAL;
  }
}

extern "C" long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  const long ret = do_fadvise(f.file, offset, len, advice);
  fdput(f);
  return ret;
}
