// Pinning user pages: one loop walks the page tables page by page, faults in what is missing and
// hands back the pages with a reference held. The wrappers differ only in the flags they pass and
// in how they cope with a fault that dropped mmap_sem.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/tlmd.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/mmzone.h>
#include <vorex/pfn.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>

#include "gup.h"

// A missing table, or a hole that would read as zero: a dump skips it rather than fault it in.
static struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags) {
  if ((flags & GUP_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault)) return (struct page *)ERR_PTR(-EFAULT);
  return nullptr;
}

struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask) {
  struct mm_struct *mm = vma->vm_mm;
  *page_mask = 0;
  pgd_t *pmd = pmd_offset(mm->pgd, address);
  if (pmd_none(*pmd) || pmd_bad(*pmd)) return no_page_table(vma, flags);

  // The entry is read and the reference taken under the table lock, so the page cannot be
  // unmapped and freed in between.
  spin_lock(&mm->page_table_lock);
  pte_t *ptep = pte_offset_map(pmd, address);
  pte_t pte = *ptep;
  if (!pte_present(pte)) {
    spin_unlock(&mm->page_table_lock);
    if (pte_none(pte)) return no_page_table(vma, flags);
    return nullptr;  // swapped out: the fault brings it back
  }
  // A forced write that broke copy-on-write may follow its private copy: the entry stays
  // read-only, but it is dirty.
  if ((flags & GUP_WRITE) && !pte_write(pte) &&
      !((flags & GUP_FORCE) && (flags & GUP_COW) && pte_dirty(pte))) {
    spin_unlock(&mm->page_table_lock);
    return nullptr;
  }

  struct page *page = vm_normal_page(vma, address, pte);
  if (!page) {
    if (flags & GUP_DUMP) {
      spin_unlock(&mm->page_table_lock);
      return (struct page *)ERR_PTR(-EFAULT);
    }
    if (is_zero_pfn(pte_pfn(pte))) {
      page = pfn_to_page(pte_pfn(pte));
    } else {
      // A raw frame: no reference can be taken on it.
      if (flags & GUP_GET) {
        spin_unlock(&mm->page_table_lock);
        return (struct page *)ERR_PTR(-EFAULT);
      }
      if (flags & GUP_TOUCH) {
        pte_t entry = pte_mkyoung(pte);
        if (flags & GUP_WRITE) entry = pte_mkdirty(entry);
        if (entry != pte) {
          set_pte_at(mm, address, ptep, entry);
          __update_tlb(vma, address, entry);
        }
      }
      spin_unlock(&mm->page_table_lock);
      return (struct page *)ERR_PTR(-EEXIST);
    }
  }
  if (flags & GUP_GET) get_page(page);
  if (flags & GUP_TOUCH) {
    if ((flags & GUP_WRITE) && !pte_dirty(pte) && !PageDirty(page)) set_page_dirty(page);
    mark_page_accessed(page);
  }
  // A busy page is left for reclaim to find: population never waits on a page lock here.
  if ((flags & GUP_MLOCK) && (vma->vm_flags & VM_LOCKED) && page->mapping && trylock_page(page)) {
    lru_add_drain();
    mlock_vma_page(page);
    unlock_page(page);
  }
  spin_unlock(&mm->page_table_lock);
  return page;
}

// May the loop work in vma at all? Debugger access (force) may read what is only "mayread" and
// write into a private copy of what is only "maywrite".
static int check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags) {
  const unsigned long vm_flags = vma->vm_flags;
  if (vm_flags & (VM_IO | VM_PFNMAP)) return -EFAULT;
  if (gup_flags & GUP_WRITE) {
    if (!(vm_flags & VM_WRITE)) {
      if (!(gup_flags & GUP_FORCE)) return -EFAULT;
      if (!(vm_flags & VM_MAYWRITE) || (vm_flags & VM_SHARED)) return -EFAULT;
    }
  } else if (!(vm_flags & VM_READ)) {
    if (!(gup_flags & GUP_FORCE)) return -EFAULT;
    if (!(vm_flags & VM_MAYREAD)) return -EFAULT;
  }
  return 0;
}
static_assert((VM_IO | VM_PFNMAP) == 0x4400ul);

// The first page of a grows-down area is its guard page, unless a grows-down area below runs
// right up to it.
static bool stack_guard_page(struct vm_area_struct *vma, unsigned long addr) {
  if (!(vma->vm_flags & VM_GROWSDOWN) || addr != vma->vm_start) return false;
  struct vm_area_struct *prev = vma->vm_prev;
  return !(prev && prev->vm_end == addr && (prev->vm_flags & VM_GROWSDOWN));
}

