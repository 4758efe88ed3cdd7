// Per-CPU description of the MIPS core: options, TLB and cache geometry, the ASID counter.
//
// CPU identification fills the records. Until the full probe exists, cpu_info_fill_from_config()
// fills the fields the memory-management code needs (TLB size, cache geometry, options) from
// Config0..Config3.
#pragma once

#include <vorex/types.h>
#include <vorex/cpumask.h>
#include <vorex/percpu.h>

// One cache as the probe found it.
struct cache_desc {
  u32 waysize;   // bytes per way
  u16 sets;      // sets per way
  u8 ways;
  u8 linesz;     // 0: no cache
  u8 waybit;     // log2 of the way size
  u8 flags;
};
#define MIPS_CACHE_NOT_PRESENT 0x01
#define MIPS_CACHE_VTAG 0x02
#define MIPS_CACHE_ALIASES 0x04
#define MIPS_CACHE_PINDEX 0x20
static_assert(sizeof(struct cache_desc) == 12);

struct cpuinfo_mips {
  u32 asid_counter;
  u32 ase_bits;
  u64 option_bits;
  u32 delay_loops;
  u32 prid;
  u32 fir;
  u32 fcsr_fixed;
  u32 fcsr_ro_mask;
  u32 cpu_type;
  s32 isa_bits;
  s32 tlb_entries;
  s32 vtlb_entries;
  s32 ftlb_sets;
  s32 ftlb_ways;
  struct cache_desc icache, dcache, mid_cache, l2_cache, l3_cache;
  s32 shadow_sets;
  s32 package;
  s32 core;
  void *platform_data;
  u32 watch_count;
  u32 watch_usable;
  u16 watch_masks[4];
  u32 kscratch_usable;
  u32 wc_cache_attr;
  u32 htw_stop_depth;
} __attribute__((aligned(64)));

extern struct cpuinfo_mips cpu_data[NR_CPUS];
#define current_cpu_data (cpu_data[smp_processor_id()])
#define boot_cpu_data (cpu_data[0])

// option_bits
#define CPU_OPT_TLB (1ull << 0)
#define CPU_OPT_R4K_EXC (1ull << 1)
#define CPU_OPT_R4K_CACHE (1ull << 3)
#define CPU_OPT_FPU (1ull << 5)
#define CPU_OPT_COUNTER (1ull << 7)
#define CPU_OPT_DIVEC (1ull << 9)
#define CPU_OPT_MCHECK (1ull << 13)
#define CPU_OPT_LLSC (1ull << 16)
#define CPU_OPT_PREFETCH (1ull << 18)
#define CPU_OPT_RIXI (1ull << 23)
#define CPU_OPT_TLBINV (1ull << 25)
#define CPU_OPT_HTW (1ull << 28)
#define CPU_OPT_RIXIEX (1ull << 29)
#define CPU_OPT_FTLB (1ull << 37)
// Cache-line create-dirty-exclusive operations (primary / secondary); not found on this SoC.
#define CPU_OPT_CACHE_CDEX_P (1ull << 11)
#define CPU_OPT_CACHE_CDEX_S (1ull << 12)

// isa_bits
#define MIPS_CPU_ISA_III 0x002
#define MIPS_CPU_ISA_IV 0x004
#define MIPS_CPU_ISA_V 0x008
#define MIPS_CPU_ISA_M32R1 0x010
#define MIPS_CPU_ISA_M32R2 0x020
#define MIPS_CPU_ISA_M64R1 0x040
#define MIPS_CPU_ISA_M64R2 0x080
#define MIPS_CPU_ISA_M32R6 0x100
#define MIPS_CPU_ISA_M64R6 0x200

#define cpu_opt(bit) ((boot_cpu_data.option_bits & (bit)) != 0)
#define cpu_has_tlb cpu_opt(CPU_OPT_TLB)
#define cpu_has_rixi cpu_opt(CPU_OPT_RIXI)
#define cpu_has_rixi_except cpu_opt(CPU_OPT_RIXIEX)
#define cpu_has_htw cpu_opt(CPU_OPT_HTW)
#define cpu_has_tlbinv cpu_opt(CPU_OPT_TLBINV)
#define cpu_has_prefetch cpu_opt(CPU_OPT_PREFETCH)
#define cpu_has_cache_cdex_p cpu_opt(CPU_OPT_CACHE_CDEX_P)
#define cpu_has_cache_cdex_s cpu_opt(CPU_OPT_CACHE_CDEX_S)
#define cpu_has_ftlb cpu_opt(CPU_OPT_FTLB)
// The walker's load instructions (lddir/ldpte) belong to CPUs this system does not run.
#define cpu_has_ldpte false
// The TLMIPSC is treated as a release-1 CPU: release-2-or-later tests reduce to release 6.
#define cpu_has_mips_r6 ((boot_cpu_data.isa_bits & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) != 0)
#define cpu_has_64bit_isa                                                                    \
  ((boot_cpu_data.isa_bits & (MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V |             \
                              MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M64R6)) != 0)
// MIPS 4Kc: processor id (company and implementation) 0x0180.
#define cpu_is_4kc ((boot_cpu_data.prid & 0xFFFF00u) == 0x018000u)

#define cpu_asid_mask() 0xFFu
#define cpu_asid_inc() 1u
#define cpu_asid_first_version() 0x100u

// Fills CPU `cpu`'s record from Config0..Config3 the way the probe will (TLB size,
// options, ISA level, PRId). Kernel only.
void cpu_info_fill_from_config(int cpu);
