// Merging, splitting and copying areas of a real address space: anonymous pages stay reachable
// through their anon_vma after their area is swallowed or cut, the map-count limit refuses a
// split without changing anything, and page protections keep what their owners chose.
#include <asm/pgtable-bits.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/rmap.h>

#include "vma_space.h"

using vmatest::space;
using vmatest::test_file;

namespace {
constexpr unsigned long A = 0x00400000;
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;

// The area the anon_vma's tree gives for the page at addr (the reverse mapping's view).
struct vm_area_struct *rmap_area(struct anon_vma *av, struct mm_struct *mm, unsigned long addr) {
  struct vm_area_struct *vma = find_vma(mm, addr);
  if (!vma) return nullptr;
  const unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
  struct anon_vma_chain *avc;
  anon_vma_interval_tree_foreach(avc, &av->tree, pgoff, pgoff) if (avc->vma->vm_mm == mm) return avc->vma;
  return nullptr;
}

int opens;
void count_open(struct vm_area_struct *) { opens++; }
const struct vm_operations_struct counting_ops = {.open = count_open};
int mkwrite(struct vm_area_struct *, struct vm_fault *) { return 0; }
const struct vm_operations_struct mkwrite_ops = {.page_mkwrite = mkwrite};
}  // namespace

// Adjacent anonymous ranges with one protection become one area, with two they stay apart; a
// one-page hole filled with the same protection joins both sides, and the page that lived in the
// swallowed area is still found through the survivor.
KTEST_LATE(vma_merge, anonymous_neighbours_and_holes) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *v = s.map(A, A + P, RW);
  KASSERT_TRUE(v);
  KEXPECT_EQ(v, vma_merge(s.mm, v, A + P, A + 2 * P, RW, nullptr, nullptr, (A + P) >> PAGE_SHIFT));
  KEXPECT_EQ(A + 2 * P, v->vm_end);
  KEXPECT_TRUE(!vma_merge(s.mm, v, A + 2 * P, A + 3 * P, RO, nullptr, nullptr, (A + 2 * P) >> PAGE_SHIFT));

  struct vm_area_struct *n = s.map(A + 3 * P, A + 5 * P, RW);
  KASSERT_TRUE(n);
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  KASSERT_TRUE(page);
  KASSERT_TRUE(s.install(n, A + 4 * P, page, _PAGE_WRITE));
  struct anon_vma *av = n->anon_vma;
  KEXPECT_EQ(v, vma_merge(s.mm, v, A + 2 * P, A + 3 * P, RW, nullptr, nullptr, (A + 2 * P) >> PAGE_SHIFT));
  KEXPECT_EQ(1, s.mm->map_count);
  KEXPECT_EQ(A + 5 * P, v->vm_end);
  KEXPECT_EQ(av, v->anon_vma);
  KEXPECT_EQ(v, rmap_area(av, s.mm, A + 4 * P));
  s.uninstall(v, A + 4 * P, page);
  put_page(page);
}

// At the map-count limit a split fails and the area is untouched; below it both halves carry the
// file (one reference each), tell the owner of the copy, and stay reachable by their pages.
KTEST_LATE(vma_merge, split_limits_and_halves) {
  static test_file f;
  f.init();
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *v = s.map(A, A + 4 * P, RW, &f, 10);
  KASSERT_TRUE(v);
  v->vm_ops = &counting_ops;
  const int saved_max = sysctl_max_map_count;
  sysctl_max_map_count = s.mm->map_count;
  KEXPECT_EQ(-ENOMEM, split_vma(s.mm, v, A + P, 0));
  sysctl_max_map_count = saved_max;
  KEXPECT_EQ(1, s.mm->map_count);
  KEXPECT_EQ(A + 4 * P, v->vm_end);
  KEXPECT_EQ(2l, atomic_long_read(&f.file.f_count));

  opens = 0;
  KEXPECT_EQ(0, split_vma(s.mm, v, A + 3 * P, 0));  // new above: [A+3P, A+4P) at page 13
  KEXPECT_EQ(0, split_vma(s.mm, v, A + P, 1));      // new below: [A, A+P) at page 10
  KEXPECT_EQ(2, opens);
  KEXPECT_EQ(3, s.mm->map_count);
  KEXPECT_EQ(4l, atomic_long_read(&f.file.f_count));
  struct vm_area_struct *lo = find_vma(s.mm, A), *mid = find_vma(s.mm, A + P), *hi = find_vma(s.mm, A + 3 * P);
  KEXPECT_TRUE(lo->vm_end == A + P && lo->vm_pgoff == 10);
  KEXPECT_TRUE(mid == v && mid->vm_start == A + P && mid->vm_end == A + 3 * P && mid->vm_pgoff == 11);
  KEXPECT_TRUE(hi->vm_start == A + 3 * P && hi->vm_pgoff == 13);
  // The file's tree finds each half by its own pages.
  struct vm_area_struct *it;
  int found = 0;
  vma_interval_tree_foreach(it, &f.mapping.i_mmap, 10, 13) found++;
  KEXPECT_EQ(3, found);
  v->vm_ops = lo->vm_ops = hi->vm_ops = nullptr;
}

