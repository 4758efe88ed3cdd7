// tmpfs: taking data out of a file (truncation, hole punching, the end of an inode) and putting
// it in ahead of time (fallocate). Truncation removes swap entries as well as pages, since the
// page cache is where tmpfs keeps both.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/shmem_fs.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/wait.h>
#include <vorex/xattr.h>
#include <asm/cacheflush.h>

#include "shmem_internal.h"

// Zeroes [from, to) of a page that is found (holes stay holes) and marks it dirty.
static void shmem_zero_partial(struct inode *inode, unsigned long index, unsigned int from, unsigned int to) {
  struct page *page = nullptr;
  shmem_getpage(inode, index, &page, SGP_READ);
  if (!page) return;
  memset((char *)page_address(page) + from, 0, to - from);
  __flush_dcache_page(page);
  set_page_dirty(page);
  unlock_page(page);
  put_page(page);
}

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc) {
  struct address_space *mapping = inode->i_mapping;
  struct shmem_inode *info = SHMEM_I(inode);
  unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long end = lend == -1 ? ~0ul : (unsigned long)((lend + 1) >> PAGE_SHIFT);
  unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
  unsigned int partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  long nr_swaps_freed = 0;
  pagevec_init(&pvec, 0);

  // First pass: what can go without waiting.
  unsigned long index = start;
  while (index < end) {
    pvec.nr = find_get_entries(mapping, index, (unsigned int)min_t(unsigned long, end - index, PAGEVEC_SIZE),
                               pvec.pages, indices);
    if (!pvec.nr) break;
    for (unsigned int i = 0; i < pvec.nr; i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index >= end) break;
      if (radix_tree_exceptional_entry(page)) {
        if (!unfalloc) nr_swaps_freed += !shmem_free_swap(mapping, index, page);
        continue;
      }
      if (!trylock_page(page)) continue;
      if ((!unfalloc || !PageUptodate(page)) && page->mapping == mapping) truncate_inode_page(mapping, page);
      unlock_page(page);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
    index++;
  }

  // The pages the range only partly covers keep their other bytes.
  if (partial_start) {
    unsigned int top = PAGE_SIZE;
    if (start > end) {
      // The whole range lies inside this one page.
      top = partial_end;
      partial_end = 0;
    }
    shmem_zero_partial(inode, start - 1, partial_start, top);
  }
  if (partial_end) shmem_zero_partial(inode, end, 0, partial_end);
  if (start >= end) return;

  // Second pass: wait for every page; a slot that changed between page and swap entry is
  // looked at again.
  index = start;
  while (index < end) {
    _cond_resched();
    pvec.nr = find_get_entries(mapping, index, (unsigned int)min_t(unsigned long, end - index, PAGEVEC_SIZE),
                               pvec.pages, indices);
    if (!pvec.nr) {
      // Done when the scan began at start or the range is bounded; truncation to the end goes
      // round again until nothing is left.
      if (index == start || end != ~0ul) break;
      index = start;
      continue;
    }
    for (unsigned int i = 0; i < pvec.nr; i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index >= end) break;
      if (radix_tree_exceptional_entry(page)) {
        if (unfalloc) continue;
        if (shmem_free_swap(mapping, index, page)) {
          index--;  // swapped back in meanwhile: retry the index
          break;
        }
        nr_swaps_freed++;
        continue;
      }
      lock_page(page);
      if (!unfalloc || !PageUptodate(page)) {
        if (page->mapping != mapping) {
          unlock_page(page);
          index--;  // swapped out meanwhile: retry the index
          break;
        }
        truncate_inode_page(mapping, page);
      }
      unlock_page(page);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    index++;
  }

  spin_lock_irq(&info->lock);
  info->swapped -= nr_swaps_freed;
  shmem_recalc(info);
  spin_unlock_irq(&info->lock);
}

static void shmem_touch_change(struct inode *inode) {
  inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend) {
  shmem_undo_range(inode, lstart, lend, false);
  shmem_touch_change(inode);
}

int shmem_setsize(struct inode *inode, loff_t newsize) {
  struct shmem_inode *info = SHMEM_I(inode);
  loff_t oldsize = inode->i_size;
  if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) || (newsize > oldsize && (info->seals & F_SEAL_GROW)))
    return -EPERM;

  if (newsize != oldsize) {
    int error = shmem_reacct_size(info->flags, oldsize, newsize);
    if (error) return error;
    i_size_write(inode, newsize);
    shmem_touch_change(inode);
  }
  if (newsize <= oldsize) {
    loff_t holebegin = ALIGN(newsize, (loff_t)PAGE_SIZE);
    if (oldsize > holebegin) unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
    spin_lock_irq(&info->lock);
    bool has_pages = info->allocated;
    spin_unlock_irq(&info->lock);
    if (has_pages) shmem_truncate_range(inode, newsize, -1);
    // Private copies made from the pages while they were being removed.
    if (oldsize > holebegin) unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
  }
  return 0;
}

