// A function run over every entry of a range, with the page tables made as needed (a kernel
// area's entries handed out before anything is mapped, a driver's user area filled in place).
#include <asm/pgtable.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/spinlock.h>

static int apply_to_pte_range(pte_t *pte, struct page *token, unsigned long addr, unsigned long end, pte_fn_t fn,
                              void *data) {
  for (; addr != end; addr += PAGE_SIZE, pte++) {
    int err = fn(pte, token, addr, data);
    if (err) return err;
  }
  return 0;
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data) {
  const unsigned long end = addr + size;
  if (WARN_ON(addr >= end)) return -EINVAL;
  pgd_t *pmd = pmd_offset(mm->pgd, addr);
  do {
    const unsigned long next = pgd_addr_end(addr, end);
    int err;
    if (mm == &init_mm) {
      // The kernel's tables change only under the kernel allocator's own locking.
      if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, addr)) return -ENOMEM;
      err = apply_to_pte_range(pte_offset_map(pmd, addr), virt_to_page((void *)*pmd), addr, next, fn, data);
    } else {
      if (pmd_none(*pmd) && __pte_alloc(mm, pmd, addr)) return -ENOMEM;
      spin_guard g(&mm->page_table_lock);
      err = apply_to_pte_range(pte_offset_map(pmd, addr), virt_to_page((void *)*pmd), addr, next, fn, data);
    }
    if (err) return err;
    addr = next;
    pmd++;
  } while (addr != end);
  return 0;
}
