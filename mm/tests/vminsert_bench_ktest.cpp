// Benchmark ("ktest=bench_vminsert", make bench): driver-filled mappings in emulated
// instructions: a 1 MB physical range remapped into a shared area, 256 single pages inserted into
// a mixed area, and a walk over 4 MB of kernel address space making its tables. Count runs at
// half the instruction rate.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/vmalloc.h>

#include "fault_fixture.h"

using namespace fault_test;

namespace {

constexpr unsigned long A = 0x01000000;
constexpr unsigned long kRemapBytes = 1024 * 1024;
constexpr unsigned long kInserts = 256;
constexpr unsigned long kWalkBytes = 4 * 1024 * 1024;

int touch_entry(pte_t *pte, struct page *, unsigned long, void *data) {
  *(unsigned long *)data += pte_none(*pte);
  return 0;
}

}  // namespace

KTEST_ALONE(bench_vminsert, driver_mappings) {
  u32 remap, insert, walk;
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kRemapBytes, VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE);
    KASSERT_TRUE(vma != nullptr);
    // Frames of the kernel image: mapped, never accessed.
    const unsigned long pfn = kaddr_to_pfn((void *)empty_zero_page);
    down_write(&s.mm->mmap_sem);
    u32 c0 = read_c0_count();
    KEXPECT_EQ(0, remap_pfn_range(vma, A, pfn, kRemapBytes, vma->vm_page_prot));
    remap = (read_c0_count() - c0) * 2;
    up_write(&s.mm->mmap_sem);
    KEXPECT_EQ(pfn + 255, pte_pfn(s.pte(A + kRemapBytes - PAGE_SIZE)));
  }
  static struct test_file f;
  KASSERT_TRUE(f.init());
  {
    space s;
    KASSERT_TRUE(s.init());
    const unsigned long B = A + 0x400000;
    struct vm_area_struct *vma =
        s.add(B, B + kInserts * PAGE_SIZE, VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE | VM_MIXEDMAP);
    KASSERT_TRUE(vma != nullptr);
    bool ok = true;
    down_read(&s.mm->mmap_sem);
    u32 c0 = read_c0_count();
    for (unsigned long i = 0; i < kInserts; i++)
      ok &= !vm_insert_page(vma, B + i * PAGE_SIZE, f.pages[i % kFilePages]);
    insert = (read_c0_count() - c0) * 2;
    up_read(&s.mm->mmap_sem);
    KEXPECT_TRUE(ok);
    KEXPECT_EQ((long)kInserts, get_mm_counter(s.mm, MM_FILEPAGES));
  }
  f.release();
  {
    struct vm_struct *area = get_vm_area(kWalkBytes, VM_IOREMAP);
    KASSERT_TRUE(area != nullptr);
    unsigned long empty = 0;
    u32 c0 = read_c0_count();
    KEXPECT_EQ(0, apply_to_page_range(&init_mm, (unsigned long)area->addr, kWalkBytes, touch_entry, &empty));
    walk = (read_c0_count() - c0) * 2;
    KEXPECT_EQ(kWalkBytes / PAGE_SIZE, empty);
    free_vm_area(area);
  }
  printk("ktest: bench vminsert remap_pfn_range of 1 MB %u instructions (%u per page)\n", remap,
         remap / (unsigned)(kRemapBytes / PAGE_SIZE));
  printk("ktest: bench vminsert vm_insert_page %u instructions per call\n", insert / (unsigned)kInserts);
  printk("ktest: bench vminsert apply_to_page_range over 4 MB of init_mm %u instructions (%u per page)\n", walk,
         walk / (unsigned)(kWalkBytes / PAGE_SIZE));
}
