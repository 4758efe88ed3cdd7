// The page-table walker. It takes no table lock itself: callbacks that read entries take the
// space's page_table_lock.
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagewalk.h>

// Walks the directory steps of [addr, end) within walk->vma (or a gap when it is null).
static int walk_tables(unsigned long addr, unsigned long end, struct mm_walk *walk) {
  int err = 0;
  for (unsigned long next; addr < end; addr = next) {
    next = pgd_addr_end(addr, end);
    pgd_t *pmd = pmd_offset(walk->mm->pgd, addr);
    if (!walk->vma || pmd_none(*pmd)) {
      if (walk->on_hole && (err = walk->on_hole(addr, next, walk))) return err;
      continue;
    }
    if (walk->on_table && (err = walk->on_table(pmd, addr, next, walk))) return err;
    if (walk->on_entry) {
      pte_t *pte = pte_offset_map(pmd, addr);
      for (unsigned long a = addr; a < next; a += PAGE_SIZE, pte++)
        if ((err = walk->on_entry(pte, a, a + PAGE_SIZE, walk))) return err;
    }
  }
  return 0;
}

// Should [start, end) of walk->vma be walked? 0: walk it; positive: skip it; negative: abort.
static int vma_test(unsigned long start, unsigned long end, struct mm_walk *walk) {
  if (walk->filter) return walk->filter(start, end, walk);
  if (walk->vma->vm_flags & VM_PFNMAP) {
    // Device frames have no page records to look at: the range counts as a hole.
    int err = walk->on_hole ? walk->on_hole(start, end, walk) : 0;
    return err ? err : 1;
  }
  return 0;
}

int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk) {
  if (start >= end || !walk->mm) return -EINVAL;
  struct vm_area_struct *vma = find_vma(walk->mm, start);
  int err = 0;
  for (unsigned long next; start < end; start = next) {
    if (!vma) {
      walk->vma = nullptr;
      next = end;
    } else if (start < vma->vm_start) {
      walk->vma = nullptr;
      next = end < vma->vm_start ? end : vma->vm_start;
    } else {
      walk->vma = vma;
      next = end < vma->vm_end ? end : vma->vm_end;
      vma = vma->vm_next;
      err = vma_test(start, next, walk);
      if (err > 0) {
        err = 0;
        continue;
      }
      if (err < 0) return err;
    }
    if ((walk->vma || walk->on_hole) && (err = walk_tables(start, next, walk))) return err;
  }
  return 0;
}

int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk) {
  if (!walk->mm) return -EINVAL;
  walk->vma = vma;
  int err = vma_test(vma->vm_start, vma->vm_end, walk);
  if (err > 0) return 0;
  if (err < 0) return err;
  return walk_tables(vma->vm_start, vma->vm_end, walk);
}
