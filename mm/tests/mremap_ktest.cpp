// mremap through its system-call body in a space of the test thread's own: the request checks,
// growth in place, moves that keep every byte, shrinking, a fixed destination, special mappings
// and the map-count limit.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

#include "gup_space.h"

namespace {

// Stamps each page of [addr, addr + len) with its index (two words, at the start and the end).
bool stamp(unsigned long addr, unsigned long len, u32 salt) {
  for (unsigned long off = 0; off < len; off += P) {
    u32 v = (u32)(off / P) ^ salt;
    if (copy_to_user((void *)(addr + off), &v, 4) || copy_to_user((void *)(addr + off + P - 4), &v, 4)) return false;
  }
  return true;
}
// How many pages of [addr, addr + len) carry the stamp.
unsigned long stamped(unsigned long addr, unsigned long len, u32 salt) {
  unsigned long good = 0;
  for (unsigned long off = 0; off < len; off += P) {
    u32 a = 0, b = 0;
    if (copy_from_user(&a, (const void *)(addr + off), 4) || copy_from_user(&b, (const void *)(addr + off + P - 4), 4))
      continue;
    if (a == ((u32)(off / P) ^ salt) && b == a) good++;
  }
  return good;
}

}  // namespace

KTEST_LATE(mremap, request_checks) {
  gup_space s;
  const unsigned long base = s.map(0, 2 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  const struct {
    unsigned long addr, old_len, new_len, flags, new_addr;
    long want;
  } cases[] = {
      {base, P, 2 * P, MREMAP_FIXED, base + 8 * P, -EINVAL},  // fixed without may-move
      {base, P, 2 * P, 4, 0, -EINVAL},
      {base, P, 0, 0, 0, -EINVAL},
      {base + 1, P, 2 * P, 0, 0, -EINVAL},
      {base, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, base + P, -EINVAL},  // overlaps the old range
      {base, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, base + 3, -EINVAL},      // unaligned destination
      {base, 4 * P, 5 * P, 0, 0, -EFAULT},                                 // runs past its area
      {0x1000, P, 2 * P, 0, 0, -EFAULT},                                   // nothing there
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr));
  KASSERT_TRUE(s.at(base) != nullptr);
  KEXPECT_EQ(base + 2 * P, s.at(base)->vm_end);  // none of them changed the area
}

// Growing into free space keeps the address; a neighbour blocks it unless the mapping may move,
// and a move keeps the contents and leaves nothing behind; shrinking unmaps the tail.
KTEST_LATE(mremap, grow_move_and_shrink) {
  gup_space s;
  const unsigned long base = 0x20000000;
  KASSERT_EQ(base, s.map(base, 2 * P, RW, ANON | MAP_FIXED));
  KASSERT_TRUE(stamp(base, 2 * P, 1));
  KEXPECT_EQ((long)base, sys_mremap(base, 2 * P, 4 * P, 0, 0));
  KEXPECT_EQ(base + 4 * P, s.at(base)->vm_end);
  KEXPECT_EQ(2ul, stamped(base, 2 * P, 1));

  KASSERT_EQ(base + 4 * P, s.map(base + 4 * P, P, PROT_READ, ANON | MAP_FIXED));
  const int areas = s.mm->map_count;
  KEXPECT_EQ(-ENOMEM, sys_mremap(base, 4 * P, 8 * P, 0, 0));
  long moved = sys_mremap(base, 4 * P, 8 * P, MREMAP_MAYMOVE, 0);
  KASSERT_TRUE(!IS_ERR_VALUE(moved) && (unsigned long)moved != base);
  KEXPECT_EQ(2ul, stamped((unsigned long)moved, 2 * P, 1));
  KEXPECT_TRUE(s.at(base) == nullptr);
  KEXPECT_EQ(areas, s.mm->map_count);
  KEXPECT_EQ((unsigned long)moved + 8 * P, s.at((unsigned long)moved)->vm_end);

  KEXPECT_EQ(moved, sys_mremap((unsigned long)moved, 8 * P, P, 0, 0));
  KEXPECT_EQ((unsigned long)moved + P, s.at((unsigned long)moved)->vm_end);
  KEXPECT_TRUE(s.at((unsigned long)moved + P) == nullptr);
}

// A fixed destination is cleared first; 5 MB moved across page-table boundaries keep every page.
KTEST_LATE(mremap, fixed_move_across_tables) {
  gup_space s;
  const unsigned long len = 5 << 20;
  const unsigned long from = 0x20300000, to = 0x30100000;  // neither 4 MB aligned
  KASSERT_EQ(from, s.map(from, len, RW, ANON | MAP_FIXED));
  KASSERT_EQ(to + P, s.map(to + P, P, PROT_READ, ANON | MAP_FIXED));  // in the way
  KASSERT_TRUE(stamp(from, len, 0x5a5a0000));
  KEXPECT_EQ((long)to, sys_mremap(from, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, to));
  KEXPECT_EQ(len / P, stamped(to, len, 0x5a5a0000));
  KEXPECT_TRUE(s.at(from) == nullptr);
  KASSERT_TRUE(s.at(to) != nullptr);
  KEXPECT_EQ(to + len, s.at(to)->vm_end);  // the area in the way is gone
}

// Special mappings cannot grow; a move refused for the map count moves nothing.
KTEST_LATE(mremap, refusals) {
  gup_space s;
  static struct page *no_pages[] = {nullptr};
  const unsigned long special = 0x40000000;
  KASSERT_EQ(0, install_special_mapping(s.mm, special, P, VM_READ | VM_MAYREAD, no_pages));
  KEXPECT_EQ(-EFAULT, sys_mremap(special, P, 2 * P, MREMAP_MAYMOVE, 0));

  const unsigned long base = 0x20000000;
  KASSERT_EQ(base, s.map(base, 2 * P, RW, ANON | MAP_FIXED));
  KASSERT_EQ(base + 2 * P, s.map(base + 2 * P, P, PROT_READ, ANON | MAP_FIXED));
  KASSERT_TRUE(stamp(base, 2 * P, 7));
  const int saved = sysctl_max_map_count;
  sysctl_max_map_count = s.mm->map_count + 2;
  long r = sys_mremap(base, 2 * P, 4 * P, MREMAP_MAYMOVE, 0);
  sysctl_max_map_count = saved;
  KEXPECT_EQ(-ENOMEM, r);
  KEXPECT_EQ(base + 2 * P, s.at(base)->vm_end);
  KEXPECT_EQ(2ul, stamped(base, 2 * P, 7));
}
