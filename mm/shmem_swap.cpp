// tmpfs and swap: reclaim writes a tmpfs page to swap and leaves the swap entry in its
// page-cache slot; swapoff brings it back through the list of inodes that may hold swap entries.
// Also the locking of System V segments in memory, which keeps their pages from swap.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mutex.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/shmem_fs.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include <asm/cacheflush.h>

#include "shmem_internal.h"

LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

struct page *shmem_swapin(swp_entry_t swap, gfp_t gfp, struct inode *inode, unsigned long index) {
  // Read-ahead clusters by page offset: offsetting by the inode number keeps each file's
  // neighbours together.
  struct vm_area_struct pseudo = {};
  pseudo.vm_pgoff = index + inode->i_ino;
  return swapin_readahead(swap, gfp, &pseudo, 0);
}

int shmem_replace_page(struct page **pagep, gfp_t gfp) {
  struct page *oldpage = *pagep;
  swp_entry_t entry = {oldpage->private_};
  struct address_space *swap_mapping = swap_address_space(entry);

  struct page *newpage = shmem_alloc_page(gfp & ~(__GFP_HARDWALL | __GFP_THISNODE));
  if (!newpage) return -ENOMEM;
  get_page(newpage);
  memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
  __flush_dcache_page(newpage);
  SetPageUptodate(newpage);
  newpage->private_ = entry.val;
  SetPageSwapCache(newpage);

  spin_lock_irq(&swap_mapping->tree_lock);
  int error = shmem_radix_tree_replace(swap_mapping, entry.val, oldpage, newpage);
  if (!error) {
    __inc_node_page_state(newpage, NR_FILE_PAGES);
    __dec_node_page_state(oldpage, NR_FILE_PAGES);
  }
  spin_unlock_irq(&swap_mapping->tree_lock);

  if (error) {
    // The caller checked the swap cache under the page lock, so this should not happen; if it
    // does, the copy is what goes.
    oldpage = newpage;
  } else {
    mem_cgroup_migrate(oldpage, newpage);
    lru_cache_add_anon(newpage);
    *pagep = newpage;
  }
  ClearPageSwapCache(oldpage);
  oldpage->private_ = 0;
  unlock_page(oldpage);
  put_page(oldpage);  // the caller's
  put_page(oldpage);  // the swap cache's
  return error;
}

// Tree lock of the page's mapping taken here: the swap entry takes the page's slot.
static void shmem_delete_from_page_cache(struct page *page, void *radswap) {
  struct address_space *mapping = page->mapping;
  spin_lock_irq(&mapping->tree_lock);
  int error = shmem_radix_tree_replace(mapping, page->index, page, radswap);
  page->mapping = nullptr;
  mapping->nrpages--;
  __dec_node_page_state(page, NR_FILE_PAGES);
  __dec_node_page_state(page, NR_SHMEM);
  spin_unlock_irq(&mapping->tree_lock);
  put_page(page);
  BUG_ON(error);
}

int shmem_writepage(struct page *page, struct writeback_control *wbc) {
  BUG_ON(!PageLocked(page));
  struct address_space *mapping = page->mapping;
  unsigned long index = page->index;
  struct inode *inode = mapping->host;
  struct shmem_inode *info = SHMEM_I(inode);
  bool for_reclaim = wbc->flags & WBC_FOR_RECLAIM;

  if ((info->flags & SHMEM_LOCKED) || !total_swap_pages) goto redirty;
  if (!for_reclaim) {
    // Writeback threads and sync have no business with tmpfs: they skip mappings without
    // writeback accounting.
    WARN_ONCE(1, "shmem_writepage: called without the for-reclaim mark\n");
    goto redirty;
  }

  if (!PageUptodate(page)) {
    // A page fallocate has just made: leave it to the fallocate, which gives up when reclaim
    // keeps finding its pages.
    if (inode->i_private) {
      spin_lock(&inode->i_lock);
      auto *falloc = (struct shmem_falloc_state *)inode->i_private;
      bool pending = falloc && !falloc->waitq && index >= falloc->start && index < falloc->next;
      if (pending) falloc->nr_unswapped++;
      spin_unlock(&inode->i_lock);
      if (pending) goto redirty;
    }
    memset(page_address(page), 0, PAGE_SIZE);
    __flush_dcache_page(page);
    SetPageUptodate(page);
  }

  {
    swp_entry_t swap = get_swap_page();
    if (!swap.val) goto redirty;

    // The inode goes on the list before its page reaches swap, so swapoff can always find it.
    mutex_lock(&shmem_swaplist_mutex);
    if (list_empty(&info->swaplist)) list_add_tail(&info->swaplist, &shmem_swaplist);

    if (add_to_swap_cache(page, swap, GFP_ATOMIC) == 0) {
      spin_lock_irq(&info->lock);
      shmem_recalc(info);
      info->swapped++;
      spin_unlock_irq(&info->lock);

      swap_shmem_alloc(swap);
      shmem_delete_from_page_cache(page, swp_to_radix_entry(swap));
      mutex_unlock(&shmem_swaplist_mutex);
      BUG_ON(page_mapped(page));
      return swap_writepage(page, wbc);
    }
    mutex_unlock(&shmem_swaplist_mutex);
    swapcache_free(swap);
  }

redirty:
  set_page_dirty(page);
  if (for_reclaim) return AOP_WRITEPAGE_ACTIVATE;  // reclaim activates it, still locked
  unlock_page(page);
  return 0;
}

