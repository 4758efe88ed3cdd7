// Page faults on user addresses: present entries (accessed and dirty bits), anonymous memory
// (the zero page for reads, a cleared page for writes), file mappings with fault-around, private
// copies and shared writes. Write-protect faults are in memory_wp.cpp.
//
// Every path that decides on an entry read without the table lock compares it again under the
// lock before storing; a lost race drops what it took and returns 0, and the access repeats.
#include <asm/cacheflush.h>
#include <asm/kmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

// ---- Zero pages and address-space randomisation ----

unsigned long zero_pfn;

int init_zero_pfn() {
  zero_pfn = kaddr_to_pfn((void *)empty_zero_page);
  return 0;
}
core_initcall(init_zero_pfn);

unsigned long my_zero_pfn(unsigned long addr) {
  return kaddr_to_pfn((void *)(empty_zero_page + (addr & zero_page_mask)));
}

// 0 off, 1 stack and mappings, 2 also the heap start.
int randomize_va_space = 1;

static int disable_randmaps(char *) {
  randomize_va_space = 0;
  return 1;
}
__setup("norandmaps", disable_randmaps);

// ---- Fault-around window ----

unsigned long fault_around_bytes = 65536;

int fault_around_bytes_get(void *, u64 *val) {
  *val = fault_around_bytes;
  return 0;
}

int fault_around_bytes_set(void *, u64 val) {
  if (val / PAGE_SIZE > PTRS_PER_PTE) return -EINVAL;
  if (val > PAGE_SIZE)
    fault_around_bytes = 1ul << (63 - __builtin_clzll(val));  // rounded down to a power of two
  else
    fault_around_bytes = PAGE_SIZE;  // off
  return 0;
}

// ---- Helpers ----

// The page's kernel view is written back when it lies in another colour than the user address.
static void clear_user_page_coloured(struct page *page, unsigned long address) {
  void *kaddr = page_address(page);
  memset(kaddr, 0, PAGE_SIZE);
  if (((address & PAGE_MASK) ^ (unsigned long)kaddr) & shm_align_mask) flush_data_cache_page((unsigned long)kaddr);
}

static gfp_t fault_gfp(struct vm_area_struct *vma) {
  struct file *file = vma->vm_file;
  if (file) return (mapping_gfp_mask(file->f_mapping) & 0x3FFFFFFu) | __GFP_FS | __GFP_IO;
  return GFP_KERNEL;
}

static struct page *alloc_user_page(struct vm_area_struct *vma, unsigned long address) {
  (void)vma;
  (void)address;
  return alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
}

// ---- Present entries ----

// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
static int handle_pte_fault_present(struct fault_env *fe, pte_t orig) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  spin_lock(fe->ptl);
  pte_t entry = *fe->pte;
  if (entry != orig) {
    spin_unlock(fe->ptl);
    return 0;
  }
  if (fe->flags & FAULT_FLAG_WRITE) {
    if (!pte_write(entry)) return do_wp_page(fe, orig);
    entry = pte_mkdirty(entry);
  }
  entry = pte_mkyoung(entry);
  if (ptep_set_access_flags(vma, fe->address, fe->pte, entry, fe->flags & FAULT_FLAG_WRITE))
    __update_tlb(vma, fe->address, entry);
  else if (fe->flags & FAULT_FLAG_WRITE)
    flush_tlb_page(vma, fe->address);  // a spurious fault: a stale TLB entry
  spin_unlock(fe->ptl);
  return 0;
}

// ---- Anonymous memory ----