void shmem_evict_inode(struct inode *inode) {
  struct shmem_inode *info = SHMEM_I(inode);
  if (inode->i_mapping->a_ops == &shmem_aops) {
    shmem_unacct_size(info->flags, inode->i_size);
    inode->i_size = 0;
    shmem_truncate_range(inode, 0, -1);
    // Tested without the mutex first: most inodes never had a page on swap.
    if (!list_empty(&info->swaplist)) {
      mutex_lock(&shmem_swaplist_mutex);
      list_del_init(&info->swaplist);
      mutex_unlock(&shmem_swaplist_mutex);
    }
  }
  simple_xattrs_free(&info->xattrs);
  spin_lock(&inode->i_lock);
  u64 blocks = inode->i_blocks;
  spin_unlock(&inode->i_lock);
  WARN_ON(blocks);
  shmem_free_inode(inode->i_sb);
  clear_inode(inode);
}

// ---- fallocate ----

static void shmem_falloc_publish(struct inode *inode, struct shmem_falloc_state *falloc) {
  spin_lock(&inode->i_lock);
  inode->i_private = falloc;
  spin_unlock(&inode->i_lock);
}

static long shmem_punch_hole(struct inode *inode, loff_t offset, loff_t len) {
  if (SHMEM_I(inode)->seals & F_SEAL_WRITE) return -EPERM;
  loff_t unmap_start = ALIGN(offset, (loff_t)PAGE_SIZE);
  loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
  DECLARE_WAIT_QUEUE_HEAD(waitq);
  struct shmem_falloc_state falloc = {
      .waitq = &waitq,
      .start = (unsigned long)(unmap_start >> PAGE_SHIFT),
      .next = (unsigned long)((unmap_end + 1) >> PAGE_SHIFT),
      .nr_falloced = 0,
      .nr_unswapped = 0,
  };
  shmem_falloc_publish(inode, &falloc);
  if (unmap_end > unmap_start) unmap_mapping_range(inode->i_mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  shmem_truncate_range(inode, offset, offset + len - 1);
  // The faults waiting on the queue finish their wait under i_lock, so the queue may leave the
  // stack once the lock is dropped.
  spin_lock(&inode->i_lock);
  inode->i_private = nullptr;
  wake_up_all(&waitq);
  spin_unlock(&inode->i_lock);
  return 0;
}

static long shmem_preallocate(struct inode *inode, int mode, loff_t offset, loff_t len) {
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  int error = inode_newsize_ok(inode, offset + len);
  if (error) return error;
  if ((SHMEM_I(inode)->seals & F_SEAL_GROW) && offset + len > inode->i_size) return -EPERM;

  unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
  unsigned long end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) return -ENOSPC;

  struct shmem_falloc_state falloc = {
      .waitq = nullptr, .start = start, .next = start, .nr_falloced = 0, .nr_unswapped = 0};
  shmem_falloc_publish(inode, &falloc);
  for (unsigned long index = start; index < end; index++) {
    struct page *page = nullptr;
    long ignored;
    fault_point("shmem.fallocate_page", &index, &ignored);
    spin_lock(&inode->i_lock);
    bool swapping_out = falloc.nr_unswapped > falloc.nr_falloced;
    spin_unlock(&inode->i_lock);
    if (signal_pending(current)) {
      error = -EINTR;
    } else if (swapping_out) {
      // Reclaim is writing our preallocation to swap as fast as we make it.
      error = -ENOMEM;
    } else {
      error = shmem_getpage(inode, index, &page, SGP_FALLOC);
    }
    if (error) {
      // Only pages still not up to date go: the new ones, and those of an earlier
      // preallocation nobody wrote; data stays.
      if (index > start) shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1, true);
      break;
    }
    spin_lock(&inode->i_lock);
    falloc.next++;
    if (!PageUptodate(page)) falloc.nr_falloced++;
    spin_unlock(&inode->i_lock);
    // Dirty, so that reclaim writes it to swap instead of dropping it.
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    _cond_resched();
  }
  if (!error) {
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size) i_size_write(inode, offset + len);
    inode->i_ctime = current_fs_time(inode->i_sb);
  }
  shmem_falloc_publish(inode, nullptr);
  return error;
}

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
  struct inode *inode = file_inode(file);
  inode_lock(inode);
  long error = (mode & FALLOC_FL_PUNCH_HOLE) ? shmem_punch_hole(inode, offset, len)
                                              : shmem_preallocate(inode, mode, offset, len);
  inode_unlock(inode);
  return error;
}
