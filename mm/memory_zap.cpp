// Tearing mappings down: the gather that holds unmapped pages until the TLB is flushed, zapping
// the entries of a range, unmapping a file range from every area, and freeing page tables that no
// area needs any more.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/vma.h>
#include <vorex/vmstat.h>

// The embedded batch shares the head of a page batch; only its first 8 slots exist.
static struct mmu_gather_batch *local_batch(struct mmu_gather *tlb) { return (struct mmu_gather_batch *)&tlb->local; }

// ---- The gather ----

static void tlb_reset_range(struct mmu_gather *tlb) {
  // A full teardown keeps start and end at ~0ul, so the end test in tlb_flush_tlb_only never skips
  // its flush.
  if (tlb->fullmm) {
    tlb->start = tlb->end = ~0ul;
  } else {
    // Otherwise the range starts empty (start at TASK_SIZE, end at 0) and tlb_add_range widens it;
    // an end of 0 means nothing needs a flush.
    tlb->start = TASK_SIZE;
    tlb->end = 0;
  }
}

// Widens the pending range to cover the page at address; for example, from the empty range, adding
// 0x1000 gives start 0x1000 and end 0x2000. The address is kept so that a caller that flushes can
// reopen the range after the reset.
static void tlb_add_range(struct mmu_gather *tlb, unsigned long address) {
  if (address < tlb->start) tlb->start = address;
  if (address + PAGE_SIZE > tlb->end) tlb->end = address + PAGE_SIZE;
  tlb->addr = address;
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end) {
  tlb->mm = mm;
  // Full teardown only for start 0 and end ~0ul: end + 1 then wraps to 0, so start | (end + 1) is
  // 0.
  tlb->fullmm = !(start | (end + 1));
  tlb->need_flush_all = 0;
  tlb->local.next = nullptr;
  tlb->local.nr = 0;
  tlb->local.max = MMU_GATHER_BUNDLE;
  // Pages first go into the embedded batch; more batches are linked behind it only when it fills.
  tlb->active = local_batch(tlb);
  tlb->batch_count = 0;
  tlb->page_size = 0;
  tlb_reset_range(tlb);
}

static bool tlb_next_batch(struct mmu_gather *tlb) {
  // A batch linked on an earlier pass is reused, since tlb_flush_free only empties batches and
  // rewinds active to the embedded one.
  struct mmu_gather_batch *batch = tlb->active->next;
  if (batch) {
    tlb->active = batch;
    return true;
  }
  if (tlb->batch_count == MAX_GATHER_BATCH_COUNT) return false;
  // The allocation must not sleep: this runs from zap_pte_range under page_table_lock. Past
  // MAX_GATHER_BATCH_COUNT, or when it fails, the caller must flush to make room.
  batch = (struct mmu_gather_batch *)__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
  if (!batch) return false;
  tlb->batch_count++;
  batch->next = nullptr;
  batch->nr = 0;
  batch->max = MAX_GATHER_BATCH;
  tlb->active->next = batch;
  tlb->active = batch;
  return true;
}

bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, unsigned int page_size) {
  // The first page fixes the gather's page size. A page of another size, or one that finds every
  // batch full, is not queued and true is returned.
  if (!tlb->page_size)
    tlb->page_size = page_size;
  else if (page_size != tlb->page_size)
    return true;
  struct mmu_gather_batch *batch = tlb->active;
  if (batch->nr == batch->max) {
    if (!tlb_next_batch(tlb)) return true;
    batch = tlb->active;
  }
  batch->pages[batch->nr++] = page;
  return false;
}

static void tlb_flush_tlb_only(struct mmu_gather *tlb) {
  // Only the whole address space is flushed; the recorded range just tells whether any entry was
  // cleared since the last reset.
  if (!tlb->end) return;
  flush_tlb_mm(tlb->mm);
  tlb_reset_range(tlb);
}

static void tlb_flush_free(struct mmu_gather *tlb) {
  // Batches fill in order, so the first empty one ends the walk. The pages are released only here,
  // after the TLB flush.
  for (struct mmu_gather_batch *batch = local_batch(tlb); batch && batch->nr; batch = batch->next) {
    free_pages_and_swap_cache(batch->pages, batch->nr);
    batch->nr = 0;
  }
  tlb->active = local_batch(tlb);
}

void tlb_flush_mmu(struct mmu_gather *tlb) {
  // The TLB goes first, so that no CPU can still reach a page through a stale entry once it is
  // freed.
  tlb_flush_tlb_only(tlb);
  tlb_flush_free(tlb);
}

// Queues a page that must not be lost: a full gather is flushed and the page queued again.
static void tlb_remove_page(struct mmu_gather *tlb, struct page *page) {
  if (__tlb_remove_page_size(tlb, page, PAGE_SIZE)) {
    tlb_flush_mmu(tlb);
    tlb->page_size = PAGE_SIZE;
    // The flush reset the range: re-adding the last address keeps the next flush from being
    // skipped for this page.
    tlb_add_range(tlb, tlb->addr);
    __tlb_remove_page_size(tlb, page, PAGE_SIZE);
  }
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long, unsigned long) {
  tlb_flush_mmu(tlb);
  struct mmu_gather_batch *next;
  // The embedded batch is part of the gather itself; only the pages linked behind it were
  // allocated.
  for (struct mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
    next = batch->next;
    free_pages((unsigned long)batch, 0);
  }
  tlb->local.next = nullptr;
}

