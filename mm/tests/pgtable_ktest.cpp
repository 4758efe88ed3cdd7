// Tearing mappings down: zapping ranges, unmapping file ranges, the gather's capacity, freeing
// page tables shared by neighbouring areas, and the reports for corrupt entries.
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/timer.h>
#include <vorex/printk.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

#include "fault_fixture.h"

using namespace fault_test;

namespace {

constexpr unsigned long A = 0x00800000;
constexpr unsigned int W = FAULT_FLAG_WRITE | FAULT_FLAG_USER;
constexpr unsigned int R = FAULT_FLAG_USER;

int file_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct test_file *f = (struct test_file *)vma->vm_private_data;
  if (vmf->pgoff >= (unsigned long)kFilePages) return VM_FAULT_SIGBUS;
  vmf->page = f->pages[vmf->pgoff];
  get_page(vmf->page);
  return 0;
}
const struct vm_operations_struct file_ops = {.fault = file_fault};

// Takes vma out of the space's list, as munmap detaches areas before freeing their tables.
void detach(struct space &s, struct vm_area_struct *vma) {
  vma_unlink(s.mm, vma);
  vma->vm_next = vma->vm_prev = nullptr;
}

void unmap_and_free(struct space &s, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling) {
  struct mmu_gather tlb;
  tlb_gather_mmu(&tlb, s.mm, vma->vm_start, vma->vm_end);
  unmap_vmas(&tlb, vma, vma->vm_start, vma->vm_end);
  free_pgtables(&tlb, vma, floor, ceiling);
  tlb_finish_mmu(&tlb, vma->vm_start, vma->vm_end);
}

}  // namespace

// A table shared with a neighbour survives the first unmap and goes with the neighbour's.
KTEST_LATE(pgtable, shared_table_survives_the_first_unmap) {
  space s;
  KASSERT_TRUE(s.init());
  const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  struct vm_area_struct *a = s.add(A, A + 0x2000, flags);
  struct vm_area_struct *b = s.add(A + 0x10000, A + 0x11000, flags);
  KEXPECT_EQ(0, s.fault(a, A, W));
  KEXPECT_EQ(0, s.fault(a, A + 0x1000, W));
  KEXPECT_EQ(0, s.fault(b, A + 0x10000, W));
  KEXPECT_EQ(1l, atomic_long_read(&s.mm->nr_ptes));

  detach(s, a);
  unmap_and_free(s, a, 0, b->vm_start);
  KEXPECT_EQ(1l, atomic_long_read(&s.mm->nr_ptes));
  KEXPECT_TRUE(!pmd_none(s.mm->pgd[pgd_index(A)]));
  KEXPECT_TRUE(pte_none(s.pte(A)) && pte_none(s.pte(A + 0x1000)));
  KEXPECT_TRUE(pte_present(s.pte(A + 0x10000)));
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_ANONPAGES));

  detach(s, b);
  unmap_and_free(s, b, 0, 0);  // no neighbour left on either side
  KEXPECT_EQ(0l, atomic_long_read(&s.mm->nr_ptes));
  KEXPECT_TRUE(pmd_none(s.mm->pgd[pgd_index(A)]));
  KEXPECT_EQ(0l, get_mm_counter(s.mm, MM_ANONPAGES));
}

// One gather holds 8 + 9 x 1021 pages; the next one asks for a flush.
KTEST_LATE(pgtable, gather_capacity) {
  struct page *page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(page != nullptr);
  struct mmu_gather tlb;
  tlb_gather_mmu(&tlb, &init_mm, 0, ~0ul);
  KEXPECT_TRUE(tlb.fullmm);
  int queued = 0;
  while (queued < 10000) {
    get_page(page);
    if (__tlb_remove_page_size(&tlb, page, PAGE_SIZE)) {
      put_page(page);
      break;
    }
    queued++;
  }
  KEXPECT_EQ(8 + 9 * 1021, queued);
  KEXPECT_EQ(9u, tlb.batch_count);
  tlb_finish_mmu(&tlb, 0, ~0ul);
  KEXPECT_EQ(1, page_count(page));
  KEXPECT_TRUE(tlb.local.next == nullptr);
  put_page(page);
}

