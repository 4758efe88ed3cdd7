// Reverse mapping on a test address space: anon_vma sharing between neighbours and across fork,
// the walks' answers (unmapping, accessed bits, cleaning for writeback) and where a page would be
// mapped in an area.
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/rmap.h>
#include <vorex/vmstat.h>

#include "vma_space.h"

using vmatest::space;
using vmatest::test_file;

namespace {
constexpr unsigned long A = 0x00400000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
}  // namespace

// An area's neighbour may lend it its anon_vma only when the two could be one area but for
// their protection.
KTEST_LATE(rmap, neighbours_share_an_anon_vma_only_when_compatible) {
  static const struct {
    unsigned long second_flags;
    unsigned long second_start;  // from A
    bool shared;
  } cases[] = {
      {VM_READ | VM_MAYREAD | VM_MAYWRITE, 0x1000, true},  // protection only
      {RW | VM_EXEC, 0x1000, true},
      {RW | VM_LOCKED, 0x1000, false},  // another flag
      {RW, 0x2000, false},              // not adjacent
  };
  for (const auto &c : cases) {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *first = s.map(A, A + 0x1000, RW);
    struct vm_area_struct *second = s.map(A + c.second_start, A + c.second_start + 0x1000, c.second_flags);
    KASSERT_TRUE(first && second);
    KASSERT_EQ(0, anon_vma_prepare(first));
    KASSERT_EQ(0, anon_vma_prepare(second));
    KEXPECT_EQ(c.shared, first->anon_vma == second->anon_vma);
    // Each area uses it as its own; a new root also counts itself as its parent.
    KEXPECT_EQ(c.shared ? 3u : 2u, first->anon_vma->degree);
    KEXPECT_TRUE(list_is_singular(&second->anon_vma_chain));
  }
}

// fork: an untouched area gives the child nothing; a touched one gives it its own anon_vma in
// the parent's family, and the family's root outlives every member.
KTEST_LATE(rmap, fork_family) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *touched = s.map(A, A + 0x2000, RW), *untouched = s.map(A + 0x4000, A + 0x5000, RW);
  KASSERT_TRUE(touched && untouched);
  KASSERT_EQ(0, anon_vma_prepare(touched));
  struct anon_vma *root = touched->anon_vma;

  space child;
  KASSERT_TRUE(child.init());
  struct vm_area_struct *c_touched = child.map(A, A + 0x2000, RW), *c_untouched = child.map(A + 0x4000, A + 0x5000, RW);
  KASSERT_TRUE(c_touched && c_untouched);
  c_touched->anon_vma = touched->anon_vma;  // what a copy of the record inherits
  KEXPECT_EQ(0, anon_vma_fork(c_untouched, untouched));
  KEXPECT_TRUE(c_untouched->anon_vma == nullptr);
  KEXPECT_TRUE(list_empty(&c_untouched->anon_vma_chain));
  KASSERT_EQ(0, anon_vma_fork(c_touched, touched));
  struct anon_vma *own = c_touched->anon_vma;
  KASSERT_TRUE(own && own != root);
  KEXPECT_TRUE(own->root == root && own->parent == root);
  KEXPECT_EQ(2, atomic_read(&root->refcount));  // the child's pin
  KEXPECT_EQ(3u, root->degree);                 // itself, the parent's area, the child anon_vma
  // The child's area is in both trees: a page of the parent reaches it.
  int links = 0;
  struct anon_vma_chain *avc;
  list_for_each_entry(avc, &c_touched->anon_vma_chain, same_vma) links++;
  KEXPECT_EQ(2, links);

  // The parent leaves first: the root stays for the child.
  s.unmap(touched);
  KEXPECT_EQ(2, atomic_read(&root->refcount));
  KEXPECT_EQ(2u, root->degree);
  // A grandchild of the child reuses nothing the child uses as its own.
  space grandchild;
  KASSERT_TRUE(grandchild.init());
  struct vm_area_struct *g = grandchild.map(A, A + 0x2000, RW);
  KASSERT_TRUE(g);
  KASSERT_EQ(0, anon_vma_fork(g, c_touched));
  // Neither the child's own anon_vma nor the root (still the parent of the child's) is free to
  // be taken over: the grandchild gets a new one.
  KEXPECT_TRUE(g->anon_vma != own && g->anon_vma != root && g->anon_vma->root == root);
  grandchild.unmap(g);
  child.unmap(c_touched);
}

