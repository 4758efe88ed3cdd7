// Page faults served by the generic memory code, called as the architecture's fault entry calls
// it: anonymous memory, file mappings behind a test operations table, write-protect faults and
// copy-on-write after a fork's copy, and the fault-around window.
#include <asm/cacheflush.h>
#include <asm/kmap.h>
#include <asm/mmu_context.h>
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/swap.h>
#include <vorex/uaccess.h>
#include <vorex/vmstat.h>

#include "adopt_mm.h"
#include "fault_fixture.h"

using namespace fault_test;

namespace {

constexpr unsigned long A = 0x00400000;  // a 4 MiB-aligned base for the areas
constexpr unsigned int W = FAULT_FLAG_WRITE | FAULT_FLAG_USER;
constexpr unsigned int R = FAULT_FLAG_USER;

struct test_file *file_of(struct vm_area_struct *vma) { return (struct test_file *)vma->vm_private_data; }

int file_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct test_file *f = file_of(vma);
  f->faults++;
  if (vmf->pgoff >= (unsigned long)kFilePages) return VM_FAULT_SIGBUS;
  vmf->page = f->pages[vmf->pgoff];
  get_page(vmf->page);
  return 0;
}

// Maps the cached pages of [start, end] as the page cache's fault-around does.
void file_map_pages(struct fault_env *fe, unsigned long start_pgoff, unsigned long end_pgoff) {
  struct test_file *f = file_of(fe->vma);
  unsigned long last = start_pgoff;
  for (unsigned long pgoff = start_pgoff; pgoff <= end_pgoff && pgoff < (unsigned long)kFilePages; pgoff++) {
    if (fe->pte) fe->pte += pgoff - last;
    fe->address += (pgoff - last) << PAGE_SHIFT;
    last = pgoff;
    if (fe->pte && !pte_none(*fe->pte)) continue;
    struct page *page = f->pages[pgoff];
    get_page(page);
    if (alloc_set_pte(fe, nullptr, page)) put_page(page);
  }
}

int mkwrite_calls;
int mkwrite_truncates(struct vm_area_struct *, struct vm_fault *vmf) {
  mkwrite_calls++;
  vmf->page->mapping = nullptr;  // truncated while the owner was asked
  return 0;
}
int mkwrite_ok(struct vm_area_struct *, struct vm_fault *) {
  mkwrite_calls++;
  return 0;
}

const struct vm_operations_struct file_ops = {.fault = file_fault};
const struct vm_operations_struct file_around_ops = {.fault = file_fault, .map_pages = file_map_pages};
const struct vm_operations_struct no_fault_ops = {};
const struct vm_operations_struct truncating_ops = {.fault = file_fault, .page_mkwrite = mkwrite_truncates};
const struct vm_operations_struct mkwrite_ops = {.fault = file_fault, .page_mkwrite = mkwrite_ok};

bool page_is_zero(struct page *page) {
  const u32 *w = (const u32 *)page_address(page);
  for (int i = 0; i < 1024; i++)
    if (w[i]) return false;
  return true;
}

}  // namespace

// The entry bits the TLB honours follow the software bits that justify them.
KTEST_LATE(pgtable, entry_bit_rules) {
  const pte_t base = 0x12345000u | _PAGE_PRESENT;
  KEXPECT_EQ(base | _PAGE_ACCESSED | _PAGE_VALID, pte_mkyoung(base));
  KEXPECT_EQ(base | _PAGE_NO_READ | _PAGE_ACCESSED, pte_mkyoung(base | _PAGE_NO_READ));  // valid stays clear
  KEXPECT_EQ(base | _PAGE_MODIFIED, pte_mkdirty(base));                                 // read-only: no TLB dirty
  KEXPECT_EQ(base | _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY, pte_mkdirty(base | _PAGE_WRITE));
  KEXPECT_EQ(base | _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY, pte_mkwrite(base | _PAGE_MODIFIED));
  KEXPECT_EQ(base | _PAGE_MODIFIED, pte_wrprotect(base | _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY));
  KEXPECT_EQ(base, pte_mkold(pte_mkyoung(base)));
  KEXPECT_EQ(base, pte_mkclean(pte_mkdirty(base | _PAGE_WRITE)) & ~_PAGE_WRITE);
  // Swap entries: type in bits 8-12, offset in 13-31.
  swp_entry_t e = {3u << 25 | 0x7FFFFu};
  KEXPECT_EQ(0x0300u | 0xFFFFE000u, swp_entry_to_pte(e));
  KEXPECT_EQ(e.val, pte_to_swp_entry(swp_entry_to_pte(e)).val);
}

