// Write-protect faults: a write to a present entry without write permission. The page is reused
// in place when this address space is its only user, a shared file page becomes writable after
// its owner is told, and anything else is copied (copy-on-write broken).
#include <asm/cacheflush.h>
#include <asm/kmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/bug.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/rmap.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/uaccess.h>

// Only pages outside the swap cache exist here: one user in total may reuse the page.
bool reuse_swap_page(struct page *page, int *total_mapcount) {
  int count = atomic_read(&page->page_map_count) + 1;
  if (total_mapcount) *total_mapcount = count;
  if (count > 1) return false;
  if (!PageSwapCache(page)) return true;
  return false;  // a swap-cache page needs the swap count, which the swap code answers
}

// Breaks copy-on-write: a new page (cleared for a zero page, else a copy) replaces the entry.
// Called without the table lock, holding a reference on old_page (null: zero page or raw frame),
// which it consumes.
static int wp_page_copy(struct fault_env *fe, pte_t orig, struct page *old_page) {
  struct vm_area_struct *vma = fe->vma;
  struct mm_struct *mm = vma->vm_mm;
  if (anon_vma_prepare(vma)) {
    if (old_page) put_page(old_page);
    return VM_FAULT_OOM;
  }
  struct page *new_page = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
  if (!new_page) {
    if (old_page) put_page(old_page);
    return VM_FAULT_OOM;
  }
  bool copy_failed = false;
  if (is_zero_pfn(pte_pfn(orig))) {
    void *kaddr = page_address(new_page);
    memset(kaddr, 0, PAGE_SIZE);
    if (((fe->address & PAGE_MASK) ^ (unsigned long)kaddr) & shm_align_mask)
      flush_data_cache_page((unsigned long)kaddr);
  } else {
    if (old_page) {
      copy_user_highpage(new_page, old_page, fe->address, vma);
    } else {
      // A raw frame: copy through the user address itself, without sleeping on a fault.
      pagefault_disable();
      copy_failed = __copy_from_user_inatomic(page_address(new_page), (const void *)(fe->address & PAGE_MASK),
                                              PAGE_SIZE) != 0;
      pagefault_enable();
    }
    __flush_dcache_page(new_page);
  }
  struct mem_cgroup *memcg;
  if (mem_cgroup_try_charge(new_page, mm, GFP_KERNEL, &memcg, false)) {
    put_page(new_page);
    if (old_page) put_page(old_page);
    return VM_FAULT_OOM;
  }
  SetPageUptodate(new_page);

  int ret = 0;
  spin_lock(fe->ptl);
  fe->pte = pte_offset_map(fe->pmd, fe->address);
  if (copy_failed) {
    // Mapping a cleared page in place of the frame's contents would corrupt silently. If the
    // entry changed meanwhile the access just repeats; otherwise the access cannot be served.
    bool unchanged = *fe->pte == orig;
    spin_unlock(fe->ptl);
    mem_cgroup_cancel_charge(new_page, memcg, false);
    put_page(new_page);
    if (!unchanged) return 0;
    WARN_ONCE(1, "copy-on-write of a raw frame at %lx failed\n", fe->address);
    return VM_FAULT_SIGBUS;
  }
  if (*fe->pte == orig) {
    if (old_page) {
      if (!PageAnon(old_page)) {
        add_mm_counter(mm, mm_counter(old_page), -1);
        add_mm_counter(mm, MM_ANONPAGES, 1);
      }
    } else {
      add_mm_counter(mm, MM_ANONPAGES, 1);
    }
    flush_cache_page(vma, fe->address, pte_pfn(orig));
    pte_t entry = pte_mkdirty(pfn_pte(page_to_pfn(new_page), vma->vm_page_prot));
    if (vma->vm_flags & VM_WRITE) entry = pte_mkwrite(entry);
    // No CPU may go on writing the old page through a stale TLB entry once the new one shows.
    ptep_clear_flush(vma, fe->address, fe->pte);
    page_add_new_anon_rmap(new_page, vma, fe->address, false);
    mem_cgroup_commit_charge(new_page, memcg, false, false);
    lru_cache_add_active_or_unevictable(new_page, vma);
    set_pte_at(mm, fe->address, fe->pte, entry);
    __update_tlb(vma, fe->address, entry);
    if (old_page) {
      // Only after the switch, so a concurrent reuse check cannot find the old page unshared
      // too early.
      page_remove_rmap(old_page, false);
      put_page(old_page);  // the old entry's reference
    }
    new_page = nullptr;
    ret = VM_FAULT_WRITE;
  } else {
    mem_cgroup_cancel_charge(new_page, memcg, false);
  }
  spin_unlock(fe->ptl);
  if (new_page) put_page(new_page);
  if (old_page) {
    if (ret && (vma->vm_flags & VM_LOCKED)) {
      lock_page(old_page);
      if (PageMlocked(old_page)) munlock_vma_page(old_page);
      unlock_page(old_page);
    }
    put_page(old_page);  // the caller's reference
  }
  return ret;
}