static int do_anonymous_page(struct fault_env *fe) {
  struct vm_area_struct *vma = fe->vma;
  struct mm_struct *mm = vma->vm_mm;
  if (vma->vm_flags & VM_SHARED) return VM_FAULT_SIGBUS;  // shared anonymous memory needs its operations

  // The guard: a fault at the bottom of a stack may only grow it into free space or another stack.
  unsigned long page_addr = fe->address & PAGE_MASK;
  if ((vma->vm_flags & VM_GROWSDOWN) && page_addr == vma->vm_start) {
    struct vm_area_struct *prev = vma->vm_prev;
    if (prev && prev->vm_end == page_addr) {
      if (!(prev->vm_flags & VM_GROWSDOWN)) return VM_FAULT_SIGSEGV;
    } else if (expand_downwards(vma, page_addr - stack_guard_gap) < 0) {
      return VM_FAULT_SIGSEGV;
    }
  }
  if (pmd_none(*fe->pmd) && __pte_alloc(mm, fe->pmd, fe->address)) return VM_FAULT_OOM;

  if (!(fe->flags & FAULT_FLAG_WRITE)) {
    pte_t entry = pfn_pte(my_zero_pfn(fe->address), vma->vm_page_prot);
    spin_guard g(fe->ptl);
    fe->pte = pte_offset_map(fe->pmd, fe->address);
    if (pte_none(*fe->pte)) {
      set_pte_at(mm, fe->address, fe->pte, entry);
      __update_tlb(vma, fe->address, entry);
    }
    return 0;
  }

  if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
  struct page *page = alloc_user_page(vma, fe->address);
  if (!page) return VM_FAULT_OOM;
  clear_user_page_coloured(page, fe->address);
  struct mem_cgroup *memcg;
  if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg, false)) {
    put_page(page);
    return VM_FAULT_OOM;
  }
  smp_wmb();  // the cleared contents before the entry that shows them
  SetPageUptodate(page);
  pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
  if (vma->vm_flags & VM_WRITE) entry = pte_mkwrite(pte_mkdirty(entry));

  spin_guard g(fe->ptl);
  fe->pte = pte_offset_map(fe->pmd, fe->address);
  if (!pte_none(*fe->pte)) {
    g.unlock();
    mem_cgroup_cancel_charge(page, memcg, false);
    put_page(page);
    return 0;
  }
  add_mm_counter(mm, MM_ANONPAGES, 1);
  page_add_new_anon_rmap(page, vma, fe->address, false);
  mem_cgroup_commit_charge(page, memcg, false, false);
  lru_cache_add_active_or_unevictable(page, vma);
  set_pte_at(mm, fe->address, fe->pte, entry);
  __update_tlb(vma, fe->address, entry);
  return 0;
}

// ---- Calling the area's operations ----

int __do_fault(struct fault_env *fe, unsigned long pgoff, struct page *cow_page, struct page **page, void **entry) {
  struct vm_area_struct *vma = fe->vma;
  struct vm_fault vmf = {};
  vmf.flags = fe->flags;
  vmf.gfp_mask = fault_gfp(vma);
  vmf.pgoff = pgoff;
  vmf.virtual_address = fe->address & PAGE_MASK;
  vmf.cow_page = cow_page;
  int ret = vma->vm_ops->fault(vma, &vmf);
  if (ret & VM_FAULT_STOP_MASK) return ret;
  if (ret & VM_FAULT_ENTRY_LOCKED) {
    *entry = vmf.entry;
    return ret;
  }
  if (!(ret & VM_FAULT_LOCKED)) lock_page(vmf.page);
  *page = vmf.page;
  return ret;
}

int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address) {
  struct vm_fault vmf = {};
  vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
  vmf.gfp_mask = fault_gfp(vma);
  vmf.pgoff = page->index;
  vmf.virtual_address = address & PAGE_MASK;
  vmf.page = page;
  int ret = vma->vm_ops->page_mkwrite(vma, &vmf);
  if (ret & VM_FAULT_NOTIFY_MASK) return ret;
  if (ret & VM_FAULT_LOCKED) return ret;
  lock_page(page);
  if (!page->mapping) {  // truncated meanwhile: the access repeats
    unlock_page(page);
    return 0;
  }
  return ret | VM_FAULT_LOCKED;
}

// ---- Installing a page ----

// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
int alloc_set_pte(struct fault_env *fe, struct mem_cgroup *memcg, struct page *page) VX_NO_THREAD_SAFETY_ANALYSIS {
  // Tests of the page cache's fault-around take the pages it offers here, without page tables.
  long answer;
  if (fault_point("mm.alloc_set_pte", page, &answer)) return (int)answer;
  struct vm_area_struct *vma = fe->vma;
  struct mm_struct *mm = vma->vm_mm;
  bool write = fe->flags & FAULT_FLAG_WRITE;
  if (!fe->pte) {
    if (pmd_none(*fe->pmd)) {
      if (fe->prealloc_pte) {
        spin_guard g(fe->ptl);
        if (pmd_none(*fe->pmd)) {
          atomic_long_add(1, &mm->nr_ptes);
          *fe->pmd = (pgd_t)fe->prealloc_pte;
          fe->prealloc_pte = nullptr;
        }
      } else if (__pte_alloc(mm, fe->pmd, fe->address)) {
        return VM_FAULT_OOM;
      }
    }
    spin_lock(fe->ptl);
    fe->pte = pte_offset_map(fe->pmd, fe->address);
  }
  if (!pte_none(*fe->pte)) return VM_FAULT_NOPAGE;

  pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
  if (write) {
    entry = pte_mkdirty(entry);
    if (vma->vm_flags & VM_WRITE) entry = pte_mkwrite(entry);
  }
  if (write && !(vma->vm_flags & VM_SHARED)) {
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(page, vma, fe->address, false);
    mem_cgroup_commit_charge(page, memcg, false, false);
    lru_cache_add_active_or_unevictable(page, vma);
  } else {
    add_mm_counter(mm, mm_counter(page), 1);
    page_add_file_rmap(page, false);
  }
  set_pte_at(mm, fe->address, fe->pte, entry);
  __update_tlb(vma, fe->address, entry);
  return 0;
}

