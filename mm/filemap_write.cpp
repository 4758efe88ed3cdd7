// Writing through the page cache: the buffered copy loop over write_begin and write_end, direct
// writes with their buffered fall-back, and write_iter of page-cache files.
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/uio.h>
#include <asm/cacheflush.h>

static_assert(AOP_FLAG_UNINTERRUPTIBLE == 1 && AOP_FLAG_NOFS == 4);

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata) {
  return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata) {
  return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos) {
  struct address_space *mapping = file->f_mapping;
  const struct address_space_operations *a_ops = mapping->a_ops;
  long status = 0;
  ssize_t written = 0;
  // A kernel buffer cannot fault, so the file system need not back out of a page lock for it.
  unsigned int flags = iter_is_iovec(i) ? 0 : AOP_FLAG_UNINTERRUPTIBLE;

  do {
    unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
    unsigned long bytes = PAGE_SIZE - offset;
    if (bytes > iov_iter_count(i)) bytes = iov_iter_count(i);
    struct page *page;
    void *fsdata = nullptr;
    size_t copied;

  again:
    // Fault the source in before write_begin locks the page: faulting on a mapping of this very
    // page with it locked would deadlock. The copy below still runs with faults off, since the
    // page may be gone again by then.
    if (iov_iter_fault_in_readable(i, bytes)) {
      status = -EFAULT;
      break;
    }
    if (fatal_signal_pending(current)) {
      status = -EINTR;
      break;
    }
    status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
    if (status < 0) break;

    if (mapping_writably_mapped(mapping)) __flush_dcache_page(page);
    copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
    __flush_dcache_page(page);

    status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
    if (status < 0) break;
    copied = (size_t)status;

    _cond_resched();
    iov_iter_advance(i, copied);
    if (copied == 0) {
      // Nothing went in: the first segment's pages were faulted in but are gone again, or a
      // later segment is not readable. Retry with what the current segment alone holds, so the
      // fault-in above is for exactly the bytes copied next.
      bytes = PAGE_SIZE - offset;
      if (bytes > iov_iter_single_seg_count(i)) bytes = iov_iter_single_seg_count(i);
      goto again;
    }
    pos += (loff_t)copied;
    written += (ssize_t)copied;
    balance_dirty_pages_ratelimited(mapping);
  } while (iov_iter_count(i));

  return written ? written : (ssize_t)status;
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_filp;
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  loff_t pos = iocb->ki_pos;
  size_t write_len = iov_iter_count(from);
  unsigned long end = (unsigned long)((pos + (loff_t)write_len - 1) >> PAGE_SHIFT);

  if (!mapping->a_ops->direct_IO) return -EINVAL;
  ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
  if (written) return written;

  // Cached pages of the range would go stale behind the direct write. One that cannot be
  // dropped (dirtied through a mapping, say) makes the caller write through the cache instead.
  if (mapping->nrpages) {
    written = invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), end);
    if (written) {
      if (written == -EBUSY) return 0;
      return written;
    }
  }

  struct iov_iter data = *from;
  written = mapping->a_ops->direct_IO(iocb, &data);

  // Readahead or a fault may have brought pages of the range in during the write; they hold the
  // old data. A failure here is not the writer's to see.
  if (mapping->nrpages) invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), end);

  if (written > 0) {
    pos += written;
    iov_iter_advance(from, (size_t)written);
    if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
      i_size_write(inode, pos);
      __mark_inode_dirty(inode, IST_DIRTY_INODE | IST_DIRTY_PAGES);
    }
    iocb->ki_pos = pos;
  }
  return written;
}

// The backing device of a mapping's host, for the current task's record.
static struct backing_dev_info *host_bdi(struct inode *inode) {
  if (S_ISBLK(inode->i_mode) && inode->i_bdev) return blk_get_backing_dev_info(inode->i_bdev);
  return inode->i_sb && inode->i_sb->s_bdi ? inode->i_sb->s_bdi : &noop_backing_dev_info;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_filp;
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  ssize_t written = 0;
  ssize_t err;
  ssize_t status;

  // Reclaim reads this to avoid waiting on the device this task is filling.
  current->backing_dev_info = host_bdi(inode);
  err = file_remove_privs(file);
  if (err) goto out;
  err = file_update_time(file);
  if (err) goto out;

  if (iocb->ki_flags & IOCB_DIRECT) {
    written = generic_file_direct_write(iocb, from);
    // A complete direct write, or an error, ends here. A short one (a hole, or a block the file
    // system writes only through the cache) continues buffered, and the buffered part is then
    // written back and dropped, so the write as a whole stays direct in effect.
    if (written < 0 || !iov_iter_count(from)) goto out;

    loff_t pos = iocb->ki_pos;
    status = generic_perform_write(file, from, pos);
    if (status < 0) {
      err = status;
      goto out;
    }
    loff_t endbyte = pos + status - 1;
    err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err == 0) {
      iocb->ki_pos = endbyte + 1;
      written += status;
      invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)(endbyte >> PAGE_SHIFT));
    }
    // On a failed write-back only the direct bytes count: the buffered ones may not be on disk.
  } else {
    written = generic_perform_write(file, from, iocb->ki_pos);
    if (written > 0) iocb->ki_pos += written;
  }
out:
  current->backing_dev_info = nullptr;
  return written ? written : err;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_filp;
  struct inode *inode = file->f_mapping->host;
  ssize_t ret;

  inode_lock(inode);
  ret = generic_write_checks(iocb, from);
  if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  inode_unlock(inode);

  if (ret > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
    int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
    if (err < 0) ret = err;
  }
  return ret;
}