// shmem_swaplist_mutex held (dropped around a page replacement): looks for the swap entry in one inode. -EAGAIN when it is not there.
static int shmem_unuse_inode(struct shmem_inode *info, swp_entry_t swap, struct page **pagep)
 {
  struct address_space *mapping = info->vfs_inode.i_mapping;
  void *radswap = swp_to_radix_entry(swap);
  u32 index = radix_tree_locate_item(&mapping->page_tree, radswap);
  if (index == (u32)-1) return -EAGAIN;

  // The next search starts here: an inode with one page on swap likely has more.
  if (shmem_swaplist.next != &info->swaplist) list_move_tail(&shmem_swaplist, &info->swaplist);

  gfp_t gfp = mapping_gfp_mask(mapping);
  int error = 0;
  if (shmem_should_replace_page(*pagep, gfp)) {
    mutex_unlock(&shmem_swaplist_mutex);
    error = shmem_replace_page(pagep, gfp);
    mutex_lock(&shmem_swaplist_mutex);
    // Nobody uses the entry any more: truncation or eviction freed it meanwhile.
    if (error && !page_swapcount(*pagep)) error = -ENOENT;
  }
  if (!error) error = shmem_add_to_page_cache(*pagep, mapping, index, radswap);
  if (error != -ENOMEM) {
    delete_from_swap_cache(*pagep);
    set_page_dirty(*pagep);
    if (!error) {
      spin_lock_irq(&info->lock);
      info->swapped--;
      spin_unlock_irq(&info->lock);
      swap_free(swap);
    }
  }
  return error;
}

int shmem_unuse(swp_entry_t swap, struct page *page) {
  int error = 0;
  if (PageSwapCache(page) && page->private_ == swap.val) {
    struct mem_cgroup *memcg;
    // Charged before the mutex: the charge may reclaim, and reclaim may want the mutex.
    error = mem_cgroup_try_charge(page, current->mm, GFP_KERNEL, &memcg, false);
    if (!error) {
      error = -EAGAIN;
      mutex_lock(&shmem_swaplist_mutex);
      struct list_head *pos, *next;
      list_for_each_safe(pos, next, &shmem_swaplist) {
        struct shmem_inode *info = list_entry(pos, struct shmem_inode, swaplist);
        spin_lock_irq(&info->lock);
        unsigned long swapped = info->swapped;
        spin_unlock_irq(&info->lock);
        if (swapped) {
          error = shmem_unuse_inode(info, swap, &page);
        } else {
          list_del_init(&info->swaplist);
        }
        _cond_resched();
        if (error != -EAGAIN) break;
      }
      mutex_unlock(&shmem_swaplist_mutex);
      if (error) {
        if (error != -ENOMEM) error = 0;
        mem_cgroup_cancel_charge(page, memcg, false);
      } else {
        mem_cgroup_commit_charge(page, memcg, true, false);
      }
    }
  }
  unlock_page(page);
  put_page(page);
  return error;
}

// ---- Swap usage ----

unsigned long shmem_partial_swap_usage(struct address_space *mapping, unsigned long start, unsigned long end) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long swapped = 0;
  pagevec_init(&pvec, 0);
  while (start < end) {
    pvec.nr = find_get_entries(mapping, start, PAGEVEC_SIZE, pvec.pages, indices);
    if (!pvec.nr) break;
    for (unsigned int i = 0; i < pvec.nr; i++) {
      if (indices[i] >= end) break;
      if (radix_tree_exceptional_entry(pvec.pages[i])) swapped++;
    }
    start = indices[pvec.nr - 1] + 1;
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
  }
  return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(struct vm_area_struct *vma) {
  struct inode *inode = file_inode(vma->vm_file);
  struct shmem_inode *info = SHMEM_I(inode);
  spin_lock_irq(&info->lock);
  unsigned long swapped = info->swapped;
  spin_unlock_irq(&info->lock);
  if (!swapped) return 0;
  // An area over the whole file needs no scan.
  if (!vma->vm_pgoff && (loff_t)(vma->vm_end - vma->vm_start) >= i_size_read(inode)) return swapped << PAGE_SHIFT;
  unsigned long first = vma->vm_pgoff;
  return shmem_partial_swap_usage(inode->i_mapping, first, first + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT));
}

// ---- Segments locked in memory ----

int shmem_lock(struct file *file, int lock, struct user_struct *user) {
  struct inode *inode = file_inode(file);
  struct shmem_inode *info = SHMEM_I(inode);
  int retval = 0;
  spin_lock_irq(&info->lock);
  if (lock && !(info->flags & SHMEM_LOCKED)) {
    if (user_shm_lock(inode->i_size, user)) {
      info->flags |= SHMEM_LOCKED;
      mapping_set_unevictable(file->f_mapping);
    } else {
      retval = -ENOMEM;
    }
  } else if (!lock && (info->flags & SHMEM_LOCKED) && user) {
    user_shm_unlock(inode->i_size, user);
    info->flags &= ~SHMEM_LOCKED;
    mapping_clear_unevictable(file->f_mapping);
  }
  spin_unlock_irq(&info->lock);
  return retval;
}

void shmem_unlock_mapping(struct address_space *mapping) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long index = 0;
  pagevec_init(&pvec, 0);
  // Locked again meanwhile: its pages stay where they are.
  while (!mapping_unevictable(mapping)) {
    pvec.nr = find_get_entries(mapping, index, PAGEVEC_SIZE, pvec.pages, indices);
    if (!pvec.nr) break;
    index = indices[pvec.nr - 1] + 1;
    pagevec_remove_exceptionals(&pvec);
    check_move_unevictable_pages(pvec.pages, pvec.nr);
    pagevec_release(&pvec);
    _cond_resched();
  }
}