// The partner rule: a global store makes an empty partner global; a clear keeps the global bit
// when the partner has it.
KTEST_LATE(pgtable, tlb_partner_rule) {
  alignas(8) static pte_t pair[2];
  pair[0] = pair[1] = 0;
  set_pte_at(&init_mm, 0, &pair[0], 0x1000u | _PAGE_PRESENT | _PAGE_GLOBAL);
  KEXPECT_EQ((pte_t)_PAGE_GLOBAL, pair[1]);
  pte_clear(&init_mm, 0x1000, &pair[1]);
  KEXPECT_EQ((pte_t)_PAGE_GLOBAL, pair[1]);
  pair[1] = 0;
  pte_clear(&init_mm, 0, &pair[0]);
  KEXPECT_EQ(0u, pair[0]);
}

// "fault_around_bytes": sizes are rounded down to a power of two, at most 1024 pages, and one
// page turns fault-around off.
KTEST_LATE(mm_fault, fault_around_bytes_writes) {
  unsigned long saved = fault_around_bytes;
  static const struct {
    u64 val;
    int ret;
    unsigned long stored;
  } cases[] = {{4097, 0, 4096}, {100000, 0, 65536}, {0, 0, 4096}, {0x400000, 0, 0x400000},
               {0x401000, -EINVAL, 0x400000}, {8192, 0, 8192}};
  for (const auto &c : cases) {
    KEXPECT_EQ(c.ret, fault_around_bytes_set(nullptr, c.val));
    KEXPECT_EQ(c.stored, fault_around_bytes);
  }
  u64 v = 0;
  KEXPECT_EQ(0, fault_around_bytes_get(nullptr, &v));
  KEXPECT_EQ((u64)8192, v);
  fault_around_bytes = saved;
}

// A read maps the zero page of the address's colour and allocates nothing; a write after it
// copies nothing, maps a cleared page and counts it.
KTEST_LATE(mm_fault, anonymous_read_then_write) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *vma = s.add(A, A + 0x4000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
  KEXPECT_EQ(0, s.fault(vma, A + 0x1234, R));
  pte_t pte = s.pte(A + 0x1000);
  KEXPECT_TRUE(pte_present(pte));
  KEXPECT_EQ(my_zero_pfn(A + 0x1000), pte_pfn(pte));
  KEXPECT_TRUE(!pte_write(pte));
  KEXPECT_EQ(0ul, get_mm_rss(s.mm));
  KEXPECT_TRUE(vma->anon_vma == nullptr);  // nothing prepared for a read

  // The write-protect fault on the zero page gives a cleared page of our own.
  KEXPECT_EQ(VM_FAULT_WRITE, s.fault(vma, A + 0x1234, W));
  pte = s.pte(A + 0x1000);
  KEXPECT_TRUE(pte_pfn(pte) != my_zero_pfn(A + 0x1000));
  KEXPECT_EQ(pte_t(_PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY), pte & (_PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY));
  KEXPECT_TRUE(page_is_zero(pfn_to_page(pte_pfn(pte))));
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_ANONPAGES));
  KEXPECT_TRUE(PageAnon(pfn_to_page(pte_pfn(pte))));

  // A first write to an untouched page maps a cleared page straight away.
  KEXPECT_EQ(0, s.fault(vma, A + 0x2000, W));
  KEXPECT_EQ(2l, get_mm_counter(s.mm, MM_ANONPAGES));
  KEXPECT_EQ(1l, atomic_long_read(&s.mm->nr_ptes));

  // A write to a present, writable, clean entry sets the dirty bits in place.
  pte_t *ptep = pte_offset(s.mm->pgd, A + 0x2000);
  *ptep = pte_mkold(pte_mkclean(*ptep));
  pte_t before = *ptep;
  KEXPECT_EQ(0, s.fault(vma, A + 0x2000, W));
  KEXPECT_EQ(pte_mkyoung(pte_mkdirty(before)), *ptep);
  KEXPECT_EQ(2l, get_mm_counter(s.mm, MM_ANONPAGES));
}

