// Benchmark ("ktest=bench_filemap", make bench): the generic read, write and fault paths in
// emulated instructions per operation: a cached 4 KB read, a cold 64 KB sequential read with its
// readpage calls, a 4 KB write over a cached page, and a cached fault with fault-around, per page
// mapped. Count runs at half the instruction rate.
#include <asm/mipsregs.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/slab.h>

#include "filemap_rw_fixture.h"

using namespace filemap_rw;

namespace {

constexpr u32 kRuns = 200;

u32 now() { return read_c0_count(); }
u32 insns(u32 c0) { return (now() - c0) * 2; }

bool keep_pte(void *, void *args, long *answer) {
  put_page(static_cast<struct page *>(args));  // as if an entry held it and was zapped at once
  *answer = 0;
  return true;
}

}  // namespace

KTEST_ALONE(bench_filemap, read_write_fault) {
  rw_file f(64 * 1024);
  KASSERT_TRUE(f.ok);
  u8 *buf = static_cast<u8 *>(kmalloc(64 * 1024, GFP_KERNEL));
  KASSERT_TRUE(buf);

  // Cold sequential 64 KB: every page read through the stand-in readahead or the loop itself.
  u32 cold_total = 0;
  int reads_before = rec.total_reads;
  for (u32 i = 0; i < 10; i++) {
    drop_pages(f.mapping);
    u32 c0 = now();
    KASSERT_EQ(64 * 1024, f.read(buf, 64 * 1024, 0));
    cold_total += insns(c0);
  }
  int cold_reads = (rec.total_reads - reads_before) / 10;

  u32 c0 = now();
  for (u32 i = 0; i < kRuns; i++) KASSERT_EQ(4096, f.read(buf, 4096, (loff_t)(i % 16) * 4096));
  u32 cached_read = insns(c0) / kRuns;

  c0 = now();
  for (u32 i = 0; i < kRuns; i++) KASSERT_EQ(4096, f.write(buf, 4096, (loff_t)(i % 16) * 4096));
  u32 write = insns(c0) / kRuns;

  // A fault on a cached page, and fault-around over the 16 cached pages around it.
  struct vm_area_struct vma = {};
  vma.vm_mm = &init_mm;
  vma.vm_start = 0x10000000;
  vma.vm_end = vma.vm_start + 16 * PAGE_SIZE;
  vma.vm_flags = VM_READ;
  vma.vm_file = f.f;
  c0 = now();
  for (u32 i = 0; i < kRuns; i++) {
    struct vm_fault vmf = {};
    vmf.pgoff = i % 16;
    vmf.gfp_mask = GFP_KERNEL;
    KASSERT_EQ(VM_FAULT_LOCKED, filemap_fault(&vma, &vmf));
    unlock_page(vmf.page);
    put_page(vmf.page);
  }
  u32 fault = insns(c0) / kRuns;

  KASSERT_EQ(0, fault_point_arm("mm.alloc_set_pte", keep_pte, nullptr));
  c0 = now();
  for (u32 i = 0; i < kRuns; i++) {
    struct fault_env fc = {};
    fc.vma = &vma;
    fc.address = vma.vm_start;
    filemap_map_pages(&fc, 0, 15);
  }
  u32 around = insns(c0) / (kRuns * 16);
  fault_point_disarm("mm.alloc_set_pte");

  printk("ktest: bench filemap cached 4 KB read %u instructions\n", cached_read);
  printk("ktest: bench filemap cold 64 KB read %u instructions, %d readpage calls\n", cold_total / 10, cold_reads);
  printk("ktest: bench filemap 4 KB write over a cached page %u instructions\n", write);
  printk("ktest: bench filemap cached fault %u instructions\n", fault);
  printk("ktest: bench filemap fault-around %u instructions per page\n", around);
  kfree(buf);
  // A cold read costs more than a cached one; each page was read once.
  KEXPECT_EQ(16, cold_reads);
  KEXPECT_TRUE(cached_read > 0 && cold_total / 10 > cached_read && write > 0 && fault > 0 && around > 0);
}
