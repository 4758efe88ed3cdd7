// The lookup caches of the threads using a space: emptied when the space's sequence number wraps
// (through the real task list), and what a lookup costs among many areas.
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <vorex/atomic.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/vma.h>

#include "vma_space.h"

using vmatest::space;

namespace {
constexpr unsigned long A = 0x00400000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
}  // namespace

// The flush walks every thread: the test's own thread, running as a user of the space, has its
// slots emptied, unless the space has a single user (whose cache fails the sequence test anyway).
KTEST_LATE(vma, flush_all_empties_the_users_caches) {
  space s;
  KASSERT_TRUE(s.init());
  struct vm_area_struct *v = s.map(A, A + 0x1000, RW);
  KASSERT_TRUE(v);
  struct task_struct *t = current;
  struct mm_struct *old_mm = t->mm, *old_active = t->active_mm;
  mmgrab(s.mm);
  t->mm = t->active_mm = s.mm;
  switch_mm(old_active, s.mm);
  t->vmacache[1] = v;
  vmacache_flush_all(s.mm);
  KEXPECT_EQ(v, t->vmacache[1]);  // one user: left alone
  atomic_inc(&s.mm->mm_users);
  vmacache_flush_all(s.mm);
  KEXPECT_TRUE(t->vmacache[1] == nullptr);
  // The wrap of the sequence number runs the flush.
  t->vmacache[1] = v;
  s.mm->vmacache_seqnum = 0xffffffffu;
  vmacache_invalidate(s.mm);
  KEXPECT_EQ(0u, s.mm->vmacache_seqnum);
  KEXPECT_TRUE(t->vmacache[1] == nullptr);
  atomic_dec(&s.mm->mm_users);
  switch_mm(s.mm, old_active);
  t->active_mm = old_active;
  t->mm = old_mm;
  mmdrop(s.mm);
}

namespace {
// Emulated instructions per find_vma among n areas (two instructions per Count tick).
u32 lookup_cost(space &s, int n) {
  for (int i = (int)s.mm->map_count; i < n; i++)
    if (!s.map(A + (unsigned long)i * 0x2000, A + (unsigned long)i * 0x2000 + 0x1000, RW)) return 0;
  constexpr int kLookups = 256;
  unsigned long sink = 0;
  u32 c0 = read_c0_count();
  for (int i = 0; i < kLookups; i++) {
    struct vm_area_struct *v = find_vma(s.mm, A + (unsigned long)((i * 37) % n) * 0x2000);
    sink += v ? v->vm_start : 0;
  }
  u32 cost = (read_c0_count() - c0) * 2 / kLookups;
  return sink ? cost : 0;
}
}  // namespace

// find_vma walks a balanced tree: 1,000 areas cost a few more steps than 16, not 60 times more.
KTEST_ALONE(bench_vma, find_vma_among_1000_areas) {
  space s;
  KASSERT_TRUE(s.init());
  u32 few = lookup_cost(s, 16), many = lookup_cost(s, 1000);
  KASSERT_TRUE(few && many);
  printk("ktest: bench find_vma %u instructions among 16 areas, %u among 1000\n", few, many);
  KEXPECT_TRUE(many < 4 * few);
}
