// tmpfs's page layer: finding, allocating, swapping in and zero-filling the pages of a file, and
// moving page-cache slots between pages and swap entries.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/percpu_counter.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/shmem_fs.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <asm/cacheflush.h>

#include "shmem_internal.h"

// ---- Page-cache slots ----

int shmem_radix_tree_replace(struct address_space *mapping, unsigned long index, void *expected, void *replacement) {
  // Called with mapping->tree_lock held, as shmem_add_to_page_cache does, since the protected
  // dereference relies on it. The slot is swapped only if it still holds `expected`; a missing
  // slot or any other content gives -ENOENT and leaves the tree untouched.
  void **pslot = radix_tree_lookup_slot(&mapping->page_tree, (u32)index);
  if (!pslot || radix_tree_deref_slot_protected(pslot) != expected) return -ENOENT;
  radix_tree_replace_slot(pslot, replacement);
  return 0;
}

int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, unsigned long index, void *expected) {
  VX_ASSERT(PageLocked(page));
  VX_ASSERT(PageSwapBacked(page));
  // This reference belongs to the page cache. mapping and index are set before the page becomes
  // visible in the tree, and the failure path at the end undoes both the mapping and the
  // reference.
  get_page(page);
  page->mapping = mapping;
  page->index = index;

  spin_lock_irq(&mapping->tree_lock);
  // A non-null `expected` is the swap entry being swapped back in, and the page takes its slot. A
  // null one means a hole, so the page is inserted as a new entry.
  int error = expected ? shmem_radix_tree_replace(mapping, index, expected, page)
                       : radix_tree_insert(&mapping->page_tree, (u32)index, page);
  if (!error) {
    mapping->nrpages++;
    __inc_node_page_state(page, NR_FILE_PAGES);
    __inc_node_page_state(page, NR_SHMEM);
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
  }
  page->mapping = nullptr;
  spin_unlock_irq(&mapping->tree_lock);
  put_page(page);
  return error;
}

int shmem_free_swap(struct address_space *mapping, unsigned long index, void *radswap) {
  spin_lock_irq(&mapping->tree_lock);
  // The entry is removed only if the slot still holds `radswap`. If a racing swapin already
  // replaced it, nothing is deleted, and the swap is not freed here.
  void *old = radix_tree_delete_item(&mapping->page_tree, (u32)index, radswap);
  spin_unlock_irq(&mapping->tree_lock);
  if (old != radswap) return -ENOENT;
  free_swap_and_cache(radix_to_swp_entry(radswap));
  return 0;
}

// Whether the slot still holds the swap entry a lookup found there.
static bool shmem_confirm_swap(struct address_space *mapping, unsigned long index, swp_entry_t swap) {
  rcu_read_lock();
  bool same = radix_tree_lookup(&mapping->page_tree, (u32)index) == swp_to_radix_entry(swap);
  rcu_read_unlock();
  return same;
}

// ---- Lookup and allocation ----

struct page *shmem_alloc_page(gfp_t gfp) {
  struct page *page = alloc_page(gfp);
  if (page) {
    // The non-atomic flag setters are enough because no one else can see the page yet.
    // shmem_add_to_page_cache asserts both flags.
    __SetPageLocked(page);
    __SetPageSwapBacked(page);
  }
  return page;
}

// Steps of a lookup that allocates a new page: committed memory, the block limit, the page.
static int shmem_alloc_accounted(struct inode *inode, gfp_t gfp, struct page **pagep) {
  struct shmem_inode *info = SHMEM_I(inode);
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (shmem_acct_block(info->flags, 1)) return -ENOSPC;
  if (sbinfo->max_blocks) {
    // The new block must fit under the limit. With max_blocks 100 and 99 in use, the comparison is
    // of 99 against 99, which gives 0, so the block is granted and 100 are in use. With 100 in
    // use, the result is above 0 and the call fails with -ENOSPC.
    if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks - 1) > 0) {
      shmem_unacct_blocks(info->flags, 1);
      return -ENOSPC;
    }
    percpu_counter_inc(&sbinfo->used_blocks);
  }
  *pagep = shmem_alloc_page(gfp);
  if (*pagep) return 0;
  // The accounting is undone in reverse order when the page allocation fails.
  if (sbinfo->max_blocks) percpu_counter_dec(&sbinfo->used_blocks);
  shmem_unacct_blocks(info->flags, 1);
  return -ENOMEM;
}

// The undo of shmem_alloc_accounted for a page that never entered the cache (the caller
// releases the page).
static void shmem_unalloc_accounted(struct inode *inode) {
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (sbinfo->max_blocks) percpu_counter_dec(&sbinfo->used_blocks);
  shmem_unacct_blocks(SHMEM_I(inode)->flags, 1);
}

