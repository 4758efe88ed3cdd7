// STANDIN: what the TLB and cache code needs from parts of the system that are not built yet:
// the CPU records (filled here from Config registers until the CPU probe exists), the
// exception base, the current address space and the page-fault entry points.
#include <asm/cpu-info.h>
#include <asm/mm-standin.h>
#include <vorex/printk.h>

struct cpuinfo_mips cpu_data[NR_CPUS];

#if !defined(VOREX_NATIVE)
#include <asm/mipsregs.h>

// STANDIN: the exception base the vector set-up will choose (relocated vectors at
// 0x80000400: refill at +0, general exceptions at +0x180).
__weak unsigned long ebase = 0x80000400;

// STANDIN: the scheduler's notion of the current task's active address space.
static struct mm_struct *active_mm_standin[NR_CPUS];
__weak struct mm_struct *current_active_mm() { return active_mm_standin[smp_processor_id()]; }
__weak void set_current_active_mm(struct mm_struct *mm) {
  active_mm_standin[smp_processor_id()] = mm;
}

// STANDIN: the CPU probe. Fills the fields the TLB, page and cache code read.
__weak void cpu_info_fill_from_config(int cpu) {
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

// STANDIN: the fault entry of the exception code. Until it exists a fault the fast paths
// cannot serve stops the kernel with the address.
extern "C" [[noreturn]] void tlb_fault_standin(unsigned long write, unsigned long address) {
  panic("STANDIN: no page-fault handler yet (%s at %08lx)", write ? "store" : "load", address);
}
__asm__(".text\n\t.set push\n\t.set noreorder\n"
        "\t.weak tlb_do_page_fault_0\ntlb_do_page_fault_0:\n"
        "\tmfc0 $5, $8\n\tj tlb_fault_standin\n\tli $4, 0\n"
        "\t.weak tlb_do_page_fault_1\ntlb_do_page_fault_1:\n"
        "\tmfc0 $5, $8\n\tj tlb_fault_standin\n\tli $4, 1\n"
        "\t.set pop\n");
#endif
