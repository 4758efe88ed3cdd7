// Colour-matched temporary mappings: the kernel touches a user page through an address of the
// same cache colour as the user's mapping, so the data cache never holds two aliases of a line.
// Each mapping is a wired TLB entry in the window 0xFF1F0000..0xFF1FFFFF; mappings nest strictly.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorex/bug.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/preempt.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

#include <asm/kmap.h>

static constexpr unsigned long COLOUR_WINDOW_END = 0xFF200000ul;
// Eight colour slots for task context and eight more for interrupt context, so a mapping made in
// an interrupt does not reuse a slot that the interrupted code still holds.
static constexpr unsigned int COLOUR_SLOTS = 16;
static constexpr pte_t PAGE_KERNEL_BITS = 0x1CF;  // present, write, accessed, modified, global, valid, dirty
static constexpr pte_t PAGE_KERNEL_NC = 0x7CF;     // the same, cache attribute 3

// The slot is the low three bits of the user page number, plus 8 in interrupt context. For
// example, uaddr 0x00403000 gives slot 3 and 0xFF200000 - 13 * 4096 = 0xFF1F3000, whose page
// number has the same low bits.
static unsigned long colour_slot_addr(unsigned long uaddr) {
  unsigned int slot = (uaddr >> PAGE_SHIFT) & 7;
  if (in_interrupt()) slot += 8;
  return COLOUR_WINDOW_END - (COLOUR_SLOTS - slot) * PAGE_SIZE;
}

// Faults stay disabled until kunmap_coherent, so the two calls must pair. The entry is written at
// index wired and wired is then raised, so refills cannot replace it and each nested mapping takes
// the next slot.
static void *__kmap_pgprot(struct page *page, unsigned long uaddr, pte_t prot) {
  // Callers check mapped_and_clean before using the colour-matched path.
  VX_ASSERT(!PageDcacheDirty(page));
  pagefault_disable();
  unsigned long vaddr = colour_slot_addr(uaddr);
  pte_t pte = (pte_t)(page_to_pfn(page) << _PFN_SHIFT) | prot;
  u32 entrylo = pte_to_entrylo(pte, cpu_has_rixi);

  unsigned long flags = arch_local_irq_save();
  u32 old_hi = read_c0_entryhi();
  // EntryHi names the even page of the pair, and both halves map the same frame.
  write_c0_entryhi(vaddr & ~(2 * PAGE_SIZE - 1));
  write_c0_entrylo0(entrylo);
  write_c0_entrylo1(entrylo);
  u32 w = read_c0_wired();
  write_c0_wired(w + 1);
  write_c0_index(w);
  tlb_write_indexed();
  // EntryHi is restored because it also carries the current ASID.
  write_c0_entryhi(old_hi);
  arch_local_irq_restore(flags);
  return (void *)vaddr;
}

void *kmap_coherent(struct page *page, unsigned long addr) {
  return __kmap_pgprot(page, addr, (pte_t)_page_cachable_default | PAGE_KERNEL_BITS);
}

void *kmap_noncoherent(struct page *page, unsigned long addr) {
  return __kmap_pgprot(page, addr, PAGE_KERNEL_NC);
}

// Undoes only the most recent mapping. The freed index gets an EntryHi in the unmapped kernel
// segment that is unique per index, with both halves zero, plus the 0x400 bit when cpu_has_tlbinv.
void kunmap_coherent() {
  unsigned long flags = arch_local_irq_save();
  u32 old_hi = read_c0_entryhi();
  u32 w = read_c0_wired() - 1;
  write_c0_wired(w);
  write_c0_index(w);
  write_c0_entryhi((0x80000000u + w * 0x2000u) | (cpu_has_tlbinv ? 0x400u : 0u));
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  tlb_write_indexed();
  write_c0_entryhi(old_hi);
  arch_local_irq_restore(flags);
  pagefault_enable();
}

// A page is reached through a colour-matched alias only when it has a user mapping and no pending
// dirty mark.
static bool mapped_and_clean(struct page *page) { return page_mapped(page) && !PageDcacheDirty(page); }

void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *) {
  void *vto = page_address(to);
  if (mapped_and_clean(from)) {
    void *vfrom = kmap_coherent(from, vaddr);
    copy_page(vto, vfrom);
    kunmap_coherent();
  } else {
    copy_page(vto, page_address(from));
  }
  // The copy went into the destination's kernel address, so that address is flushed before the new
  // user mapping reads it.
  flush_data_cache_page((unsigned long)vto);
  __sync_synchronize();
}

void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                       const void *src, unsigned long len) {
  if (mapped_and_clean(page)) {
    void *vto = (char *)kmap_coherent(page, vaddr) + (vaddr & ~PAGE_MASK);
    memcpy(vto, src, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    // The write went through an address that may not match the user's colour, so the page is
    // marked for the cache code to flush later.
    SetPageDcacheDirty(page);
  }
  if (vma->vm_flags & VM_EXEC) flush_cache_page(vma, vaddr, page_to_pfn(page));
}

void copy_from_user_page(struct vm_area_struct *, struct page *page, unsigned long vaddr, void *dst,
                         const void *src, unsigned long len) {
  if (mapped_and_clean(page)) {
    void *vfrom = (char *)kmap_coherent(page, vaddr) + (vaddr & ~PAGE_MASK);
    memcpy(dst, vfrom, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    SetPageDcacheDirty(page);
  }
}
