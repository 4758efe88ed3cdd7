// Pinning user pages, run by the test thread in an address space of its own: where the loop stops,
// which pages a forced write may reach, what a dump sees, a fatal signal in a long pin, faults
// fixed up for kernel code, and reserved-region pages behind the area checks.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/thread_info.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

#include "adopt_mm.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

struct gup_space {
  space_ref ref;
  adopt_mm adopted;
  struct mm_struct *mm;
  gup_space() : ref(), adopted(ref.mm), mm(ref.mm) {}
  unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    long fd = -1) {
    return (unsigned long)sys_mmap_pgoff(addr, len, prot, flags, (unsigned long)fd, 0);
  }
  struct vm_area_struct *at(unsigned long addr) {
    struct vm_area_struct *v = find_vma(mm, addr);
    return v && v->vm_start <= addr ? v : nullptr;
  }
  // A forced or plain pin of n pages under the lock, the pages dropped again unless kept.
  long pin(unsigned long addr, unsigned long n, int write, int force, struct page **keep = nullptr) {
    struct page *pages[8];
    down_read(&mm->mmap_sem);
    long got = get_user_pages_remote(current, mm, addr, n, write, force, keep ? keep : (n <= 8 ? pages : nullptr),
                                     nullptr);
    up_read(&mm->mmap_sem);
    if (!keep && n <= 8)
      for (long i = 0; i < got; i++) put_page(pages[i]);
    return got;
  }
};

// A one-page tmpfs file holding "file-data", open read-write.
struct data_file {
  long fd;
  data_file() : fd(sys_memfd_create("gup", 0)) {
    if (fd < 0) return;
    char text[] = "file-data";
    if (sys_ftruncate((unsigned int)fd, P) || sys_pwrite64((unsigned int)fd, text, sizeof(text), 0) != sizeof(text))
      fd = -1;
  }
  ~data_file() {
    if (fd >= 0) sys_close((unsigned int)fd);
    flush_delayed_fput();
  }
  struct page *cached() {
    struct file *f = fget((unsigned int)fd);
    struct page *page = find_get_page(f->f_mapping, 0);
    fput(f);
    if (page) put_page(page);
    return page;
  }
};

}  // namespace