// The faults that cannot be served, and the stack guard.
KTEST_LATE(mm_fault, refused_faults) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *shared_anon = s.add(A, A + 0x1000, VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE);
  struct vm_area_struct *no_fault = s.add(A + 0x1000, A + 0x2000, VM_READ, &no_fault_ops);
  struct vm_area_struct *data = s.add(A + 0x10000, A + 0x11000, VM_READ | VM_WRITE);
  struct vm_area_struct *stack = s.add(A + 0x11000, A + 0x13000, VM_READ | VM_WRITE | VM_GROWSDOWN);
  (void)data;
  KEXPECT_EQ(VM_FAULT_SIGBUS, s.fault(shared_anon, A, R));
  KEXPECT_EQ(VM_FAULT_SIGBUS, s.fault(no_fault, A + 0x1000, R));
  // A stack whose lower neighbour is no stack may not take the page at its start.
  KEXPECT_EQ(VM_FAULT_SIGSEGV, s.fault(stack, A + 0x11000, W));
  KEXPECT_EQ(0, s.fault(stack, A + 0x12004, W));  // above the first page: served
  KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_ANONPAGES));
}

// Read faults on a 16-page cached file: fault-around maps the window without calling fault.
KTEST_LATE(mm_fault, read_fault_around_maps_the_window) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kFilePages * PAGE_SIZE, VM_READ | VM_MAYREAD, &file_around_ops, &f);
    KEXPECT_EQ(VM_FAULT_NOPAGE, s.fault(vma, A + 5 * PAGE_SIZE + 8, R));
    KEXPECT_EQ(0, f.faults);
    int mapped = 0;
    for (int i = 0; i < kFilePages; i++) mapped += pte_present(s.pte(A + i * PAGE_SIZE));
    KEXPECT_EQ(kFilePages, mapped);
    KEXPECT_EQ((long)kFilePages, get_mm_counter(s.mm, MM_FILEPAGES));
    KEXPECT_EQ(1l, atomic_long_read(&s.mm->nr_ptes));  // the preallocated table was used
    KEXPECT_EQ(0, atomic_read(&f.pages[3]->page_map_count));
  }
  // With fault-around off, one page and one call of fault.
  {
    unsigned long saved = fault_around_bytes;
    fault_around_bytes = PAGE_SIZE;
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kFilePages * PAGE_SIZE, VM_READ | VM_MAYREAD, &file_around_ops, &f);
    KEXPECT_EQ(0, s.fault(vma, A + 2 * PAGE_SIZE, R));
    KEXPECT_EQ(1, f.faults);
    KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_FILEPAGES));
    fault_around_bytes = saved;
  }
  f.release();
}

