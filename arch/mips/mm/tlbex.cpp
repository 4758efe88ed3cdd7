// Generation of the TLB refill handler, the TLB load/store/modify fast paths and the
// page-directory set-up routine.
//
// The code is written with the micro-assembler for the CPU in cpu_data[0], so that the
// EntryLo conversion, hazard handling and work-register choice match what the CPU has. This
// file only assembles words into buffers (it is also built natively for tests); reading CP0
// and installing the refill handler at the vector is in tlbex-install.cpp.
//
// Page tables: a 1024-entry directory indexed by address bits 31..22 holding PTE-table
// pointers, PTE tables indexed by bits 21..12. The TLB maps even/odd page pairs, so the
// handlers always load the two PTEs of an 8-byte-aligned pair.
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/pgtable-bits.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <asm/uasm.h>
#include <vorex/printk.h>

// CP0 registers the handlers use.
#define C0_INDEX 0
#define C0_ENTRYLO0 2
#define C0_ENTRYLO1 3
#define C0_CONTEXT 4
#define C0_BADVADDR 8
#define C0_ENTRYHI 10
#define C0_KSCRATCH 31

#define K0 UASM_K0
#define K1 UASM_K1

// Generated code lives in kernel text; natively (tests) the buffers are plain data. The
// buffers start as zero words; each is overwritten before its first use.
#if defined(VOREX_NATIVE)
#define TLBEX_SECTION ".data"
#else
#define TLBEX_SECTION ".text.tlbex, \"ax\", @progbits"
#endif
__asm__(".pushsection " TLBEX_SECTION "\n"
        "\t.balign 64\n"
        "\t.globl tlbmiss_handler_setup_pgd\n"
        "tlbmiss_handler_setup_pgd:\n\t.space 18 * 4\n"
        "\t.globl tlbmiss_handler_setup_pgd_end\n"
        "tlbmiss_handler_setup_pgd_end:\n"
        "\t.globl handle_tlbm\n"
        "handle_tlbm:\n\t.space 128 * 4\n"
        "\t.globl handle_tlbm_end\n"
        "handle_tlbm_end:\n"
        "\t.globl handle_tlbs\n"
        "handle_tlbs:\n\t.space 128 * 4\n"
        "\t.globl handle_tlbs_end\n"
        "handle_tlbs_end:\n"
        "\t.globl handle_tlbl\n"
        "handle_tlbl:\n\t.space 128 * 4\n"
        "\t.globl handle_tlbl_end\n"
        "handle_tlbl_end:\n"
        "\t.space 4\n"
        "\t.popsection\n");

unsigned long pgd_current[NR_CPUS];
struct tlb_reg_save handler_reg_save[NR_CPUS];

#if defined(VOREX_NATIVE)
unsigned long tlbex_page_fault_entry[2];
#else
unsigned long tlbex_page_fault_entry[2] = {(unsigned long)tlb_do_page_fault_0,
                                           (unsigned long)tlb_do_page_fault_1};
#endif

u32 tlb_handler[128];
u32 final_handler[64];
static struct uasm_label labels[128];
static struct uasm_reloc relocs[128];

int scratch_reg = -1;
int pgd_reg = -1;
u32 kscratch_used_mask;
bool fill_includes_sw_bits;
int tlbex_run_count;

enum label_id {
  label_leave = 1,
  label_retry,
  label_nopage_tlbl,
  label_nopage_tlbs,
  label_nopage_tlbm,
  label_tlbl_goaround,
};

// A kernel address as the 32-bit value the generated code loads (natively: its low half,
// which is all the shape checks need).
static long sym(const void *p) { return (long)(s32)(u32)(uintptr_t)p; }

static void clear_words(u32 *start, u32 *end) {
  for (u32 *q = start; q < end; q++) *q = 0;
}

static void reset_records() {
  for (auto &l : labels) l = {nullptr, 0};
  for (auto &r : relocs) r = {nullptr, 0, 0};
}

int allocate_kscratch() {
  u32 avail = boot_cpu_data.kscratch_usable & ~kscratch_used_mask;
  if (!avail) return -1;
  int r = __builtin_ctz(avail);
  kscratch_used_mask |= 1u << r;
  return r;
}

void config_fill_bits(u32 entrylo_readback) {
  u32 entry = entrylo_readback & 0x3FFFFFC0u;
  int h = entry ? 32 - __builtin_clz(entry) : 0;
  int pabits = h + 6;
  int fillbits = 32 - pabits;
  if (fillbits < 0) fillbits = 0;
  if (cpu_has_rixi) fillbits -= fillbits < 2 ? fillbits : 2;
  fill_includes_sw_bits = fillbits >= 4;
}

