// Reading through the page cache: the buffered read loop behind read(2) of page-cache files,
// direct reads with their buffered tail, and the read_cache_page family that file systems use
// for metadata.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagemap.h>
#include <vorex/sched.h>
#include <vorex/swap.h>
#include <vorex/uio.h>
#include <asm/cacheflush.h>

#include "internal.h"

// The buffered loop: copies from the page cache into `iter` from *ppos, reading what is missing.
// `written` bytes were already read (directly) by the caller. Bytes read in all, or the error
// when there are none.
static ssize_t do_generic_file_read(struct file *filp, loff_t *ppos, struct iov_iter *iter, ssize_t written) {
  struct address_space *mapping = filp->f_mapping;
  struct inode *inode = mapping->host;
  struct file_ra_state *ra = &filp->f_ra;
  int error = 0;

  unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
  unsigned long prev_index = (unsigned long)(ra->prev_pos >> PAGE_SHIFT);
  unsigned int prev_offset = (unsigned int)(ra->prev_pos & (PAGE_SIZE - 1));
  unsigned long last_index = (unsigned long)((*ppos + iter->count + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));

  for (;;) {
    struct page *page;
    unsigned long end_index, nr;
    loff_t isize;

    _cond_resched();
  find_page:
    page = find_get_page(mapping, index);
    if (!page) {
      page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
      page = find_get_page(mapping, index);
      if (!page) goto no_cached_page;
    }
    if (PageReadahead(page)) page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
    if (!PageUptodate(page)) {
      // Someone is reading it in: wait for that rather than start a second read.
      error = wait_on_page_bit_killable(page, PG_locked);
      if (error) goto readpage_error;
      if (PageUptodate(page)) goto page_ok;
      // Blocks smaller than a page: the bytes wanted may be up to date when the page is not.
      if (inode->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate) goto page_not_up_to_date;
      if (!trylock_page(page)) goto page_not_up_to_date;
      if (!page->mapping) goto page_not_up_to_date_locked;
      if (!mapping->a_ops->is_partially_uptodate(page, offset, iter->count)) goto page_not_up_to_date_locked;
      unlock_page(page);
    }
  page_ok:
    // The size is read only now that the page is up to date: a truncation racing with the read
    // has then either shrunk it already or not zeroed the tail yet.
    isize = i_size_read(inode);
    end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (!isize || index > end_index) {
      put_page(page);
      goto out;
    }
    nr = PAGE_SIZE;
    if (index == end_index) {
      nr = (unsigned long)(((isize - 1) & (PAGE_SIZE - 1)) + 1);
      if (nr <= offset) {
        put_page(page);
        goto out;
      }
    }
    nr -= offset;

    if (mapping_writably_mapped(mapping)) __flush_dcache_page(page);
    // A reader going through one page in small steps marks it accessed once.
    if (prev_index != index || offset != prev_offset) mark_page_accessed(page);
    prev_index = index;

    {
      size_t ret = copy_page_to_iter(page, offset, nr, iter);
      offset += ret;
      index += offset >> PAGE_SHIFT;
      offset &= PAGE_SIZE - 1;
      prev_offset = (unsigned int)offset;
      put_page(page);
      written += (ssize_t)ret;
      if (!iter->count) goto out;
      if (ret < nr) {
        error = -EFAULT;
        goto out;
      }
    }
    continue;

  page_not_up_to_date:
    error = lock_page_killable(page);
    if (error) goto readpage_error;
  page_not_up_to_date_locked:
    // Truncated while we waited for the lock.
    if (!page->mapping) {
      unlock_page(page);
      put_page(page);
      continue;
    }
    if (PageUptodate(page)) {
      unlock_page(page);
      goto page_ok;
    }

  readpage:
    // A failed read of an earlier attempt leaves the flag set; this read decides afresh.
    ClearPageError(page);
    error = mapping->a_ops->readpage(filp, page);
    if (error) {
      if (error == AOP_TRUNCATED_PAGE) {
        put_page(page);
        error = 0;
        goto find_page;
      }
      goto readpage_error;
    }
    if (!PageUptodate(page)) {
      error = lock_page_killable(page);
      if (error) goto readpage_error;
      if (!PageUptodate(page)) {
        if (!page->mapping) {
          // Invalidated while the read was in flight: look it up again.
          unlock_page(page);
          put_page(page);
          goto find_page;
        }
        unlock_page(page);
        // An I/O error: readahead is likely to hit the same bad blocks, so read much less.
        ra->ra_pages /= 4;
        error = -EIO;
        goto readpage_error;
      }
      unlock_page(page);
    }
    goto page_ok;

  readpage_error:
    put_page(page);
    goto out;

  no_cached_page:
    // Readahead did not bring the page in (no readahead, or it failed to allocate): read this
    // one page ourselves.
    page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD);
    if (!page) {
      error = -ENOMEM;
      goto out;
    }
    error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
    if (error) {
      put_page(page);
      if (error == -EEXIST) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    goto readpage;
  }

out:
  ra->prev_pos = ((loff_t)prev_index << PAGE_SHIFT) | prev_offset;
  *ppos = ((loff_t)index << PAGE_SHIFT) + offset;
  file_accessed(filp);
  return written ? written : error;
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct file *file = iocb->ki_filp;
  size_t count = iov_iter_count(iter);
  ssize_t retval = 0;
  if (!count) return 0;

  if (iocb->ki_flags & IOCB_DIRECT) {
    struct address_space *mapping = file->f_mapping;
    // Opening for direct I/O checks for the slot; a flag set some other way must not crash.
    if (!mapping->a_ops->direct_IO) return -EINVAL;
    struct inode *inode = mapping->host;
    loff_t size = i_size_read(inode);
    retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1);
    if (!retval) {
      struct iov_iter data = *iter;
      retval = mapping->a_ops->direct_IO(iocb, &data);
    }
    if (retval > 0) {
      iocb->ki_pos += retval;
      iov_iter_advance(iter, (size_t)retval);
    }
    // A direct read that stopped short of the end (a hole, or a block the file system cannot
    // read directly) goes on through the cache; one that failed, finished or reached the size
    // seen at the start is done.
    if (retval < 0 || !iov_iter_count(iter) || iocb->ki_pos >= size) {
      file_accessed(file);
      return retval;
    }
  }
  return do_generic_file_read(file, &iocb->ki_pos, iter, retval);
}