// The window: aligned to its size, clipped to the area and to one page table.
KTEST_LATE(mm_fault, fault_around_window_is_clipped) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  static const struct {
    unsigned long vm_start, vm_end, vm_pgoff, addr;
    int first, last;  // the file pages mapped (inclusive)
  } cases[] = {
      {A, A + 16 * PAGE_SIZE, 0, A + 9 * PAGE_SIZE, 0, 15},  // the whole window
      {A + 3 * PAGE_SIZE, A + 8 * PAGE_SIZE, 0, A + 4 * PAGE_SIZE, 0, 4},  // the area's bounds
      // An area across a table boundary: the window stops at the table's last entry.
      {A + 0x400000 - 4 * PAGE_SIZE, A + 0x400000 + 8 * PAGE_SIZE, 0, A + 0x400000 - 2 * PAGE_SIZE, 0, 3},
  };
  for (const auto &c : cases) {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(c.vm_start, c.vm_end, VM_READ | VM_MAYREAD, &file_around_ops, &f);
    vma->vm_pgoff = c.vm_pgoff;
    KEXPECT_EQ(VM_FAULT_NOPAGE, s.fault(vma, c.addr, R));
    for (unsigned long a = c.vm_start; a < c.vm_end; a += PAGE_SIZE) {
      long idx = (long)((a - c.vm_start) >> PAGE_SHIFT);
      bool want = idx >= c.first && idx <= c.last;
      KEXPECT_EQ(want, pte_present(s.pte(a)));
    }
  }
  f.release();
}

// Private writes copy the file page; shared writes dirty the page itself.
KTEST_LATE(mm_fault, file_writes) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma =
        s.add(A, A + kFilePages * PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, &file_ops, &f);
    KEXPECT_EQ(0, s.fault(vma, A + 2 * PAGE_SIZE, W));
    struct page *copy = pfn_to_page(pte_pfn(s.pte(A + 2 * PAGE_SIZE)));
    KEXPECT_TRUE(copy != f.pages[2]);
    KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_ANONPAGES));
    KEXPECT_EQ(0l, get_mm_counter(s.mm, MM_FILEPAGES));
    KEXPECT_EQ(0x42424242u, *(u32 *)page_address(copy));
    *(u32 *)page_address(copy) = 0;
    KEXPECT_EQ(0x42424242u, *(u32 *)page_address(f.pages[2]));  // the file page is unchanged
    KEXPECT_EQ(-1, atomic_read(&f.pages[2]->page_map_count));
    KEXPECT_EQ(1, page_count(f.pages[2]));  // the copy dropped its reference
  }
  {
    // The owner reports the page truncated: nothing is mapped and the access repeats.
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kFilePages * PAGE_SIZE,
                                       VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE,
                                       &truncating_ops, &f);
    mkwrite_calls = 0;
    KEXPECT_EQ(0, s.fault(vma, A + PAGE_SIZE, W));
    KEXPECT_EQ(1, mkwrite_calls);
    KEXPECT_TRUE(pte_none(s.pte(A + PAGE_SIZE)));
    KEXPECT_EQ(1, page_count(f.pages[1]));
    KEXPECT_TRUE(!PageLocked(f.pages[1]));
    f.pages[1]->mapping = &f.mapping;
  }
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kFilePages * PAGE_SIZE,
                                       VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE,
                                       &mkwrite_ops, &f);
    mkwrite_calls = 0;
    KEXPECT_EQ(0, s.fault(vma, A + 3 * PAGE_SIZE, W));
    KEXPECT_EQ(1, mkwrite_calls);
    pte_t pte = s.pte(A + 3 * PAGE_SIZE);
    KEXPECT_EQ(page_to_pfn(f.pages[3]), pte_pfn(pte));
    KEXPECT_TRUE(pte_write(pte) && pte_dirty(pte));
    KEXPECT_TRUE(PageDirty(f.pages[3]));
    KEXPECT_TRUE(!PageLocked(f.pages[3]));
    KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_FILEPAGES));
  }
  f.release();
}