namespace {
struct page_fixture {
  space s;
  struct page *page = nullptr;
  bool init() {
    if (!s.init()) return false;
    page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    return page != nullptr;
  }
  ~page_fixture() {
    if (page) {
      page->mapping = nullptr;
      __ClearPageSwapBacked(page);
      ClearPageMlocked(page);
      ClearPageDirty(page);
      __free_page(page);
    }
  }
};
}  // namespace

// try_to_unmap's answers for an anonymous page mapped once.
KTEST_LATE(rmap, try_to_unmap_codes) {
  static const struct {
    const char *what;
    unsigned long vma_flags;
    u32 pte_bits;
    bool page_dirty;
    int flags;
    int want;
    bool still_mapped;
  } cases[] = {
      {"locked area", RW | VM_LOCKED, 0, false, TTU_UNMAP, SWAP_MLOCK, true},
      {"recently used", RW, _PAGE_ACCESSED, false, TTU_UNMAP, SWAP_FAIL, true},
      {"lazily freed, clean", RW, 0, false, TTU_LZFREE, SWAP_LZFREE, false},
      {"lazily freed, dirty: needs swap", RW, 0, true, TTU_LZFREE, SWAP_FAIL, true},
      {"dirty entry: needs swap", RW, _PAGE_MODIFIED, false, TTU_LZFREE | TTU_IGNORE_ACCESS, SWAP_FAIL, true},
  };
  for (const auto &c : cases) {
    page_fixture f;
    KASSERT_TRUE(f.init());
    struct vm_area_struct *vma = f.s.map(A, A + 0x1000, c.vma_flags);
    KASSERT_TRUE(vma);
    KASSERT_TRUE(f.s.install(vma, A, f.page, _PAGE_WRITE | c.pte_bits));
    if (c.page_dirty) SetPageDirty(f.page);
    unsigned long anon_before = node_page_state_snapshot(&contig_page_data, NR_ANON_MAPPED);
    lock_page(f.page);
    int got = try_to_unmap(f.page, c.flags);
    unlock_page(f.page);
    if (got != c.want) printk("ktest: rmap: %s: try_to_unmap gave %d\n", c.what, got);
    KEXPECT_EQ(c.want, got);
    KEXPECT_EQ(c.still_mapped, page_mapped(f.page));
    KEXPECT_EQ(c.still_mapped, (*f.s.entry(A) & _PAGE_PRESENT) != 0);
    if (c.vma_flags & VM_LOCKED) KEXPECT_TRUE(PageMlocked(f.page));
    if (c.still_mapped) {
      KEXPECT_EQ(anon_before, node_page_state_snapshot(&contig_page_data, NR_ANON_MAPPED));
      f.s.uninstall(vma, A, f.page);
    } else {
      KEXPECT_EQ(anon_before - 1, node_page_state_snapshot(&contig_page_data, NR_ANON_MAPPED));
      KEXPECT_EQ(0l, atomic_long_read(&f.s.mm->rss_stat[MM_ANONPAGES]));
      KEXPECT_EQ(1, page_count(f.page));  // the mapping's reference went with the entry
    }
    if (PageMlocked(f.page)) clear_page_mlock(f.page);
  }
}

// A file page mapped in two areas: unmapping drops both entries and the file resident counts.
KTEST_LATE(rmap, try_to_unmap_file_page_everywhere) {
  page_fixture f;
  KASSERT_TRUE(f.init());
  test_file file;
  file.init();
  f.page->mapping = &file.mapping;
  f.page->index = 3;
  struct vm_area_struct *a = f.s.map(A, A + 0x4000, VM_READ | VM_SHARED, &file, 0);
  struct vm_area_struct *b = f.s.map(A + 0x10000, A + 0x12000, VM_READ, &file, 2);
  struct vm_area_struct *elsewhere = f.s.map(A + 0x20000, A + 0x21000, VM_READ, &file, 7);
  KASSERT_TRUE(a && b && elsewhere);
  unsigned long mapped_before = node_page_state_snapshot(&contig_page_data, NR_FILE_MAPPED);
  KASSERT_TRUE(f.s.install(a, A + 0x3000, f.page, 0));
  KASSERT_TRUE(f.s.install(b, A + 0x11000, f.page, 0));
  KEXPECT_EQ(mapped_before + 1, node_page_state_snapshot(&contig_page_data, NR_FILE_MAPPED));
  KEXPECT_EQ((unsigned long)A + 0x11000, page_address_in_vma(f.page, b));
  KEXPECT_EQ((unsigned long)-EFAULT, page_address_in_vma(f.page, elsewhere));
  lock_page(f.page);
  KEXPECT_EQ(SWAP_SUCCESS, try_to_unmap(f.page, TTU_IGNORE_ACCESS));
  unlock_page(f.page);
  KEXPECT_TRUE(!page_mapped(f.page));
  KEXPECT_EQ(0u, *f.s.entry(A + 0x3000));
  KEXPECT_EQ(0u, *f.s.entry(A + 0x11000));
  KEXPECT_EQ(mapped_before, node_page_state_snapshot(&contig_page_data, NR_FILE_MAPPED));
  KEXPECT_EQ(0l, atomic_long_read(&f.s.mm->rss_stat[MM_FILEPAGES]));
}