// ptr = address of the directory entry for BadVAddr (tmp is clobbered).
static void build_get_pgde32(u32 **p, unsigned int tmp, unsigned int ptr) {
  if (pgd_reg >= 0) {
    uasm_i_mfc0(p, ptr, C0_KSCRATCH, pgd_reg);
    uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
  } else {
    // Context >> 23 is the CPU number times 4: the index into pgd_current.
    uasm_i_mfc0(p, ptr, C0_CONTEXT, 0);
    uasm_i_lui(p, tmp, uasm_rel_hi(sym(pgd_current)));
    uasm_i_srl(p, ptr, ptr, 23);
    uasm_i_addu(p, ptr, tmp, ptr);
    uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
    uasm_i_lw(p, ptr, uasm_rel_lo(sym(pgd_current)), ptr);
  }
  uasm_i_srl(p, tmp, tmp, 22);
  uasm_i_sll(p, tmp, tmp, 2);
  uasm_i_addu(p, ptr, ptr, tmp);
}

static void build_convert_pte_to_entrylo(u32 **p, unsigned int reg) {
  if (!cpu_has_rixi) {
    uasm_i_srl(p, reg, reg, _PAGE_GLOBAL_SHIFT);
  } else if (fill_includes_sw_bits) {
    // The software bits land in EntryLo's ignored fill bits, no-read/no-exec in RI/XI.
    uasm_i_rotr(p, reg, reg, _PAGE_GLOBAL_SHIFT);
  } else {
    uasm_i_srl(p, reg, reg, 4);
    uasm_i_rotr(p, reg, reg, 2);
  }
}

static void build_update_entries(u32 **p, unsigned int tmp, unsigned int ptr) {
  uasm_i_lw(p, tmp, 0, ptr);
  uasm_i_lw(p, ptr, 4, ptr);
  build_convert_pte_to_entrylo(p, tmp);
  uasm_i_mtc0(p, tmp, C0_ENTRYLO0, 0);
  build_convert_pte_to_entrylo(p, ptr);
  uasm_i_mtc0(p, ptr, C0_ENTRYLO1, 0);
}

enum tlb_write_entry { tlb_random, tlb_indexed };

static void build_tlb_write_entry(u32 **p, enum tlb_write_entry wmode) {
  if (cpu_has_mips_r6)
    uasm_i_ehb(p);
  else if (cpu_is_4kc)
    uasm_i_nop(p);
  if (wmode == tlb_random)
    uasm_i_tlbwr(p);
  else
    uasm_i_tlbwi(p);
}

struct work_registers {
  unsigned int r1, r2, r3;
};

static struct work_registers build_get_work_registers(u32 **p) {
  if (scratch_reg >= 0) {
    uasm_i_mtc0(p, 1, C0_KSCRATCH, scratch_reg);
    return {K0, K1, 1};
  }
  if (NR_CPUS > 1) {
    // Context >> 25 is the CPU number; each save slot is one 64-byte line.
    uasm_i_mfc0(p, K0, C0_CONTEXT, 0);
    uasm_i_srl(p, K0, K0, 25);
    uasm_i_sll(p, K0, K0, 6);
    uasm_i_lui(p, K1, uasm_rel_hi(sym(handler_reg_save)));
    uasm_i_addiu(p, K1, K1, uasm_rel_lo(sym(handler_reg_save)));
    uasm_i_addu(p, K0, K0, K1);
  } else {
    uasm_i_lui(p, K0, uasm_rel_hi(sym(handler_reg_save)));
    uasm_i_addiu(p, K0, K0, uasm_rel_lo(sym(handler_reg_save)));
  }
  uasm_i_sw(p, 1, 0, K0);
  uasm_i_sw(p, 2, 4, K0);
  return {K1, 1, 2};
}

static void build_restore_work_registers(u32 **p) {
  if (scratch_reg >= 0) {
    uasm_i_mfc0(p, 1, C0_KSCRATCH, scratch_reg);
    return;
  }
  uasm_i_lw(p, 1, 0, K0);
  uasm_i_lw(p, 2, 4, K0);
}

void tlbex_check_refill_size(u32 *p) {
  if (p - tlb_handler > 64) panic("TLB refill handler space exceeded");
}

void tlbex_check_fastpath_size(u32 *p, u32 *end, const char *what) {
  if (p >= end) panic("%s", what);
}

