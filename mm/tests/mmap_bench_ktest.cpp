// Costs of the mapping calls in emulated instructions (two per Count tick): a one-page anonymous
// mmap + munmap beside a compatible neighbour and beside an incompatible one, mmap among 1,000
// areas against among 16 (the gap search must not walk the areas), one page of brk growth, and
// the teardown of 1,000 areas.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/syscalls.h>

#include "adopt_mm.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr int kRounds = 64;

struct mm_struct *bench_space() {
  struct mm_struct *mm = mm_alloc();
  if (!mm) return nullptr;
  mm->mmap_base = 0x78000000;
  mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  return mm;
}

// n areas of one page with one-page holes between them, low in the space (the search starts at
// the top, below the base, and must skip the holes, too small for two pages).
bool fill(int n) {
  for (int i = current->mm->map_count; i < n; i++)
    if (sys_mmap_pgoff(0x01000000 + (unsigned long)i * 2 * P, P, PROT_READ, ANON | MAP_FIXED, -1ul, 0) < 0)
      return false;
  return true;
}

// Instructions per mmap (and munmap) of len bytes with the given protection, not fixed.
u32 map_cost(unsigned long len, unsigned long prot, u32 *unmap_cost) {
  u32 map = 0, unmap = 0;
  for (int i = 0; i < kRounds; i++) {
    u32 c0 = read_c0_count();
    long a = sys_mmap_pgoff(0, len, prot, ANON, -1ul, 0);
    u32 c1 = read_c0_count();
    if (a < 0 || sys_munmap((unsigned long)a, len)) return 0;
    u32 c2 = read_c0_count();
    map += c1 - c0;
    unmap += c2 - c1;
  }
  if (unmap_cost) *unmap_cost = unmap * 2 / kRounds;
  return map * 2 / kRounds;
}

}  // namespace

KTEST_ALONE(bench_mmap, map_unmap_search_brk_teardown) {
  struct mm_struct *mm = bench_space();
  KASSERT_TRUE(mm != nullptr);
  {
    adopt_mm adopt(mm);
    // A neighbour of the same protection (merge candidate) sits where the first map goes.
    KASSERT_TRUE(sys_mmap_pgoff(0x78000000 - P, P, RW, ANON | MAP_FIXED, -1ul, 0) >= 0);
    u32 unmap_same, unmap_other;
    u32 same = map_cost(P, RW, &unmap_same);
    u32 other = map_cost(P, PROT_READ, &unmap_other);
    KEXPECT_TRUE(same && other);
    printk("ktest: bench mmap+munmap of one page %u+%u instructions beside a like area, %u+%u beside another\n",
           same, unmap_same, other, unmap_other);

    KASSERT_TRUE(fill(16));
    u32 few = map_cost(2 * P, PROT_READ, nullptr);
    KASSERT_TRUE(fill(1000));
    u32 many = map_cost(2 * P, PROT_READ, nullptr);
    KEXPECT_TRUE(few && many);
    printk("ktest: bench mmap %u instructions among 16 areas, %u among 1000\n", few, many);
    KEXPECT_TRUE(many < 2 * few);

    mm->start_brk = mm->brk = mm->end_data = mm->start_data = 0x10000000;
    u32 c0 = read_c0_count();
    for (int i = 1; i <= kRounds; i++) sys_brk(0x10000000 + (unsigned long)i * P);
    u32 brk = (read_c0_count() - c0) * 2 / kRounds;
    KEXPECT_EQ(0x10000000 + kRounds * P, mm->brk);
    printk("ktest: bench brk growth by one page %u instructions\n", brk);
  }
  // The space goes with its last user: 1,000 areas and more.
  int areas = mm->map_count;
  u32 c0 = read_c0_count();
  mmput(mm);
  u32 teardown = (read_c0_count() - c0) * 2;
  printk("ktest: bench exit_mmap of %d areas %u instructions\n", areas, teardown);
}