// ---- File mappings ----

// Maps the cached pages around a read fault. VM_FAULT_NOPAGE when the faulting address got its
// entry, 0 to go on with the ordinary read fault.
// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
static int do_fault_around(struct fault_env *fe, unsigned long pgoff, unsigned long around_bytes) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  unsigned long address = fe->address;
  unsigned long nr_pages = around_bytes >> PAGE_SHIFT;
  unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
  unsigned long start = address & mask;
  if (start < vma->vm_start) start = vma->vm_start;
  unsigned long off = ((address - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
  unsigned long start_pgoff = pgoff - off;
  unsigned long end_pgoff = start_pgoff - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
  unsigned long vma_last = vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
  if (vma_last < end_pgoff) end_pgoff = vma_last;
  if (start_pgoff + nr_pages - 1 < end_pgoff) end_pgoff = start_pgoff + nr_pages - 1;

  if (pmd_none(*fe->pmd)) {
    struct page *table = alloc_pages(GFP_KERNEL, 0);
    if (!table) return 0;  // the ordinary fault allocates its own table
    memset(page_address(table), 0, PAGE_SIZE);
    inc_zone_page_state(table, NR_PAGETABLE);
    smp_wmb();
    fe->prealloc_pte = (pte_t *)page_address(table);
  }

  fe->address = start;
  vma->vm_ops->map_pages(fe, start_pgoff, end_pgoff);
  int ret = 0;
  if (fe->prealloc_pte) {
    struct page *table = virt_to_page(fe->prealloc_pte);
    dec_zone_page_state(table, NR_PAGETABLE);
    __free_pages(table, 0);
    fe->prealloc_pte = nullptr;
  }
  if (fe->pte) {
    // fe->pte is at the last entry map_pages visited; step to the faulting address.
    pte_t *pte = pte_offset_map(fe->pmd, address);
    spin_unlock(fe->ptl);
    if (!pte_none(*pte)) ret = VM_FAULT_NOPAGE;
  }
  fe->address = address;
  fe->pte = nullptr;
  return ret;
}

// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
static int do_read_fault(struct fault_env *fe, unsigned long pgoff) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  unsigned long around = __atomic_load_n(&fault_around_bytes, __ATOMIC_RELAXED);  // once per fault
  if (vma->vm_ops->map_pages && around >> PAGE_SHIFT > 1) {
    int ret = do_fault_around(fe, pgoff, around);
    if (ret) return ret;
  }
  struct page *page = nullptr;
  void *entry;
  int ret = __do_fault(fe, pgoff, nullptr, &page, &entry);
  if (ret & VM_FAULT_STOP_MASK) return ret;
  ret |= alloc_set_pte(fe, nullptr, page);
  if (fe->pte) spin_unlock(fe->ptl);
  unlock_page(page);
  if (ret & VM_FAULT_STOP_MASK) put_page(page);
  return ret;
}

// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
static int do_cow_fault(struct fault_env *fe, unsigned long pgoff) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
  struct page *new_page = alloc_user_page(vma, fe->address);
  if (!new_page) return VM_FAULT_OOM;
  struct mem_cgroup *memcg;
  if (mem_cgroup_try_charge(new_page, vma->vm_mm, GFP_KERNEL, &memcg, false)) {
    put_page(new_page);
    return VM_FAULT_OOM;
  }
  struct page *page = nullptr;
  void *entry = nullptr;
  int ret = __do_fault(fe, pgoff, new_page, &page, &entry);
  if (ret & VM_FAULT_STOP_MASK) {
    mem_cgroup_cancel_charge(new_page, memcg, false);
    put_page(new_page);
    return ret;
  }
  if (!(ret & VM_FAULT_ENTRY_LOCKED)) copy_user_highpage(new_page, page, fe->address, vma);
  SetPageUptodate(new_page);
  ret |= alloc_set_pte(fe, memcg, new_page);
  if (fe->pte) spin_unlock(fe->ptl);
  if (!(ret & VM_FAULT_ENTRY_LOCKED)) {
    unlock_page(page);
    put_page(page);
  }
  if (ret & VM_FAULT_STOP_MASK) {
    mem_cgroup_cancel_charge(new_page, memcg, false);
    put_page(new_page);
  }
  return ret;
}

