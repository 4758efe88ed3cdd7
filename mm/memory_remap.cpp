// Physical ranges mapped into a user area by the area's owner (the vDSO data page, /dev/mem, a
// frame buffer and the like): raw frames, with no page descriptor behind the entries; and the
// read-back of the frame behind such an entry.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pfn.h>
#include <vorex/spinlock.h>

static_assert(VM_IO == 0x4000ul && VM_PFNMAP == 0x400ul && VM_DONTEXPAND == 0x40000ul && VM_DONTDUMP == 0x04000000ul);
static_assert((VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP) == 0x04044400ul);
static_assert(EINVAL == 22 && ENOMEM == 12);

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot) {
  struct mm_struct *mm = vma->vm_mm;
  const unsigned long end = PFN_ALIGN(addr + size);

  // A private writable area keeps copy-on-write copies apart from the remapped frames by their
  // frame number: that only works when the whole area is the linear remap from vm_pgoff.
  if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
    if (addr != vma->vm_start || end != vma->vm_end) return -EINVAL;
    vma->vm_pgoff = pfn;
  }
  vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

  BUG_ON(addr >= end);
  flush_cache_range(vma, addr, end);
  while (addr != end) {
    const unsigned long next = pgd_addr_end(addr, end);
    pgd_t *pmd = pmd_offset(mm->pgd, addr);
    // What is mapped so far stays: the caller's teardown of the area removes it.
    if (pmd_none(*pmd) && __pte_alloc(mm, pmd, addr)) return -ENOMEM;
    spin_guard g(&mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr != next; addr += PAGE_SIZE, pte++, pfn++) {
      // The caller maps a range it owns and has not filled: an entry here is its bug.
      BUG_ON(!pte_none(*pte));
      set_pte_at(mm, addr, pte, pfn_pte(pfn, prot));
    }
  }
  // The entries were empty, so the TLB holds nothing for them: no flush.
  return 0;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len) {
  if (start + len < start) return -EINVAL;
  // The area starts at the page holding start; its length counts from that page's start.
  len += start & ~PAGE_MASK;
  unsigned long pfn = start >> PAGE_SHIFT;
  // In 64 bits: a length near 4 GiB must not round up to zero pages.
  unsigned long pages = (unsigned long)(((u64)len + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (vma->vm_pgoff > pages) return -EINVAL;
  pfn += vma->vm_pgoff;
  pages -= vma->vm_pgoff;
  const unsigned long vm_len = vma->vm_end - vma->vm_start;
  if (vm_len >> PAGE_SHIFT > pages) return -EINVAL;
  return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn) {
  if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  struct mm_struct *mm = vma->vm_mm;
  pgd_t *pmd = pmd_offset(mm->pgd, address);
  // The caller's mmap_sem keeps the table itself in place; its entries change under the lock.
  if (pmd_none(*pmd) || pmd_bad(*pmd)) return -EINVAL;
  spin_guard g(&mm->page_table_lock);
  const pte_t pte = *pte_offset_map(pmd, address);
  if (!pte_present(pte)) return -EINVAL;
  *pfn = pte_pfn(pte);
  return 0;
}
