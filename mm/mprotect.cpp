// Changing the access rights of a range: the areas are split or merged to the range's bounds and
// the present entries are rewritten in place, so no page is faulted in again.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/pfn.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/syscalls.h>
#include <vorex/vma.h>

static_assert(PROT_SEM == 0x10 && PROT_GROWSDOWN == 0x01000000 && PROT_GROWSUP == 0x02000000);
// A requested right r is allowed when the area has its may-bit, r << 4.
static_assert(VM_MAYREAD == VM_READ << 4 && VM_MAYWRITE == VM_WRITE << 4 && VM_MAYEXEC == VM_EXEC << 4);

// The flags that make a private mapping already charged (or never charged): account, write,
// huge pages, shared, noreserve.
static constexpr unsigned long kChargedOrExempt = 0x0070000aul;

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                unsigned long newprot, int dirty_accountable, int prot_numa) {
  (void)prot_numa;
  struct mm_struct *mm = vma->vm_mm;
  BUG_ON(start >= end);
  flush_cache_range(vma, start, end);
  unsigned long pages = 0;
  for (unsigned long addr = start; addr != end;) {
    const unsigned long next = pgd_addr_end(addr, end);
    pgd_t *pmd = pmd_offset(mm->pgd, addr);
    if (pmd_none(*pmd) || pmd_bad(*pmd)) {
      if (!pmd_none(*pmd)) pmd_clear_bad(pmd);
      addr = next;
      continue;
    }
    spin_guard g(&mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr != next; addr += PAGE_SIZE, pte++) {
      const pte_t old = *pte;
      if (!pte_present(old)) continue;  // empty, or a swap entry: the fault applies the new rights
      pte_t entry = pte_modify(old, newprot);
      // A shared page already written may stay writable: its dirtying has been seen.
      if (dirty_accountable && pte_dirty(entry)) entry = pte_mkwrite(entry);
      set_pte_at(mm, addr, pte, entry);
      pages++;
    }
  }
  if (pages) flush_tlb_range(vma, start, end);
  return pages;
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags) {
  struct mm_struct *mm = vma->vm_mm;
  const unsigned long oldflags = vma->vm_flags;
  const long nrpages = (long)((end - start) >> PAGE_SHIFT);
  unsigned long charged = 0;

  if (newflags == oldflags) {
    *pprev = vma;
    return 0;
  }

  if (newflags & VM_WRITE) {
    // Becoming a data mapping may pass the data limit the old flags stayed within.
    if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages)) return -ENOMEM;
    // A private mapping turning writable is charged now; it stays charged when made read-only
    // again, as its pages may already be private copies.
    if (!(oldflags & kChargedOrExempt)) {
      charged = (unsigned long)nrpages;
      if (__vm_enough_memory(mm, (long)charged, cap_vm_enough_memory(mm, (long)charged))) return -ENOMEM;
      newflags |= VM_ACCOUNT;
    }
  }

  const unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  struct vm_area_struct *merged =
      vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
  if (merged) {
    vma = merged;
    *pprev = vma;
  } else {
    *pprev = vma;
    int error = 0;
    if (start != vma->vm_start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->vm_end) error = split_vma(mm, vma, end, 0);
    if (error) {
      if (charged) vm_unacct_memory((long)charged);
      return error;
    }
  }

  vma->vm_flags = newflags;
  const int dirty_accountable = vma_wants_writenotify(vma);
  vma_set_page_prot(vma);
  change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);

  // A locked private mapping made writable gets its private copies now, not at the first write.
  if ((oldflags & (VM_LOCKED | VM_WRITE | VM_SHARED)) == VM_LOCKED && (newflags & VM_WRITE))
    populate_vma_page_range(vma, start, end, nullptr);

  vm_stat_account(mm, oldflags, -nrpages);
  vm_stat_account(mm, newflags, nrpages);
  return 0;
}

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot) {
  const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  len = PFN_ALIGN(len);
  unsigned long end = start + len;
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) return -EINVAL;

  const unsigned long reqprot = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  long error = -ENOMEM;
  struct vm_area_struct *vma = find_vma(mm, start), *prev;
  do {
    if (!vma) break;
    prev = vma->vm_prev;
    if (grows & PROT_GROWSDOWN) {
      if (vma->vm_start >= end) break;
      error = -EINVAL;
      if (!(vma->vm_flags & VM_GROWSDOWN)) break;
      start = vma->vm_start;
    } else {
      if (vma->vm_start > start) break;
      error = -EINVAL;
      if (grows & PROT_GROWSUP) break;  // no area grows up here
    }
    if (start > vma->vm_start) prev = vma;

    for (;;) {
      unsigned long rights = reqprot;
      if ((current->personality & READ_IMPLIES_EXEC) && (rights & PROT_READ) && (vma->vm_flags & VM_MAYEXEC))
        rights |= PROT_EXEC;
      // PROT_READ, PROT_WRITE and PROT_EXEC are VM_READ, VM_WRITE and VM_EXEC.
      const unsigned long newflags = rights | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
      error = -EACCES;
      if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) break;

      const unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
      error = mprotect_fixup(vma, &prev, start, tmp, newflags);
      if (error) break;
      start = tmp;
      if (start < prev->vm_end) start = prev->vm_end;
      if (start >= end) break;  // error is 0
      vma = prev->vm_next;
      error = -ENOMEM;
      if (!vma || vma->vm_start != start) break;  // a hole: the part before it keeps its new rights
    }
  } while (false);
  up_write(&mm->mmap_sem);
  return error;
}