// Zapping more pages than one gather holds flushes mid-way and goes on.
KTEST_LATE(pgtable, zap_past_one_gather) {
  space s;
  KASSERT_TRUE(s.init());
  const unsigned long n = 10000;
  struct vm_area_struct *vma = s.add(A, A + n * PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
  long free_before = (long)global_page_state(NR_FREE_PAGES);
  for (unsigned long i = 0; i < n; i++)
    if (s.fault(vma, A + i * PAGE_SIZE, W)) break;
  KEXPECT_EQ((long)n, get_mm_counter(s.mm, MM_ANONPAGES));
  zap_page_range(vma, A, n * PAGE_SIZE, nullptr);
  KEXPECT_EQ(0l, get_mm_counter(s.mm, MM_ANONPAGES));
  KEXPECT_EQ((unsigned long)n, s.mm->hiwater_rss);
  int left = 0;
  for (unsigned long i = 0; i < n; i++) left += !pte_none(s.pte(A + i * PAGE_SIZE));
  KEXPECT_EQ(0, left);
  lru_add_drain();
  // Every page came back (tables stay until the teardown).
  KEXPECT_TRUE((long)global_page_state(NR_FREE_PAGES) > free_before - 1000);
}

// Drivers may zap only inside a raw-frame area.
KTEST_LATE(pgtable, zap_vma_ptes_checks) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *plain = s.add(A, A + 0x2000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
  struct vm_area_struct *raw = s.add(A + 0x4000, A + 0x6000, VM_READ | VM_SHARED | VM_PFNMAP | VM_IO);
  KEXPECT_EQ(0, s.fault(plain, A, W));
  KEXPECT_EQ(-1, zap_vma_ptes(plain, A, PAGE_SIZE));
  KEXPECT_TRUE(pte_present(s.pte(A)));
  KEXPECT_EQ(-1, zap_vma_ptes(raw, A + 0x5000, 0x2000));  // past the end
  KEXPECT_EQ(-1, zap_vma_ptes(raw, A + 0x3000, 0x1000));  // before the start
  raw->vm_pgoff = 0x10406;
  set_pte_at(s.mm, A + 0x4000, pte_offset(s.mm->pgd, A + 0x4000), pfn_pte(0x10406, raw->vm_page_prot | _CACHE_UNCACHED));
  KEXPECT_EQ(0, zap_vma_ptes(raw, A + 0x4000, 0x2000));
  KEXPECT_TRUE(pte_none(s.pte(A + 0x4000)));
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_ANONPAGES));  // a raw frame has no page to count
}

// Unmapping a file range: private copies stay unless even_cows; a hole past 2^44 bytes covers
// every index to the end.
KTEST_LATE(pgtable, unmap_mapping_range_cases) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  static const struct {
    long long begin, len;
    int even_cows;
    int first, last;  // file pages unmapped (inclusive; -1: none)
    bool copy_kept;   // the private copy of page 2
  } cases[] = {
      {0, 0, 0, 0, 15, true},                          // 0 length: to the end
      {0, 0, 1, 0, 15, false},                         // and the copies with it
      {3 * 4096, 2 * 4096, 0, 3, 4, true},             // a middle range
      {5 * 4096 + 1, 4096, 0, 5, 5, true},             // the length counts whole pages from the first
      {5 * 4096, 1ll << 45, 0, 5, 15, true},           // past 2^44
      {1ll << 44, 4096, 1, -1, -1, true},              // beyond every page index: nothing, copies kept
  };
  for (const auto &c : cases) {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma =
        s.add(A, A + kFilePages * PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, &file_ops, &f);
    for (int i = 0; i < kFilePages; i++) KEXPECT_EQ(0, s.fault(vma, A + i * PAGE_SIZE, i == 2 ? W : R));
    unmap_mapping_range(&f.mapping, c.begin, c.len, c.even_cows);
    for (int i = 0; i < kFilePages; i++) {
      bool gone = i >= c.first && i <= c.last && c.first >= 0;
      if (i == 2) gone = gone && !c.copy_kept;
      KEXPECT_EQ(!gone, pte_present(s.pte(A + i * PAGE_SIZE)));
    }
    s.teardown();
    down_write(&f.mapping.i_mmap_rwsem);
    vma_interval_tree_remove(vma, &f.mapping.i_mmap);
    up_write(&f.mapping.i_mmap_rwsem);
  }
  f.release();
}

