// Installing the generated TLB handlers on the running CPU: the CP0 probes the generator
// needs, the first-run generation of the shared fast paths, and the copy of the refill handler
// to the exception base.
#include <asm/traps.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/tlbex.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/printk.h>



static void flush_icache(unsigned long start, unsigned long end) {
  // Before the cache set-up has run there is nothing installed to call; the caches are then
  // still in the state the firmware left (code written through KSEG0 is flushed later by the
  // set-up's full blast).
  if (local_flush_icache_range) local_flush_icache_range(start, end);
}

// Writes all ones to EntryLo0 and reads back which PFN bits the CPU implements.
static u32 probe_entrylo_fill() {
  write_c0_entrylo0(0xFFFFFFFFu);
  u32 v = read_c0_entrylo0();
  write_c0_entrylo0(0);
  return v;
}

#define read_c0_pwfield() __read_c0(5, 6)
#define write_c0_pwfield(v) __write_c0(5, 6, v)
#define write_c0_pwsize(v) __write_c0(5, 7, v)
#define write_c0_pwctl(v) __write_c0(6, 6, v)

static void config_htw_params() {
  u32 pwfield = (read_c0_pwfield() & 0xC0FFF03Fu) | 0x16000306u;
  write_c0_pwfield(pwfield);
  pwfield = read_c0_pwfield();
  if ((pwfield & 0x3F) != 6) {
    pr_warn("Unsupported PTEI field value: 0x%lx. HTW will not be enabled", 6ul);
    current_cpu_data.option_bits &= ~CPU_OPT_HTW;
    return;
  }
  write_c0_pwsize(0x0A000280u);
  write_c0_pwctl(0x80000000u);
  pr_info("Hardware Page Table Walker enabled\n");
}

void build_tlb_refill_handler() {
  if (cpu_has_rixi) config_fill_bits(probe_entrylo_fill());

  if (!tlbex_run_count) {
    scratch_reg = allocate_kscratch();
    build_setup_pgd();
    build_r4000_tlb_load_handler();
    build_r4000_tlb_store_handler();
    build_r4000_tlb_modify_handler();
    flush_icache((unsigned long)handle_tlbl, (unsigned long)handle_tlbl_end);
    flush_icache((unsigned long)handle_tlbs, (unsigned long)handle_tlbs_end);
    flush_icache((unsigned long)handle_tlbm, (unsigned long)handle_tlbm_end);
    flush_icache((unsigned long)tlbmiss_handler_setup_pgd,
                 (unsigned long)tlbmiss_handler_setup_pgd_end);
    tlbex_run_count++;
  }

  build_r4000_tlb_refill_handler();
  u32 *vec = (u32 *)ebase;
  for (int i = 0; i < 64; i++) vec[i] = final_handler[i];
  flush_icache(ebase, ebase + 0x100);

  if (cpu_has_htw) config_htw_params();
}

// "noxpa": there is no extended physical addressing in this build; accepted and ignored.
static int __init xpa_disable(char *) { return 1; }
__setup("noxpa", xpa_disable);
