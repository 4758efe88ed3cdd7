// Mappings a driver fills itself, from its mmap operation or later under mmap_sem, in an address
// space the test thread adopts as a user task would: physical ranges, single pages and raw
// frames, the walk over a range's entries and the read-back of a frame. User reads and writes go
// through the space's own mappings (copy_from_user / copy_to_user).
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <vorex/atomic.h>
#include <vorex/completion.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/mmzone.h>
#include <vorex/mount.h>
#include <vorex/page-flags.h>
#include <vorex/preempt.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/vmalloc.h>

#include "adopt_mm.h"
#include "cpu_thread.h"
#include "log_scan.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long REMAP_FLAGS = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

// A fresh space the test thread uses for the scope.
struct test_space {
  space_ref ref;
  adopt_mm adopted;  // goes first, then the space
  struct mm_struct *mm;
  test_space() : ref(), adopted(ref.mm), mm(ref.mm) {}
  struct vm_area_struct *at(unsigned long addr) {
    struct vm_area_struct *v = find_vma(mm, addr);
    return v && v->vm_start <= addr ? v : nullptr;
  }
  pte_t pte(unsigned long addr) { return *pte_offset(mm->pgd, addr); }
};

// The driver: its mmap operation runs the case's hook on the new area (mmap_sem held for
// writing, as the mapping code calls it).
int (*mmap_hook)(struct vm_area_struct *vma);
int drv_mmap(struct file *, struct vm_area_struct *vma) { return mmap_hook(vma); }
const struct file_operations drv_fops = {.mmap = drv_mmap};

struct drv_file {
  struct file file;
  struct inode inode;
  struct address_space mapping;
  struct super_block sb;
  struct vfsmount mnt;
  drv_file() {
    memset(this, 0, sizeof(*this));
    atomic_long_set(&file.f_count, 1);
    file.f_op = &drv_fops;
    file.f_mode = FM_READ | FM_WRITE;
    file.f_inode = &inode;
    file.f_mapping = &mapping;
    file.f_path.mnt = &mnt;
    inode.i_sb = &sb;
    inode.i_mode = S_IFCHR | 0600;
    mapping.host = &inode;
    mapping.i_mmap = RB_ROOT;
    init_rwsem(&mapping.i_mmap_rwsem);
  }
};
// Files are large for a kernel stack: one per boot, outside it.
drv_file *the_file() {
  static drv_file f;
  return &f;
}

unsigned long map(int (*hook)(struct vm_area_struct *), unsigned long len, unsigned long flags,
                  unsigned long addr = 0, unsigned long prot = RW) {
  mmap_hook = hook;
  return vm_mmap(&the_file()->file, addr, len, prot, flags, 0);
}

// Four physically contiguous frames filled with 0xA0 + frame index; freed at the end of a case.
struct frames {
  struct page *page = alloc_pages(GFP_KERNEL, 2);
  unsigned long pfn = page ? page_to_pfn(page) : 0;
  frames() {
    if (page)
      for (int i = 0; i < 4; i++) memset(page_address(page + i), 0xA0 + i, P);
  }
  ~frames() {
    if (page) __free_pages(page, 2);
  }
};

// What the hooks see and do; one case at a time.
struct {
  unsigned long pfn;
  int ret, ret2, ret3;
  unsigned long flags_after_refusal, pgoff_after_refusal;
  bool first_step_mapped;
  unsigned long addr;
  void *kaddr;
  struct page *page;
} drv;