// One fault for the loop: 0 (look again), -EBUSY (the lock was dropped: stop), or an error.
static int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address,
                        unsigned int *flags, int *nonblocking) {
  unsigned int fault_flags = 0;
  if (*flags & GUP_WRITE) fault_flags |= FAULT_FLAG_WRITE;
  if (*flags & GUP_REMOTE) fault_flags |= FAULT_FLAG_REMOTE;
  if (nonblocking) fault_flags |= FAULT_FLAG_ALLOW_RETRY;
  if (*flags & GUP_NOWAIT) fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
  if (*flags & GUP_TRIED) fault_flags |= FAULT_FLAG_TRIED;

  const int ret = handle_mm_fault(vma, address, fault_flags);
  if (ret & VM_FAULT_ERROR) {
    if (ret & VM_FAULT_OOM) return -ENOMEM;
    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) return (*flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
    if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV)) return -EFAULT;
    BUG();
  }
  if (tsk) {
    if (ret & VM_FAULT_MAJOR)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
  }
  if (ret & VM_FAULT_RETRY) {
    // Without waiting allowed the handler kept the lock: the caller still holds it.
    if (nonblocking && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT)) *nonblocking = 0;
    return -EBUSY;
  }
  // A forced write broke copy-on-write in an area without "write": the private copy may be
  // followed although its entry stays read-only.
  if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE)) *flags |= GUP_COW;
  return 0;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking) {
  if (!nr_pages) return 0;
  BUG_ON(!!pages != !!(gup_flags & GUP_GET));
  if (!(gup_flags & GUP_FORCE)) gup_flags |= GUP_NUMA;

  long i = 0;
  struct vm_area_struct *vma = nullptr;
  do {
    // Flags for this page alone: a broken copy-on-write holds for the page that broke it.
    unsigned int foll_flags = gup_flags;
    struct page *page;
    if (!vma || start >= vma->vm_end) {
      vma = find_extend_vma(mm, start);
      if (!vma || check_vma_flags(vma, gup_flags)) return i ? i : -EFAULT;
      // A page of a reserved region is handed out by its owner once the area allows the access.
      // A write into a private area never takes that short cut: the page found there may be one
      // shared copy-on-write with other processes (the allocator's pages can lie in a region),
      // and only the fault below gives this space a copy of its own.
      const bool cow_write = (gup_flags & GUP_WRITE) && !(vma->vm_flags & VM_SHARED);
      if (!cow_write && !tlmem_get_page(mm, vma, start, pages ? &pages[i] : nullptr, gup_flags & GUP_WRITE)) {
        page = nullptr;
        goto next_page;
      }
    }
  retry:
    if (fatal_signal_pending(current)) return i ? i : -ERESTARTSYS;
    _cond_resched();
    unsigned int page_mask;
    page = follow_page_mask(vma, start, foll_flags, &page_mask);
    if (!page) {
      if ((foll_flags & GUP_MLOCK) && !(foll_flags & GUP_POPULATE)) goto next_page;
      if ((foll_flags & GUP_POPULATE) && stack_guard_page(vma, start)) goto next_page;
      int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
      if (ret == -EBUSY) return i;
      if (ret) return i ? i : ret;
      goto retry;
    }
    if (IS_ERR(page)) {
      if (PTR_ERR(page) == -EEXIST) {
        // A raw frame without a page: done, with nothing to store.
        page = nullptr;
        goto next_page;
      }
      return i ? i : PTR_ERR(page);
    }
    if (pages) {
      pages[i] = page;
      if (PageAnon(page)) __flush_anon_page(page, start);
      __flush_dcache_page(page);
    }
  next_page:
    if (vmas) vmas[i] = vma;
    i++;
    start += PAGE_SIZE;
    nr_pages--;
  } while (nr_pages);
  return i;
}

// Pins with the lock flag: a fault may drop mmap_sem, and the page it was for is then fetched
// again with waiting allowed before the rest.
static long __get_user_pages_locked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                                    unsigned long nr_pages, unsigned int flags, struct page **pages,
                                    struct vm_area_struct **vmas, int *locked, bool notify_drop) {
  if (locked) BUG_ON(vmas || *locked != 1);
  if (pages) flags |= GUP_GET;
  long pages_done = 0;
  bool lock_dropped = false;
  for (;;) {
    long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
    if (!locked || !pages) return ret;
    if (ret > 0) {
      nr_pages -= ret;
      pages_done += ret;
      if (!nr_pages) break;
    }
    if (*locked) {
      if (!pages_done) pages_done = ret;
      break;
    }
    // The fault gave up the lock: take it back and fetch that one page waiting if need be.
    pages += ret;
    start += (unsigned long)ret << PAGE_SHIFT;
    *locked = 1;
    lock_dropped = true;
    down_read(&mm->mmap_sem);
    ret = __get_user_pages(tsk, mm, start, 1, flags | GUP_TRIED, pages, nullptr, nullptr);
    if (ret != 1) {
      BUG_ON(ret > 1);
      if (!pages_done) pages_done = ret;
      break;
    }
    nr_pages--;
    pages_done++;
    if (!nr_pages) break;
    pages++;
    start += PAGE_SIZE;
  }
  if (notify_drop && lock_dropped && *locked) {
    // The caller's critical section was broken: say so by handing back no lock.
    up_read(&mm->mmap_sem);
    *locked = 0;
  }
  return pages_done;
}

