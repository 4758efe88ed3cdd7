// The TLB dump over entries the test writes into the top of the TLB (saved and put back).
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>

#include "log_scan.h"

namespace {

struct tlb_entry {
  u32 hi, lo0, lo1, mask;
};

tlb_entry read_entry(int i) {
  write_c0_index((u32)i);
  tlb_read();
  return {read_c0_entryhi(), read_c0_entrylo0(), read_c0_entrylo1(), read_c0_pagemask()};
}

void write_entry(int i, const tlb_entry &e) {
  write_c0_index((u32)i);
  write_c0_entryhi(e.hi);
  write_c0_entrylo0(e.lo0);
  write_c0_entrylo1(e.lo1);
  write_c0_pagemask(e.mask);
  tlb_write_indexed();
}

// Cacheable (3), dirty, valid; global when g.
constexpr u32 lo(u32 pa, bool g) { return ((pa >> 12) << 6) | (3u << 3) | 0x4 | 0x2 | (g ? 1u : 0u); }

}  // namespace

KTEST_LATE(dump_tlb, entries_shown_and_skipped) {
  unsigned long flags = arch_local_irq_save();
  const int n = current_cpu_data.tlb_entries;
  const u32 wired = read_c0_wired();
  const u32 hi0 = read_c0_entryhi(), index0 = read_c0_index(), mask0 = read_c0_pagemask();
  // The slots used: the first non-wired one (made wired for the 16 MB entry), one more below 16,
  // and the top four.
  const int slots[6] = {(int)wired, (int)wired + 1, n - 1, n - 2, n - 3, n - 4};
  tlb_entry saved[6];
  for (int s = 0; s < 6; s++) saved[s] = read_entry(slots[s]);

  // This CPU's current ASID for the dump: 0x5A.
  const u32 asid = 0x5A;
  write_entry(slots[0], {0x60000000u | 0x33, lo(0x01000000, true), lo(0x02000000, true), 0x01FFE000});
  write_c0_wired(wired + 1);
  write_entry(slots[1], {0x80000000u + (u32)slots[1] * 0x2000u, 0, 0, 0});          // the flush's mark
  write_entry(slots[2], {0x64000000u | 0x33, lo(0x00300000, false), 0, 0});         // another ASID's
  write_entry(slots[3], {0x66000000u | asid, lo(0x00400000, false), 0, 0x6000});    // this ASID's, 16 KB
  write_entry(slots[4], {0x80000000u + 16 * 0x2000u, 0, 0, 0});                     // unique at index 16
  write_entry(slots[5], {0x68000000u | asid, (1u << 31) | lo(0x00500000, false), (1u << 30), 0x7E000});

  write_c0_entryhi(asid);
  write_c0_index(3);
  write_c0_pagemask(0x1E000);
  u64 seq = log_seq_now();
  dump_tlb_all();
  const u32 hi1 = read_c0_entryhi(), index1 = read_c0_index(), mask1 = read_c0_pagemask();

  write_c0_wired(wired);
  for (int s = 0; s < 6; s++) write_entry(slots[s], saved[s]);
  write_c0_entryhi(hi0);
  write_c0_index(index0);
  write_c0_pagemask(mask0);
  arch_local_irq_restore(flags);

  KEXPECT_EQ(asid, hi1);
  KEXPECT_EQ(3u, index1);
  KEXPECT_EQ(0x1E000u, mask1);

  char line[96];
  scnprintf(line, sizeof(line), "Index: %2d pgmask=16Mb va=60000000 asid=33", slots[0]);
  KEXPECT_TRUE(log_has(seq, line));
  KEXPECT_TRUE(log_has(seq, "\t[ri=0 xi=0 pa=01000000 c=3 d=1 v=1 g=1] [ri=0 xi=0 pa=02000000 c=3 d=1 v=1 g=1]"));
  scnprintf(line, sizeof(line), "Index: %2d pgmask=16kb va=66000000 asid=5a", slots[3]);
  KEXPECT_TRUE(log_has(seq, line));
  scnprintf(line, sizeof(line), "Index: %2d pgmask=256kb va=68000000 asid=5a", slots[5]);
  KEXPECT_TRUE(log_has(seq, line));
  KEXPECT_TRUE(log_has(seq, "\t[ri=1 xi=0 pa=00500000 c=3 d=1 v=1 g=0] [ri=0 xi=1 pa=00000000 c=0 d=0 v=0 g=0]"));
  KEXPECT_TRUE(!log_has(seq, "va=64000000"));  // not global, another ASID
  KEXPECT_TRUE(!log_has(seq, "va=80000000"));  // the flush's unique values below index 16
  scnprintf(line, sizeof(line), "va=%08x", 0x80000000u + (u32)slots[1] * 0x2000u);
  KEXPECT_TRUE(!log_has(seq, line));
  // At index 16 the unique value no longer matches the test: an ASID-0 entry, shown only when
  // the current ASID is 0.
  KEXPECT_TRUE(!log_has(seq, "va=80020000"));
}

KTEST_LATE(dump_tlb, unique_entry_above_15_shown_for_asid_0) {
  unsigned long flags = arch_local_irq_save();
  const int top = current_cpu_data.tlb_entries - 1;
  const u32 hi0 = read_c0_entryhi();
  tlb_entry saved = read_entry(top);
  write_entry(top, {0x80000000u + 16 * 0x2000u, 0, 0, 0});
  write_c0_entryhi(0);
  u64 seq = log_seq_now();
  dump_tlb_all();
  write_entry(top, saved);
  write_c0_entryhi(hi0);
  arch_local_irq_restore(flags);
  char line[64];
  scnprintf(line, sizeof(line), "Index: %2d pgmask=4kb va=80020000 asid=00", top);
  KEXPECT_TRUE(log_has(seq, line));
}

KTEST_LATE(dump_tlb, registers) {
  unsigned long flags = arch_local_irq_save();
  const u32 index0 = read_c0_index();
  write_c0_index(5);
  u64 seq = log_seq_now();
  dump_tlb_regs();
  write_c0_index(index0);
  arch_local_irq_restore(flags);
  static const char *const lines[] = {"Index    : 5", "PageMask : ", "EntryHi  : ", "EntryLo0 : ",
                                     "EntryLo1 : ",   "Wired    : ", "PageGrain: "};
  for (const char *l : lines)
    if (!log_has(seq, l)) ktest_fail(ctx, __FILE__, __LINE__, l, 0, 0, false);
}
