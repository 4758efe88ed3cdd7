// Benchmark ("ktest=bench_fault", make bench): the generic fault paths per fault, in emulated
// instructions, called as the architecture's fault entry calls them: a first write to anonymous
// memory, a read mapping the zero page, a copy-on-write break after a fork's copy, a read on a
// cached 16-page file served by fault-around, and zapping the pages again. Count runs at half the
// instruction rate.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>

#include "fault_fixture.h"

using namespace fault_test;

namespace {

constexpr unsigned long A = 0x01000000;
constexpr u32 kPages = 256;
constexpr unsigned int W = FAULT_FLAG_WRITE | FAULT_FLAG_USER;
constexpr unsigned int R = FAULT_FLAG_USER;

int bench_file_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct test_file *f = (struct test_file *)vma->vm_private_data;
  if (vmf->pgoff >= (unsigned long)kFilePages) return VM_FAULT_SIGBUS;
  vmf->page = f->pages[vmf->pgoff];
  get_page(vmf->page);
  return 0;
}
void bench_map_pages(struct fault_env *fe, unsigned long start_pgoff, unsigned long end_pgoff) {
  struct test_file *f = (struct test_file *)fe->vma->vm_private_data;
  unsigned long last = start_pgoff;
  for (unsigned long pgoff = start_pgoff; pgoff <= end_pgoff && pgoff < (unsigned long)kFilePages; pgoff++) {
    if (fe->pte) fe->pte += pgoff - last;
    fe->address += (pgoff - last) << PAGE_SHIFT;
    last = pgoff;
    if (fe->pte && !pte_none(*fe->pte)) continue;
    get_page(f->pages[pgoff]);
    if (alloc_set_pte(fe, nullptr, f->pages[pgoff])) put_page(f->pages[pgoff]);
  }
}
const struct vm_operations_struct bench_file_ops = {.fault = bench_file_fault, .map_pages = bench_map_pages};

// Emulated instructions of faulting every page of [A, A + n pages) with flags.
u32 fault_range(struct space &s, struct vm_area_struct *vma, unsigned long n, unsigned int flags, bool *ok) {
  u32 c0 = read_c0_count();
  for (unsigned long i = 0; i < n; i++) *ok &= !(s.fault(vma, A + i * PAGE_SIZE, flags) & VM_FAULT_ERROR);
  return (read_c0_count() - c0) * 2;
}

}  // namespace

KTEST_ALONE(bench_fault, generic_fault_paths) {
  const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  bool ok = true;
  u32 anon, zero, cow, zap;
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kPages * PAGE_SIZE, flags);
    anon = fault_range(s, vma, kPages, W, &ok);
    u32 c0 = read_c0_count();
    zap_page_range(vma, A, kPages * PAGE_SIZE, nullptr);
    zap = (read_c0_count() - c0) * 2;
    zero = fault_range(s, vma, kPages, R, &ok);
  }
  {
    space parent, child;
    KASSERT_TRUE(parent.init());
    KASSERT_TRUE(child.init());
    struct vm_area_struct *pv = parent.add(A, A + kPages * PAGE_SIZE, flags);
    struct vm_area_struct *cv = child.add(A, A + kPages * PAGE_SIZE, flags);
    fault_range(parent, pv, kPages, W, &ok);
    cv->anon_vma = pv->anon_vma;
    KEXPECT_EQ(0, copy_page_range(child.mm, parent.mm, pv));
    cow = fault_range(parent, pv, kPages, W, &ok);
  }
  static struct test_file f;
  KASSERT_TRUE(f.init());
  u32 around;
  {
    space s;
    KASSERT_TRUE(s.init());
    struct vm_area_struct *vma = s.add(A, A + kFilePages * PAGE_SIZE, VM_READ | VM_MAYREAD, &bench_file_ops, &f);
    around = fault_range(s, vma, 1, R, &ok);
    int mapped = 0;
    for (int i = 0; i < kFilePages; i++) mapped += pte_present(s.pte(A + i * PAGE_SIZE));
    KEXPECT_EQ(kFilePages, mapped);
  }
  f.release();
  KEXPECT_TRUE(ok);
  printk("ktest: bench fault first-touch anonymous write %u instructions per fault\n", anon / kPages);
  printk("ktest: bench fault zero-page read %u instructions per fault\n", zero / kPages);
  printk("ktest: bench fault copy-on-write %u instructions per fault\n", cow / kPages);
  printk("ktest: bench fault fault-around on a cached 16-page file %u instructions for 16 pages\n", around);
  printk("ktest: bench fault zap of anonymous pages %u instructions per page\n", zap / kPages);
}