// The table lock travels in fe->ptl from the step that takes it to the one that drops it,
// which the lock analysis cannot follow.
static int do_shared_fault(struct fault_env *fe, unsigned long pgoff) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct vm_area_struct *vma = fe->vma;
  struct page *page = nullptr;
  void *entry;
  int ret = __do_fault(fe, pgoff, nullptr, &page, &entry);
  if (ret & VM_FAULT_STOP_MASK) return ret;
  if (vma->vm_ops->page_mkwrite) {
    unlock_page(page);
    int tmp = do_page_mkwrite(vma, page, fe->address);
    if (!tmp || (tmp & VM_FAULT_NOTIFY_MASK)) {
      put_page(page);
      return tmp;
    }
  }
  ret |= alloc_set_pte(fe, nullptr, page);
  if (fe->pte) spin_unlock(fe->ptl);
  if (ret & VM_FAULT_STOP_MASK) {
    unlock_page(page);
    put_page(page);
    return ret;
  }
  bool dirtied = set_page_dirty(page);
  struct address_space *mapping = (struct address_space *)page_rmapping(page);
  unlock_page(page);
  if ((dirtied || vma->vm_ops->page_mkwrite) && mapping) balance_dirty_pages_ratelimited(mapping);
  if (!vma->vm_ops->page_mkwrite && vma->vm_file) file_update_time(vma->vm_file);  // special mappings have no file
  return ret;  // the page's reference now belongs to the mapping
}

static int do_fault(struct fault_env *fe) {
  struct vm_area_struct *vma = fe->vma;
  if (!vma->vm_ops->fault) return VM_FAULT_SIGBUS;
  unsigned long pgoff = vma->vm_pgoff + ((fe->address - vma->vm_start) >> PAGE_SHIFT);
  if (!(fe->flags & FAULT_FLAG_WRITE)) return do_read_fault(fe, pgoff);
  if (!(vma->vm_flags & VM_SHARED)) return do_cow_fault(fe, pgoff);
  return do_shared_fault(fe, pgoff);
}

// ---- Entry ----

static int handle_pte_fault(struct fault_env *fe) {
  pte_t orig = 0;
  if (!pmd_none(*fe->pmd)) {
    fe->pte = pte_offset_map(fe->pmd, fe->address);
    orig = __atomic_load_n(fe->pte, __ATOMIC_RELAXED);
    if (pte_none(orig)) fe->pte = nullptr;
  }
  if (!fe->pte) return fe->vma->vm_ops ? do_fault(fe) : do_anonymous_page(fe);
  if (!pte_present(orig)) return do_swap_page(fe, orig);
  return handle_pte_fault_present(fe, orig);
}

int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags) {
  count_vm_event(PGFAULT);
  // The memory-cgroup controller is disabled on this system: no cgroup event and no OOM state
  // around user faults.
  struct fault_env fe = {};
  fe.vma = vma;
  fe.address = address;
  fe.flags = flags;
  fe.pmd = pmd_offset(vma->vm_mm->pgd, address);
  fe.ptl = &vma->vm_mm->page_table_lock;
  if (pmd_bad(*fe.pmd)) {
    pmd_clear_bad(fe.pmd);
    return 0;
  }
  return handle_pte_fault(&fe);
}

// ---- Reports ----

void print_vma_addr(const char *prefix, unsigned long ip) {
  if (preempt_count()) return;  // may not sleep for the lock or the buffer
  struct mm_struct *mm = current->mm;
  if (!mm) return;
  down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = find_vma(mm, ip);
  if (vma && vma->vm_start <= ip && vma->vm_file) {
    char *buf = (char *)__get_free_pages(GFP_KERNEL, 0);
    if (buf) {
      char *p = file_path(vma->vm_file, buf, PAGE_SIZE);
      if (IS_ERR(p)) p = (char *)"?";
      const char *name = p;
      for (const char *c = p; *c; c++)
        if (*c == '/') name = c + 1;
      printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
      free_pages((unsigned long)buf, 0);
    }
  }
  up_read(&mm->mmap_sem);
}
