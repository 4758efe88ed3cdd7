// The text of one CPU's block in /proc/cpuinfo, kept apart from where its facts come from so that
// any CPU record can be printed, and the chain through which other code appends lines.
#include <vorex/bitops.h>
#include <vorex/notifier.h>
#include <vorex/seq_file.h>

#include <asm/cpu-info.h>
#include <asm/cpuinfo.h>

unsigned int vced_count, vcei_count;

// Registration happens at start-up, before /proc is read: a raw chain needs no lock.
static RAW_NOTIFIER_HEAD(proc_cpuinfo_chain);

int register_proc_cpuinfo_notifier(struct notifier_block *nb) {
  return raw_notifier_chain_register(&proc_cpuinfo_chain, nb);
}
int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v) {
  return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

static const char *yes_no(bool b) { return b ? "yes" : "no"; }

void cpuinfo_print_block(struct seq_file *m, unsigned long n, const struct cpuinfo_facts *f) {
  const struct cpuinfo_mips *b = f->boot;
  const struct cpuinfo_mips *c = f->cpu;
  auto has = [b](u64 opt) { return (b->option_bits & opt) != 0; };

  if (n == 0) {
    seq_printf(m, "system type\t\t: %s\n", f->system_type);
    seq_printf(m, "machine\t\t\t: %s\n", f->machine);
  }
  seq_printf(m, "processor\t\t: %ld\n", (long)n);
  seq_printf(m, "cpu model\t\t: %s V%d.%d", f->cpu_name, (int)(c->prid >> 4) & 0x0f, (int)c->prid & 0x0f);
  if (c->option_bits & CPU_OPT_FPU) seq_printf(m, "  FPU V%d.%d", (int)(c->fir >> 4) & 0x0f, (int)c->fir & 0x0f);
  seq_putc(m, '\n');
  seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c->delay_loops / 500, (c->delay_loops / 5) % 100);
  seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", f->khz / 1000, f->khz % 1000);
  seq_printf(m, "wait instruction\t: %s\n", yes_no(f->has_wait));
  seq_printf(m, "microsecond timers\t: %s\n", yes_no(has(CPU_OPT_COUNTER)));
  seq_printf(m, "tlb_entries\t\t: %d\n", c->tlb_entries);
  seq_printf(m, "extra interrupt vector\t: %s\n", yes_no(has(CPU_OPT_DIVEC)));
  seq_printf(m, "hardware watchpoint\t: %s", has(CPU_OPT_WATCH) ? "yes, " : "no\n");
  if (has(CPU_OPT_WATCH)) {
    seq_printf(m, "count: %d, address/irw mask: [", (int)c->watch_count);
    // The record holds four masks at most, whatever the count says.
    for (u32 i = 0; i < c->watch_count && i < 4; i++)
      seq_printf(m, "%s0x%04x", i ? ", " : "", c->watch_masks[i]);
    seq_puts(m, "]\n");
  }

  // MIPS32 release 2 and the MIPS64 releases 1 and 2 are left out: the CPU is run as release 1.
  seq_puts(m, "isa\t\t\t: mips1");
  static const char *const low_isas[] = {" mips2", " mips3", " mips4", " mips5"};
  for (int i = 0; i < 4; i++)
    if (b->isa_bits & (1 << i)) seq_puts(m, low_isas[i]);
  seq_puts(m, " mips32r1");
  if (b->isa_bits & MIPS_CPU_ISA_M32R6) seq_puts(m, " mips32r6");
  if (b->isa_bits & MIPS_CPU_ISA_M64R6) seq_puts(m, " mips64r6");
  seq_putc(m, '\n');

  static const struct {
    u32 bit;
    const char *name;
  } ases[] = {
      {CPU_ASE_MIPS16, " mips16"}, {CPU_ASE_MDMX, " mdmx"}, {CPU_ASE_MIPS3D, " mips3d"},
      {CPU_ASE_SMARTMIPS, " smartmips"}, {CPU_ASE_DSP, " dsp"}, {CPU_ASE_DSP2, " dsp2"},
      {CPU_ASE_DSP3, " dsp3"}, {CPU_ASE_MT, " mt"}, {CPU_ASE_VZ, " vz"},
  };
  seq_puts(m, "ASEs implemented\t:");
  for (const auto &a : ases)
    if (b->ase_bits & a.bit) seq_puts(m, a.name);
  if (has(CPU_OPT_EVA)) seq_puts(m, " eva");
  if (has(CPU_OPT_HTW)) seq_puts(m, " htw");
  if (has(CPU_OPT_LPA) && has(CPU_OPT_MVH)) seq_puts(m, " xpa");
  seq_putc(m, '\n');

  seq_printf(m, "shadow register sets\t: %d\n", c->shadow_sets);
  seq_printf(m, "kscratch registers\t: %d\n", (int)hweight8(c->kscratch_usable & 0xff));
  seq_printf(m, "package\t\t\t: %d\n", c->package);
  seq_printf(m, "core\t\t\t: %d\n", c->core);
  if (has(CPU_OPT_VCE)) {
    seq_printf(m, "VCE%c exceptions\t\t: %u\n", 'D', f->vced);
    seq_printf(m, "VCE%c exceptions\t\t: %u\n", 'I', f->vcei);
  } else {
    seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'D', "not available");
    seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'I', "not available");
  }

  struct proc_cpuinfo_notifier_args args = {m, n};
  proc_cpuinfo_notifier_call_chain(0, &args);
  seq_putc(m, '\n');
}