// ---- Pages read for the kernel ----

static struct page *do_read_cache_page(struct address_space *mapping, unsigned long index,
                                       int (*filler)(void *, struct page *), void *data, gfp_t gfp) {
  struct page *page;
  int err;
repeat:
  page = find_get_page(mapping, index);
  if (!page) {
    page = __page_cache_alloc(gfp | __GFP_COLD);
    if (!page) return ERR_PTR(-ENOMEM);
    err = add_to_page_cache_lru(page, mapping, index, gfp);
    if (err) {
      put_page(page);
      if (err == -EEXIST) goto repeat;
      return ERR_PTR(err);
    }
  filler:
    err = filler(data, page);
    if (err < 0) {
      put_page(page);
      return ERR_PTR(err);
    }
    wait_on_page_locked(page);
    if (!PageUptodate(page)) {
      put_page(page);
      return ERR_PTR(-EIO);
    }
    goto out;
  }
  if (PageUptodate(page)) goto out;

  wait_on_page_locked(page);
  if (PageUptodate(page)) goto out;

  // Not up to date after an unlock: an earlier read failed, or it was never read. Lock it so that
  // only one reader starts the read again.
  lock_page(page);
  if (!page->mapping) {
    unlock_page(page);
    put_page(page);
    goto repeat;
  }
  if (PageUptodate(page)) {
    unlock_page(page);
    goto out;
  }
  goto filler;

out:
  mark_page_accessed(page);
  return page;
}

struct page *read_cache_page(struct address_space *mapping, unsigned long index,
                             int (*filler)(void *data, struct page *page), void *data) {
  return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

// readpage as a filler: the data word is the file (null here).
static int readpage_filler(void *data, struct page *page) {
  return page->mapping->a_ops->readpage(static_cast<struct file *>(data), page);
}

struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp) {
  return do_read_cache_page(mapping, index, readpage_filler, nullptr, gfp);
}