// Swap entry in the slot: brings the page back into the cache in its place. 0 with *pagep the
// locked page, or an error with *pagep (if any) still to release.
static int shmem_swapin_to_cache(struct inode *inode, unsigned long index, swp_entry_t swap, struct page **pagep,
                                 enum sgp_type sgp, gfp_t gfp, struct mm_struct *charge_mm, int *fault_type) {
  struct address_space *mapping = inode->i_mapping;
  struct shmem_inode *info = SHMEM_I(inode);
  // A major fault is counted only when the page is not already in the swap cache and must be read
  // back.
  struct page *page = lookup_swap_cache(swap);
  if (!page) {
    if (fault_type) {
      *fault_type |= VM_FAULT_MAJOR;
      count_vm_event(PGMAJFAULT);
      mem_cgroup_count_vm_event(charge_mm, PGMAJFAULT);
    }
    page = shmem_swapin(swap, gfp, inode, index);
    if (!page) return -ENOMEM;
  }
  *pagep = page;

  lock_page(page);
  // Once the page is locked, it must still be this swap entry's page, and the slot must still hold
  // the entry. Otherwise a racing swapin or truncation got there first, and -EEXIST makes
  // shmem_getpage_gfp look again.
  if (!PageSwapCache(page) || page->private_ != swap.val || !shmem_confirm_swap(mapping, index, swap)) return -EEXIST;
  if (!PageUptodate(page)) return -EIO;
  wait_on_page_writeback(page);
  // shmem_replace_page may put a different page in *pagep, so `page` is reloaded from it.
  if (shmem_should_replace_page(page, gfp)) {
    int error = shmem_replace_page(pagep, gfp);
    if (error) return error;
    page = *pagep;
  }

  struct mem_cgroup *memcg;
  int error = mem_cgroup_try_charge(page, charge_mm, gfp, &memcg, false);
  if (!error) {
    error = shmem_add_to_page_cache(page, mapping, index, swp_to_radix_entry(swap));
    if (error) {
      mem_cgroup_cancel_charge(page, memcg, false);
      delete_from_swap_cache(page);
    }
  }
  if (error) return error;
  mem_cgroup_commit_charge(page, memcg, true, false);

  spin_lock_irq(&info->lock);
  // The page moves from swap to the cache: swapped drops and nrpages has already risen, so
  // shmem_recalc finds nothing freed. For example, allocated 5, swapped 2 and nrpages 3 become 5,
  // 1 and 4, which gives 0.
  info->swapped--;
  shmem_recalc(info);
  spin_unlock_irq(&info->lock);

  if (sgp == SGP_WRITE) mark_page_accessed(page);
  // The swap copy is released, which leaves the page dirty as its only copy.
  delete_from_swap_cache(page);
  // Its only copy is now in memory.
  set_page_dirty(page);
  swap_free(swap);
  return 0;
}

// Hole in the slot: a new accounted page in the cache. 0 with *pagep the locked page, or an error
// with *pagep (if any) still to release.
static int shmem_new_page_to_cache(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp,
                                   gfp_t gfp, struct mm_struct *charge_mm) {
  struct address_space *mapping = inode->i_mapping;
  struct shmem_inode *info = SHMEM_I(inode);
  int error = shmem_alloc_accounted(inode, gfp, pagep);
  if (error) return error;
  struct page *page = *pagep;
  if (sgp == SGP_WRITE) __SetPageReferenced(page);

  struct mem_cgroup *memcg;
  error = mem_cgroup_try_charge(page, charge_mm, gfp, &memcg, false);
  if (!error) {
    // The preload lets the insert under the tree spinlock avoid allocating. It is ended whether or
    // not the add succeeds.
    error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
    if (!error) {
      error = shmem_add_to_page_cache(page, mapping, index, nullptr);
      radix_tree_preload_end();
    }
    if (error) mem_cgroup_cancel_charge(page, memcg, false);
  }
  if (error) {
    // Only the accounting is undone here. The page stays in *pagep, and shmem_getpage_gfp unlocks
    // it and puts it.
    shmem_unalloc_accounted(inode);
    return error;
  }
  mem_cgroup_commit_charge(page, memcg, false, false);
  lru_cache_add_anon(page);

  spin_lock_irq(&info->lock);
  // allocated rises together with the nrpages increment done by the add, so the recalculation sees
  // no freed pages.
  info->allocated++;
  shmem_inode_add_pages(inode, 1);
  shmem_recalc(info);
  spin_unlock_irq(&info->lock);
  return 0;
}

static bool shmem_beyond_eof(struct inode *inode, unsigned long index) {
  // For example, index 3 in a 12288-byte file gives 12288 >= 12288, which is beyond; at 12289
  // bytes it is not.
  return ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode);
}

