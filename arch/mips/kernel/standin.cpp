// Stand-ins for the architecture's kernel code that is not built yet: CPU identification, the
// exception vectors and handlers, SMP, restart and power-off, the interrupt and timer set-up and
// the errata checks, the cycle-counter reader and the CPU topology. Each goes when its real definition lands.

// the errata checks. Each goes when its real definition lands.
// The CPU records, filled by the identification code.
#include <asm/cpu-info.h>
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN(arch/mips/kernel) struct cpuinfo_mips cpu_data[NR_CPUS];

#if !defined(VOREX_NATIVE)
#include <asm/bootinfo.h>
#include <asm/bugs.h>
#include <asm/cacheflush.h>
#include <asm/cpu-probe.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/tlbex.h>
#include <asm/tlmd.h>
#include <asm/traps.h>
#include <vorex/irq.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/timekeeping.h>
#include <vorex/sched.h>
#include <vorex/jiffies.h>
#include <vorex/topology.h>
#include <asm/timex.h>

// The exception base the vector set-up will choose (relocated vectors at 0x80000400: refill at
// +0, general exceptions at +0x180).
VX_STANDIN(arch/mips/kernel) unsigned long ebase = 0x80000400;

// CPU identification: the records are filled from the Config registers.
VX_STANDIN(arch/mips/kernel) void cpu_probe() {
  printk(KERN_DEBUG "STANDIN: cpu_probe\n");
  cpu_info_fill_from_config(0);
}
VX_STANDIN(arch/mips/kernel) void cpu_report() { printk(KERN_DEBUG "STANDIN: cpu_report\n"); }

VX_STANDIN_STEP(arch/mips/kernel, smp_prepare_boot_cpu)
VX_STANDIN_STEP(arch/mips/kernel, init_IRQ)
VX_STANDIN_STEP(arch/mips/kernel, time_init)
VX_STANDIN_STEP(arch/mips/kernel, check_bugs)
VX_STANDIN_STEP(arch/mips/kernel, smp_prepare_cpus)

// The platform's hook for the exception base.
VX_STANDIN(arch/mips/kernel) void (*board_ebase_setup)();

// SMP operations.
VX_STANDIN(arch/mips/kernel) void register_smp_ops(const struct plat_smp_ops *) {}
VX_STANDIN(arch/mips/kernel) void plat_smp_setup() {
  if (tlmipsbc_smp_ops.smp_setup) tlmipsbc_smp_ops.smp_setup();
}
extern "C" [[noreturn]] VX_STANDIN(arch/mips/kernel) void start_secondary() { panic("STANDIN: start_secondary"); }

// Restart, halt and power-off hooks.
VX_STANDIN(arch/mips/kernel) void (*_machine_restart)(char *command);
VX_STANDIN(arch/mips/kernel) void (*_machine_halt)();
VX_STANDIN(arch/mips/kernel) void (*pm_power_off)();

// The exception vectors and handlers are not built yet. What exists runs: the board's exception
// base, and the per-CPU TLB set-up, which generates and installs the TLB refill handler. The
// other vectors get the board model's stop-with-diagnostic word (an SDBBP with code 0x5642), so
// an exception stops the model with a report instead of running wild.
VX_STANDIN(arch/mips/kernel) void trap_init() {
  static const u32 board_stop_word = 0x7000003Fu | (0x5642u << 6);
  if (board_ebase_setup) board_ebase_setup();
  static const unsigned long vectors[] = {0x100, 0x180, 0x200};
  for (unsigned long off : vectors) {
    *(u32 *)(ebase + off) = board_stop_word;
    flush_icache_range(ebase + off, ebase + off + 4);
  }
  write_c0_context((u32)smp_processor_id() << 25);
  tlmd_tlb_init();
}

// Only the boot CPU runs until the second thread is started.
VX_STANDIN(arch/mips/kernel) int smp_processor_id() { return 0; }

// CPU identification: fills the fields the TLB, page and cache code read.
VX_STANDIN(arch/mips/kernel) void cpu_info_fill_from_config(int cpu) {
  struct cpuinfo_mips *c = &cpu_data[cpu];
  u32 config0 = read_c0_config();
  u32 config1 = read_c0_config1();
  u32 config3 = (read_c0_config2() & 0x80000000u) ? read_c0_config3() : 0;
  c->prid = read_c0_prid();
  c->option_bits = 0x1228Aull;  // R4K exceptions and caches, counter, divec, mcheck, LL/SC
  u32 mt = (config0 >> 7) & 7;
  if (mt == 1 || mt == 4) c->option_bits |= CPU_OPT_TLB;
  u32 at = (config0 >> 13) & 3, ar = (config0 >> 10) & 7;
  if (at == 0) c->isa_bits = ar == 0 ? 0x11 : ar == 1 ? 0x31 : 0x100;
  else c->isa_bits = ar == 0 ? 0x5F : ar == 1 ? 0xFF : 0x300;
  if (config3 & ((1u << 12) | (1u << 1))) c->option_bits |= CPU_OPT_RIXI;
  if (config3 & (1u << 24)) c->option_bits |= CPU_OPT_HTW;
  c->tlb_entries = c->vtlb_entries = (int)((config1 >> 25) & 0x3F) + 1;
  c->ftlb_sets = 0;
  c->kscratch_usable = 0;  // no Config4 on this core
  c->l2_cache.flags = MIPS_CACHE_NOT_PRESENT;
  c->wc_cache_attr = 0x400;
}

// The cycle counter's reader, until the timer code provides it: the tick count.
VX_STANDIN(arch/mips/kernel) unsigned long random_get_entropy() { return jiffies; }

// The chip's two hardware threads share one core and one package.
VX_STANDIN(arch/mips/kernel) cpumask_t cpu_sibling_map[NR_CPUS] = {{{3}}, {{3}}};
VX_STANDIN(arch/mips/kernel) cpumask_t cpu_core_map[NR_CPUS] = {{{3}}, {{3}}};
#endif

VX_STANDIN_SETUP(arch/mips/kernel, "noftlb", standin_noftlb);
VX_STANDIN_SETUP(arch/mips/kernel, "nohtw", standin_nohtw);
VX_STANDIN_SETUP(arch/mips/kernel, "nodsp", standin_nodsp);
VX_STANDIN_SETUP(arch/mips/kernel, "nofpu", standin_nofpu);
VX_STANDIN_EARLY_PARAM(arch/mips/kernel, "ieee754", standin_ieee754);
VX_STANDIN_SETUP(arch/mips/kernel, "nowait", standin_nowait);
VX_STANDIN_SETUP(arch/mips/kernel, "rdhwr_noopt", standin_rdhwr_noopt);
VX_STANDIN_SETUP(arch/mips/kernel, "noulri", standin_noulri);
VX_STANDIN_SETUP(arch/mips/kernel, "nol2par", standin_nol2par);
VX_STANDIN_SETUP(arch/mips/kernel, "nol1par", standin_nol1par);
VX_STANDIN_SETUP(arch/mips/kernel, "raw_show_trace", standin_raw_show_trace);

// The stack unwinder is not built yet: the report says so instead of a trace.
VX_STANDIN(arch/mips/kernel) void dump_stack() { printk(KERN_DEFAULT "Call Trace: (not available)\n"); }