// Where a pin stops and what it hands back, one row per area shape.
KTEST_LATE(gup, pin_table) {
  gup_space s;
  data_file file;
  KASSERT_TRUE(file.fd >= 0);
  const unsigned long three = s.map(0, 3 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(three));
  KASSERT_TRUE(s.at(three + 3 * P) == nullptr);  // a gap follows
  const unsigned long ro_private = s.map(0, P, PROT_READ, MAP_PRIVATE, file.fd);
  const unsigned long ro_shared = s.map(0, P, PROT_READ, MAP_SHARED, file.fd);
  const unsigned long pfnmap = s.map(0, P, RW, ANON);
  const unsigned long noread = s.map(0, P, PROT_NONE, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(ro_private) && !IS_ERR_VALUE(ro_shared) && !IS_ERR_VALUE(pfnmap) &&
               !IS_ERR_VALUE(noread));
  s.at(pfnmap)->vm_flags |= VM_PFNMAP;
  const struct {
    const char *what;
    unsigned long addr, n;
    int write, force;
    long want;
  } cases[] = {
      {"into a gap: the first area's pages", three, 5, 1, 0, 3},
      {"gap first", three + 3 * P, 1, 0, 0, -EFAULT},
      {"read-only private, plain write", ro_private, 1, 1, 0, -EFAULT},
      {"read-only shared, forced write", ro_shared, 1, 1, 1, -EFAULT},
      {"read-only shared, read", ro_shared, 1, 0, 0, 1},
      {"pfnmap read", pfnmap, 1, 0, 0, -EFAULT},
      {"pfnmap forced read", pfnmap, 1, 0, 1, -EFAULT},
      {"PROT_NONE read", noread, 1, 0, 0, -EFAULT},
      {"PROT_NONE forced read", noread, 1, 0, 1, 1},
      {"zero pages", three, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    long got = s.pin(c.addr, c.n, c.write, c.force);
    if (got != c.want) printk("ktest: gup case '%s': %ld, want %ld\n", c.what, got, c.want);
    KEXPECT_EQ(c.want, got);
  }
  s.at(pfnmap)->vm_flags &= ~VM_PFNMAP;
}

// A forced write into a read-only private file mapping breaks copy-on-write once: the pinned page
// is the private copy the user sees, the file is untouched, and a second pin finds that copy.
KTEST_LATE(gup, forced_write_breaks_cow_once) {
  gup_space s;
  data_file file;
  KASSERT_TRUE(file.fd >= 0);
  const unsigned long addr = s.map(0, P, PROT_READ, MAP_PRIVATE, file.fd);
  KASSERT_TRUE(!IS_ERR_VALUE(addr));
  struct page *file_page = file.cached();
  KASSERT_TRUE(file_page != nullptr);

  struct page *page = nullptr;
  KASSERT_EQ(1L, s.pin(addr, 1, 1, 1, &page));
  KEXPECT_TRUE(page != file_page);
  KEXPECT_TRUE(PageAnon(page));
  KEXPECT_EQ(0, memcmp(page_address(page), "file-data", 10));
  memcpy(page_address(page), "poke", 4);
  put_page(page);

  struct page *again = nullptr;
  KASSERT_EQ(1L, s.pin(addr, 1, 1, 1, &again));
  KEXPECT_TRUE(again == page);
  put_page(again);

  char seen[10] = {};
  KEXPECT_EQ(0ul, copy_from_user(seen, (const void *)addr, 4));
  KEXPECT_EQ(0, memcmp(seen, "poke", 4));
  KEXPECT_TRUE(copy_to_user((void *)addr, seen, 1) != 0);  // still read-only for the user
  KEXPECT_EQ(10L, sys_pread64((unsigned int)file.fd, seen, 10, 0));
  KEXPECT_EQ(0, memcmp(seen, "file-data", 10));
}

// A dump leaves holes for pages never touched and takes the ones that were.
KTEST_LATE(gup, dump_page_holes) {
  gup_space s;
  const unsigned long addr = s.map(0, 2 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(addr));
  KEXPECT_TRUE(get_dump_page(addr) == nullptr);
  char byte;
  KASSERT_EQ(0ul, copy_from_user(&byte, (const void *)addr, 1));  // maps the zero page
  KEXPECT_TRUE(get_dump_page(addr) == nullptr);
  KASSERT_EQ(0ul, copy_to_user((void *)(addr + P), "x", 1));
  struct page *page = get_dump_page(addr + P);
  KEXPECT_TRUE(page != nullptr);
  if (page) put_page(page);
}

namespace {
void set_fatal_signal(bool on) {
  volatile u32 *ti_flags = (volatile u32 *)((char *)current->stack + TI_FLAGS);
  if (on) {
    current->pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
    *ti_flags = *ti_flags | (1u << TIF_SIGPENDING);
  } else {
    current->pending.signal.sig[0] &= ~(1ul << (SIGKILL - 1));
    *ti_flags = *ti_flags & ~(1u << TIF_SIGPENDING);
  }
}
// Makes SIGKILL pending when the pin reaches the second page table.
bool kill_at_boundary(void *data, void *args, long *) {
  if (*(unsigned long *)args >= *(unsigned long *)data) set_fatal_signal(true);
  return false;
}
}  // namespace

// SIGKILL arriving during a 1,000-page pin ends it with the pages done so far, each pinned; with
// SIGKILL pending before the first page the pin fails.
KTEST_LATE(gup, fatal_signal_keeps_the_count) {
  gup_space s;
  const unsigned long boundary = 0x10000000;
  const unsigned long addr = s.map(boundary - 500 * P, 1000 * P, RW, ANON | MAP_FIXED);
  KASSERT_EQ(boundary - 500 * P, addr);
  static struct page *pages[1000];
  long got;
  {
    unsigned long at = boundary;
    fault_point_scope arm("mm.pte_alloc", kill_at_boundary, &at);
    KASSERT_EQ(0, arm.error());
    down_read(&s.mm->mmap_sem);
    got = get_user_pages_remote(current, s.mm, addr, 1000, 1, 0, pages, nullptr);
    up_read(&s.mm->mmap_sem);
  }
  KEXPECT_EQ(500L, got);
  KEXPECT_TRUE(fatal_signal_pending(current));
  for (long i = 0; i < got; i++) put_page(pages[i]);
  KEXPECT_EQ(-ERESTARTSYS, s.pin(addr, 1, 0, 0));
  set_fatal_signal(false);
  KEXPECT_EQ(1L, s.pin(addr, 1, 0, 0));
}

// Faults fixed up for kernel code follow the area's own rights: no forcing here.
KTEST_LATE(gup, fixup_user_fault_rights) {
  gup_space s;
  const unsigned long ro = s.map(0, P, PROT_READ, ANON);
  const unsigned long rw = s.map(0, P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(ro) && !IS_ERR_VALUE(rw));
  down_read(&s.mm->mmap_sem);
  KEXPECT_EQ(-EFAULT, fixup_user_fault(current, s.mm, ro, FAULT_FLAG_WRITE, nullptr));
  KEXPECT_EQ(0, fixup_user_fault(current, s.mm, ro, 0, nullptr));
  KEXPECT_EQ(0, fixup_user_fault(current, s.mm, rw, FAULT_FLAG_WRITE, nullptr));
  KEXPECT_TRUE(pte_write(*pte_offset(s.mm->pgd, rw)));
  KEXPECT_EQ(-EFAULT, fixup_user_fault(current, s.mm, 0x1000, 0, nullptr));
  up_read(&s.mm->mmap_sem);
}

// A page of a reserved region is handed out only once the area allows the access: a raw frame
// area or a read-only one refuses what its rights refuse.
KTEST_LATE(gup, reserved_region_behind_area_checks) {
  const unsigned long tl_pfn = 0x04000000 >> PAGE_SHIFT;  // the test board's tlmem region
  gup_space s;
  const unsigned long addr = s.map(0, P, PROT_READ, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(addr));
  // Point the area's entry at the reserved page, as a driver's mapping would.
  pgd_t *pmd = pmd_offset(s.mm->pgd, addr);
  KASSERT_TRUE(!pmd_none(*pmd) || __pte_alloc(s.mm, pmd, addr) == 0);
  pte_t *pte = pte_offset(s.mm->pgd, addr);
  *pte = pfn_pte(tl_pfn, s.at(addr)->vm_page_prot);
  struct page *tl = pfn_to_page(tl_pfn);
  const int before = page_count(tl);
  struct page *page = nullptr;
  KEXPECT_EQ(-EFAULT, s.pin(addr, 1, 1, 0));
  KEXPECT_EQ(1L, s.pin(addr, 1, 0, 0, &page));
  KEXPECT_TRUE(page == tl);
  if (page == tl) put_page(page);
  s.at(addr)->vm_flags |= VM_PFNMAP;
  KEXPECT_EQ(-EFAULT, s.pin(addr, 1, 0, 0));
  s.at(addr)->vm_flags &= ~VM_PFNMAP;
  KEXPECT_EQ(before, page_count(tl));
  // The teardown must find no mapping of it: the page was never counted as the space's.
  pte_clear(s.mm, addr, pte);
  flush_tlb_mm(s.mm);
}