// Anonymous pages on both sides of a split stay reachable; the halves share the anon_vma.
KTEST_LATE(vma_merge, split_keeps_anonymous_pages_reachable) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *v = s.map(A, A + 2 * P, RW);
  KASSERT_TRUE(v);
  struct page *pages[2] = {alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO)};
  KASSERT_TRUE(pages[0] && pages[1]);
  KASSERT_TRUE(s.install(v, A, pages[0], 0) && s.install(v, A + P, pages[1], 0));
  KASSERT_EQ(0, split_vma(s.mm, v, A + P, 1));
  struct vm_area_struct *lo = find_vma(s.mm, A), *hi = find_vma(s.mm, A + P);
  KEXPECT_TRUE(lo != hi && lo->anon_vma == hi->anon_vma);
  KEXPECT_EQ(lo, rmap_area(v->anon_vma, s.mm, A));
  KEXPECT_EQ(hi, rmap_area(v->anon_vma, s.mm, A + P));
  s.uninstall(lo, A, pages[0]);
  s.uninstall(hi, A + P, pages[1]);
  put_page(pages[0]);
  put_page(pages[1]);
}

// Moving an untouched anonymous area next to one with the same flags merges it there, its
// offset following the new address; a touched one keeps its offset and gets an area of its own.
KTEST_LATE(vma_merge, copy_vma_follows_the_new_address) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *src = s.map(A, A + P, RW), *dst = s.map(A + 8 * P, A + 9 * P, RW);
  KASSERT_TRUE(src && dst);
  bool need_rmap_locks = true;
  struct vm_area_struct *vma = src;
  KEXPECT_EQ(dst, copy_vma(&vma, A + 9 * P, P, src->vm_pgoff, &need_rmap_locks));
  KEXPECT_EQ(A + 10 * P, dst->vm_end);
  KEXPECT_EQ(src, vma);
  KEXPECT_TRUE(!need_rmap_locks);

  KASSERT_EQ(0, anon_vma_prepare(src));
  struct vm_area_struct *copy = copy_vma(&vma, A + 20 * P, P, src->vm_pgoff, &need_rmap_locks);
  KASSERT_TRUE(copy && copy != dst && copy != src);
  KEXPECT_EQ(src->vm_pgoff, copy->vm_pgoff);
  KEXPECT_EQ(src->anon_vma, copy->anon_vma);
  KEXPECT_EQ(3, s.mm->map_count);
  // The destination range is taken now: a second copy there is refused.
  KEXPECT_TRUE(!copy_vma(&vma, A + 20 * P, P, src->vm_pgoff, &need_rmap_locks));
}

// The protection keeps the uncached attribute an owner chose, and a shared writable area whose
// owner wants to hear of writes gets read-only entries.
KTEST_LATE(vma_merge, page_protection) {
  KEXPECT_EQ(vm_get_page_prot(RW), vm_pgprot_modify(vm_get_page_prot(RO), RW));
  const unsigned long uncached = (vm_get_page_prot(RO) & ~(unsigned long)_CACHE_MASK) | _CACHE_UNCACHED;
  KEXPECT_EQ((unsigned long)_CACHE_UNCACHED, vm_pgprot_modify(uncached, RW) & _CACHE_MASK);

  static test_file f;
  f.init();
  struct vm_area_struct vma = {};
  vma.vm_flags = RW | VM_SHARED | VM_MAYSHARE;
  vma.vm_file = &f.file;
  vma.vm_page_prot = vm_get_page_prot(vma.vm_flags);
  vma_set_page_prot(&vma);
  KEXPECT_EQ(vm_get_page_prot(vma.vm_flags), vma.vm_page_prot);  // the test file's device counts nothing
  KEXPECT_TRUE(vma.vm_page_prot & _PAGE_WRITE);
  vma.vm_ops = &mkwrite_ops;
  vma_set_page_prot(&vma);
  KEXPECT_EQ(vm_get_page_prot(vma.vm_flags & ~VM_SHARED), vma.vm_page_prot);
  KEXPECT_TRUE(!(vma.vm_page_prot & _PAGE_WRITE));
  vma.vm_flags &= ~VM_WRITE;
  KEXPECT_TRUE(!vma_wants_writenotify(&vma));
}
