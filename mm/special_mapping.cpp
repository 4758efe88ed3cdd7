// Special mappings: pages the kernel provides (the vDSO and its data page) mapped into a process
// as an ordinary area. The area's operations serve faults from a page array; the close slot is
// filled only so such areas never merge with their neighbours.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/vma.h>

static void special_mapping_close(struct vm_area_struct *) {}

// Only special_mapping_vmops has this name slot, so the private data here is always a
// vm_special_mapping, never a bare page array.
static const char *special_mapping_name(struct vm_area_struct *vma) {
  return ((const struct vm_special_mapping *)vma->vm_private_data)->name;
}

// A spec without an mremap hook accepts the move (0); otherwise its hook decides, given the area
// at its new place.
static int special_mapping_mremap(struct vm_area_struct *new_vma) {
  const struct vm_special_mapping *sm = (const struct vm_special_mapping *)new_vma->vm_private_data;
  return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct page **pages;
  // The ops pointer tells the two kinds of private data apart: the legacy ops carry the page array
  // itself, the others a spec whose fault hook, when set, serves the whole fault.
  if (vma->vm_ops == &legacy_special_mapping_vmops) {
    pages = (struct page **)vma->vm_private_data;
  } else {
    const struct vm_special_mapping *sm = (const struct vm_special_mapping *)vma->vm_private_data;
    if (sm->fault) return sm->fault(sm, vma, vmf);
    pages = sm->pages;
  }
  if (!pages) return VM_FAULT_SIGBUS;
  // The array ends at its first null entry: an offset at or beyond it is outside the mapping's
  // pages.
  unsigned long pgoff = vmf->pgoff;
  // Example: for the array {A, B, NULL}, offset 1 steps once and yields B, while offset 2 stops on
  // the null entry and the fault gets SIGBUS.
  for (; pgoff && *pages; pgoff--) pages++;
  if (!*pages) return VM_FAULT_SIGBUS;
  struct page *page = *pages;
  // The reference goes with vmf->page to the fault's caller; for a compound page it is taken on
  // the head page.
  get_page(compound_head(page));
  vmf->page = page;
  return 0;
}

constinit const struct vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

constinit const struct vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                 unsigned long vm_flags, const struct vm_operations_struct *ops,
                                                 void *priv) {
  struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
  if (!vma) return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&vma->anon_vma_chain);
  vma->vm_mm = mm;
  vma->vm_start = addr;
  vma->vm_end = addr + len;
  // VM_DONTEXPAND stops mremap from growing the area past the pages it was given.
  vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_ops = ops;
  vma->vm_private_data = priv;
  // Whatever insert_vm_struct reports, the caller sees -ENOMEM, and the area is freed before
  // return.
  if (insert_vm_struct(mm, vma)) {
    kmem_cache_free(vm_area_cachep, vma);
    return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
  }
  // The pages are accounted only once the area is in the address space.
  vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
  return vma;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec) {
  // The area keeps the spec by pointer in vm_private_data, so the spec must outlive every area
  // installed with it.
  return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops, (void *)spec);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages) {
  struct vm_area_struct *vma =
      __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, (void *)pages);
  // Callers of this form get only 0 or a negative errno, never the area.
  return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}