int remap_four(struct vm_area_struct *vma) {
  return remap_pfn_range(vma, vma->vm_start, drv.pfn, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

// The partial remap of a private writable area is refused and changes nothing; the whole one
// goes on.
int remap_private(struct vm_area_struct *vma) {
  drv.ret = remap_pfn_range(vma, vma->vm_start, drv.pfn, P, vma->vm_page_prot);
  drv.flags_after_refusal = vma->vm_flags;
  drv.pgoff_after_refusal = vma->vm_pgoff;
  return remap_four(vma);
}

int remap_until_enomem(struct vm_area_struct *vma) {
  int ret = remap_four(vma);
  drv.first_step_mapped = pte_present(*pte_offset(vma->vm_mm->pgd, vma->vm_start));
  return ret;
}

int iomap(struct vm_area_struct *vma) { return vm_iomap_memory(vma, PFN_PHYS(drv.pfn) + 0x10, 0x100); }

int insert_cases(struct vm_area_struct *vma) {
  drv.ret = vm_insert_page(vma, vma->vm_start, drv.page);
  return 0;
}

int mark_pfnmap(struct vm_area_struct *vma) {
  vma->vm_flags |= VM_PFNMAP | VM_IO;
  return 0;
}
int mark_mixedmap(struct vm_area_struct *vma) {
  vma->vm_flags |= VM_MIXEDMAP;
  return 0;
}

int vmalloc_remap(struct vm_area_struct *vma) { return remap_vmalloc_range(vma, drv.kaddr, 0); }

// A page of a cache, as a file system's page would be: not anonymous, one reference.
struct cache_page {
  struct address_space mapping = {};
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  cache_page() {
    if (page) {
      page->mapping = &mapping;
      memset(page_address(page), 0x5C, P);
    }
  }
  ~cache_page() {
    if (page) {
      page->mapping = nullptr;
      put_page(page);
    }
  }
};

}  // namespace

// A shared remap of four frames: the area becomes "io", "pfnmap", "dontexpand" and "dontdump",
// each entry is its frame with the area's protection and no page behind it, the user reads the
// frames' bytes and follow_pfn gives them back. munmap leaves the frames alone.
KTEST_LATE(vminsert, remap_shared_range) {
  frames fr;
  KASSERT_TRUE(fr.page != nullptr);
  test_space s;
  drv.pfn = fr.pfn;
  unsigned long a = map(remap_four, 4 * P, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  struct vm_area_struct *vma = s.at(a);
  KASSERT_TRUE(vma != nullptr);
  KEXPECT_EQ(REMAP_FLAGS, vma->vm_flags & REMAP_FLAGS);
  for (unsigned long i = 0; i < 4; i++) {
    pte_t pte = s.pte(a + i * P);
    KEXPECT_EQ(pfn_pte(fr.pfn + i, vma->vm_page_prot), pte);
    KEXPECT_TRUE(vm_normal_page(vma, a + i * P, pte) == nullptr);
    u8 b[2] = {};
    KEXPECT_EQ(0ul, copy_from_user(b, (const void *)(a + i * P + P - 2), 2));
    KEXPECT_EQ(0xA0u + i, (unsigned)b[0]);
    unsigned long pfn = 0;
    down_read(&s.mm->mmap_sem);
    KEXPECT_EQ(0, follow_pfn(vma, a + i * P + 0x123, &pfn));
    up_read(&s.mm->mmap_sem);
    KEXPECT_EQ(fr.pfn + i, pfn);
  }
  int refs = page_count(fr.page);
  KEXPECT_EQ(0, vm_munmap(a, 4 * P));
  KEXPECT_EQ(refs, page_count(fr.page));
  KEXPECT_EQ(0ul, get_mm_rss(s.mm));
}

// A private writable area is remapped only whole: the partial remap is refused with flags and
// offset unchanged; the whole one sets vm_pgoff to the first frame, and a user write breaks
// copy-on-write into a page of its own, leaving the frame as it was.
KTEST_LATE(vminsert, remap_private_writable_area) {
  frames fr;
  KASSERT_TRUE(fr.page != nullptr);
  test_space s;
  drv.pfn = fr.pfn;
  unsigned long a = map(remap_private, 4 * P, MAP_PRIVATE);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  struct vm_area_struct *vma = s.at(a);
  KASSERT_TRUE(vma != nullptr);
  KEXPECT_EQ(-EINVAL, drv.ret);
  KEXPECT_EQ(0ul, drv.flags_after_refusal & REMAP_FLAGS);
  KEXPECT_EQ(0ul, drv.pgoff_after_refusal);
  KEXPECT_EQ(fr.pfn, vma->vm_pgoff);
  KEXPECT_TRUE(vm_normal_page(vma, a + P, s.pte(a + P)) == nullptr);

  const u32 word = 0x600DF00Du;
  KEXPECT_EQ(0ul, copy_to_user((void *)(a + P), &word, 4));
  pte_t pte = s.pte(a + P);
  KEXPECT_TRUE(pte_pfn(pte) != fr.pfn + 1);
  struct page *copy = vm_normal_page(vma, a + P, pte);
  KASSERT_TRUE(copy != nullptr);
  KEXPECT_EQ(word, *(u32 *)page_address(copy));
  KEXPECT_EQ(0xA1A1A1A1u, *(u32 *)page_address(fr.page + 1));
  KEXPECT_EQ(0xA1u, ((u8 *)page_address(copy))[4]);  // the rest copied from the frame
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_ANONPAGES));
  KEXPECT_EQ(0, vm_munmap(a, 4 * P));
  KEXPECT_EQ(0ul, get_mm_rss(s.mm));
}

