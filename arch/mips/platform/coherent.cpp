// The coherent DMA window: a sorted list of mapped regions in a 4 MB uncached area with one page
// table. Regions are placed first fit from the bottom, so a freed hole is reused by the next
// allocation that fits.
#include <asm/tlbflush.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/list.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/tlmd_coherent.h>

// Page-table entry of a window page: present, writable, accessed, modified, global, valid,
// dirty, uncached.
#define COHERENT_PTE_FLAGS 0x5CFu
#define PTE_GLOBAL 0x40u
#define PAGE_SIZE_4K 4096u

u32 *consistent_pte;

namespace {

struct consistent_region {
  struct list_head list;
  unsigned long vm_start;
  unsigned long vm_end;
  phys_addr_t phys;
  int active;
};
static_assert(sizeof(void *) != 4 || sizeof(consistent_region) == 24);

DEFINE_SPINLOCK(consistent_lock);
// The mapped regions, sorted by address.
struct list_head consistent_head VX_GUARDED_BY(consistent_lock) = LIST_HEAD_INIT(consistent_head);

u32 &pte_of(unsigned long va) { return consistent_pte[(va - CONSISTENT_BASE) / PAGE_SIZE_4K]; }

}  // namespace

int tlmd_map_coherent(dma_addr_t, phys_addr_t phys, unsigned long size, void **va, gfp_t gfp) {
  auto *r = (consistent_region *)kmalloc(sizeof(consistent_region), gfp & ~__GFP_ZERO);
  if (!r) return -EINVAL;

  unsigned long start = CONSISTENT_BASE;
  struct list_head *before = &consistent_head;
  {
    spin_guard_irqsave guard(&consistent_lock);
    bool fits = false;
    consistent_region *c;
    list_for_each_entry(c, &consistent_head, list) {
      if (start + size <= c->vm_start && start + size > start) {
        before = &c->list;
        fits = true;
        break;
      }
      start = c->vm_end;
    }
    if (!fits && (start + size > CONSISTENT_END || start + size <= start)) {
      guard.unlock();
      kfree(r);
      return -EINVAL;
    }
    r->vm_start = start;
    r->vm_end = start + size;
    r->phys = phys;
    r->active = 1;
    list_add_tail(&r->list, before);
  }

  // The region is ours alone now; its entries are written outside the lock.
  for (unsigned long off = 0; off < size; off += PAGE_SIZE_4K) {
    unsigned long a = start + off;
    VX_ASSERT(a < CONSISTENT_END);
    u32 &pte = pte_of(a);
    VX_ASSERT((pte & ~PTE_GLOBAL) == 0);
    pte = ((phys + off) & 0xFFFFF000u) | COHERENT_PTE_FLAGS;
    // The TLB pairs even and odd pages; on this LL/SC-capable core the paired entry needs the
    // global bit too, or the pair would not match in every address space.
    u32 &buddy = pte_of(a ^ PAGE_SIZE_4K);
    if (buddy == 0) buddy = PTE_GLOBAL;
  }
  *va = (void *)start;
  return 0;
}

phys_addr_t tlmd_unmap_coherent(void *va) {
  consistent_region *found = nullptr;
  {
    spin_guard_irqsave guard(&consistent_lock);
    consistent_region *c;
    list_for_each_entry(c, &consistent_head, list) {
      if (c->active && c->vm_start == (unsigned long)va) {
        found = c;
        break;
      }
    }
    if (found) found->active = 0;
  }
  if (!found) {
    printk(KERN_ERR "%s: invalid VA %p\n", "tlmd_unmap_coherent", va);
    return 0;
  }
  for (unsigned long a = found->vm_start; a < found->vm_end; a += PAGE_SIZE_4K) {
    u32 &pte = pte_of(a);
    // Keep the global bit while the paired page still needs it.
    pte = (pte_of(a ^ PAGE_SIZE_4K) & PTE_GLOBAL) ? PTE_GLOBAL : 0;
  }
  local_flush_tlb_kernel_range(found->vm_start, found->vm_end);
  phys_addr_t phys = found->phys;
  {
    spin_guard_irqsave guard(&consistent_lock);
    list_del(&found->list);
  }
  kfree(found);
  return phys;
}