int shmem_getpage_gfp(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
                      struct mm_struct *fault_mm, int *fault_type) {
  struct address_space *mapping = inode->i_mapping;
  struct shmem_inode *info = SHMEM_I(inode);
  bool retried_nospc = false;

  *pagep = nullptr;
  if (index > SHMEM_MAX_INDEX) return -EFBIG;

  for (;;) {
    swp_entry_t swap = {0};
    bool allocated = false;
    int error = 0;
    // The result is a locked page, a swap entry encoded as an exceptional entry, or null for a
    // hole.
    struct page *page = find_lock_entry(mapping, index);
    if (radix_tree_exceptional_entry(page)) {
      swap = radix_to_swp_entry(page);
      page = nullptr;
    }

    // Modes up to SGP_CACHE may not go past the end of file. Writes and fallocate may, since they
    // can extend the file.
    if (sgp <= SGP_CACHE && shmem_beyond_eof(inode, index)) {
      error = -EINVAL;
    } else if (page) {
      if (sgp == SGP_WRITE) mark_page_accessed(page);
      // A preallocated page reads as a hole.
      if (!PageUptodate(page) && sgp == SGP_READ) {
        unlock_page(page);
        put_page(page);
        return 0;
      }
    } else if (swap.val) {
      error = shmem_swapin_to_cache(inode, index, swap, &page, sgp, gfp, fault_mm ? fault_mm : current->mm, fault_type);
    } else if (sgp == SGP_READ) {
      // This is a hole in read mode: *pagep stays null, and the reader supplies zeros itself.
      return 0;
    } else {
      error = shmem_new_page_to_cache(inode, index, &page, sgp, gfp, fault_mm ? fault_mm : current->mm);
      allocated = !error;
      // A new page of fallocate stays not up to date until something writes it.
      if (allocated && sgp == SGP_FALLOC) {
        *pagep = page;
        return 0;
      }
    }

    // Write mode leaves zeroing to shmem_write_end, which clears only what the copy missed.
    if (!error && sgp != SGP_WRITE && !PageUptodate(page)) {
      memset(page_address(page), 0, PAGE_SIZE);
      __flush_dcache_page(page);
      SetPageUptodate(page);
    }
    // Truncation may have passed this index while the page was being found or made.
    if (!error && sgp <= SGP_CACHE && shmem_beyond_eof(inode, index)) {
      // Only a page this call allocated is taken back out. A page that was found is left for
      // truncation to remove.
      if (allocated) {
        ClearPageDirty(page);
        delete_from_page_cache(page);
        spin_lock_irq(&info->lock);
        // After deletion nrpages has dropped, so the recalculation returns the block. For example,
        // allocated 1, swapped 0 and nrpages 0 give 1 freed.
        shmem_recalc(info);
        spin_unlock_irq(&info->lock);
      }
      error = -EINVAL;
    }
    if (!error) {
      *pagep = page;
      return 0;
    }

    // If the swap entry has left the slot, whatever failed is retried against the slot's new
    // content.
    if (swap.val && !shmem_confirm_swap(mapping, index, swap)) error = -EEXIST;
    if (page) {
      unlock_page(page);
      put_page(page);
    }
    // One retry only; a second -ENOSPC is returned.
    if (error == -ENOSPC && !retried_nospc) {
      // Pages freed meanwhile may not have given their blocks back yet.
      retried_nospc = true;
      spin_lock_irq(&info->lock);
      shmem_recalc(info);
      spin_unlock_irq(&info->lock);
      continue;
    }
    // -EEXIST means the slot changed underneath, so the lookup starts over.
    if (error != -EEXIST) return error;
  }
}

int shmem_getpage(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp) {
  // The mapping's own gfp mask is used; the charge goes to the current task's mm, and nothing
  // records a fault type.
  return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), nullptr, nullptr);
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp) {
  VX_ASSERT(shmem_mapping(mapping));
  struct page *page;
  // Cache mode gives holes a real page. The page is returned unlocked but still referenced, and
  // the caller must put it.
  int error = shmem_getpage_gfp(mapping->host, index, &page, SGP_CACHE, gfp, nullptr, nullptr);
  if (error) return (struct page *)ERR_PTR(error);
  unlock_page(page);
  return page;
}

struct page *shmem_read_mapping_page(struct address_space *mapping, unsigned long index) {
  return shmem_read_mapping_page_gfp(mapping, index, mapping_gfp_mask(mapping));
}

// A tmpfs mapping is recognised by its address-space operations table.
bool shmem_mapping(struct address_space *mapping) { return mapping && mapping->a_ops == &shmem_aops; }
