// Truncation and invalidation: taking pages and shadow entries out of a mapping.
//
// Three strengths. Truncation removes everything in a range (the data is gone: dirty and mapped
// pages too) and zeroes the parts of the pages that straddle its ends; it never fails, and waits
// for pages that are busy. Invalidation of clean pages is a hint: what is dirty, mapped, locked
// or under writeback stays. Strong invalidation (around direct I/O) removes every page, writing
// dirty ones through launder_page first, and reports what it could not remove as -EBUSY.
//
// Walks look entries up without locks; a page is handled under its page lock (which keeps its
// slot stable) and a shadow entry is checked again under the tree lock before it goes.
#include <asm/cacheflush.h>
#include <vorex/bug.h>
#include <vorex/buffer_head.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/list_lru.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/rmap.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/radix-tree.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/shmem_fs.h>
#include <vorex/swap.h>

// A bottom node's count word adds this per shadow entry (its pages count below it).
#define NODE_SHADOW_UNIT 0x80u

// Flags that say the page carries file-system private data.
static bool page_has_private(struct page *page) { return PagePrivate(page) || page_flag_test(page, PG_private_2); }

// Empties `index` if it still holds the shadow entry `entry`, keeping the node's count word and
// the shadow-node list right, and lets the tree free a node that became empty.
static void clear_shadow_entry(struct address_space *mapping, unsigned long index, void *entry) {
  // tmpfs keeps swap entries in its slots and removes them itself.
  if (shmem_mapping(mapping)) return;
  spin_lock_irq(&mapping->tree_lock);
  struct radix_tree_node *node;
  void **slot;
  // The entry was seen without the lock: reclaim or a new page may have taken the slot since.
  if (__radix_tree_lookup(&mapping->page_tree, (u32)index, &node, &slot) && *slot == entry) {
    radix_tree_replace_slot(slot, nullptr);
    mapping->nrexceptional--;
    if (node) {
      node->count -= NODE_SHADOW_UNIT;
      // A node without shadow entries is no longer the shadow shrinker's business.
      if (node->count < NODE_SHADOW_UNIT && !list_empty(&node->private_list))
        list_lru_del(&workingset_shadow_nodes, &node->private_list);
      __radix_tree_delete_node(&mapping->page_tree, node);
    }
  }
  spin_unlock_irq(&mapping->tree_lock);
}

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {
  const struct address_space_operations *aops = page->mapping->a_ops;
  void (*invalidatepage)(struct page *, unsigned int, unsigned int) = aops ? aops->invalidatepage : nullptr;
  if (!invalidatepage) invalidatepage = block_invalidatepage;
  invalidatepage(page, offset, length);
}

// Zeroes bytes [from, to) of a cached page and makes the zeros visible to every mapping of it.
static void zero_page_span(struct page *page, unsigned int from, unsigned int to) {
  memset((char *)page_address(page) + from, 0, to - from);
  __flush_dcache_page(page);
}

// ---- Truncation ----

int truncate_inode_page(struct address_space *mapping, struct page *page) {
  if (page_mapped(page)) unmap_mapping_range(mapping, (loff_t)page->index << PAGE_SHIFT, PAGE_SIZE, 0);
  if (page->mapping != mapping) return -EIO;
  if (page_has_private(page)) do_invalidatepage(page, 0, PAGE_SIZE);
  // After the invalidation: some file systems dirty the page again inside it.
  cancel_dirty_page(page);
  page_flag_clear(page, PG_mappedtodisk);
  delete_from_page_cache(page);
  return 0;
}

int generic_error_remove_page(struct address_space *mapping, struct page *page) {
  if (!mapping) return -EINVAL;
  // Only regular files can lose a page of data: other hosts' pages are metadata.
  if (!S_ISREG(mapping->host->i_mode)) return -EIO;
  return truncate_inode_page(mapping, page);
}

// The page that straddles an end of the truncated range: zero [from, to) and tell the file system.
static void truncate_partial_page(struct address_space *mapping, unsigned long index, unsigned int from,
                                  unsigned int to) {
  struct page *page = find_lock_page(mapping, index);
  if (!page) return;
  wait_on_page_writeback(page);
  zero_page_span(page, from, to);
  if (page_has_private(page)) do_invalidatepage(page, from, to - from);
  unlock_page(page);
  put_page(page);
}

