// A test address space from mm_alloc with areas linked as the mapping code links them, page
// tables filled by hand, and a file of the test's own. The destructor unlinks everything it made
// and drops the space.
#pragma once

#include <asm/pgtable.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/rmap.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/vma.h>

namespace vmatest {

struct test_file {
  struct file file;
  struct inode inode;
  struct address_space mapping;
  void init() {
    memset(this, 0, sizeof(*this));
    atomic_long_set(&file.f_count, 1);  // the test's own reference: areas never drop the last
    file.f_mapping = &mapping;
    file.f_inode = &inode;
    mapping.host = &inode;
    mapping.i_mmap = RB_ROOT;
    init_rwsem(&mapping.i_mmap_rwsem);
  }
};

struct space {
  struct mm_struct *mm = nullptr;
  pte_t *tables[4] = {};
  unsigned long table_index[4] = {};

  bool init() {
    mm = mm_alloc();
    return mm != nullptr;
  }
  // A new area [start, end) with the flags (and the file at page offset pgoff): null on overlap.
  struct vm_area_struct *map(unsigned long start, unsigned long end, unsigned long flags,
                             struct test_file *f = nullptr, unsigned long pgoff = 0) {
    auto *vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!vma) return nullptr;
    memset(vma, 0, sizeof(*vma));
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_mm = mm;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    if (f) {
      vma->vm_file = &f->file;
      vma->vm_pgoff = pgoff;
      atomic_long_add(1, &f->file.f_count);
    }
    if (insert_vm_struct(mm, vma)) {
      if (f) atomic_long_add(-1, &f->file.f_count);
      kmem_cache_free(vm_area_cachep, vma);
      return nullptr;
    }
    mm->total_vm += (end - start) >> PAGE_SHIFT;
    return vma;
  }
  void unmap(struct vm_area_struct *vma) {
    vma_unlink(mm, vma);
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
    if (vma->vm_file) atomic_long_add(-1, &vma->vm_file->f_count);
    kmem_cache_free(vm_area_cachep, vma);
  }
  pte_t *entry(unsigned long addr) {
    unsigned long i = pgd_index(addr);
    if (mm->pgd[i] == (pgd_t)invalid_pte_table) {
      for (int t = 0; t < 4; t++)
        if (!tables[t]) {
          tables[t] = (pte_t *)get_zeroed_page(GFP_KERNEL);
          if (!tables[t]) return nullptr;
          table_index[t] = i;
          mm->pgd[i] = (pgd_t)tables[t];
          break;
        }
    }
    return (pte_t *)mm->pgd[i] + pte_index(addr);
  }
  // Maps page at addr as the fault code does: entry, map count, resident count, one reference.
  // Anonymous pages need the area's anon_vma (prepared here).
  bool install(struct vm_area_struct *vma, unsigned long addr, struct page *page, u32 extra_bits) {
    pte_t *pte = entry(addr);
    if (!pte) return false;
    *pte = (pte_t)(page_to_pfn(page) << _PFN_SHIFT) | _PAGE_PRESENT | _PAGE_VALID | extra_bits;
    get_page(page);
    if (vma->vm_file) {
      page_add_file_rmap(page, false);
      atomic_long_add(1, &mm->rss_stat[MM_FILEPAGES]);
    } else {
      if (anon_vma_prepare(vma)) return false;
      if (page_mapped(page))
        page_add_anon_rmap(page, vma, addr, false);
      else
        page_add_new_anon_rmap(page, vma, addr, false);
      atomic_long_add(1, &mm->rss_stat[MM_ANONPAGES]);
    }
    return true;
  }
  // Takes page out of addr's entry as zapping does.
  void uninstall(struct vm_area_struct *vma, unsigned long addr, struct page *page) {
    pte_t *pte = entry(addr);
    if (!(*pte & _PAGE_PRESENT)) return;
    *pte = 0;
    page_remove_rmap(page, false);
    atomic_long_add(-1, &mm->rss_stat[vma->vm_file ? MM_FILEPAGES : MM_ANONPAGES]);
    put_page(page);
  }
  ~space() {
    if (!mm) return;
    while (mm->vma_list) unmap(mm->vma_list);
    for (int t = 0; t < 4; t++)
      if (tables[t]) {
        mm->pgd[table_index[t]] = (pgd_t)invalid_pte_table;
        free_page((unsigned long)tables[t]);
      }
    mmput(mm);
  }
};

}  // namespace vmatest
