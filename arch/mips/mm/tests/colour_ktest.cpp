// The page-colour protocol against the model's alias checker (--alias-check): what the kernel
// writes through one colour of a page must be written back before the page is read through the
// other colour. The cases read a user page the way the kernel reads the user's view of it,
// through a mapping of the user address's colour.
#include <asm/cacheflush.h>
#include <asm/kmap.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/string.h>

#include "mm/tests/fault_fixture.h"

using namespace fault_test;

namespace {

// A user address whose colour differs from the kernel address of the page behind it.
unsigned long other_colour(struct page *page, unsigned long base) {
  return base | ((~(unsigned long)page_address(page)) & shm_align_mask & PAGE_MASK);
}

u32 read_through(struct page *page, unsigned long uaddr) {
  const u32 *p = (const u32 *)kmap_coherent(page, uaddr);
  u32 v = p[5];
  kunmap_coherent();
  return v;
}

}  // namespace

// A write fault clears the new page through the kernel's colour and writes it back, so the
// user's colour reads zeros (with --alias-check: no report). Four pages cover both colours.
KTEST_LATE(cache_colour, anonymous_page_reads_clean_through_the_users_colour) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *vma = s.add(0x00400000, 0x00404000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
  for (unsigned long a = 0x00400000; a < 0x00404000; a += PAGE_SIZE) {
    KEXPECT_EQ(0, s.fault(vma, a, FAULT_FLAG_WRITE | FAULT_FLAG_USER));
    struct page *page = pfn_to_page(pte_pfn(s.pte(a)));
    KEXPECT_EQ(0u, read_through(page, a));
  }
}

// The checker's own guard: a kernel write through one colour read back through the other
// without a write-back is reported once; with the write-back, not at all. Run alone, with
// --alias-check, expecting exactly one report.
KTEST_ALONE(alias_probe, unflushed_write_read_through_the_other_colour) {
  struct page *page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(page != nullptr);
  unsigned long uaddr = other_colour(page, 0x00400000);
  u32 *k = (u32 *)page_address(page);
  k[5] = 0x5A5A5A5Au;
  KEXPECT_EQ(0x5A5A5A5Au, read_through(page, uaddr));  // the model has no caches: the bytes are right
  k[5] = 0xA5A5A5A5u;
  flush_data_cache_page((unsigned long)k);
  KEXPECT_EQ(0xA5A5A5A5u, read_through(page, uaddr));
  __free_page(page);
}
