// Micro-assembler labels, branch relocations and address loads.
//
// A generator emits branches to labels before it knows where the labels land: each such branch
// is written with offset 0 and recorded as a relocation, and uasm_resolve_relocs() ORs in the
// real offsets at the end. Generators that assemble into a scratch buffer and copy the result
// elsewhere move the records along with the code (uasm_copy_handler) before resolving.
#include <asm/uasm.h>
#include <vorex/printk.h>

#include "uasm-mips.h"

void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid) {
  (*lab)->addr = addr;
  (*lab)->lab = lid;
  (*lab)++;
}

void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid) {
  (*rel)->addr = addr;
  (*rel)->type = R_MIPS_PC16;
  (*rel)->lab = lid;
  (*rel)++;
}

void uasm_il_b(u32 **p, struct uasm_reloc **r, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, 0, 0, 0);
}

void uasm_il_beq(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, r1, r2, 0);
}

void uasm_il_beqz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, reg, 0, 0);
}

void uasm_il_beqzl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beql(p, reg, 0, 0);
}

void uasm_il_bne(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bne(p, r1, r2, 0);
}

void uasm_il_bnez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bne(p, reg, 0, 0);
}

void uasm_il_bgez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgez(p, reg, 0);
}

void uasm_il_bgezl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgezl(p, reg, 0);
}

void uasm_il_bltz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bltz(p, reg, 0);
}

void uasm_il_bbit0(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit0(p, reg, bit, 0);
}

void uasm_il_bbit1(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit1(p, reg, bit, 0);
}

void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab) {
  for (; rel->lab != 0; rel++) {
    for (struct uasm_label *l = lab; l->lab != 0; l++) {
      if (l->lab != rel->lab)
        continue;
      if (rel->type != R_MIPS_PC16)
        panic("Unsupported Micro-assembler relocation %d", (int)rel->type);
      // Branch offsets count from the delay slot.
      long long off = (long long)((const char *)l->addr - (const char *)(rel->addr + 1));
      *rel->addr |= uasm_branch_offset_field(off);
    }
  }
}

void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off) {
  for (; rel->lab != 0; rel++)
    if (rel->addr >= first && rel->addr < end)
      rel->addr += off;
}

void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off) {
  for (; lab->lab != 0; lab++)
    if (lab->addr >= first && lab->addr < end)
      lab->addr += off;
}

void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end,
                       u32 *target) {
  long off = (long)(target - first);
  for (u32 *p = first; p < end; p++)
    target[p - first] = *p;
  uasm_move_relocs(rel, first, end, off);
  uasm_move_labels(lab, first, end, off);
}

int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr) {
  for (; rel->lab != 0; rel++)
    if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26))
      return 1;
  return 0;
}

// Kernel addresses are 32-bit; the arithmetic wraps in 32 bits so that values near the top of
// a 64 KB step (0x7FFF8000 and the like) round to the right high half.
int uasm_rel_hi(long val) { return (int)(s32)((u32)val + 0x8000) >> 16; }

int uasm_rel_lo(long val) { return (int)(s16)(u16)((u32)val & 0xFFFF); }

void UASM_i_LA_mostly(u32 **buf, unsigned int rt, long addr) {
  uasm_i_lui(buf, rt, uasm_rel_hi(addr));
}

void UASM_i_LA(u32 **buf, unsigned int rt, long addr) {
  UASM_i_LA_mostly(buf, rt, addr);
  if (uasm_rel_lo(addr))
    uasm_i_addiu(buf, rt, rt, uasm_rel_lo(addr));
}
