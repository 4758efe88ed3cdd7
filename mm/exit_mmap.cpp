// Teardown of an address space whose last user left: every page-table entry, every page table
// and every area goes, and the areas' commit charge is given back. Nobody else can use the space
// any more, so no address-space lock is taken; its counters are left as they are, since the
// record is freed next.
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/swap.h>
#include <asm/cacheflush.h>

void exit_mmap(struct mm_struct *mm) {
  if (mm->locked_vm) {
    for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next)
      if (vma->vm_flags & VM_LOCKED) munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
  }
  struct vm_area_struct *vma = mm->vma_list;
  if (!vma) return;  // an exec that failed before mapping anything

  lru_add_drain();
  flush_cache_mm(mm);
  struct mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, 0, -1ul);
  unmap_vmas(&tlb, vma, 0, -1ul);
  free_pgtables(&tlb, vma, 0, 0);
  tlb_finish_mmu(&tlb, 0, -1ul);

  long nr_accounted = 0;
  while (vma) {
    if (vma->vm_flags & VM_ACCOUNT) nr_accounted += (long)((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);
    vma = remove_vma(vma);
  }
  // No dangling list or tree for whoever looks at the record before it is freed.
  mm->vma_list = nullptr;
  mm->mm_rb = RB_ROOT;
  vm_unacct_memory(nr_accounted);
}