int build_r4000_tlb_refill_handler() {
  u32 *p = tlb_handler;
  clear_words(tlb_handler, tlb_handler + 128);
  clear_words(final_handler, final_handler + 64);
  reset_records();

  build_get_pgde32(&p, K0, K1);
  uasm_i_mfc0(&p, K0, C0_CONTEXT, 0);
  uasm_i_lw(&p, K1, 0, K1);
  // Context bits 22..4 hold BadVAddr bits 31..13: the byte offset of the even/odd pair.
  uasm_i_srl(&p, K0, K0, 1);
  uasm_i_andi(&p, K0, K0, 0xFF8);
  uasm_i_addu(&p, K1, K1, K0);
  build_update_entries(&p, K0, K1);
  build_tlb_write_entry(&p, tlb_random);
  uasm_i_eret(&p);

  tlbex_check_refill_size(p);
  uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
  uasm_resolve_relocs(relocs, labels);
  return (int)(p - tlb_handler);
}

// PTE update: set `mode` in the PTE with ll/sc; a lost race restarts at the ll.
static void iPTE_SW(u32 **p, struct uasm_reloc **r, unsigned int pte, unsigned int ptr,
                    unsigned int mode) {
  uasm_i_ori(p, pte, pte, mode);
  uasm_i_sc(p, pte, 0, ptr);
  uasm_il_beqz(p, r, pte, label_retry);
  uasm_i_nop(p);
}

// Common head: work registers, r2 = address of the faulting PTE, r1 = the PTE (load-linked),
// and on most CPUs the TLB probe for the entry to rewrite.
static struct work_registers build_r4000_tlbchange_handler_head(u32 **p, struct uasm_label **l,
                                                                struct uasm_reloc **r) {
  struct work_registers wr = build_get_work_registers(p);
  build_get_pgde32(p, wr.r1, wr.r2);
  uasm_i_mfc0(p, wr.r1, C0_BADVADDR, 0);
  uasm_i_lw(p, wr.r2, 0, wr.r2);
  uasm_i_srl(p, wr.r1, wr.r1, PAGE_SHIFT - 2);
  uasm_i_andi(p, wr.r1, wr.r1, 0xFFC);
  uasm_i_addu(p, wr.r2, wr.r2, wr.r1);
  uasm_build_label(l, *p, label_retry);
  uasm_i_ll(p, wr.r1, 0, wr.r2);
  if (!cpu_is_4kc) uasm_i_tlbp(p);
  if (cpu_has_htw) {
    // The walker may have replaced the entry meanwhile: leave and let the access retry.
    uasm_i_ehb(p);
    uasm_i_mfc0(p, wr.r3, C0_INDEX, 0);
    uasm_il_bltz(p, r, wr.r3, label_leave);
    uasm_i_nop(p);
  }
  return wr;
}

static void build_r4000_tlbchange_handler_tail(u32 **p, struct uasm_label **l,
                                               const struct work_registers &wr) {
  uasm_i_ori(p, wr.r2, wr.r2, sizeof(u32));
  uasm_i_xori(p, wr.r2, wr.r2, sizeof(u32));
  build_update_entries(p, wr.r1, wr.r2);
  build_tlb_write_entry(p, tlb_indexed);
  uasm_build_label(l, *p, label_leave);
  build_restore_work_registers(p);
  uasm_i_eret(p);
}

static void build_nopage(u32 **p, struct uasm_label **l, int lid, int write) {
  uasm_build_label(l, *p, lid);
  build_restore_work_registers(p);
  uasm_i_j(p, tlbex_page_fault_entry[write] & 0x0FFFFFFFul);
  uasm_i_nop(p);
}

// Branch to `lid` unless all bits of `want` are set in the PTE.
static void build_pte_test(u32 **p, struct uasm_reloc **r, const struct work_registers &wr,
                           unsigned int want, int lid) {
  uasm_i_andi(p, wr.r3, wr.r1, want);
  uasm_i_xori(p, wr.r3, wr.r3, want);
  uasm_il_bnez(p, r, wr.r3, lid);
}

