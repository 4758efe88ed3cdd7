// Per-CPU description of the MIPS core: options, TLB and cache geometry, the ASID counter.
//
// CPU identification (cpu_probe) fills each CPU's record once at its bring-up; the cache probe
// adds the cache descriptors.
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
#define CPU_OPT_R3K_CACHE (1ull << 2)
#define CPU_OPT_R4K_CACHE (1ull << 3)
#define CPU_OPT_TX39_CACHE (1ull << 4)
#define CPU_OPT_FPU (1ull << 5)
#define CPU_OPT_32FPR (1ull << 6)
#define CPU_OPT_COUNTER (1ull << 7)
#define CPU_OPT_WATCH (1ull << 8)
#define CPU_OPT_DIVEC (1ull << 9)
#define CPU_OPT_VCE (1ull << 10)
#define CPU_OPT_MCHECK (1ull << 13)
#define CPU_OPT_EJTAG (1ull << 14)
#define CPU_OPT_NOFPUEX (1ull << 15)
#define CPU_OPT_LLSC (1ull << 16)
#define CPU_OPT_PREFETCH (1ull << 18)
#define CPU_OPT_VINT (1ull << 19)
#define CPU_OPT_VEIC (1ull << 20)
#define CPU_OPT_ULRI (1ull << 21)
#define CPU_OPT_PCI (1ull << 22)
#define CPU_OPT_RIXI (1ull << 23)
#define CPU_OPT_MICROMIPS (1ull << 24)
#define CPU_OPT_TLBINV (1ull << 25)
#define CPU_OPT_SEGMENTS (1ull << 26)
#define CPU_OPT_EVA (1ull << 27)
#define CPU_OPT_HTW (1ull << 28)
#define CPU_OPT_RIXIEX (1ull << 29)
#define CPU_OPT_MAAR (1ull << 30)
#define CPU_OPT_FRE (1ull << 31)
#define CPU_OPT_RW_LLB (1ull << 32)
#define CPU_OPT_LPA (1ull << 33)
#define CPU_OPT_CDMM (1ull << 34)
#define CPU_OPT_BP_GHIST (1ull << 35)
#define CPU_OPT_SP (1ull << 36)
#define CPU_OPT_FTLB (1ull << 37)
#define CPU_OPT_NAN_LEGACY (1ull << 38)
#define CPU_OPT_NAN_2008 (1ull << 39)
#define CPU_OPT_VP (1ull << 40)
#define CPU_OPT_MVH (1ull << 42)
#define CPU_OPT_EBASE_WG (1ull << 43)
#define CPU_OPT_BADINSTR (1ull << 44)
#define CPU_OPT_BADINSTRP (1ull << 45)
#define CPU_OPT_CTXTC (1ull << 46)
#define CPU_OPT_PERF (1ull << 47)
// Cache-line create-dirty-exclusive operations (primary / secondary); never set by the probe.
#define CPU_OPT_CACHE_CDEX_P (1ull << 11)
#define CPU_OPT_CACHE_CDEX_S (1ull << 12)

// ase_bits
#define CPU_ASE_MIPS16 (1u << 0)
#define CPU_ASE_MDMX (1u << 1)
#define CPU_ASE_MIPS3D (1u << 2)
#define CPU_ASE_SMARTMIPS (1u << 3)
#define CPU_ASE_DSP (1u << 4)
#define CPU_ASE_MT (1u << 5)
#define CPU_ASE_DSP2 (1u << 6)
#define CPU_ASE_VZ (1u << 7)
#define CPU_ASE_MSA (1u << 8)
#define CPU_ASE_DSP3 (1u << 9)

// cpu_type of the TLMIPS family.
#define CPU_TLMIPS32 56
#define CPU_TLMIPSA 57
#define CPU_TLMIPSB 58
#define CPU_TLMIPSC 59
#define CPU_TLMIPSD 60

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

// The CPUs' names and the ELF platform string (set by CPU 0 only).
extern const char *__cpu_name[NR_CPUS];
extern const char *__elf_platform;
extern unsigned int elf_hwcap;
