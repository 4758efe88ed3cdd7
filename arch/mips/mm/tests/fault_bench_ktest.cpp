// Benchmark ("ktest=bench_fault", make bench): a user load from an unmapped page of anonymous
// memory served by do_page_fault (refill of an empty entry, the TLB load exception, the area
// lookup, the fault mapping the zero page) against the same load from a page already mapped, in
// emulated instructions. Count runs at half the instruction rate while CPU 0 is busy.
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/vma.h>

#include "user_mode.h"

using namespace ktest_user;

namespace {

constexpr u32 kRuns = 1000;
constexpr u32 kAddr = 0x00500000;

struct task_struct bench_task;
struct mm_struct bench_mm;
struct vm_area_struct bench_vma;
alignas(4096) pte_t bench_ptes[PTRS_PER_PTE];
alignas(4096) u8 bench_page[4096];
int served;

pte_t mapped_pte() {
  return ((u32)(unsigned long)bench_page & 0x1FFFFFFFu) | _PAGE_PRESENT | _PAGE_VALID | _PAGE_ACCESSED;
}
// lui t0, hi(kAddr); lw t1, 0(t0); the exit call.
const u32 program[] = {0x3C080000u | (kAddr >> 16), 0x8D090000u, 0x24020000u | EXIT_NR, 0x0000000Cu};

u32 insns_for_runs(bool premapped) {
  u32 total = 0;
  for (u32 i = 0; i < kRuns; i++) {
    bench_ptes[pte_index(kAddr)] = premapped ? mapped_pte() : 0;
    local_flush_tlb_all();
    memset(&bench_task, 0, sizeof(bench_task));
    strcpy(bench_task.comm, "bench-fault");
    memset(&bench_mm, 0, sizeof(bench_mm));
    bench_mm.pgd = swapper_pg_dir;
    init_rwsem(&bench_mm.mmap_sem);
    bench_task.mm = &bench_mm;
    bench_vma.vm_mm = &bench_mm;
    insert_vm_struct(&bench_mm, &bench_vma);  // into the space just cleared: cannot overlap
    user_program p = {program, sizeof(program) / sizeof(program[0])};
    p.task = &bench_task;
    u32 c0 = read_c0_count();
    user_result r = run_user(p);
    total += (read_c0_count() - c0) * 2;
    if (!r.by_syscall) return 0;
    if (pte_present(bench_ptes[pte_index(kAddr)])) served++;
  }
  return total;
}

}  // namespace

KTEST_ALONE(bench_fault, user_fault_served) {
  pgd_t saved = swapper_pg_dir[pgd_index(kAddr)];
  swapper_pg_dir[pgd_index(kAddr)] = (pgd_t)bench_ptes;
  bench_vma = {.vm_start = kAddr, .vm_end = kAddr + 4096, .vm_mm = &bench_mm, .vm_page_prot = protection_map[VM_READ],
               .vm_flags = VM_READ};
  u32 base = insns_for_runs(true);
  served = 0;
  u32 faults = insns_for_runs(false);
  swapper_pg_dir[pgd_index(kAddr)] = saved;
  local_flush_tlb_all();
  KEXPECT_EQ((int)kRuns, served);
  KASSERT_TRUE(base && faults > base);
  printk("ktest: bench user fault served by do_page_fault %u instructions per fault\n", (faults - base) / kRuns);
}