void build_r4000_tlb_load_handler() {
  u32 *p = handle_tlbl;
  struct uasm_label *l = labels;
  struct uasm_reloc *r = relocs;
  clear_words(handle_tlbl, handle_tlbl_end);
  reset_records();

  struct work_registers wr = build_r4000_tlbchange_handler_head(&p, &l, &r);
  if (cpu_has_rixi) {
    // Present is the only test: a no-read page is made valid and RI catches the read.
    uasm_i_andi(&p, wr.r3, wr.r1, _PAGE_PRESENT);
    uasm_il_beqz(&p, &r, wr.r3, label_nopage_tlbl);
  } else {
    build_pte_test(&p, &r, wr, _PAGE_PRESENT | _PAGE_READ, label_nopage_tlbl);
  }
  if (cpu_is_4kc) uasm_i_tlbp(&p);
  if (cpu_has_rixi && !cpu_has_rixi_except) {
    // The exception may have been a read/execute inhibit on a valid entry: if the TLB half
    // for this page is already valid there is nothing to refill and the fault is real.
    uasm_i_andi(&p, wr.r3, wr.r1, _PAGE_VALID);
    uasm_il_beqz(&p, &r, wr.r3, label_tlbl_goaround);
    uasm_i_nop(&p);
    uasm_i_tlbr(&p);
    uasm_i_ehb(&p);
    uasm_i_andi(&p, wr.r3, wr.r2, sizeof(u32));
    uasm_i_beq(&p, wr.r3, 0, 8);  // even PTE: skip the EntryLo1 read
    uasm_i_mfc0(&p, wr.r3, C0_ENTRYLO0, 0);
    uasm_i_mfc0(&p, wr.r3, C0_ENTRYLO1, 0);
    uasm_i_andi(&p, wr.r3, wr.r3, 2);  // EntryLo V
    uasm_il_bnez(&p, &r, wr.r3, label_nopage_tlbl);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, label_tlbl_goaround);
  }
  iPTE_SW(&p, &r, wr.r1, wr.r2, _PAGE_ACCESSED | _PAGE_VALID);
  build_r4000_tlbchange_handler_tail(&p, &l, wr);
  build_nopage(&p, &l, label_nopage_tlbl, 0);

  tlbex_check_fastpath_size(p, handle_tlbl_end, "TLB load handler fastpath space exceeded");
  uasm_resolve_relocs(relocs, labels);
}

void build_r4000_tlb_store_handler() {
  u32 *p = handle_tlbs;
  struct uasm_label *l = labels;
  struct uasm_reloc *r = relocs;
  clear_words(handle_tlbs, handle_tlbs_end);
  reset_records();

  struct work_registers wr = build_r4000_tlbchange_handler_head(&p, &l, &r);
  build_pte_test(&p, &r, wr, _PAGE_PRESENT | _PAGE_WRITE, label_nopage_tlbs);
  uasm_i_nop(&p);
  if (cpu_is_4kc) uasm_i_tlbp(&p);
  iPTE_SW(&p, &r, wr.r1, wr.r2, _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY);
  build_r4000_tlbchange_handler_tail(&p, &l, wr);
  build_nopage(&p, &l, label_nopage_tlbs, 1);

  tlbex_check_fastpath_size(p, handle_tlbs_end, "TLB store handler fastpath space exceeded");
  uasm_resolve_relocs(relocs, labels);
}

void build_r4000_tlb_modify_handler() {
  u32 *p = handle_tlbm;
  struct uasm_label *l = labels;
  struct uasm_reloc *r = relocs;
  clear_words(handle_tlbm, handle_tlbm_end);
  reset_records();

  struct work_registers wr = build_r4000_tlbchange_handler_head(&p, &l, &r);
  // The write bit must be set; the PTE update's first instruction fills the delay slot.
  uasm_i_srl(&p, wr.r3, wr.r1, 1);
  uasm_i_andi(&p, wr.r3, wr.r3, 1);
  uasm_il_beqz(&p, &r, wr.r3, label_nopage_tlbm);
  if (cpu_is_4kc) uasm_i_tlbp(&p);
  iPTE_SW(&p, &r, wr.r1, wr.r2, _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY);
  build_r4000_tlbchange_handler_tail(&p, &l, wr);
  build_nopage(&p, &l, label_nopage_tlbm, 1);

  tlbex_check_fastpath_size(p, handle_tlbm_end, "TLB modify handler fastpath space exceeded");
  uasm_resolve_relocs(relocs, labels);
}

// tlbmiss_handler_setup_pgd(a0 = directory): pgd_current[cpu] = a0, and the KScratch copy.
void build_setup_pgd() {
  const unsigned int a0 = UASM_A0, a1 = UASM_A1, a2 = UASM_A2;
  u32 *p = tlbmiss_handler_setup_pgd;
  clear_words(tlbmiss_handler_setup_pgd, tlbmiss_handler_setup_pgd_end);
  reset_records();
  pgd_reg = allocate_kscratch();

  uasm_i_mfc0(&p, a1, C0_CONTEXT, 0);
  uasm_i_srl(&p, a1, a1, 23);
  uasm_i_lui(&p, a2, uasm_rel_hi(sym(pgd_current)));
  uasm_i_addu(&p, a2, a2, a1);
  uasm_i_sw(&p, a0, uasm_rel_lo(sym(pgd_current)), a2);
  uasm_i_jr(&p, UASM_RA);
  if (pgd_reg >= 0)
    uasm_i_mtc0(&p, a0, C0_KSCRATCH, pgd_reg);
  else
    uasm_i_nop(&p);

  tlbex_check_fastpath_size(p, tlbmiss_handler_setup_pgd_end, "tlbmiss_handler_setup_pgd space exceeded");
  uasm_resolve_relocs(relocs, labels);
}