// Makes orig writable in place. With a page, the shared-file accounting: dirty, throttle, time.
// Table lock held on entry, released on return.
// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
static int wp_page_reuse(struct fault_env *fe, pte_t orig, struct page *page, bool page_mkwrite,
                         bool dirty_shared) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  flush_cache_page(vma, fe->address, pte_pfn(orig));
  pte_t entry = pte_mkdirty(pte_mkyoung(orig));
  if (vma->vm_flags & VM_WRITE) entry = pte_mkwrite(entry);
  if (ptep_set_access_flags(vma, fe->address, fe->pte, entry, 1)) __update_tlb(vma, fe->address, entry);
  spin_unlock(fe->ptl);
  if (dirty_shared) {
    if (!page_mkwrite) lock_page(page);
    bool dirtied = set_page_dirty(page);
    struct address_space *mapping = (struct address_space *)page_rmapping(page);
    unlock_page(page);
    put_page(page);
    if ((dirtied || page_mkwrite) && mapping) balance_dirty_pages_ratelimited(mapping);
    if (!page_mkwrite && vma->vm_file) file_update_time(vma->vm_file);
  }
  return VM_FAULT_WRITE;
}

// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
int do_wp_page(struct fault_env *fe, pte_t orig) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  struct page *page = vm_normal_page(vma, fe->address, orig);
  const unsigned long shared_write = VM_WRITE | VM_SHARED;
  if (!page) {
    if ((vma->vm_flags & shared_write) == shared_write) {
      if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
        spin_unlock(fe->ptl);
        struct vm_fault vmf = {};
        vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
        vmf.pgoff = vma->vm_pgoff + ((fe->address - vma->vm_start) >> PAGE_SHIFT);
        vmf.virtual_address = fe->address & PAGE_MASK;
        int ret = vma->vm_ops->pfn_mkwrite(vma, &vmf);
        if (ret & VM_FAULT_ERROR) return ret;
        spin_lock(fe->ptl);
        if (*fe->pte != orig) {
          spin_unlock(fe->ptl);
          return 0;
        }
      }
      return wp_page_reuse(fe, orig, nullptr, false, false);
    }
    spin_unlock(fe->ptl);
    return wp_page_copy(fe, orig, nullptr);
  }

  if (PageAnon(page)) {
    if (!trylock_page(page)) {
      get_page(page);
      spin_unlock(fe->ptl);
      lock_page(page);
      spin_lock(fe->ptl);
      if (*fe->pte != orig) {
        unlock_page(page);
        spin_unlock(fe->ptl);
        put_page(page);
        return 0;
      }
      put_page(page);
    }
    int total_mapcount;
    if (reuse_swap_page(page, &total_mapcount)) {
      if (total_mapcount == 1) page_move_anon_rmap(page, vma);
      unlock_page(page);
      return wp_page_reuse(fe, orig, page, false, false);
    }
    unlock_page(page);
  } else if ((vma->vm_flags & shared_write) == shared_write) {
    get_page(page);
    bool mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
    if (mkwrite) {
      spin_unlock(fe->ptl);
      int tmp = do_page_mkwrite(vma, page, fe->address);
      if (!tmp || (tmp & VM_FAULT_NOTIFY_MASK)) {
        put_page(page);
        return tmp;
      }
      spin_lock(fe->ptl);
      if (*fe->pte != orig) {
        unlock_page(page);
        spin_unlock(fe->ptl);
        put_page(page);
        return 0;
      }
    }
    return wp_page_reuse(fe, orig, page, mkwrite, true);
  }

  get_page(page);
  spin_unlock(fe->ptl);
  return wp_page_copy(fe, orig, page);
}