// Accessed bits: counted once per referencing mapping except through a sequential reader's area,
// and cleared either way; a locked area ends the walk and reports itself.
KTEST_LATE(rmap, page_referenced_counts_and_clears) {
  static const struct {
    unsigned long flags;
    int want;
    unsigned long want_flags;
  } cases[] = {
      {RW, 1, RW},
      {RW | VM_SEQ_READ, 0, 0},
      {RW | VM_LOCKED, 0, VM_LOCKED},
  };
  for (const auto &c : cases) {
    page_fixture f;
    KASSERT_TRUE(f.init());
    struct vm_area_struct *vma = f.s.map(A, A + 0x1000, c.flags);
    KASSERT_TRUE(vma);
    KASSERT_TRUE(f.s.install(vma, A, f.page, _PAGE_ACCESSED));
    unsigned long vm_flags = 0xdead;
    KEXPECT_EQ(c.want, page_referenced(f.page, 0, nullptr, &vm_flags));
    KEXPECT_EQ(c.want_flags, vm_flags & (RW | VM_SEQ_READ | VM_LOCKED));
    bool cleared = !(*f.s.entry(A) & (_PAGE_ACCESSED | _PAGE_VALID));
    KEXPECT_EQ(!(c.flags & VM_LOCKED), cleared);
    // A second look finds nothing new.
    if (!(c.flags & VM_LOCKED)) KEXPECT_EQ(0, page_referenced(f.page, 0, nullptr, &vm_flags));
    f.s.uninstall(vma, A, f.page);
  }
}

// Cleaning for writeback write-protects the shared mappings and leaves private ones alone.
KTEST_LATE(rmap, page_mkclean_only_shared_mappings) {
  page_fixture f;
  KASSERT_TRUE(f.init());
  test_file file;
  file.init();
  f.page->mapping = &file.mapping;
  f.page->index = 0;
  struct vm_area_struct *shared = f.s.map(A, A + 0x1000, RW | VM_SHARED | VM_MAYSHARE, &file, 0);
  struct vm_area_struct *priv = f.s.map(A + 0x10000, A + 0x11000, RW, &file, 0);
  KASSERT_TRUE(shared && priv);
  KEXPECT_EQ(1, atomic_read(&file.mapping.i_mmap_writable));
  const u32 dirty = _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY;
  KASSERT_TRUE(f.s.install(shared, A, f.page, dirty));
  KASSERT_TRUE(f.s.install(priv, A + 0x10000, f.page, _PAGE_WRITE));
  lock_page(f.page);
  KEXPECT_EQ(1, page_mkclean(f.page));
  KEXPECT_EQ(0, page_mkclean(f.page));  // already clean
  unlock_page(f.page);
  KEXPECT_EQ(0u, *f.s.entry(A) & dirty);
  KEXPECT_TRUE(*f.s.entry(A) & _PAGE_PRESENT);
  KEXPECT_EQ((u32)_PAGE_WRITE, *f.s.entry(A + 0x10000) & dirty);
  f.s.uninstall(shared, A, f.page);
  f.s.uninstall(priv, A + 0x10000, f.page);
}

