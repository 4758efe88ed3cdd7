// Resizing and moving mappings. A move copies no page: the page-table entries themselves move to
// the new place, in steps that never cross a page-table boundary on either side.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/capability.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/pfn.h>
#include <vorex/resource.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/syscalls.h>

// The most one step moves while holding the page-table lock.
#define LATENCY_LIMIT (64 * PAGE_SIZE)
static_assert(LATENCY_LIMIT == 0x40000);

static void take_rmap_locks(struct vm_area_struct *vma) {
  if (vma->vm_file) down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
  if (vma->anon_vma) anon_vma_lock_write(vma->anon_vma);
}

static void drop_rmap_locks(struct vm_area_struct *vma) {
  if (vma->anon_vma) anon_vma_unlock_write(vma->anon_vma);
  if (vma->vm_file) up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

// Moves the entries of [old_addr, old_end) (within one table on each side) to new_addr.
static void move_ptes(struct vm_area_struct *vma, pgd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
                      struct vm_area_struct *new_vma, pgd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks) {
  struct mm_struct *mm = vma->vm_mm;
  // A reverse-mapping walker that might meet the destination before the source would miss the
  // pages in flight: hold it off while the entries move.
  if (need_rmap_locks) take_rmap_locks(vma);
  {
    spin_guard g(&mm->page_table_lock);
    pte_t *old_pte = pte_offset_map(old_pmd, old_addr);
    pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
    for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
      if (pte_none(*old_pte)) continue;
      pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
      set_pte_at(mm, new_addr, new_pte, pte);
    }
  }
  if (need_rmap_locks) drop_rmap_locks(vma);
  (void)new_vma;
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks) {
  struct mm_struct *mm = vma->vm_mm;
  const unsigned long old_start = old_addr;
  const unsigned long old_end = old_addr + len;
  flush_cache_range(vma, old_addr, old_end);
  for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
    _cond_resched();
    unsigned long next = (old_addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    extent = next - old_addr;
    if (extent > old_end - old_addr) extent = old_end - old_addr;
    pgd_t *old_pmd = pmd_offset(mm->pgd, old_addr);
    if (pmd_none(*old_pmd) || pmd_bad(*old_pmd)) continue;
    pgd_t *new_pmd = pmd_offset(mm->pgd, new_addr);
    if (pmd_none(*new_pmd) && __pte_alloc(mm, new_pmd, new_addr)) break;
    next = (new_addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    if (extent > next - new_addr) extent = next - new_addr;
    if (extent > LATENCY_LIMIT) extent = LATENCY_LIMIT;
    move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks);
  }
  if (old_addr > old_start) flush_tlb_range(vma, old_start, old_addr);
  return len + old_addr - old_end;
}

static unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                              unsigned long new_len, unsigned long new_addr, bool *locked) {
  struct mm_struct *mm = vma->vm_mm;
  const unsigned long vm_flags = vma->vm_flags;
  // The move may split the old area in two and adds the new one: keep room for that.
  if (mm->map_count >= sysctl_max_map_count - 3) return (unsigned long)-ENOMEM;

  const unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
  bool need_rmap_locks;
  struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
  if (!new_vma) return (unsigned long)-ENOMEM;

  int err = 0;
  unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
  if (moved_len < old_len) {
    err = -ENOMEM;
  } else if (vma->vm_ops && vma->vm_ops->mremap) {
    err = vma->vm_ops->mremap(new_vma);
  }
  if (err) {
    // Put the entries back (the source is then the one a walker may meet second) and unmap the
    // new area instead of the old.
    move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
    vma = new_vma;
    old_len = new_len;
    old_addr = new_addr;
    new_addr = (unsigned long)err;
  }

  // The charge moves with the pages: the unmapping must not give it back.
  unsigned long excess = 0;
  bool split = false;
  if (vm_flags & VM_ACCOUNT) {
    vma->vm_flags &= ~VM_ACCOUNT;
    excess = vma->vm_end - vma->vm_start - old_len;
    if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end) split = true;
  }

  // The new pages are counted before the old ones go; the peak stays what it was.
  const unsigned long hiwater_vm = mm->hiwater_vm;
  vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));
  if (do_munmap(mm, old_addr, old_len) < 0) {
    // Nothing was unmapped: give back the new charge, the old one stays.
    vm_unacct_memory((long)(excess >> PAGE_SHIFT));
    excess = 0;
  }
  mm->hiwater_vm = hiwater_vm;

  // What is left of the old area keeps its charge.
  if (excess) {
    vma->vm_flags |= VM_ACCOUNT;
    if (split) vma->vm_next->vm_flags |= VM_ACCOUNT;
  }
  if (vm_flags & VM_LOCKED) {
    mm->locked_vm += new_len >> PAGE_SHIFT;
    *locked = true;
  }
  return new_addr;
}

static struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                            unsigned long *p) {
  struct mm_struct *mm = current->mm;
  struct vm_area_struct *vma = find_vma(mm, addr);
  if (!vma || vma->vm_start > addr) return (struct vm_area_struct *)ERR_PTR(-EFAULT);
  // The old range may not run past its area.
  if (old_len > vma->vm_end - addr) return (struct vm_area_struct *)ERR_PTR(-EFAULT);
  if (new_len == old_len) return vma;

  const unsigned long pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
  if (pgoff + (new_len >> PAGE_SHIFT) < pgoff) return (struct vm_area_struct *)ERR_PTR(-EINVAL);
  if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) return (struct vm_area_struct *)ERR_PTR(-EFAULT);
  if (vma->vm_flags & VM_LOCKED) {
    unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
    if (locked > task_rlimit(current, RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
      return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
  }
  if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
    return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
  if (vma->vm_flags & VM_ACCOUNT) {
    const long charged = (long)((new_len - old_len) >> PAGE_SHIFT);
    if (__vm_enough_memory(mm, charged, cap_vm_enough_memory(mm, charged)))
      return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
    *p = (unsigned long)charged;
  }
  return vma;
}

static unsigned long map_flags_of(struct vm_area_struct *vma) {
  return (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
                               unsigned long new_len, bool *locked) {
  struct mm_struct *mm = current->mm;
  if (new_addr & ~PAGE_MASK) return (unsigned long)-EINVAL;
  if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len) return (unsigned long)-EINVAL;
  // The old and new ranges may not overlap.
  if (addr + old_len > new_addr && new_addr + new_len > addr) return (unsigned long)-EINVAL;

  // The destination is cleared first, whatever happens next.
  long ret = do_munmap(mm, new_addr, new_len);
  if (ret) return (unsigned long)ret;
  if (old_len >= new_len) {
    ret = do_munmap(mm, addr + new_len, old_len - new_len);
    if (ret && old_len != new_len) return (unsigned long)ret;
    old_len = new_len;
  }

  unsigned long charged = 0;
  struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
  if (IS_ERR(vma)) return (unsigned long)PTR_ERR(vma);

  unsigned long result =
      get_unmapped_area(vma->vm_file, new_addr, new_len,
                        vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), MAP_FIXED | map_flags_of(vma));
  if (result & ~PAGE_MASK) {
    vm_unacct_memory((long)charged);
    return result;
  }
  result = move_vma(vma, addr, old_len, new_len, new_addr, locked);
  if (result & ~PAGE_MASK) vm_unacct_memory((long)charged);
  return result;
}

// Can vma grow in place by delta bytes?
static bool vma_expandable(struct vm_area_struct *vma, unsigned long delta) {
  const unsigned long end = vma->vm_end + delta;
  if (end < vma->vm_end) return false;  // wraps
  if (vma->vm_next && vma->vm_next->vm_start < end) return false;
  if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK) return false;
  return true;
}

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                           unsigned long new_addr) {
  struct mm_struct *mm = current->mm;
  if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE)) return -EINVAL;
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE)) return -EINVAL;
  if (addr & ~PAGE_MASK) return -EINVAL;
  old_len = PFN_ALIGN(old_len);
  new_len = PFN_ALIGN(new_len);
  if (!new_len) return -EINVAL;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  unsigned long ret = (unsigned long)-EINVAL;
  unsigned long charged = 0;
  bool locked = false;
  struct vm_area_struct *vma;
  if (flags & MREMAP_FIXED) {
    ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
    goto out;
  }

  // Shrinking never needs memory: the tail goes.
  if (old_len >= new_len) {
    ret = (unsigned long)(long)do_munmap(mm, addr + new_len, old_len - new_len);
    if (ret && old_len != new_len) goto out;
    ret = addr;
    goto out;
  }

  vma = vma_to_resize(addr, old_len, new_len, &charged);
  if (IS_ERR(vma)) {
    ret = (unsigned long)PTR_ERR(vma);
    goto out;
  }

  // The old range ends its area: grow in place if the room after it is free.
  if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
    const long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
    if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
      ret = (unsigned long)-ENOMEM;
      goto out;
    }
    vm_stat_account(mm, vma->vm_flags, pages);
    if (vma->vm_flags & VM_LOCKED) {
      mm->locked_vm += (unsigned long)pages;
      locked = true;
      new_addr = addr;
    }
    ret = addr;
    goto out;
  }

  // Elsewhere, if the caller lets it move.
  ret = (unsigned long)-ENOMEM;
  if (flags & MREMAP_MAYMOVE) {
    new_addr = get_unmapped_area(vma->vm_file, 0, new_len, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
                                 map_flags_of(vma));
    if (new_addr & ~PAGE_MASK) {
      ret = new_addr;
      goto out;
    }
    ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
  }
out:
  if (ret & ~PAGE_MASK) {
    vm_unacct_memory((long)charged);
    locked = false;
  }
  up_write(&mm->mmap_sem);
  if (locked && new_len > old_len) __mm_populate(new_addr + old_len, new_len - old_len, 1);
  return (long)ret;
}