namespace {
unsigned long enomem_from;
bool fail_second_step(void *, void *args, long *) { return *(unsigned long *)args >= enomem_from; }
}  // namespace

// A table that cannot be made for the second 4 MiB step: -ENOMEM with the first step mapped;
// the failed mmap takes the area down with every entry and table.
KTEST_LATE(vminsert, remap_table_failure_keeps_done_steps) {
  frames fr;
  KASSERT_TRUE(fr.page != nullptr);
  test_space s;
  drv.pfn = fr.pfn;
  drv.first_step_mapped = false;
  const unsigned long a = 0x10000000 - 2 * P;  // two pages below a step boundary, two above
  enomem_from = 0x10000000;
  long tables = atomic_long_read(&s.mm->nr_ptes);
  {
    fault_point_scope fp("mm.pte_alloc", fail_second_step, nullptr);
    KASSERT_EQ(0, fp.error());
    KEXPECT_EQ((unsigned long)-ENOMEM, map(remap_until_enomem, 4 * P, MAP_SHARED | MAP_FIXED, a));
  }
  KEXPECT_TRUE(drv.first_step_mapped);
  KEXPECT_TRUE(s.at(a) == nullptr);
  KEXPECT_EQ(tables, atomic_long_read(&s.mm->nr_ptes));
}

// vm_iomap_memory maps from the page holding the start; an area longer than the range, and a
// range that wraps, are refused.
KTEST_LATE(vminsert, iomap_memory) {
  frames fr;
  KASSERT_TRUE(fr.page != nullptr);
  test_space s;
  drv.pfn = fr.pfn;
  unsigned long a = map(iomap, P, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  KEXPECT_EQ(fr.pfn, pte_pfn(s.pte(a)));
  KEXPECT_EQ((unsigned long)-EINVAL, map(iomap, 2 * P, MAP_SHARED));
  struct vm_area_struct *vma = s.at(a);
  KASSERT_TRUE(vma != nullptr);
  down_write(&s.mm->mmap_sem);
  KEXPECT_EQ(-EINVAL, vm_iomap_memory(vma, 0xFFFFFF00u, 0x200));
  vma->vm_pgoff = 2;  // two pages into a one-page range
  KEXPECT_EQ(-EINVAL, vm_iomap_memory(vma, PFN_PHYS(fr.pfn), P));
  vma->vm_pgoff = 0;
  up_write(&s.mm->mmap_sem);
  KEXPECT_EQ(0, vm_munmap(a, P));
}

// Page insertion: refusals for an anonymous page, a free page and an address outside the area;
// a cache page once (the area turns "mixedmap", counted and referenced), the second time -EBUSY;
// munmap gives back reference, count and map count.
KTEST_LATE(vminsert, insert_page_cases) {
  cache_page cp;
  KASSERT_TRUE(cp.page != nullptr);
  test_space s;
  drv.page = cp.page;
  unsigned long a = map(insert_cases, 2 * P, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  struct vm_area_struct *vma = s.at(a);
  KASSERT_TRUE(vma != nullptr);
  KEXPECT_EQ(0, drv.ret);
  KEXPECT_TRUE(vma->vm_flags & VM_MIXEDMAP);
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_FILEPAGES));
  KEXPECT_EQ(1, page_mapcount(cp.page));
  KEXPECT_EQ(2, page_count(cp.page));
  KEXPECT_TRUE(vm_normal_page(vma, a, s.pte(a)) == cp.page);
  u32 w = 0;
  KEXPECT_EQ(0ul, copy_from_user(&w, (const void *)a, 4));
  KEXPECT_EQ(0x5C5C5C5Cu, w);

  down_read(&s.mm->mmap_sem);
  const pte_t before = s.pte(a);
  KEXPECT_EQ(-EBUSY, vm_insert_page(vma, a, cp.page));
  KEXPECT_EQ(before, s.pte(a));
  KEXPECT_EQ(-EFAULT, vm_insert_page(vma, a + 2 * P, cp.page));
  KEXPECT_EQ(-EFAULT, vm_insert_page(vma, a - P, cp.page));
  {
    struct page *anon = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(anon != nullptr);
    anon->mapping = (struct address_space *)((unsigned long)&cp.mapping | PAGE_MAPPING_ANON);
    KEXPECT_EQ(-EINVAL, vm_insert_page(vma, a + P, anon));
    anon->mapping = nullptr;
    set_page_count(anon, 0);
    KEXPECT_EQ(-EINVAL, vm_insert_page(vma, a + P, anon));
    set_page_count(anon, 1);
    __free_pages(anon, 0);
  }
  KEXPECT_TRUE(pte_none(s.pte(a + P)));
  up_read(&s.mm->mmap_sem);
  KEXPECT_EQ(2, page_count(cp.page));

  KEXPECT_EQ(0, vm_munmap(a, 2 * P));
  KEXPECT_EQ(0l, get_mm_counter(s.mm, MM_FILEPAGES));
  KEXPECT_EQ(0, page_mapcount(cp.page));
  KEXPECT_EQ(1, page_count(cp.page));
}

