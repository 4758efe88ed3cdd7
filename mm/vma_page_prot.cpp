// An area's page protection: the table value of its flags, the cache attribute its owner chose
// kept, and read-only entries where writes to a shared file mapping must be noticed (dirty
// accounting, page_mkwrite).
#include <vorex/backing-dev.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/vma.h>
#include <asm/pgtable.h>
#include <asm/pgtable-bits.h>

// This core has no separate write-combining attribute: write-combining mappings are uncached.
static constexpr unsigned long writecombine_attr = _CACHE_UNCACHED;

unsigned long vm_pgprot_modify(unsigned long oldprot, unsigned long vm_flags) {
  unsigned long prot = vm_get_page_prot(vm_flags);
  const unsigned long attr = oldprot & _CACHE_MASK;
  if (attr == _CACHE_UNCACHED || attr == writecombine_attr) prot = (prot & ~(unsigned long)_CACHE_MASK) | attr;
  return prot;
}

bool vma_wants_writenotify(struct vm_area_struct *vma) {
  const unsigned long vm_flags = vma->vm_flags;
  if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
  const struct vm_operations_struct *ops = vma->vm_ops;
  if (ops && (ops->page_mkwrite || ops->pfn_mkwrite)) return true;
  // The owner installed a protection of its own: leave it alone.
  if (vma->vm_page_prot != vm_pgprot_modify(vma->vm_page_prot, vm_flags)) return false;
  if (vm_flags & VM_PFNMAP) return false;
  return vma->vm_file && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma) {
  const unsigned long vm_flags = vma->vm_flags;
  unsigned long prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
  vma->vm_page_prot = prot;
  // The first write to each present page then faults and is seen.
  if (vma_wants_writenotify(vma)) vma->vm_page_prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
}
