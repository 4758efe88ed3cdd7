// User page tables: the one store rule for entries, table allocation, the entry operations of
// faults and reverse mapping, the page behind an entry, and the reports for corrupt entries.
//
// The MIPS TLB maps an even and an odd page together, so the entries at 2k and 2k + 1 of a table
// are partners: a global entry makes its empty partner global too, and clearing an entry keeps
// the global bit when the partner has it. No hardware table walker exists on this core, so
// nothing needs pausing while an entry is cleared.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmdebug.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/vmstat.h>

static pte_t *buddy_of(pte_t *ptep) { return (pte_t *)((unsigned long)ptep ^ sizeof(pte_t)); }

void set_pte_at(struct mm_struct *, unsigned long addr, pte_t *ptep, pte_t pte) {
  pte_t old = *ptep;
  // A frame newly visible to user space may have lines of its kernel view in the other colour.
  if (pte_present(pte) && (!pte_present(old) || pte_pfn(old) != pte_pfn(pte))) __update_cache(addr, pte);
  __atomic_store_n(ptep, pte, __ATOMIC_RELAXED);
  if (pte & _PAGE_GLOBAL) {
    pte_t zero = 0;
    __atomic_compare_exchange_n(buddy_of(ptep), &zero, _PAGE_GLOBAL, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
  }
}

void pte_clear(struct mm_struct *, unsigned long, pte_t *ptep) {
  __atomic_store_n(ptep, (*buddy_of(ptep) & _PAGE_GLOBAL) ? _PAGE_GLOBAL : 0u, __ATOMIC_RELAXED);
}

pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep) {
  pte_t old = *ptep;
  pte_clear(mm, addr, ptep);
  return old;
}

// ---- Resident counters ----

int mm_counter(struct page *page) {
  if (PageAnon(page)) return MM_ANONPAGES;
  return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
void add_mm_counter(struct mm_struct *mm, int member, long value) { atomic_long_add(value, &mm->rss_stat[member]); }
long get_mm_counter(struct mm_struct *mm, int member) {
  long v = atomic_long_read(&mm->rss_stat[member]);
  return v < 0 ? 0 : v;  // counters are updated racily per table; never report below zero
}
unsigned long get_mm_rss(struct mm_struct *mm) {
  return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}

// ---- Table pages ----

int __pte_alloc(struct mm_struct *mm, pgd_t *pmd, unsigned long address) {
  long refused;
  if (fault_point("mm.pte_alloc", &address, &refused)) return -ENOMEM;
  struct page *page = alloc_pages(GFP_KERNEL, 0);
  if (!page) return -ENOMEM;
  void *table = page_address(page);
  memset(table, 0, PAGE_SIZE);
  inc_zone_page_state(page, NR_PAGETABLE);
  // The cleared table must be visible before a lock-free walker can find it in the directory.
  smp_wmb();
  bool used = false;
  {
    spin_guard g(&mm->page_table_lock);
    if (pmd_none(*pmd)) {
      atomic_long_add(1, &mm->nr_ptes);
      *pmd = (pgd_t)table;
      used = true;
    }
  }
  if (!used) {
    dec_zone_page_state(page, NR_PAGETABLE);
    __free_pages(page, 0);
  }
  return 0;
}

int __pte_alloc_kernel(pgd_t *pmd, unsigned long) {
  unsigned long table = __get_free_pages(GFP_KERNEL | __GFP_REPEAT | __GFP_ZERO, 0);
  if (!table) return -ENOMEM;
  smp_wmb();
  bool used = false;
  {
    spin_guard g(&init_mm.page_table_lock);
    if (pmd_none(*pmd)) {
      *pmd = table;
      used = true;
    }
  }
  if (!used) free_pages(table, 0);
  return 0;
}

// ---- Entry operations ----

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int) {
  if (*ptep == entry) return 0;
  set_pte_at(vma->vm_mm, address, ptep, entry);
  flush_tlb_page(vma, address);
  return 1;
}

int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  if (!pte_young(*ptep)) return 0;
  set_pte_at(vma->vm_mm, address, ptep, pte_mkold(*ptep));
  flush_tlb_page(vma, address);
  return 1;
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  pte_t old = ptep_get_and_clear(vma->vm_mm, address, ptep);
  flush_tlb_page(vma, address);
  return old;
}

// ---- The page behind an entry ----

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte) {
  unsigned long pfn = pte_pfn(pte);
  if (vma->vm_flags & VM_MIXEDMAP) return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
  if (vma->vm_flags & VM_PFNMAP) {
    if (pfn == vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT)) return nullptr;  // linear remap
    // Only a private writable mapping can hold a copy-on-write copy with a page behind it.
    if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE) return nullptr;
  }
  if (is_zero_pfn(pfn)) return nullptr;
  if (pfn > highest_memmap_pfn) {
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

// ---- Reports ----

void pgd_clear_bad(pgd_t *pgd) { printk("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, *pgd); }
void pud_clear_bad(pgd_t *pud) { printk("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, *pud); }
// Resets the entry to empty; the page it pointed at is not freed (it may not be a table at all).
void pmd_clear_bad(pgd_t *pmd) {
  printk("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, *pmd);
  *pmd = (pgd_t)invalid_pte_table;
}

// A burst of 60 reports, then quiet for the rest of that minute.
static struct {
  unsigned long resume;  // end of the current burst's minute
  unsigned long nr_shown;
  unsigned long nr_unshown;
} bad_pte_limit;

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page) {
  if (bad_pte_limit.nr_shown == 60) {
    if (time_before(jiffies, bad_pte_limit.resume)) {
      bad_pte_limit.nr_unshown++;
      return;
    }
    if (bad_pte_limit.nr_unshown) {
      printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", bad_pte_limit.nr_unshown);
      bad_pte_limit.nr_unshown = 0;
    }
    bad_pte_limit.nr_shown = 0;
  }
  if (bad_pte_limit.nr_shown++ == 0) bad_pte_limit.resume = jiffies + 60 * HZ;

  struct mm_struct *mm = vma->vm_mm;
  pgd_t pmd = mm && mm->pgd ? *pmd_offset(mm->pgd, addr) : 0;
  struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
  unsigned long index = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
         (unsigned long long)pte, (unsigned long long)pmd);
  if (page) dump_page(page, "bad pte");
  printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr, vma->vm_flags,
         (void *)vma->anon_vma, (void *)mapping, index);
  printk(KERN_ALERT "file:%pD fault:%pf mmap:%pf readpage:%pf\n", (void *)vma->vm_file,
         vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
         vma->vm_file && vma->vm_file->f_op ? (void *)vma->vm_file->f_op->mmap : nullptr,
         mapping && mapping->a_ops ? (void *)mapping->a_ops->readpage : nullptr);
  dump_stack();
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}