namespace {
// Another thread installs the entry while this one is in the fault operation.
int racing_result = -1;
// alloc_set_pte leaves the table lock held in other.ptl, which the lock analysis cannot follow.
int racing_fault(struct vm_area_struct *vma, struct vm_fault *vmf) VX_NO_THREAD_SAFETY_ANALYSIS {
  int ret = file_fault(vma, vmf);
  struct test_file *f = file_of(vma);
  struct fault_env other = {};
  other.vma = vma;
  other.address = vmf->virtual_address;
  other.flags = vmf->flags;
  other.pmd = pmd_offset(vma->vm_mm->pgd, vmf->virtual_address);
  other.ptl = &vma->vm_mm->page_table_lock;
  struct page *page = f->pages[vmf->pgoff];
  get_page(page);
  racing_result = alloc_set_pte(&other, nullptr, page);
  spin_unlock(other.ptl);
  return ret;
}
const struct vm_operations_struct racing_ops = {.fault = racing_fault};
}  // namespace

// Of two faults on one empty entry one installs; the other drops its page.
KTEST_LATE(mm_fault, racing_faults_install_once) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kFilePages * PAGE_SIZE, VM_READ | VM_MAYREAD, &racing_ops, &f);
    KEXPECT_EQ(VM_FAULT_NOPAGE, s.fault(vma, A + 7 * PAGE_SIZE, R));
    KEXPECT_EQ(0, racing_result);  // the other fault installed its entry
    KEXPECT_EQ(2, page_count(f.pages[7]));  // the cache's and the one mapping's
    KEXPECT_EQ(0, atomic_read(&f.pages[7]->page_map_count));
    KEXPECT_EQ(1l, get_mm_counter(s.mm, MM_FILEPAGES));
  }
  f.release();
}

// Fork's copy: private writable pages become write-protected in both, the child's entries old;
// the parent's write copies while the child maps the page, and reuses it once the child is gone.
KTEST_LATE(mm_fault, fork_copy_and_copy_on_write) {
  space parent, child;
  KASSERT_TRUE(parent.init());
  KASSERT_TRUE(child.init());
  const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  struct vm_area_struct *pv = parent.add(A, A + 0x2000, flags);
  struct vm_area_struct *untouched = parent.add(A + 0x10000, A + 0x11000, flags);
  KEXPECT_EQ(0, parent.fault(pv, A, W));
  u32 *word = (u32 *)page_address(pfn_to_page(pte_pfn(parent.pte(A))));
  *word = 0x11111111u;
  flush_data_cache_page((unsigned long)word);  // a kernel writer of a user page writes it back

  struct vm_area_struct *cv = child.add(A, A + 0x2000, flags);
  struct vm_area_struct *cu = child.add(A + 0x10000, A + 0x11000, flags);
  cv->anon_vma = pv->anon_vma;
  KEXPECT_EQ(0, copy_page_range(child.mm, parent.mm, pv));
  KEXPECT_EQ(0, copy_page_range(child.mm, parent.mm, untouched));  // no anon_vma: nothing copied
  KEXPECT_TRUE(pte_none(child.pte(A + 0x10000)));
  KEXPECT_TRUE(cu->anon_vma == nullptr);
  pte_t pp = parent.pte(A), cp = child.pte(A);
  KEXPECT_EQ(pte_pfn(pp), pte_pfn(cp));
  KEXPECT_TRUE(!pte_write(pp) && !pte_write(cp));
  KEXPECT_TRUE(!(cp & (_PAGE_ACCESSED | _PAGE_VALID)));
  KEXPECT_TRUE(pte_dirty(cp));  // private copies keep the dirty bit
  KEXPECT_EQ(1l, get_mm_counter(child.mm, MM_ANONPAGES));
  struct page *shared = pfn_to_page(pte_pfn(pp));
  KEXPECT_EQ(1, atomic_read(&shared->page_map_count));  // two mappings

  // The parent writes: it gets a copy; the child keeps the old contents.
  KEXPECT_EQ(VM_FAULT_WRITE, parent.fault(pv, A, W));
  u32 *mine = (u32 *)page_address(pfn_to_page(pte_pfn(parent.pte(A))));
  KEXPECT_TRUE(mine != word);
  KEXPECT_EQ(0x11111111u, *mine);
  *mine = 0x22222222u;
  KEXPECT_EQ(0x11111111u, *word);
  KEXPECT_EQ(0, atomic_read(&shared->page_map_count));

  // The child, now the only user, reuses its page in place.
  unsigned long pfn = pte_pfn(child.pte(A));
  KEXPECT_EQ(VM_FAULT_WRITE, child.fault(cv, A, W));
  KEXPECT_EQ(pfn, pte_pfn(child.pte(A)));
  KEXPECT_TRUE(pte_write(child.pte(A)));
  child.teardown();
}

