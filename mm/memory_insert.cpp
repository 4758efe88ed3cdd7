// Single pages and raw frames put into a user area by its owner, from its mmap or fault
// operation (packet-socket rings, vmalloc memory shown to user space, device frames).
//
// An inserted page is an ordinary file-style mapping: a reference, a resident count and a
// reverse-map count, which the area's teardown gives back. A raw frame is an entry alone.
// Callers hold the area's mmap_sem; every entry is read and written under page_table_lock.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pfn.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/spinlock.h>

static_assert(VM_MIXEDMAP == 0x10000000ul && VM_PFNMAP == 0x400ul);
static_assert(EINVAL == 22 && EFAULT == 14 && EBUSY == 16 && ENOMEM == 12);
// A frame has a page descriptor when its section (frame >> 16) is one of the 128 with a page array.
static_assert(PFN_SECTION_SHIFT == 16 && NR_MEM_SECTIONS == 128);

// The lock comes back through *ptl only with an entry, which the analysis cannot follow.
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, struct spinlock **ptl) VX_NO_THREAD_SAFETY_ANALYSIS {
  pgd_t *pmd = pmd_offset(mm->pgd, addr);
  if (pmd_none(*pmd) && __pte_alloc(mm, pmd, addr)) return nullptr;
  *ptl = &mm->page_table_lock;
  spin_lock(*ptl);
  return pte_offset_map(pmd, addr);
}

static bool outside(const struct vm_area_struct *vma, unsigned long addr) {
  return addr < vma->vm_start || addr >= vma->vm_end;
}

// The lock taken by __get_locked_pte is dropped here, which the analysis cannot follow.
static int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page,
                       unsigned long prot) VX_NO_THREAD_SAFETY_ANALYSIS {
  // An anonymous page belongs to an anon_vma's reverse map, which this mapping would not join.
  if (PageAnon(page)) return -EINVAL;
  // The kernel may have written the page through its own colour: the user mapping must see it.
  __flush_dcache_page(page);
  struct mm_struct *mm = vma->vm_mm;
  spinlock_t *ptl;
  pte_t *pte = __get_locked_pte(mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  int ret = -EBUSY;
  if (pte_none(*pte)) {
    get_page(page);
    add_mm_counter(mm, PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
    page_add_file_rmap(page, false);
    set_pte_at(mm, addr, pte, pfn_pte(page_to_pfn(page), prot));
    ret = 0;
  }
  spin_unlock(ptl);
  // The entry was empty, so the TLB holds nothing for it.
  return ret;
}

// The lock taken by __get_locked_pte is dropped here, which the analysis cannot follow.
static int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                      unsigned long prot) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct mm_struct *mm = vma->vm_mm;
  spinlock_t *ptl;
  pte_t *pte = __get_locked_pte(mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  int ret = -EBUSY;
  if (pte_none(*pte)) {
    const pte_t entry = pfn_pte(pfn, prot);
    set_pte_at(mm, addr, pte, entry);
    // Inserted from a fault operation, the access retries at once: have the entry ready.
    __update_tlb(vma, addr, entry);
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page) {
  if (outside(vma, addr)) return -EFAULT;
  if (!page_count(page)) return -EINVAL;
  if (!(vma->vm_flags & VM_MIXEDMAP)) {
    // The flags change, so the caller must hold mmap_sem for writing; a read hold (or none)
    // would let this trylock succeed.
    BUG_ON(down_read_trylock(&vma->vm_mm->mmap_sem));
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    vma->vm_flags |= VM_MIXEDMAP;
  }
  return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot) {
  const unsigned long kind = vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);
  // Exactly one kind: vm_normal_page decides by it whether the frame is reference-counted.
  BUG_ON(kind != VM_PFNMAP && kind != VM_MIXEDMAP);
  // A private writable raw-frame area must be a linear remap (remap_pfn_range), or its copies
  // cannot be told from the frames.
  BUG_ON(kind == VM_PFNMAP && (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE);
  // In a mixed area a frame with a page would be released by teardown without a reference.
  BUG_ON(kind == VM_MIXEDMAP && pfn_valid(pfn));
  if (outside(vma, addr)) return -EFAULT;
  return insert_pfn(vma, addr, pfn, prot);
}

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  return vm_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn) {
  BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
  if (outside(vma, addr)) return -EFAULT;
  // The flag word of the frame has no meaning on this system.
  const unsigned long frame = pfn_t_to_pfn(pfn);
  // A frame with a page goes the page way, so vm_normal_page finds it and teardown releases it.
  if (pfn_valid(frame)) return insert_page(vma, addr, pfn_to_page(frame), vma->vm_page_prot);
  return insert_pfn(vma, addr, frame, vma->vm_page_prot);
}