// A raw frame inserted into a "pfnmap" area is in this CPU's TLB at once, and the user reads it; follow_pfn finds it, and nothing at an empty entry or in an anonymous area.
KTEST_LATE(vminsert, insert_pfn_is_loaded) {
  frames fr;
  KASSERT_TRUE(fr.page != nullptr);
  test_space s;
  unsigned long a = map(mark_pfnmap, 2 * P, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  struct vm_area_struct *vma = s.at(a);
  KASSERT_TRUE(vma != nullptr);
  down_read(&s.mm->mmap_sem);
  preempt_disable();
  KEXPECT_EQ(0, vm_insert_pfn(vma, a, fr.pfn + 2));
  unsigned long flags = arch_local_irq_save();
  u32 hi = read_c0_entryhi();
  write_c0_entryhi((u32)(a & ~(2 * P - 1)) | (hi & cpu_asid_mask()));
  tlb_probe();
  s32 idx = (s32)read_c0_index();
  u32 lo = 0;
  if (idx >= 0) {
    tlb_read();
    lo = (a & P) ? read_c0_entrylo1() : read_c0_entrylo0();
  }
  write_c0_entryhi(hi);
  arch_local_irq_restore(flags);
  preempt_enable();
  KEXPECT_TRUE(idx >= 0);
  KEXPECT_EQ(fr.pfn + 2, (unsigned long)((lo >> 6) & 0xFFFFFu));  // EntryLo's frame field
  KEXPECT_EQ(-EBUSY, vm_insert_pfn(vma, a, fr.pfn));
  KEXPECT_EQ(-EFAULT, vm_insert_pfn(vma, a + 2 * P, fr.pfn));
  unsigned long pfn = 0;
  KEXPECT_EQ(0, follow_pfn(vma, a, &pfn));
  KEXPECT_EQ(fr.pfn + 2, pfn);
  KEXPECT_EQ(-EINVAL, follow_pfn(vma, a + P, &pfn));
  up_read(&s.mm->mmap_sem);

  u8 b = 0;
  KEXPECT_EQ(0ul, copy_from_user(&b, (const void *)(a + 7), 1));
  KEXPECT_EQ(0xA2u, (unsigned)b);

  unsigned long anon = vm_mmap(nullptr, 0, P, RW, MAP_PRIVATE | MAP_ANONYMOUS, 0);
  KASSERT_TRUE(!IS_ERR_VALUE(anon));
  KEXPECT_EQ(0ul, clear_user((void *)anon, 4));
  down_read(&s.mm->mmap_sem);
  KEXPECT_EQ(-EINVAL, follow_pfn(s.at(anon), anon, &pfn));
  up_read(&s.mm->mmap_sem);
}

// vm_insert_mixed: a RAM frame goes in as its page (referenced, found by vm_normal_page, given
// back at munmap); frames without a page array (device space) as raw entries. The flag word is
// ignored.
KTEST_LATE(vminsert, insert_mixed) {
  cache_page cp;
  KASSERT_TRUE(cp.page != nullptr);
  test_space s;
  unsigned long a = map(mark_mixedmap, 4 * P, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  struct vm_area_struct *vma = s.at(a);
  KASSERT_TRUE(vma != nullptr);
  const unsigned long no_page[] = {0xF0000ul, 0xFFFFFul};  // the top 256 MiB: no RAM there
  down_read(&s.mm->mmap_sem);
  KEXPECT_EQ(0, vm_insert_mixed(vma, a, __pfn_to_pfn_t(page_to_pfn(cp.page), 1ull << 63)));
  KEXPECT_TRUE(vm_normal_page(vma, a, s.pte(a)) == cp.page);
  KEXPECT_EQ(2, page_count(cp.page));
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_FILEPAGES));
  for (int i = 0; i < 2; i++) {
    const unsigned long at = a + (unsigned long)(i + 1) * P;
    KEXPECT_TRUE(!pfn_valid(no_page[i]));
    KEXPECT_EQ(0, vm_insert_mixed(vma, at, __pfn_to_pfn_t(no_page[i], 3ull << 62)));
    KEXPECT_EQ(pfn_pte(no_page[i], vma->vm_page_prot), s.pte(at));
    KEXPECT_TRUE(vm_normal_page(vma, at, s.pte(at)) == nullptr);
  }
  KEXPECT_EQ(-EFAULT, vm_insert_mixed(vma, a + 4 * P, __pfn_to_pfn_t(no_page[0], 0)));
  up_read(&s.mm->mmap_sem);
  KEXPECT_EQ(0, vm_munmap(a, 4 * P));
  KEXPECT_EQ(1, page_count(cp.page));
  KEXPECT_EQ(0, page_mapcount(cp.page));
  KEXPECT_EQ(0ul, get_mm_rss(s.mm));
}

