// The page-table walker: visits the tables of a range of an address space with callbacks for
// directory steps, entries and holes, hiding the folded directory levels and the area bounds.
#pragma once

#include <asm/pgtable.h>
#include <vorex/types.h>

struct mm_struct;
struct vm_area_struct;

// A walk request. Every callback gets the request as its last argument; a callback returning
// non-zero stops the walk with that value.
struct mm_walk {
  // Each 4 MiB directory step inside an area that has a page table, with the sub-range covered.
  int (*on_table)(pgd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
  // Each entry of such a step, in address order: [addr, addr + 4096).
  int (*on_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
  // Ranges without an area, directory steps without a table, and "pfnmap" areas without filter.
  int (*on_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
  // Huge-page areas; there are none, so it is never called.
  int (*on_huge)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next, struct mm_walk *walk);
  // Decides for every area: positive skips it, negative aborts the walk with it, 0 walks it.
  int (*filter)(unsigned long addr, unsigned long next, struct mm_walk *walk);
  struct mm_struct *mm;
  struct vm_area_struct *vma;  // the area being walked, null in gaps
  void *private_data;          // the caller's cursor or data
};
#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct mm_walk, on_table) == 0 && __builtin_offsetof(struct mm_walk, on_entry) == 4 &&
              __builtin_offsetof(struct mm_walk, on_hole) == 8 && __builtin_offsetof(struct mm_walk, on_huge) == 12 &&
              __builtin_offsetof(struct mm_walk, filter) == 16 && __builtin_offsetof(struct mm_walk, mm) == 20 &&
              __builtin_offsetof(struct mm_walk, vma) == 24 && __builtin_offsetof(struct mm_walk, private_data) == 28);
#endif

// Walks [start, end) of walk->mm (mmap_sem held at least for reading): 0, -EINVAL, or the first
// non-zero result of a callback or the filter.
int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk);
// The same over one whole area.
int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk);