namespace {
// What the forked child saw of its copy: its entries as fork left them, then the words it read
// before and after the parent's write.
struct fork_view {
  struct completion parent_wrote;
  pte_t first_entry[2];
  pte_t file_entry;                 // the read-mapped file page's: not copied
  struct anon_vma *untouched_anon;  // of the copy of an area the parent never wrote
  u32 before[2], after;
  long read_errors;
};

int forked_child(void *arg) {
  auto *v = static_cast<fork_view *>(arg);
  struct mm_struct *mm = current->mm;
  for (int i = 0; i < 2; i++) v->first_entry[i] = *pte_offset(mm->pgd, A + i * PAGE_SIZE);
  v->file_entry = *pte_offset(mm->pgd, A + 0x20000);
  struct vm_area_struct *untouched = find_vma(mm, A + 0x10000);
  v->untouched_anon = untouched ? untouched->anon_vma : (struct anon_vma *)-1;
  v->read_errors = (long)copy_from_user(&v->before[0], (const void *)A, 4);
  v->read_errors += (long)copy_from_user(&v->before[1], (const void *)(A + PAGE_SIZE), 4);
  wait_for_completion(&v->parent_wrote);
  v->read_errors += (long)copy_from_user(&v->after, (const void *)A, 4);
  do_exit(0);  // a kernel thread's function returning would leave for user mode
}

unsigned long page_tables() {
  unsigned long n = 0;
  struct zone *zone;
  for_each_populated_zone(zone) n += zone_page_state_snapshot(zone, NR_PAGETABLE);
  return n;
}

}  // namespace