namespace {
struct walk {
  int calls;
  int stop_at;
  unsigned long next;
  bool in_order;
};
int count_entry(pte_t *pte, struct page *token, unsigned long addr, void *data) {
  struct walk *w = (struct walk *)data;
  w->in_order &= addr == w->next && pte_none(*pte) && token == virt_to_page((void *)((unsigned long)pte & PAGE_MASK));
  w->next = addr + PAGE_SIZE;
  return ++w->calls == w->stop_at ? -5 : 0;
}
}  // namespace

// apply_to_page_range: an empty range warns (with file and line) and is refused; 8 MiB of a fresh
// user area get their two tables and 2048 calls in address order; a callback's -5 at the tenth
// page ends the walk there.
KTEST_LATE(vminsert, apply_to_page_range_walks) {
  test_space s;
  const unsigned long a = 0x20000000;
  KASSERT_EQ(a, vm_mmap(nullptr, a, 8 * 1024 * 1024, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0));
  const u64 from = log_seq_now();
  struct walk w = {0, 0, a, true};
  KEXPECT_EQ(-EINVAL, apply_to_page_range(s.mm, a, 0, count_entry, &w));
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_TRUE(log_has(from, "memory_apply.cpp:"));
  KEXPECT_EQ(-EINVAL, apply_to_page_range(s.mm, 0xFFFFF000ul, 2 * P, count_entry, &w));  // wraps
  KEXPECT_EQ(0, w.calls);

  const long tables = atomic_long_read(&s.mm->nr_ptes);
  down_read(&s.mm->mmap_sem);
  KEXPECT_EQ(0, apply_to_page_range(s.mm, a, 8 * 1024 * 1024, count_entry, &w));
  up_read(&s.mm->mmap_sem);
  KEXPECT_EQ(2048, w.calls);
  KEXPECT_TRUE(w.in_order);
  KEXPECT_EQ(tables + 2, atomic_long_read(&s.mm->nr_ptes));

  w = {0, 10, a + 0x3FF000, true};  // across the step boundary
  down_read(&s.mm->mmap_sem);
  KEXPECT_EQ(-5, apply_to_page_range(s.mm, a + 0x3FF000, 8 * P * 4, count_entry, &w));
  up_read(&s.mm->mmap_sem);
  KEXPECT_EQ(10, w.calls);
  KEXPECT_TRUE(w.in_order);
  KEXPECT_EQ(0, vm_munmap(a, 8 * 1024 * 1024));
  KEXPECT_EQ(tables, atomic_long_read(&s.mm->nr_ptes));
}