// ---- Zapping entries ----

// Zaps [addr, end) within one table; returns where it stopped (end when done).
static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pgd_t *pmd,
                                   unsigned long addr, unsigned long end, struct zap_details *details) {
  struct mm_struct *mm = tlb->mm;
  for (;;) {
    // Counter changes are summed per pass and applied once while the lock is still held.
    long rss[NR_MM_COUNTERS] = {};
    bool force_flush = false;
    struct page *pending = nullptr;
    {
      spin_guard g(&mm->page_table_lock);
      pte_t *pte = pte_offset_map(pmd, addr);
      for (; addr != end; addr += PAGE_SIZE, pte++) {
        pte_t ptent = *pte;
        if (pte_none(ptent)) continue;
        if (pte_present(ptent)) {
          struct page *page = vm_normal_page(vma, addr, ptent);
          if (details && page) {
            // Private copies stay when only the file's own pages are to go.
            if (details->check_mapping && details->check_mapping != page_rmapping(page)) continue;
            if (details->ignore_dirty && !PageAnon(page) && pte_dirty(ptent)) continue;
          }
          // The entry is cleared before the page loses its reverse-map count, so a walker can no
          // longer reach it through this entry.
          ptent = ptep_get_and_clear(mm, addr, pte);
          tlb_add_range(tlb, addr);
          // A raw frame has no page to count or release: clearing the entry is all.
          if (!page) continue;
          if (!PageAnon(page)) {
            if (pte_dirty(ptent)) {
              // No CPU may keep writing through a stale entry once the page is marked dirty.
              force_flush = true;
              set_page_dirty(page);
            }
            if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ)) mark_page_accessed(page);
          }
          rss[mm_counter(page)]--;
          page_remove_rmap(page, false);
          // A map count below -1 means more unmaps than maps, as a page mapped once reads 0 here
          // (reuse_swap_page adds 1 to the raw count).
          if (atomic_read(&page->page_map_count) < -1) print_bad_pte(vma, addr, ptent, page);
          // The entry is already cleared but the gather is full: the page is held in pending, addr
          // moves past it, and the loop ends so the pages are freed after the lock is dropped.
          if (__tlb_remove_page_size(tlb, page, PAGE_SIZE)) {
            force_flush = true;
            pending = page;
            addr += PAGE_SIZE;
            break;
          }
          continue;
        }
        // A swap entry.
        if (details && !details->check_swap_entries) continue;
        rss[MM_SWAPENTS]--;
        // A swap entry that free_swap_and_cache does not accept is reported as a bad entry, and is
        // still cleared.
        if (!free_swap_and_cache(pte_to_swp_entry(ptent))) print_bad_pte(vma, addr, ptent, nullptr);
        pte_clear(mm, addr, pte);
      }
      for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i]) add_mm_counter(mm, i, rss[i]);
      // The TLB is flushed before the lock is dropped, so no CPU writes to a page already marked
      // dirty; the pages are freed after the lock is dropped.
      if (force_flush) tlb_flush_tlb_only(tlb);
    }
    if (force_flush) {
      tlb_flush_free(tlb);
      if (pending) {
        tlb->page_size = PAGE_SIZE;
        // The range was reset by the flush; reopening it keeps the flush for the pending page from
        // being skipped.
        tlb_add_range(tlb, tlb->addr);
        __tlb_remove_page_size(tlb, pending, PAGE_SIZE);
      }
    }
    // Otherwise a new pass starts from the address where the last one stopped.
    if (addr == end) return end;
  }
}

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                      struct zap_details *details) {
  // The cache is flushed over the whole area, not only the range, before any entry goes; a full
  // teardown skips this.
  if (!tlb->fullmm) flush_cache_range(vma, vma->vm_start, vma->vm_end);
  pgd_t *pmd = pmd_offset(vma->vm_mm->pgd, addr);
  do {
    unsigned long next = pgd_addr_end(addr, end);
    if (!pmd_none(*pmd)) {
      // A malformed table entry is cleared, not walked.
      if (pmd_bad(*pmd))
        pmd_clear_bad(pmd);
      else
        zap_pte_range(tlb, vma, pmd, addr, next, details);
    }
    // Long ranges give up the CPU between tables.
    _cond_resched();
    addr = next;
    pmd++;
  } while (addr != end);
}

static void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                             unsigned long end_addr, struct zap_details *details) {
  // Clamped to the area: for an area [0x1000, 0x5000) and a range [0x3000, 0x9000), only [0x3000,
  // 0x5000) is zapped.
  unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
  unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
  if (start >= end) return;
  unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr) {
  // Stops at the first area that starts at or past end_addr.
  for (; vma && vma->vm_start < end_addr; vma = vma->vm_next) unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
}

