// The text of /proc/cpuinfo's blocks, over fake CPU records: each row varies one thing of the
// plain record and names the whole line it expects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <asm/cpu-info.h>
#include <asm/cpuinfo.h>
#include <vorex/notifier.h>
#include <vorex/seq_file.h>

namespace {

// Builds the record every row starts from. It is zeroed, then only the ID, loop count, counter and
// vector options, first ISA level, 64 TLB entries and one shadow set are filled in, so every other
// line prints its empty or "no" form.
struct cpuinfo_mips plain_cpu() {
  struct cpuinfo_mips c;
  memset(&c, 0, sizeof(c));
  c.prid = 0x0002A044;
  c.delay_loops = 49600;
  c.option_bits = CPU_OPT_COUNTER | CPU_OPT_DIVEC;
  c.isa_bits = MIPS_CPU_ISA_M32R1;
  c.tlb_entries = 64;
  c.shadow_sets = 1;
  return c;
}

// Prints block n into a fresh seq_file over a static 8 KiB buffer and returns the text. Both
// record pointers in the facts point at the same record. The last two numbers show up as the VCED
// and VCEI counts once CPU_OPT_VCE is set.
std::string block(const struct cpuinfo_mips &cpu, unsigned long n = 0) {
  static char mem[8192];
  struct seq_file m = {};
  m.buf = mem;
  m.size = sizeof(mem);
  struct cpuinfo_facts f = {&cpu, &cpu, "TLX5600B0 STB platform", "Unknown", "Talmerid TLMIPSC", 100000, true, 3,
                            4};
  cpuinfo_print_block(&m, n, &f);
  // If the count had reached the size, the block would not have fit and its text would be cut off.
  EXPECT_LT(m.count, m.size);
  return std::string(mem, m.count);
}

TEST(CpuinfoText, PlainRecordWholeBlock) {
  EXPECT_EQ(
      "system type\t\t: TLX5600B0 STB platform\n"
      "machine\t\t\t: Unknown\n"
      "processor\t\t: 0\n"
      "cpu model\t\t: Talmerid TLMIPSC V4.4\n"
      "BogoMIPS\t\t: 99.20\n"
      "cpu MHz\t\t\t: 100.000\n"
      "wait instruction\t: yes\n"
      "microsecond timers\t: yes\n"
      "tlb_entries\t\t: 64\n"
      "extra interrupt vector\t: yes\n"
      "hardware watchpoint\t: no\n"
      "isa\t\t\t: mips1 mips32r1\n"
      "ASEs implemented\t:\n"
      "shadow register sets\t: 1\n"
      "kscratch registers\t: 0\n"
      "package\t\t\t: 0\n"
      "core\t\t\t: 0\n"
      "VCED exceptions\t\t: not available\n"
      "VCEI exceptions\t\t: not available\n"
      "\n",
      block(plain_cpu()));
  // Only CPU 0's block names the system and the machine.
  EXPECT_EQ(0u, block(plain_cpu(), 1).find("processor\t\t: 1\n"));
}

// Each row names one change to the plain record and a piece of text the block must contain.
// Trailing text such as "\nisa" or the final blank line also fixes where that line sits.
TEST(CpuinfoText, LinesFollowTheRecord) {
  const struct {
    const char *what;
    void (*change)(struct cpuinfo_mips *c);
    const char *line;
  } rows[] = {
      {"an FPU", [](struct cpuinfo_mips *c) { c->option_bits |= CPU_OPT_FPU; c->fir = 0x0034; },
       "cpu model\t\t: Talmerid TLMIPSC V4.4  FPU V3.4\n"},
      {"two watch registers",
       [](struct cpuinfo_mips *c) {
         // Two watch registers with distinct masks; the expected line lists both masks in register
         // order.
         c->option_bits |= CPU_OPT_WATCH;
         c->watch_count = 2;
         c->watch_masks[0] = 0x0ff8;
         c->watch_masks[1] = 0x0ffb;
       },
       "hardware watchpoint\t: yes, count: 2, address/irw mask: [0x0ff8, 0x0ffb]\nisa"},
      {"ISA levels", [](struct cpuinfo_mips *c) { c->isa_bits = 0x10F; },
       "isa\t\t\t: mips1 mips2 mips3 mips4 mips5 mips32r1 mips32r6\n"},
      {"release 2 is not named", [](struct cpuinfo_mips *c) { c->isa_bits = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | 1; },
       "isa\t\t\t: mips1 mips2 mips32r1\n"},
      {"every ASE in order",
       [](struct cpuinfo_mips *c) {
         // All ten low ASE bits plus the four options; the next row shows that CPU_OPT_LPA alone
         // does not bring out xpa.
         c->ase_bits = 0x3FF;
         c->option_bits |= CPU_OPT_EVA | CPU_OPT_HTW | CPU_OPT_LPA | CPU_OPT_MVH;
       },
       "ASEs implemented\t: mips16 mdmx mips3d smartmips dsp dsp2 dsp3 mt vz eva htw xpa\n"},
      {"xpa needs both options", [](struct cpuinfo_mips *c) { c->option_bits |= CPU_OPT_LPA; },
       "ASEs implemented\t:\n"},
      {"kscratch bits counted", [](struct cpuinfo_mips *c) { c->kscratch_usable = 0x10C; },
       "kscratch registers\t: 2\n"},
      {"VCE counters", [](struct cpuinfo_mips *c) { c->option_bits |= CPU_OPT_VCE; },
       "VCED exceptions\t\t: 3\nVCEI exceptions\t\t: 4\n\n"},
      {"no counter, no vector",
       [](struct cpuinfo_mips *c) { c->option_bits &= ~(CPU_OPT_COUNTER | CPU_OPT_DIVEC); },
       "microsecond timers\t: no\ntlb_entries\t\t: 64\nextra interrupt vector\t: no\n"},
  };
  // A fresh plain record per row keeps one row's change out of the next, and a failure prints the
  // row's label with the whole block.
  for (const auto &row : rows) {
    struct cpuinfo_mips c = plain_cpu();
    row.change(&c);
    std::string text = block(c);
    EXPECT_NE(std::string::npos, text.find(row.line)) << row.what << "\n" << text;
  }
}

// Appends one line with the event number and the block's CPU number; the test expects "0/1" for
// block 1, so the event passed is 0.
int extra_line(struct notifier_block *, unsigned long event, void *data) {
  auto *args = static_cast<struct proc_cpuinfo_notifier_args *>(data);
  seq_printf(args->m, "extra\t: %lu/%lu\n", event, args->n);
  return NOTIFY_OK;
}

TEST(CpuinfoText, NotifierLinesCloseEachBlock) {
  // Static, because the chain keeps this pointer after the test body returns.
  static struct notifier_block nb = {extra_line, nullptr, 0};
  ASSERT_EQ(0, register_proc_cpuinfo_notifier(&nb));
  std::string text = block(plain_cpu(), 1);
  EXPECT_NE(std::string::npos, text.find("VCEI exceptions\t\t: not available\nextra\t: 0/1\n\n")) << text;
  // The only blank line is the one ending the block, so the notifier's line comes before it.
  EXPECT_EQ(text.size() - 1, text.find("\n\n") + 1);
}

}  // namespace
