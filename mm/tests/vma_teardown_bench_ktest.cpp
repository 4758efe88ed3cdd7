// The teardown of a whole address space, in emulated instructions per area: it must stay linear
// in the number of areas.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/printk.h>

#include "vma_space.h"

using vmatest::space;

namespace {
// Instructions per area of exit_mmap over n one-page anonymous areas (two per Count tick).
u32 teardown_cost(int n) {
  space s;
  if (!s.init()) return 0;
  constexpr unsigned long A = 0x00400000;
  for (int i = 0; i < n; i++) {
    const unsigned long start = A + (unsigned long)i * 0x2000;
    if (!s.map(start, start + 0x1000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE)) return 0;
  }
  u32 c0 = read_c0_count();
  exit_mmap(s.mm);
  u32 ticks = read_c0_count() - c0;
  return ticks * 2 / (u32)n;
}
}  // namespace

KTEST_ALONE(bench_vma_teardown, exit_mmap_of_1000_areas) {
  u32 few = teardown_cost(100), many = teardown_cost(1000);
  KASSERT_TRUE(few && many);
  printk("ktest: bench exit_mmap %u instructions per area among 100 areas, %u among 1000\n", few, many);
  KEXPECT_TRUE(many < 2 * few);
}