// Fork's copy of a shared mapping makes the child's entries clean; the pages stay shared.
KTEST_LATE(pgtable, copy_of_a_shared_mapping_is_clean) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  {
    space parent, child;
    KASSERT_TRUE(parent.init());
    KASSERT_TRUE(child.init());
    const unsigned long flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
    struct vm_area_struct *pv = parent.add(A, A + kFilePages * PAGE_SIZE, flags, &file_ops, &f);
    child.add(A, A + kFilePages * PAGE_SIZE, flags, &file_ops, &f);
    pv->vm_flags |= VM_MIXEDMAP;  // copied entry by entry, as a raw-frame area would be
    KEXPECT_EQ(0, parent.fault(pv, A, W));
    pte_t pp = parent.pte(A);
    KEXPECT_TRUE(pte_dirty(pp) && pte_write(pp));
    KEXPECT_EQ(0, copy_page_range(child.mm, parent.mm, pv));
    pte_t cp = child.pte(A);
    KEXPECT_EQ(pte_pfn(pp), pte_pfn(cp));
    KEXPECT_TRUE(!pte_dirty(cp) && pte_write(cp));  // shared: no copy-on-write, but clean
    KEXPECT_EQ(pp, parent.pte(A));                    // the parent's entry is untouched
    KEXPECT_EQ(1l, get_mm_counter(child.mm, MM_FILEPAGES));
    KEXPECT_EQ(1, atomic_read(&f.pages[0]->page_map_count));
  }
  f.release();
}

// A frame past the page array is reported and treated as having no page; 60 reports a minute,
// the rest counted and summed up once the minute is over. Run alone: the console is checked for
// the report lines and exactly one "1 messages suppressed" line.
KTEST_ALONE(pgtable_bad_map, corrupt_frame_reports_are_rate_limited) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *vma = s.add(A, A + 0x1000, VM_READ | VM_MAYREAD);
  KASSERT_EQ(0, __pte_alloc(s.mm, pmd_offset(s.mm->pgd, A), A));
  pte_t bad = pfn_pte(highest_memmap_pfn + 1, vma->vm_page_prot);
  set_pte_at(s.mm, A, pte_offset(s.mm->pgd, A), bad);
  KEXPECT_TRUE(vm_normal_page(vma, A, bad) == nullptr);  // report 1
  KEXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  zap_page_range(vma, A, PAGE_SIZE, nullptr);  // report 2; the entry goes, nothing is freed
  KEXPECT_TRUE(pte_none(s.pte(A)));
  KEXPECT_EQ(0ul, get_mm_rss(s.mm));
  for (int i = 0; i < 59; i++) print_bad_pte(vma, A, bad, nullptr);  // 60 shown, 1 suppressed
  msleep(61 * 1000);
  print_bad_pte(vma, A, bad, nullptr);  // after the minute: the suppressed count, then the report
}

// A physical range mapped by the area's owner: a read-only area takes the frames wherever asked
// (the vDSO data page is one); a private writable area only whole, as the linear remap its
// copy-on-write test relies on. The entries have no page behind them and go at teardown.
KTEST_LATE(pgtable, remap_pfn_range_cases) {
  static u8 frames[3 * PAGE_SIZE] __aligned(PAGE_SIZE);
  const unsigned long pfn = kaddr_to_pfn(frames);
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *ro = s.add(A, A + 2 * PAGE_SIZE, VM_READ | VM_MAYREAD);
  down_write(&s.mm->mmap_sem);
  KEXPECT_EQ(0, remap_pfn_range(ro, A + PAGE_SIZE, pfn, PAGE_SIZE, protection_map[VM_READ]));
  up_write(&s.mm->mmap_sem);
  KEXPECT_EQ(VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP,
             ro->vm_flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP));
  KEXPECT_TRUE(pte_none(s.pte(A)));
  KEXPECT_EQ(pfn_pte(pfn, protection_map[VM_READ]), s.pte(A + PAGE_SIZE));
  KEXPECT_TRUE(vm_normal_page(ro, A + PAGE_SIZE, s.pte(A + PAGE_SIZE)) == nullptr);

  const unsigned long B = A + 0x10000, pw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  struct vm_area_struct *priv = s.add(B, B + 3 * PAGE_SIZE, pw);
  down_write(&s.mm->mmap_sem);
  KEXPECT_EQ(-EINVAL, remap_pfn_range(priv, B, pfn, 2 * PAGE_SIZE, priv->vm_page_prot));
  KEXPECT_EQ(pw, priv->vm_flags);
  KEXPECT_TRUE(pte_none(s.pte(B)));
  KEXPECT_EQ(0, remap_pfn_range(priv, B, pfn, 3 * PAGE_SIZE - 100, priv->vm_page_prot));
  up_write(&s.mm->mmap_sem);
  KEXPECT_EQ(pfn, priv->vm_pgoff);
  for (int i = 0; i < 3; i++) KEXPECT_EQ(pfn + i, pte_pfn(s.pte(B + i * PAGE_SIZE)));
  KEXPECT_TRUE(vm_normal_page(priv, B + PAGE_SIZE, s.pte(B + PAGE_SIZE)) == nullptr);
}