// A page whose slot index differs from its own is a broken tree; say so and go on.
static void check_page_index(struct page *page, unsigned long index) { WARN_ON(page->index != index); }

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend) {
  if (mapping->nrpages == 0 && mapping->nrexceptional == 0) return;

  unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
  unsigned int partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
  // start: the first page wholly inside the range; end: one past the last (exclusive).
  unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long end = lend == -1 ? ~0ul : (unsigned long)((lend + 1) >> PAGE_SHIFT);

  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  pagevec_init(&pvec, 0);

  // First pass: whatever can go without sleeping.
  unsigned long index = start;
  while (index < end &&
         pagevec_lookup_entries(&pvec, mapping, index, (unsigned int)min(end - index, (unsigned long)PAGEVEC_SIZE),
                                indices)) {
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index >= end) break;
      if (radix_tree_exceptional_entry(page)) {
        clear_shadow_entry(mapping, index, page);
        continue;
      }
      if (!trylock_page(page)) continue;
      check_page_index(page, index);
      if (PageWriteback(page)) {
        unlock_page(page);
        continue;
      }
      truncate_inode_page(mapping, page);
      unlock_page(page);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
    index++;
  }

  if (partial_start) {
    unsigned int top = PAGE_SIZE;
    if (start > end) {
      // The whole range lies inside this one page.
      top = partial_end;
      partial_end = 0;
    }
    truncate_partial_page(mapping, start - 1, partial_start, top);
  }
  if (partial_end) truncate_partial_page(mapping, end, 0, partial_end);
  // Nothing but partial pages in the range.
  if (start >= end) return;

  // Second pass: sleep on locks and writeback, and scan again from the start until a scan finds
  // nothing below end, so pages busy before or read in meanwhile go as well.
  index = start;
  for (;;) {
    _cond_resched();
    if (!pagevec_lookup_entries(&pvec, mapping, index, (unsigned int)min(end - index, (unsigned long)PAGEVEC_SIZE),
                                indices)) {
      if (index == start) break;  // a whole scan found nothing
      index = start;
      continue;
    }
    if (index == start && indices[0] >= end) {
      pagevec_remove_exceptionals(&pvec);
      pagevec_release(&pvec);
      break;
    }
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index >= end) {
        // Restart the scan; the increment below brings index back to start.
        index = start - 1;
        break;
      }
      if (radix_tree_exceptional_entry(page)) {
        clear_shadow_entry(mapping, index, page);
        continue;
      }
      lock_page(page);
      check_page_index(page, index);
      wait_on_page_writeback(page);
      truncate_inode_page(mapping, page);
      unlock_page(page);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    index++;
  }
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {
  truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping) {
  // From now on reclaim leaves no shadow entries here.
  mapping_set_exiting(mapping);
  // Reclaim raises nrexceptional before it lowers nrpages: read them the other way round, so a
  // page turning into a shadow entry is seen as one or the other.
  unsigned long nrpages = READ_ONCE(mapping->nrpages);
  smp_rmb();
  unsigned long nrshadows = READ_ONCE(mapping->nrexceptional);
  if (nrpages || nrshadows) {
    // A tree change that began before the flag was visible has finished once we had the lock.
    spin_lock_irq(&mapping->tree_lock);
    spin_unlock_irq(&mapping->tree_lock);
    truncate_inode_pages(mapping, 0);
  }
}

void truncate_pagecache(struct inode *inode, loff_t newsize) {
  struct address_space *mapping = inode->i_mapping;
  loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
  // Unmap first, so faults see the new size; again after, since a private copy of a page may have
  // been made while the pages were being removed.
  unmap_mapping_range(mapping, holebegin, 0, 1);
  truncate_inode_pages(mapping, newsize);
  unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize) {
  loff_t oldsize = i_size_read(inode);
  i_size_write(inode, newsize);
  if (newsize > oldsize) pagecache_isize_extended(inode, oldsize, newsize);
  truncate_pagecache(inode, newsize);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to) {
  WARN_ON(to > i_size_read(inode));
  unsigned int bsize = 1u << inode->i_blkbits;
  if (from >= to || bsize == PAGE_SIZE) return;
  loff_t rounded = (from + bsize - 1) & ~(loff_t)(bsize - 1);
  // No block of the straddling page became part of the file.
  if (to <= rounded || !(rounded & (PAGE_SIZE - 1))) return;

  struct page *page = find_lock_page(inode->i_mapping, (unsigned long)(from >> PAGE_SHIFT));
  if (!page) return;
  // Write-protected now, a write through a mapping faults and the file system can allocate the
  // block; the dirt the page tables held moves to the page.
  if (page_mkclean(page)) set_page_dirty(page);
  unlock_page(page);
  put_page(page);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend) {
  struct address_space *mapping = inode->i_mapping;
  loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
  loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
  // A punched hole leaves private copy-on-write copies alone.
  if (unmap_end > unmap_start) unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(mapping, lstart, lend);
}

