// Device memory outside the SoC's fixed windows, mapped through the kernel page tables.
#include <asm/cacheflush.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/vmalloc.h>

// Writes the PTEs of [address, address + size) for phys onto the kernel tables; -ENOMEM when a
// table cannot be had.
static int remap_area_pages(unsigned long address, phys_addr_t phys, unsigned long size, unsigned long flags) {
  const pte_t bits = (pte_t)flags | _PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL |
                     _PAGE_VALID | _PAGE_DIRTY;
  flush_cache_all();
  for (unsigned long end = address + size; address < end; address += PAGE_SIZE, phys += PAGE_SIZE) {
    pgd_t *pgd = init_mm.pgd + pgd_index(address);
    if (*pgd == (pgd_t)invalid_pte_table && __pte_alloc_kernel(pgd, address)) return -ENOMEM;
    pte_t *pte = (pte_t *)*pgd + pte_index(address);
    if (*pte & ~_PAGE_GLOBAL) {
      printk(KERN_ERR "remap_area_pte: page already exists\n");
      BUG();
    }
    *pte = (pte_t)(phys & _PFN_MASK) | bits;
    // Both halves of a TLB pair must be global for the pair to be.
    pte_t *buddy = (pte_t *)((unsigned long)pte ^ sizeof(pte_t));
    if (*buddy == 0) __atomic_fetch_or(buddy, _PAGE_GLOBAL, __ATOMIC_SEQ_CST);
  }
  return 0;
}

void __iomem *__ioremap(phys_addr_t phys_addr, phys_addr_t size, unsigned long flags) {
  phys_addr_t last_addr = phys_addr + size - 1;
  if (!size || last_addr < phys_addr) return nullptr;

  // Normal RAM in use is never remapped: every page below the end of the direct map that has
  // a page record must be reserved (frames without one, the register hole, are not RAM).
  if (phys_addr < (phys_addr_t)((unsigned long)high_memory - 0x80000000ul)) {
    for (unsigned long pfn = phys_addr >> PAGE_SHIFT; pfn <= (last_addr >> PAGE_SHIFT); pfn++) {
      if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn))) return nullptr;
    }
  }

  phys_addr_t offset = phys_addr & ~PAGE_MASK;
  phys_addr &= PAGE_MASK;
  size = ((last_addr + 1 + PAGE_SIZE - 1) & PAGE_MASK) - phys_addr;

  struct vm_struct *area = get_vm_area(size, VM_IOREMAP);
  if (!area) return nullptr;
  unsigned long addr = (unsigned long)area->addr;
  area->phys_addr = phys_addr;
  if (remap_area_pages(addr, phys_addr, size, flags)) {
    flush_tlb_all();
    vunmap((void *)addr);
    return nullptr;
  }
  flush_tlb_all();
  return (void __iomem *)(addr + offset);
}

void __iounmap(const volatile void __iomem *addr) {
  unsigned long a = (unsigned long)addr;
  if (a >= 0x80000000ul && a <= 0x9FFFFFFFul) return;
  struct vm_struct *p = remove_vm_area((void *)(a & PAGE_MASK));
  if (!p) {
    printk(KERN_ERR "iounmap: bad address %p\n", (void *)addr);
    return;
  }
  kfree(p);
}