// vmalloc memory shown to a user area page by page: the user reads what the kernel wrote and the
// kernel sees what the user wrote.
KTEST_LATE(vminsert, vmalloc_user_to_user_area) {
  u8 *buf = (u8 *)vmalloc_user(3 * P);
  KASSERT_TRUE(buf != nullptr);
  for (unsigned long i = 0; i < 3 * P; i++) buf[i] = (u8)(i * 7 + i / P);
  {
    test_space s;
    drv.kaddr = buf;
    unsigned long a = map(vmalloc_remap, 3 * P, MAP_SHARED);
    KASSERT_TRUE(!IS_ERR_VALUE(a));
    KEXPECT_TRUE(s.at(a)->vm_flags & VM_MIXEDMAP);
    static u8 back[3 * P];
    KEXPECT_EQ(0ul, copy_from_user(back, (const void *)a, 3 * P));
    KEXPECT_EQ(0, memcmp(back, buf, 3 * P));
    const u32 word = 0xFEEDBEEFu;
    KEXPECT_EQ(0ul, copy_to_user((void *)(a + 2 * P + 8), &word, 4));
    KEXPECT_EQ(word, *(u32 *)(buf + 2 * P + 8));
    KEXPECT_EQ(3l, get_mm_counter(s.mm, MM_FILEPAGES));
    KEXPECT_EQ(0, vm_munmap(a, 3 * P));
    KEXPECT_EQ(0ul, get_mm_rss(s.mm));
  }
  vfree(buf);
}

namespace {
struct racer {
  struct vm_area_struct *vma;
  unsigned long addr;
  struct page *page;
  atomic_t *start;
  int ret;
  struct completion done;
};
int race_insert(void *data) {
  struct racer *r = (struct racer *)data;
  atomic_dec(r->start);
  while (atomic_read(r->start)) barrier();  // both on their CPUs before either inserts
  down_read(&r->vma->vm_mm->mmap_sem);
  r->ret = vm_insert_page(r->vma, r->addr, r->page);
  up_read(&r->vma->vm_mm->mmap_sem);
  complete(&r->done);
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}
}  // namespace

// Two threads on the two CPUs insert a page at one address of a shared space: one wins, the
// other finds the entry taken; the page is mapped once.
KTEST_LATE(vminsert, two_threads_insert_at_one_address) {
  cache_page cp;
  KASSERT_TRUE(cp.page != nullptr);
  test_space s;
  unsigned long a = map(mark_mixedmap, P, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  static struct racer r[2];
  atomic_t start = ATOMIC_INIT(2);
  struct task_struct *k[2];
  for (int i = 0; i < 2; i++) {
    r[i] = {s.at(a), a, cp.page, &start, 1, {}};
    init_completion(&r[i].done);
  }
  for (unsigned int i = 0; i < 2; i++) {
    k[i] = ktest_cpu::start_on(i, race_insert, &r[i], "vminsert-race");
    KASSERT_TRUE(!IS_ERR(k[i]));
  }
  for (int i = 0; i < 2; i++) {
    wait_for_completion(&r[i].done);
    kthread_stop(k[i]);
  }
  KEXPECT_EQ(-EBUSY, r[0].ret + r[1].ret);
  KEXPECT_TRUE(r[0].ret == 0 || r[1].ret == 0);
  KEXPECT_EQ(1, page_mapcount(cp.page));
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_FILEPAGES));
  KEXPECT_EQ(0, vm_munmap(a, P));
  KEXPECT_EQ(1, page_count(cp.page));
}
