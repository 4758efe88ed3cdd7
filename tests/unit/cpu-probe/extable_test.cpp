// The fix-up table: unsigned order, trimming a module's init entries, the delay-slot lookup.
#include <gtest/gtest.h>

#include <vector>

#include <asm/extable.h>
#include <asm/ptrace.h>

namespace {
// fixup_exception reaches this table through search_exception_tables, so a test fills it and
// clears it afterwards.
std::vector<exception_table_entry> table;
}

// The lookup fixup_exception uses, over the test's table.
const exception_table_entry *search_exception_tables(unsigned long addr) {
  // front() and back() are undefined on an empty vector. search_extable takes the first and last
  // entries inclusively, not an end pointer.
  if (table.empty()) return nullptr;
  return search_extable(&table.front(), &table.back(), addr);
}

TEST(Extable, SortIsUnsigned) {
  // A signed 32-bit compare would put 0x80000010 and 0xFFFFFFF0 before 0x10.
  std::vector<exception_table_entry> t = {{0x80000010, 1}, {0x7FFFFFF0, 2}, {0xFFFFFFF0, 3}, {0x10, 4}};
  sort_extable(t.data(), t.data() + t.size());
  EXPECT_EQ(0x10u, t[0].insn);
  EXPECT_EQ(0x7FFFFFF0u, t[1].insn);
  EXPECT_EQ(0x80000010u, t[2].insn);
  EXPECT_EQ(0xFFFFFFF0u, t[3].insn);
  EXPECT_EQ(&t[2], search_extable(&t[0], &t[3], 0x80000010));
  // When last lies before first, the range is empty and nothing is found.
  EXPECT_EQ(nullptr, search_extable(&t[1], &t[0], 0x10));  // empty range
}

TEST(Extable, TrimDropsInitEntriesAtBothEnds) {
  static const struct {
    std::vector<u32> insns;
    unsigned long base, size;
    std::vector<u32> kept;
  } cases[] = {
      {{0x1000, 0x1FFC, 0x2000, 0x3000}, 0x1000, 0x1000, {0x2000, 0x3000}},
      {{0x2000, 0x3000, 0x4000, 0x4FFC}, 0x4000, 0x1000, {0x2000, 0x3000}},
      // An init region that wraps around the top of the address space: entries at both ends.
      {{0x10, 0x20, 0x5000, 0x6000, 0xFFFFFFF0}, 0xFFFFF000, 0x2000, {0x5000, 0x6000}},
      {{0x1000, 0x1004}, 0x1000, 0x1000, {}},
  };
  for (const auto &c : cases) {
    std::vector<exception_table_entry> t;
    for (u32 insn : c.insns) t.push_back({insn, 0});
    const exception_table_entry *start = t.data();
    unsigned int n = (unsigned int)t.size();
    // Trimming moves start and lowers n in place. In the wrapping case, base 0xFFFFF000 plus
    // 0x2000 ends at 0x1000, so 0x10, 0x20 and 0xFFFFFFF0 all go.
    trim_init_extable_range(&start, &n, c.base, c.size);
    std::vector<u32> kept;
    for (unsigned int i = 0; i < n; i++) kept.push_back(start[i].insn);
    EXPECT_EQ(c.kept, kept);
  }
}

TEST(Extable, FixupLooksUpTheDelaySlot) {
  table = {{0x80001000, 0x80002000}, {0x80001004, 0x80002004}};
  pt_regs regs = {};
  regs.cp0_epc = 0x80001000;
  // With the branch-delay bit set, the lookup uses epc + 4, the entry at 0x80001004, so epc
  // becomes 0x80002004.
  regs.cp0_cause = CAUSEF_BD;
  EXPECT_EQ(1, fixup_exception(&regs));
  EXPECT_EQ(0x80002004u, regs.cp0_epc);

  regs.cp0_epc = 0x80001000;
  regs.cp0_cause = 0;
  EXPECT_EQ(1, fixup_exception(&regs));
  EXPECT_EQ(0x80002000u, regs.cp0_epc);

  // When no entry matches, the function returns 0 and epc is left as it was.
  regs.cp0_epc = 0x80001008;
  EXPECT_EQ(0, fixup_exception(&regs));
  EXPECT_EQ(0x80001008u, regs.cp0_epc);
  table.clear();
}
