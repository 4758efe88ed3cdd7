// Physical ranges mapped into a user area by the area's owner (the vDSO data page, /dev/mem and
// the like): raw frames, with no page descriptor behind the entries.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pfn.h>
#include <vorex/spinlock.h>

static_assert((VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP) == 0x04044400ul);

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