static void update_hiwater_rss(struct mm_struct *mm) {
  // The peak is taken before the zap lowers the resident count.
  unsigned long rss = get_mm_rss(mm);
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size, struct zap_details *details) {
  struct mm_struct *mm = vma->vm_mm;
  unsigned long end = start + size;
  struct mmu_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  update_hiwater_rss(mm);
  for (; vma && vma->vm_start < end; vma = vma->vm_next) unmap_single_vma(&tlb, vma, start, end, details);
  tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                           struct zap_details *details) {
  struct mm_struct *mm = vma->vm_mm;
  unsigned long end = address + size;
  struct mmu_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, address, end);
  update_hiwater_rss(mm);
  unmap_single_vma(&tlb, vma, address, end, details);
  tlb_finish_mmu(&tlb, address, end);
}

int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size) {
  // Only raw-frame areas qualify, and the range must lie wholly within the area; otherwise nothing
  // is zapped and -1 is returned.
  if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP)) return -1;
  zap_page_range_single(vma, address, size, nullptr);
  return 0;
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen, int even_cows) {
  unsigned long long begin = (unsigned long long)holebegin, len = (unsigned long long)holelen;
  // A hole starting past the last page index holds no page; taken modulo the index width it
  // would unmap (with even_cows, drop the private copies of) pages it does not cover.
  if (begin >> PAGE_SHIFT > 0xFFFFFFFFull) return;
  unsigned long first = (unsigned long)(begin >> PAGE_SHIFT);
  unsigned long count = (unsigned long)((len + PAGE_SIZE - 1) >> PAGE_SHIFT);
  // A hole reaching past the last 32-bit page index covers every index to the end.
  if ((begin + len + PAGE_SIZE - 1) >> PAGE_SHIFT > 0xFFFFFFFFull) count = 0ul - first;
  // A zero length means the hole runs to the end: with 4 KiB pages, begin 0x5000 gives first 5,
  // count 0 and last 4, which is below first and becomes ~0ul.
  unsigned long last = first + count - 1;
  if (last < first) last = ~0ul;

  struct zap_details details = {};
  // With even_cows no mapping is matched, so private copies inside the hole go too.
  details.check_mapping = even_cows ? nullptr : mapping;
  details.first_index = first;
  details.last_index = last;

  // The write hold keeps the interval tree and every area in it in place during the walk.
  down_write(&mapping->i_mmap_rwsem);
  if (mapping->i_mmap.rb_node) {
    struct vm_area_struct *vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, first, last) {
      // The area's first and last file page indexes: vm_pgoff 10 over 4 pages covers 10 to 13, so
      // a hole from 12 zaps 2 pages starting 2 pages into the area.
      unsigned long vba = vma->vm_pgoff;
      unsigned long vea = vba + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
      unsigned long zba = first < vba ? vba : first;
      unsigned long zea = last > vea ? vea : last;
      zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
                            (zea - zba + 1) << PAGE_SHIFT, &details);
    }
  }
  up_write(&mapping->i_mmap_rwsem);
}

// ---- Freeing tables ----

static void free_pte_range(struct mmu_gather *tlb, pgd_t *pmd, unsigned long addr) {
  // The table entry holds the table's kernel address, which gives its page.
  struct page *table = virt_to_page((void *)*pmd);
  *pmd = (pgd_t)invalid_pte_table;
  // Recording the address keeps the flush from being skipped; the table page is freed only after
  // the TLB flush.
  tlb_add_range(tlb, addr);
  dec_zone_page_state(table, NR_PAGETABLE);
  tlb_remove_page(tlb, table);
  atomic_long_add(-1, &tlb->mm->nr_ptes);
}

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling) {
  // A table spans PGDIR_SIZE and is freed only when all its reach lies within [floor, ceiling); a
  // table that is partly below floor is skipped, and wrapping to 0 leaves nothing.
  addr &= ~(PGDIR_SIZE - 1);
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr) return;
  }
  // A ceiling of 0 means the top of the address space; ceiling - 1 then wraps to ~0ul in the test
  // below.
  if (ceiling) {
    ceiling &= ~(PGDIR_SIZE - 1);
    if (!ceiling) return;
  }
  // The last table is dropped when end reaches past ceiling, as an area above it may still use
  // that table.
  if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
  if (addr > end - 1) return;
  pgd_t *pmd = pmd_offset(tlb->mm->pgd, addr);
  do {
    unsigned long next = pgd_addr_end(addr, end);
    if (!pmd_none(*pmd)) {
      if (pmd_bad(*pmd))
        pmd_clear_bad(pmd);
      else
        free_pte_range(tlb, pmd, addr);
    }
    addr = next;
    pmd++;
  } while (addr != end);
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling) {
  while (vma) {
    struct vm_area_struct *next = vma->vm_next;
    unsigned long addr = vma->vm_start;
    // Unlinking from the reverse maps comes before the tables go, so no walker reaches an area
    // whose tables are gone.
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
    // Neighbours within one table's reach share the walk.
    while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
      vma = next;
      next = vma->vm_next;
      unlink_anon_vmas(vma);
      unlink_file_vma(vma);
    }
    // The next area's start is the ceiling, so a table it may still use is kept.
    free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
    vma = next;
  }
}
