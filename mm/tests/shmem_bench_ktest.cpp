// Benchmark ("ktest=bench_shmem", make bench): tmpfs file data in emulated instructions: writing
// and reading 1 MB (per KB; the write allocates every page), and a fault on a cached page.
// Count runs at half the instruction rate.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/mm_types.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "shmem_data_fixture.h"

using namespace shmem_data;

namespace {

constexpr u32 kRuns = 200;
constexpr size_t kMB = 1 << 20;
constexpr size_t kChunk = 64 * 1024;

u32 now() { return read_c0_count(); }
u32 insns(u32 c0) { return (now() - c0) * 2; }

}  // namespace

KTEST_ALONE(bench_shmem, write_read_fault) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 0);
  KASSERT_TRUE(f.ok);
  u8 *buf = static_cast<u8 *>(kmalloc(kChunk, GFP_KERNEL));
  KASSERT_TRUE(buf);
  memset(buf, 0x6b, kChunk);

  u32 c0 = now();
  for (size_t off = 0; off < kMB; off += kChunk) KASSERT_EQ((ssize_t)kChunk, f.write(buf, kChunk, (loff_t)off));
  u32 write_per_kb = insns(c0) / (kMB / 1024);
  KEXPECT_EQ(256ul, f.allocated());

  c0 = now();
  for (size_t off = 0; off < kMB; off += kChunk) KASSERT_EQ((ssize_t)kChunk, f.read(buf, kChunk, (loff_t)off));
  u32 read_per_kb = insns(c0) / (kMB / 1024);

  struct vm_area_struct vma = {};
  vma.vm_mm = &init_mm;
  vma.vm_start = 0x10000000;
  vma.vm_end = vma.vm_start + 16 * PAGE_SIZE;
  vma.vm_flags = VM_READ | VM_SHARED;
  vma.vm_file = f.f;
  c0 = now();
  for (u32 i = 0; i < kRuns; i++) {
    struct vm_fault vmf = {};
    vmf.pgoff = i % 16;
    vmf.gfp_mask = GFP_KERNEL;
    KASSERT_EQ(VM_FAULT_LOCKED, shmem_fault(&vma, &vmf));
    unlock_page(vmf.page);
    put_page(vmf.page);
  }
  u32 fault = insns(c0) / kRuns;

  printk("ktest: bench shmem 1 MB write %u instructions per KB\n", write_per_kb);
  printk("ktest: bench shmem 1 MB read %u instructions per KB\n", read_per_kb);
  printk("ktest: bench shmem cached fault %u instructions\n", fault);
  kfree(buf);
  // Writing allocates and zero-checks nothing a read does: it costs more than reading.
  KEXPECT_TRUE(read_per_kb > 0 && write_per_kb > read_per_kb && fault > 0);
}
