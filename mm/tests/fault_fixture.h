// In-kernel test fixture for page tables and faults: an address space of its own (from
// mm_alloc), areas linked by the test, a small "file" of cached pages behind a test operations
// table, and a teardown that zaps and frees everything as exit does, so the space's counters
// must come back to zero (check_mm reports anything left).
#pragma once
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/rbtree.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched_mm.h>
#include <vorex/string.h>
#include <vorex/vma.h>

namespace fault_test {

inline constexpr int kFilePages = 16;

// Dirtying a page of the test file only marks it: there is no writeback behind it.
inline const struct address_space_operations test_file_aops = {.set_page_dirty = __set_page_dirty_no_writeback};

// Cached, up-to-date pages of one mapping, found by index.
struct test_file {
  struct address_space mapping;
  struct page *pages[kFilePages];
  int faults;  // calls of the fault operation

  bool init() {
    memset(this, 0, sizeof(*this));
    init_rwsem(&mapping.i_mmap_rwsem);
    mapping.i_mmap = RB_ROOT;
    mapping.a_ops = &test_file_aops;
    for (int i = 0; i < kFilePages; i++) {
      pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
      if (!pages[i]) return false;
      pages[i]->mapping = &mapping;
      pages[i]->index = i;
      SetPageUptodate(pages[i]);
      memset(page_address(pages[i]), 0x40 + i, PAGE_SIZE);
      // Filled through the kernel's address, as a file system fills a cache page: the write-back
      // owed to a user address of another colour is marked for the first mapping.
      __flush_dcache_page(pages[i]);
    }
    return true;
  }
  // Drops the cache's references once every mapping is gone.
  void release() {
    for (struct page *&p : pages)
      if (p) {
        p->mapping = nullptr;
        ClearPageDirty(p);
        put_page(p);
        p = nullptr;
      }
  }
};

// An address space from mm_alloc with up to eight areas, linked as the mapping code links them.
// A "file" area has no open file: its operations find the test file in vm_private_data, and it
// sits in that file's interval tree as a mapped file's area would.
struct space {
  struct mm_struct *mm = nullptr;
  struct vm_area_struct vmas[8];
  struct test_file *files[8];
  int nr = 0;

  bool init() {
    memset(vmas, 0, sizeof(vmas));
    memset(files, 0, sizeof(files));
    mm = mm_alloc();
    return mm != nullptr;
  }
  // Null when the range overlaps an area already linked.
  struct vm_area_struct *add(unsigned long start, unsigned long end, unsigned long flags,
                             const struct vm_operations_struct *ops = nullptr, struct test_file *file = nullptr) {
    struct vm_area_struct *vma = &vmas[nr];
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_mm = mm;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma->vm_ops = ops;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    if (insert_vm_struct(mm, vma)) return nullptr;
    files[nr++] = file;
    if (file) {
      vma->vm_pgoff = 0;  // linked as anonymous, which numbers pages from the start address
      vma->vm_private_data = file;
      down_write(&file->mapping.i_mmap_rwsem);
      vma_interval_tree_insert(vma, &file->mapping.i_mmap);
      up_write(&file->mapping.i_mmap_rwsem);
    }
    return vma;
  }
  pte_t pte(unsigned long addr) { return *pte_offset(mm->pgd, addr); }
  int fault(struct vm_area_struct *vma, unsigned long addr, unsigned int flags) {
    down_read(&mm->mmap_sem);
    int ret = handle_mm_fault(vma, addr, flags);
    if (!(ret & VM_FAULT_RETRY)) up_read(&mm->mmap_sem);
    return ret;
  }
  // Everything goes as at exit: entries, then tables.
  void teardown() {
    if (!mm) return;
    if (mm->vma_list) {
      struct mmu_gather tlb;
      tlb_gather_mmu(&tlb, mm, 0, ~0ul);
      unmap_vmas(&tlb, mm->vma_list, 0, ~0ul);
      free_pgtables(&tlb, mm->vma_list, 0, 0);
      tlb_finish_mmu(&tlb, 0, ~0ul);
    }
    for (int i = 0; i < nr; i++)
      if (files[i]) {
        down_write(&files[i]->mapping.i_mmap_rwsem);
        vma_interval_tree_remove(&vmas[i], &files[i]->mapping.i_mmap);
        up_write(&files[i]->mapping.i_mmap_rwsem);
      }
    nr = 0;
    mm->vma_list = nullptr;
    mm->mm_rb = RB_ROOT;
    mmput(mm);
    mm = nullptr;
  }
  ~space() { teardown(); }
};

}  // namespace fault_test
