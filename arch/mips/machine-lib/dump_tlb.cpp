// The TLB dump: the TLB-related CP0 registers and every entry in use for the current address
// space or global, for the machine-check report and the SysRq TLB key.
//
// tlbr changes EntryHi, EntryLo, PageMask and Index: the caller runs this with interrupts off
// (or in an exception) on the CPU being dumped; EntryHi, Index and PageMask are put back.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>

namespace {

constexpr int kField = 8;  // hex digits of a virtual address and of a register
// The full flush parks the non-wired entries below index 16 at unique, never-matching EntryHi
// values 0x80000000 + index * 0x2000, all within the first 128 KB of KSEG0.
constexpr u32 kUniqueTestMask = ~0x1FFFFu;
constexpr u32 kUniqueBase = 0x80000000u;
static_assert(kUniqueTestMask == 0xFFFE0000u && (kUniqueBase + 15 * 0x2000u) < 0x80020000u);
constexpr u32 kEntryHiInvalid = 1u << 10;  // EHINV, on CPUs with TLB invalidation
constexpr u32 kPageGrainElpa = 1u << 29;

struct page_size_name {
  u32 mask;
  const char *name;
};
constexpr page_size_name page_size_names[] = {
    {0x00000000, "4kb"},  {0x00006000, "16kb"},  {0x0001E000, "64kb"},  {0x0007E000, "256kb"},
    {0x001FE000, "1Mb"},  {0x007FE000, "4Mb"},   {0x01FFE000, "16Mb"},  {0x07FFE000, "64Mb"},
    {0x1FFFE000, "256Mb"}, {0x7FFFE000, "1Gb"},
};
static_assert(sizeof(page_size_names) / sizeof(page_size_names[0]) == 10);
static_assert(page_size_names[0].mask == 0 && page_size_names[9].mask == 0x7FFFE000u);

const char *page_size_name_of(u32 mask) {
  for (const auto &p : page_size_names)
    if (p.mask == mask) return p.name;
  return "";
}

bool has_pagegrain() { return cpu_has_rixi || cpu_opt(CPU_OPT_SP) || cpu_opt(CPU_OPT_LPA); }
// Extended physical addresses are in use: physical addresses print with 11 digits.
bool xpa_on() { return cpu_opt(CPU_OPT_LPA) && (read_c0_pagegrain() & kPageGrainElpa); }

unsigned long long entrylo_pa(u32 lo) {
  return ((unsigned long long)(lo & 0x3FFFFFFFu) << 6) & ~0xFFFull;
}

}  // namespace

void dump_tlb_regs() {
  pr_info("Index    : %0x\n", read_c0_index());
  pr_info("PageMask : %0x\n", read_c0_pagemask());
  // This core has no guest ids: no GuestCtl1 line.
  pr_info("EntryHi  : %0*lx\n", kField, (unsigned long)read_c0_entryhi());
  pr_info("EntryLo0 : %0*lx\n", kField, (unsigned long)read_c0_entrylo0());
  pr_info("EntryLo1 : %0*lx\n", kField, (unsigned long)read_c0_entrylo1());
  pr_info("Wired    : %0x\n", read_c0_wired());
  if (has_pagegrain()) pr_info("PageGrain: %0x\n", read_c0_pagegrain());
  if (cpu_has_htw) {
    pr_info("PWField  : %0*lx\n", kField, (unsigned long)__read_c0(5, 6));
    pr_info("PWSize   : %0*lx\n", kField, (unsigned long)__read_c0(5, 7));
    pr_info("PWCtl    : %0x\n", __read_c0(6, 6));
  }
}

void dump_tlb_all() {
  const u32 s_entryhi = read_c0_entryhi(), s_index = read_c0_index(), s_pagemask = read_c0_pagemask();
  const u32 asid = s_entryhi & cpu_asid_mask();
  const int pwidth = xpa_on() ? 11 : 8;

  for (int i = 0; i < current_cpu_data.tlb_entries; i++) {
    write_c0_index((u32)i);
    tlb_read();
    const u32 pagemask = read_c0_pagemask(), entryhi = read_c0_entryhi();
    const u32 lo[2] = {read_c0_entrylo0(), read_c0_entrylo1()};

    if (cpu_has_tlbinv && (entryhi & kEntryHiInvalid)) continue;
    if ((entryhi & kUniqueTestMask) == kUniqueBase) continue;
    if (!((lo[0] | lo[1]) & 1) && (entryhi & cpu_asid_mask()) != asid) continue;

    printk("Index: %2d pgmask=%s va=%0*lx asid=%0*lx\n", i, page_size_name_of(pagemask), kField,
           (unsigned long)(entryhi & ~0x1FFFu), 2, (unsigned long)(entryhi & cpu_asid_mask()));
    char line[160];
    int n = scnprintf(line, sizeof(line), "\t[");
    for (int half = 0; half < 2; half++) {
      const u32 v = lo[half];
      if (cpu_has_rixi) n += scnprintf(line + n, sizeof(line) - n, "ri=%d xi=%d ", (int)(v >> 31), (int)((v >> 30) & 1));
      n += scnprintf(line + n, sizeof(line) - n, "pa=%0*llx c=%d d=%d v=%d g=%d]%s", pwidth, entrylo_pa(v),
                     (int)((v >> 3) & 7), (int)((v >> 2) & 1), (int)((v >> 1) & 1), (int)(v & 1),
                     half ? "" : " [");
    }
    printk("%s\n", line);
  }
  printk("\n");
  write_c0_entryhi(s_entryhi);
  write_c0_index(s_index);
  write_c0_pagemask(s_pagemask);
}