// fork from a task: the child's copy shares the private pages write-protected, its entries old;
// file pages without private copies and areas never written are not copied; the parent's write
// while the child lives copies (the child keeps the old word); once the child has exited, the
// parent's first write to a page it never wrote after the fork reuses the page.
KTEST_LATE(mm_fault, fork_of_a_task_shares_pages_copy_on_write) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  {
    space s;
    KASSERT_TRUE(s.init());
    const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    struct vm_area_struct *data = s.add(A, A + 2 * PAGE_SIZE, flags);
    struct vm_area_struct *untouched = s.add(A + 0x10000, A + 0x11000, flags);
    struct vm_area_struct *file = s.add(A + 0x20000, A + 0x21000, VM_READ | VM_MAYREAD, &file_ops, &f);
    KASSERT_TRUE(data && untouched && file);
    static fork_view v;
    memset(&v, 0, sizeof(v));
    init_completion(&v.parent_wrote);
    adopt_mm as(s.mm);
    u32 file_word = 0;
    KASSERT_EQ(0ul, copy_from_user(&file_word, (const void *)(A + 0x20000), 4));
    KEXPECT_EQ(0x40404040u, file_word);
    KEXPECT_TRUE(pte_present(s.pte(A + 0x20000)));
    const u32 words[2] = {0x11111111u, 0x33333333u};
    KASSERT_EQ(0ul, copy_to_user((void *)A, &words[0], 4));
    KASSERT_EQ(0ul, copy_to_user((void *)(A + PAGE_SIZE), &words[1], 4));
    unsigned long pfn[2] = {pte_pfn(s.pte(A)), pte_pfn(s.pte(A + PAGE_SIZE))};

    long pid = _do_fork(0, (unsigned long)forked_child, (unsigned long)&v, nullptr, nullptr, 0);
    KASSERT_TRUE(pid > 0);
    for (int i = 0; i < 2; i++) {
      pte_t pp = s.pte(A + i * PAGE_SIZE);
      KEXPECT_EQ(pfn[i], pte_pfn(pp));
      KEXPECT_TRUE(!pte_write(pp));
    }
    KEXPECT_TRUE(untouched->anon_vma == nullptr);

    const u32 parent_word = 0x22222222u;
    KEXPECT_EQ(0ul, copy_to_user((void *)A, &parent_word, 4));
    KEXPECT_TRUE(pfn[0] != pte_pfn(s.pte(A)));  // a copy: the child still maps the old page
    complete(&v.parent_wrote);
    int status = -1;
    KEXPECT_EQ(pid, sys_wait4((pid_t)pid, &status, __WALL, nullptr));
    KEXPECT_EQ(0, status);

    for (int i = 0; i < 2; i++) {
      KEXPECT_EQ(pfn[i], pte_pfn(v.first_entry[i]));
      KEXPECT_TRUE(!pte_write(v.first_entry[i]));
      KEXPECT_TRUE(!(v.first_entry[i] & (_PAGE_ACCESSED | _PAGE_VALID)));  // old
    }
    KEXPECT_TRUE(pte_none(v.file_entry));  // the file page is found again by a fault
    KEXPECT_TRUE(v.untouched_anon == nullptr);
    KEXPECT_EQ(0l, v.read_errors);
    KEXPECT_EQ(words[0], v.before[0]);
    KEXPECT_EQ(words[1], v.before[1]);
    KEXPECT_EQ(words[0], v.after);  // never the parent's later write

    // The child is gone: the second page is the parent's alone and is written in place.
    const u32 again = 0x44444444u;
    KEXPECT_EQ(0ul, copy_to_user((void *)(A + PAGE_SIZE), &again, 4));
    KEXPECT_EQ(pfn[1], pte_pfn(s.pte(A + PAGE_SIZE)));
    KEXPECT_TRUE(pte_write(s.pte(A + PAGE_SIZE)));
    KEXPECT_EQ(0, atomic_read(&pfn_to_page(pfn[1])->page_map_count));  // mapped once
    KEXPECT_EQ(2l, get_mm_counter(s.mm, MM_ANONPAGES));
  }
  f.release();
}

namespace {
bool fail_fourth_copy(void *, void *args, long *) { return *(int *)args == 3; }
}  // namespace