// ---- Invalidation of unused clean pages ----

int invalidate_inode_page(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (!mapping) return 0;
  if (PageDirty(page) || PageWriteback(page)) return 0;
  if (page_mapped(page)) return 0;
  if (page->mapping != mapping) return 0;
  if (page_has_private(page) && !try_to_release_page(page, 0)) return 0;
  return remove_mapping(mapping, page);
}

// Batches of at most 14 entries over an inclusive range, without overflowing at the top index.
static unsigned int batch_size(unsigned long index, unsigned long end) {
  return (unsigned int)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long index = start;
  unsigned long count = 0;
  pagevec_init(&pvec, 0);
  while (index <= end && pagevec_lookup_entries(&pvec, mapping, index, batch_size(index, end), indices)) {
    bool done = false;
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index > end) {
        done = true;
        break;
      }
      if (radix_tree_exceptional_entry(page)) {
        clear_shadow_entry(mapping, index, page);
        continue;
      }
      if (!trylock_page(page)) continue;
      check_page_index(page, index);
      int ret = invalidate_inode_page(page);
      unlock_page(page);
      // The caller does not want the page: let reclaim find it first.
      if (!ret) deactivate_file_page(page);
      count += (unsigned long)ret;
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
    // The top index ends the walk; index + 1 would wrap to the start.
    if (done || index == ~0ul) break;
    index++;
  }
  return count;
}

// ---- Strong invalidation ----

// Page locked, not mapped: removes it even though others (reclaim, a per-CPU LRU batch) hold
// references. 1 when removed, 0 when it must stay (dirty, or its private data will not go).
static int invalidate_complete_page2(struct address_space *mapping, struct page *page) {
  if (page->mapping != mapping) return 0;
  if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL)) return 0;

  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  if (PageDirty(page)) {
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return 0;
  }
  BUG_ON(page_has_private(page));
  __delete_from_page_cache(page, nullptr);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);

  if (mapping->a_ops && mapping->a_ops->freepage) mapping->a_ops->freepage(page);
  put_page(page);  // the cache's reference
  return 1;
}

static int do_launder_page(struct address_space *mapping, struct page *page) {
  if (!PageDirty(page)) return 0;
  if (page->mapping != mapping || !mapping->a_ops || !mapping->a_ops->launder_page) return 0;
  return mapping->a_ops->launder_page(page);
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long index = start;
  int ret = 0;
  bool did_range_unmap = false;
  pagevec_init(&pvec, 0);
  while (index <= end && pagevec_lookup_entries(&pvec, mapping, index, batch_size(index, end), indices)) {
    bool done = false;
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index > end) {
        done = true;
        break;
      }
      if (radix_tree_exceptional_entry(page)) {
        clear_shadow_entry(mapping, index, page);
        continue;
      }
      lock_page(page);
      check_page_index(page, index);
      if (page->mapping != mapping) {
        unlock_page(page);
        continue;
      }
      wait_on_page_writeback(page);
      if (page_mapped(page)) {
        if (!did_range_unmap) {
          // One unmap for the rest of the range rather than one per page.
          unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, (loff_t)(1 + end - index) << PAGE_SHIFT, 0);
          did_range_unmap = true;
        } else {
          unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, 0);
        }
      }
      BUG_ON(page_mapped(page));
      int ret2 = do_launder_page(mapping, page);
      if (ret2 == 0 && !invalidate_complete_page2(mapping, page)) ret2 = -EBUSY;
      if (ret2 < 0) ret = ret2;
      unlock_page(page);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
    if (done || index == ~0ul) break;
    index++;
  }
  return ret;
}

int invalidate_inode_pages2(struct address_space *mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0ul); }