static unsigned int write_force_flags(int write, int force) {
  return GUP_TOUCH | (write ? GUP_WRITE : 0u) | (force ? GUP_FORCE : 0u);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, int write, int force, struct page **pages,
                    struct vm_area_struct **vmas) {
  return __get_user_pages_locked(current, current->mm, start, nr_pages, write_force_flags(write, force), pages,
                                 vmas, nullptr, false);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, int write, int force, struct page **pages,
                           int *locked) {
  return __get_user_pages_locked(current, current->mm, start, nr_pages, write_force_flags(write, force), pages,
                                 nullptr, locked, true);
}

long __get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                               unsigned long nr_pages, int write, int force, struct page **pages,
                               unsigned int gup_flags) {
  int locked = 1;
  down_read(&mm->mmap_sem);
  long ret = __get_user_pages_locked(tsk, mm, start, nr_pages, write_force_flags(write, force) | gup_flags, pages,
                                     nullptr, &locked, false);
  if (locked) up_read(&mm->mmap_sem);
  return ret;
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, int write, int force, struct page **pages) {
  return __get_user_pages_unlocked(current, current->mm, start, nr_pages, write, force, pages, 0);
}

long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                           unsigned long nr_pages, int write, int force, struct page **pages,
                           struct vm_area_struct **vmas) {
  return __get_user_pages_locked(tsk, mm, start, nr_pages, write_force_flags(write, force) | GUP_REMOTE, pages,
                                 vmas, nullptr, false);
}

bool vma_permits_fault(struct vm_area_struct *vma, unsigned int fault_flags) {
  const unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
  return vma->vm_flags & need;
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags, bool *unlocked) {
  if (unlocked) fault_flags |= FAULT_FLAG_ALLOW_RETRY;
  int major = 0;
  for (;;) {
    struct vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->vm_start) return -EFAULT;
    if (!vma_permits_fault(vma, fault_flags)) return -EFAULT;
    const int ret = handle_mm_fault(vma, address, fault_flags);
    major |= ret & VM_FAULT_MAJOR;
    if (ret & VM_FAULT_ERROR) {
      if (ret & VM_FAULT_OOM) return -ENOMEM;
      if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) return -EHWPOISON;
      if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV)) return -EFAULT;
      BUG();
    }
    if ((ret & VM_FAULT_RETRY) && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT)) {
      down_read(&mm->mmap_sem);
      if (!(fault_flags & FAULT_FLAG_TRIED)) {
        *unlocked = true;
        fault_flags = (fault_flags & ~FAULT_FLAG_ALLOW_RETRY) | FAULT_FLAG_TRIED;
        continue;
      }
    }
    break;
  }
  if (tsk) {
    if (major)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
  }
  return 0;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking) {
  struct mm_struct *mm = vma->vm_mm;
  BUG_ON(start & ~PAGE_MASK);
  BUG_ON(end & ~PAGE_MASK);
  BUG_ON(start < vma->vm_start || end > vma->vm_end);
  if (start >= end) return 0;

  unsigned int gup_flags = GUP_TOUCH | GUP_POPULATE | GUP_MLOCK;
  if (vma->vm_flags & VM_LOCKONFAULT) gup_flags &= ~GUP_POPULATE;
  // Break copy-on-write of a private writable area now rather than on the first store.
  if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) gup_flags |= GUP_WRITE;
  // An area with any access right is populated even where the rights do not allow the access.
  if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) gup_flags |= GUP_FORCE;
  return __get_user_pages(current, mm, start, (end - start) / PAGE_SIZE, gup_flags, nullptr, nullptr, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) {
  struct mm_struct *mm = current->mm;
  const unsigned long end = start + len;
  struct vm_area_struct *vma = nullptr;
  int locked = 0;
  long ret = 0;
  for (unsigned long nstart = start, nend; nstart < end; nstart = nend) {
    // A dropped lock is taken again and the area looked up afresh.
    if (!locked) {
      locked = 1;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, nstart);
    } else if (nstart >= vma->vm_end) {
      vma = vma->vm_next;
    }
    if (!vma || vma->vm_start >= end) break;
    nend = end < vma->vm_end ? end : vma->vm_end;
    if (vma->vm_flags & (VM_IO | VM_PFNMAP)) continue;
    if (nstart < vma->vm_start) nstart = vma->vm_start;
    ret = populate_vma_page_range(vma, nstart, nend, &locked);
    if (ret < 0) {
      if (ignore_errors) {
        ret = 0;
        continue;  // with the next area
      }
      break;
    }
    nend = nstart + (unsigned long)ret * PAGE_SIZE;
    ret = 0;
  }
  if (locked) up_read(&mm->mmap_sem);
  return (int)ret;
}

struct page *get_dump_page(unsigned long addr) {
  struct vm_area_struct *vma;
  struct page *page;
  if (__get_user_pages(current, current->mm, addr, 1, GUP_FORCE | GUP_DUMP | GUP_GET, &page, &vma, nullptr) < 1)
    return nullptr;
  flush_cache_page(vma, addr, page_to_pfn(page));
  return page;
}