// A fork whose copy fails after three of five areas (each with a page in its own table) leaves
// no page mapping, page table or anon_vma of the child behind.
KTEST_LATE(mm_fault, failed_fork_leaves_nothing) {
  space s;
  KASSERT_TRUE(s.init());
  const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  struct vm_area_struct *areas[5];
  struct page *pages[5];
  adopt_mm as(s.mm);
  for (int i = 0; i < 5; i++) {
    unsigned long start = A + (unsigned long)i * PGDIR_SIZE;
    areas[i] = s.add(start, start + PAGE_SIZE, flags);
    KASSERT_TRUE(areas[i]);
    const u32 word = 0x50u + (u32)i;
    KASSERT_EQ(0ul, copy_to_user((void *)start, &word, 4));
    pages[i] = pfn_to_page(pte_pfn(s.pte(start)));
  }
  lru_add_drain_all();  // the page counts below are then the mappings' alone
  int refs[5], degrees[5], counts[5];
  for (int i = 0; i < 5; i++) {
    refs[i] = atomic_read(&areas[i]->anon_vma->refcount);
    degrees[i] = (int)areas[i]->anon_vma->degree;
    counts[i] = page_count(pages[i]);
  }
  unsigned long tables = page_tables();
  static fork_view v;  // only used if the fork wrongly succeeds
  memset(&v, 0, sizeof(v));
  init_completion(&v.parent_wrote);
  complete(&v.parent_wrote);
  {
    fault_point_scope fp("fork.dup_vma", fail_fourth_copy, nullptr);
    KASSERT_EQ(0, fp.error());
    long pid = _do_fork(0, (unsigned long)forked_child, (unsigned long)&v, nullptr, nullptr, 0);
    KEXPECT_EQ(-ENOMEM, pid);
    if (pid > 0) sys_wait4((pid_t)pid, nullptr, __WALL, nullptr);
  }
  KEXPECT_EQ(tables, page_tables());
  for (int i = 0; i < 5; i++) {
    KEXPECT_EQ(0, atomic_read(&pages[i]->page_map_count));  // the parent's mapping alone
    KEXPECT_EQ(counts[i], page_count(pages[i]));
    KEXPECT_EQ(refs[i], atomic_read(&areas[i]->anon_vma->refcount));
    KEXPECT_EQ(degrees[i], (int)areas[i]->anon_vma->degree);
    KEXPECT_TRUE(list_is_singular(&areas[i]->anon_vma_chain));
    // The parent's entries were write-protected by the partial copy; a write still succeeds.
    const u32 word = 0x60u + (u32)i;
    KEXPECT_EQ(0ul, copy_to_user((void *)areas[i]->vm_start, &word, 4));
    KEXPECT_TRUE(pages[i] == pfn_to_page(pte_pfn(s.pte(areas[i]->vm_start))));
  }
}

// A failed copy from a raw frame must not map a cleared page in its place.
KTEST_LATE(mm_fault, raw_frame_copy_failure_is_sigbus) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *vma = s.add(A, A + 0x1000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_PFNMAP);
  vma->vm_pgoff = 0x1F000;  // a frame with no page behind it in a linear remap
  KASSERT_EQ(0, __pte_alloc(s.mm, pmd_offset(s.mm->pgd, A), A));
  pte_t orig = pte_mkyoung(pfn_pte(0x1F000, vma->vm_page_prot));
  set_pte_at(s.mm, A, pte_offset(s.mm->pgd, A), orig);
  // The user address is not readable from this kernel thread, so the copy fails.
  KEXPECT_EQ(VM_FAULT_SIGBUS, s.fault(vma, A, W));
  KEXPECT_EQ(orig, s.pte(A));
  KEXPECT_EQ(0ul, get_mm_rss(s.mm));
  // Taking the frame's entry out of the table makes the teardown leave it alone.
  pte_clear(s.mm, A, pte_offset(s.mm->pgd, A));
}

// A page-cache page written by the kernel while unmapped is only marked; its first user entry
// flushes it and clears the mark.
KTEST_LATE(cache_colour, deferred_flush_of_an_unmapped_file_page) {
  static struct test_file f;
  KASSERT_TRUE(f.init());
  struct page *page = f.pages[0];
  ClearPageDcacheDirty(page);
  __flush_dcache_page(page);
  KEXPECT_TRUE(PageDcacheDirty(page));
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A + 0x1000, A + 0x2000, VM_READ | VM_MAYREAD, &file_ops, &f);
    KEXPECT_EQ(0, s.fault(vma, A + 0x1000, R));
    KEXPECT_TRUE(!PageDcacheDirty(page));
    // A mapped page is flushed at once, not marked.
    __flush_dcache_page(page);
    KEXPECT_TRUE(!PageDcacheDirty(page));
  }
  f.release();
}

// The layout randomisation setting as boot left it ("norandmaps" turns it off); the harness reads
// the line (run alone, with and without the option).
KTEST_ALONE(randmaps, setting_after_boot) {
  printk("ktest: randomize_va_space %d\n", randomize_va_space);
  KEXPECT_TRUE(randomize_va_space == 0 || randomize_va_space == 1);
}
