// TLB exception handlers written at boot: the refill handler, the load/store/modify fast paths
// and the page-directory set-up routine.
#pragma once

#include <asm/uasm.h>
#include <vorex/cpumask.h>
#include <vorex/types.h>

// Generated code, in kernel text: the set-up routine (18 words), then the modify, store and
// load fast paths (128 words each), each followed by its end marker.
extern "C" u32 tlbmiss_handler_setup_pgd[], tlbmiss_handler_setup_pgd_end[];
extern "C" u32 handle_tlbm[], handle_tlbm_end[];
extern "C" u32 handle_tlbs[], handle_tlbs_end[];
extern "C" u32 handle_tlbl[], handle_tlbl_end[];

// Records `pgd` as the calling CPU's page directory for the refill handler.
static inline void setup_pgd(void *pgd) {
  ((void (*)(void *))(void *)tlbmiss_handler_setup_pgd)(pgd);
}

// The directory in use on each CPU (index: Context >> 25) and the fast paths' save slots for
// $1 and $2 (one cache line per CPU).
extern unsigned long pgd_current[NR_CPUS];
struct tlb_reg_save {
  unsigned long a, b;
} __attribute__((aligned(64)));
extern struct tlb_reg_save handler_reg_save[NR_CPUS];

// Where the fast paths send what they cannot serve: [0] for loads, [1] for stores. The full
// fault entry points by default.
extern unsigned long tlbex_page_fault_entry[2];

// Refill handler workspace: assembled in tlb_handler, copied to final_handler, then to ebase.
extern u32 tlb_handler[128];
extern u32 final_handler[64];

extern int scratch_reg, pgd_reg;
extern u32 kscratch_used_mask;
extern bool fill_includes_sw_bits;
extern int tlbex_run_count;

// Generates everything for the calling CPU and installs the refill handler at ebase (kernel:
// reads CP0; see tlb-r4k). Natively tests call the parts below.
void build_tlb_refill_handler();

// The generation steps, each into its own buffer, panicking when the buffer is too small.
// They read the boot CPU's record in cpu_data.
int allocate_kscratch();
void build_setup_pgd();
void build_r4000_tlb_load_handler();
void build_r4000_tlb_store_handler();
void build_r4000_tlb_modify_handler();
// Assembles the refill handler into tlb_handler and copies it to final_handler; returns the
// number of words.
int build_r4000_tlb_refill_handler();
// Fill-bit count from EntryLo0 read back after writing all ones; sets fill_includes_sw_bits.
void config_fill_bits(u32 entrylo_readback);

// Size checks run after each generation: the refill handler may take 64 words; a buffer with
// an end marker must end before it.
void tlbex_check_refill_size(u32 *p);
void tlbex_check_fastpath_size(u32 *p, u32 *end, const char *what);
