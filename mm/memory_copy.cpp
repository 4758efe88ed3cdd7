// Fork's copy of an area's page-table entries. Private writable pages become copy-on-write in
// parent and child; the parent's TLB is flushed by the caller once every area is copied.
#include <asm/pgtable.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>

// Areas of large pages; none exist here, but the copy treats them as raw-frame areas do.
static constexpr unsigned long VM_HUGETLB_FLAG = 0x00400000ul;

// Copies one present or swap entry; counts into rss. A swap entry whose count needs a
// continuation page returns that entry's value (the caller allocates outside the locks), else 0.
static unsigned long copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte,
                                  struct vm_area_struct *vma, unsigned long addr, long *rss) {
  unsigned long vm_flags = vma->vm_flags;
  pte_t pte = *src_pte;
  if (!pte_present(pte)) {
    swp_entry_t entry = pte_to_swp_entry(pte);
    if (swap_duplicate(entry) == -ENOMEM) return entry.val;
    rss[MM_SWAPENTS]++;
  } else {
    if ((vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
      set_pte_at(src_mm, addr, src_pte, pte_wrprotect(pte));
      pte = pte_wrprotect(pte);
    }
    if (vm_flags & VM_SHARED) pte = pte_mkclean(pte);
    pte = pte_mkold(pte);
    struct page *page = vm_normal_page(vma, addr, pte);
    if (page) {
      get_page(page);
      atomic_inc(&page->page_map_count);
      rss[mm_counter(page)]++;
    }
  }
  set_pte_at(dst_mm, addr, dst_pte, pte);
  return 0;
}

static int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pgd_t *dst_pmd, pgd_t *src_pmd,
                          struct vm_area_struct *vma, unsigned long addr, unsigned long end) {
  for (;;) {
    if (pmd_none(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd, addr)) return -ENOMEM;
    long rss[NR_MM_COUNTERS] = {};
    unsigned long cont = 0;
    int progress = 0;
    {
      spin_guard dst_lock(&dst_mm->page_table_lock);
      spin_guard src_lock(&src_mm->page_table_lock);  // nested inside the child's
      pte_t *src = pte_offset_map(src_pmd, addr);
      pte_t *dst = pte_offset_map(dst_pmd, addr);
      for (; addr != end; addr += PAGE_SIZE, src++, dst++) {
        if (progress >= 32) {
          progress = 0;
          if (need_resched()) break;
        }
        if (pte_none(*src)) {
          progress++;
          continue;
        }
        cont = copy_one_pte(dst_mm, src_mm, dst, src, vma, addr, rss);
        if (cont) break;
        progress += 8;
      }
      for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i]) add_mm_counter(dst_mm, i, rss[i]);
    }
    _cond_resched();
    if (cont) {
      if (add_swap_count_continuation(swp_entry_t{cont}, GFP_KERNEL) < 0) return -ENOMEM;
      // The entry is retried with its continuation in place.
    }
    if (addr == end) return 0;
  }
}

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma) {
  if (!(vma->vm_flags & (VM_HUGETLB_FLAG | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma) return 0;
  unsigned long addr = vma->vm_start, end = vma->vm_end;
  pgd_t *src_pmd = pmd_offset(src_mm->pgd, addr);
  pgd_t *dst_pmd = pmd_offset(dst_mm->pgd, addr);
  do {
    unsigned long next = pgd_addr_end(addr, end);
    if (pmd_none(*src_pmd)) continue;
    if (pmd_bad(*src_pmd)) {
      pmd_clear_bad(src_pmd);
      continue;
    }
    if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, addr, next)) return -ENOMEM;
  } while (src_pmd++, dst_pmd++, addr = pgd_addr_end(addr, end), addr != end);
  return 0;
}