// An anonymous page belongs to one fork family: another family's area cannot map it.
KTEST_LATE(rmap, page_address_in_vma_checks_the_family) {
  page_fixture f;
  KASSERT_TRUE(f.init());
  struct vm_area_struct *a = f.s.map(A, A + 0x2000, RW), *b = f.s.map(A + 0x10000, A + 0x11000, RW | VM_EXEC | VM_SHARED);
  KASSERT_TRUE(a && b);
  KASSERT_TRUE(f.s.install(a, A + 0x1000, f.page, 0));
  KASSERT_EQ(0, anon_vma_prepare(b));
  KEXPECT_EQ((unsigned long)A + 0x1000, page_address_in_vma(f.page, a));
  KEXPECT_EQ((unsigned long)-EFAULT, page_address_in_vma(f.page, b));
  KEXPECT_EQ(1, page_mapped_in_vma(f.page, a));
  f.s.uninstall(a, A + 0x1000, f.page);
  KEXPECT_EQ(0, page_mapped_in_vma(f.page, a));
}

// Every lock of a space at once, and all of them released again.
KTEST_LATE(rmap, mm_take_all_locks_takes_and_drops) {
  space s;
  KASSERT_TRUE(s.init());
  test_file file;
  file.init();
  struct vm_area_struct *anon = s.map(A, A + 0x1000, RW), *filed = s.map(A + 0x10000, A + 0x11000, VM_READ, &file, 0);
  struct vm_area_struct *same_file = s.map(A + 0x20000, A + 0x21000, VM_READ, &file, 4);
  KASSERT_TRUE(anon && filed && same_file);
  KASSERT_EQ(0, anon_vma_prepare(anon));
  down_write(&s.mm->mmap_sem);
  // A pending signal: -EINTR with nothing left held.
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  KEXPECT_EQ(-EINTR, mm_take_all_locks(s.mm));
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  KEXPECT_TRUE(!rwsem_is_locked(&anon->anon_vma->rwsem));
  KEXPECT_TRUE(!rwsem_is_locked(&file.mapping.i_mmap_rwsem));
  KEXPECT_EQ(0ul, file.mapping.flags & (1ul << AS_MM_ALL_LOCKS));
  KEXPECT_EQ(0, mm_take_all_locks(s.mm));
  KEXPECT_TRUE(rwsem_is_locked(&anon->anon_vma->rwsem));
  KEXPECT_TRUE(rwsem_is_locked(&file.mapping.i_mmap_rwsem));
  KEXPECT_TRUE(file.mapping.flags & (1ul << AS_MM_ALL_LOCKS));
  mm_drop_all_locks(s.mm);
  up_write(&s.mm->mmap_sem);
  KEXPECT_TRUE(!rwsem_is_locked(&anon->anon_vma->rwsem));
  KEXPECT_TRUE(!rwsem_is_locked(&file.mapping.i_mmap_rwsem));
  KEXPECT_EQ(0ul, file.mapping.flags & (1ul << AS_MM_ALL_LOCKS));
  KEXPECT_TRUE(!((uintptr_t)anon->anon_vma->tree.rb_node & 1));
}

// A fork chain whose middle generation has gone: its anon_vma serves nobody as its own and has
// one child, so the next fork reuses it instead of growing the chain.
KTEST_LATE(rmap, fork_reuses_an_abandoned_anon_vma) {
  space p, c, g, h;
  KASSERT_TRUE(p.init() && c.init() && g.init() && h.init());
  struct vm_area_struct *pv = p.map(A, A + 0x1000, RW), *cv = c.map(A, A + 0x1000, RW);
  struct vm_area_struct *gv = g.map(A, A + 0x1000, RW), *hv = h.map(A, A + 0x1000, RW);
  KASSERT_TRUE(pv && cv && gv && hv);
  KASSERT_EQ(0, anon_vma_prepare(pv));
  KASSERT_EQ(0, anon_vma_fork(cv, pv));
  struct anon_vma *middle = cv->anon_vma;
  KASSERT_EQ(0, anon_vma_fork(gv, cv));
  KEXPECT_TRUE(gv->anon_vma != middle);
  c.unmap(cv);  // the middle generation exits; its anon_vma stays for the grandchild's pages
  KEXPECT_EQ(1u, middle->degree);
  KASSERT_EQ(0, anon_vma_fork(hv, gv));
  KEXPECT_EQ(middle, hv->anon_vma);
  KEXPECT_EQ(2u, middle->degree);
  int links = 0;
  struct anon_vma_chain *avc;
  list_for_each_entry(avc, &hv->anon_vma_chain, same_vma) links++;
  KEXPECT_EQ(3, links);  // the root's, the middle one's and the grandchild's: no new anon_vma
}
