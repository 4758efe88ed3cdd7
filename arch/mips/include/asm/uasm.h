// The micro-assembler: writes MIPS machine words at run time.
//
// Boot code uses it to build the TLB handlers and the page clear/copy routines for the CPU it
// finds. Each emitter encodes one instruction at *buf and advances *buf by one word. Branches
// to labels are recorded as relocations and patched by uasm_resolve_relocs() once every label
// is known.
//
// Callers own every array (instruction buffer, labels, relocations), clear them before use and
// size them for their worst case: nothing here checks their bounds. An operand that does not
// fit its field stops the kernel; a wrongly encoded instruction is never written.
//
// No locking: generation runs single-threaded at boot, each caller in its own buffers.
#pragma once

#include <vorex/types.h>

// A label: the address of the labelled instruction and the caller's id for it. An id of 0 ends
// an array of labels.
struct uasm_label {
  u32 *addr;
  int lab;
};

// A branch waiting for its label: the branch's address, the relocation type (the ELF MIPS
// numbers below) and the label id. An id of 0 ends an array of relocations.
struct uasm_reloc {
  u32 *addr;
  unsigned int type;
  int lab;
};

#define R_MIPS_26 4
#define R_MIPS_PC16 10

// Registers the generators name.
#define UASM_ZERO 0
#define UASM_AT 1
#define UASM_A0 4
#define UASM_A1 5
#define UASM_A2 6
#define UASM_T0 8
#define UASM_T9 25
#define UASM_K0 26
#define UASM_K1 27
#define UASM_RA 31

// --- Instruction emitters, operands in assembler order ---

// rt, rs, imm (signed for addiu, daddiu, sltiu; unsigned for andi, ori, xori)
void uasm_i_addiu(u32 **buf, unsigned int rt, unsigned int rs, int imm);
void uasm_i_daddiu(u32 **buf, unsigned int rt, unsigned int rs, int imm);
void uasm_i_sltiu(u32 **buf, unsigned int rt, unsigned int rs, int imm);
void uasm_i_andi(u32 **buf, unsigned int rt, unsigned int rs, unsigned int imm);
void uasm_i_ori(u32 **buf, unsigned int rt, unsigned int rs, unsigned int imm);
void uasm_i_xori(u32 **buf, unsigned int rt, unsigned int rs, unsigned int imm);

// rd, rs, rt
void uasm_i_addu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_and(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_daddu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_dsubu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_mul(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_or(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_slt(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_sltu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_subu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_xor(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);

// Branches with an explicit byte offset, relative to the delay slot.
void uasm_i_beq(u32 **buf, unsigned int rs, unsigned int rt, int off);
void uasm_i_beql(u32 **buf, unsigned int rs, unsigned int rt, int off);
void uasm_i_bne(u32 **buf, unsigned int rs, unsigned int rt, int off);
void uasm_i_bgez(u32 **buf, unsigned int rs, int off);
void uasm_i_bgezl(u32 **buf, unsigned int rs, int off);
void uasm_i_bltz(u32 **buf, unsigned int rs, int off);
void uasm_i_bltzl(u32 **buf, unsigned int rs, int off);
void uasm_i_bbit0(u32 **buf, unsigned int rs, unsigned int bit, int off);
void uasm_i_bbit1(u32 **buf, unsigned int rs, unsigned int bit, int off);

// op/hint, offset, base
void uasm_i_cache(u32 **buf, unsigned int op, int off, unsigned int base);
void uasm_i_pref(u32 **buf, unsigned int hint, int off, unsigned int base);

// rt, offset, base
void uasm_i_lb(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_lh(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_lw(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_ld(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_ll(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_lld(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_sw(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_sd(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_sc(u32 **buf, unsigned int rt, int off, unsigned int base);
void uasm_i_scd(u32 **buf, unsigned int rt, int off, unsigned int base);

// rt, rd (coprocessor 0 register), sel
void uasm_i_mfc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_mtc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_dmfc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_dmtc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_mfhc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_mthc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);

// rt, fs (FPU control register)
void uasm_i_cfc1(u32 **buf, unsigned int rt, unsigned int fs);
void uasm_i_ctc1(u32 **buf, unsigned int rt, unsigned int fs);
// rd, cs (MSA control register); for ctcmsa rd is the control register, cs the GPR
void uasm_i_cfcmsa(u32 **buf, unsigned int rd, unsigned int cs);
void uasm_i_ctcmsa(u32 **buf, unsigned int rd, unsigned int cs);

// rd, rt, sa
void uasm_i_sll(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_srl(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_sra(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_rotr(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsll(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsll32(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsrl(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsrl32(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsra(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_drotr(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_drotr32(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);

// rd, rt, rs
void uasm_i_sllv(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs);
void uasm_i_srlv(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs);

// Bit fields: rt, rs, pos, size
void uasm_i_ext(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);
void uasm_i_ins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);
void uasm_i_dins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);
void uasm_i_dinsm(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);

// Jumps: target is the address itself; its top 4 bits must be clear (mask with 0x0FFFFFFF
// first: the jump stays in the current 256 MB region).
void uasm_i_j(u32 **buf, unsigned long target);
void uasm_i_jal(u32 **buf, unsigned long target);
void uasm_i_jalr(u32 **buf, unsigned int rd, unsigned int rs);
void uasm_i_jr(u32 **buf, unsigned int rs);

void uasm_i_mthi(u32 **buf, unsigned int rs);
void uasm_i_mtlo(u32 **buf, unsigned int rs);
void uasm_i_mfhi(u32 **buf, unsigned int rd);
void uasm_i_mflo(u32 **buf, unsigned int rd);
void uasm_i_divu(u32 **buf, unsigned int rs, unsigned int rt);
void uasm_i_di(u32 **buf, unsigned int rt);
void uasm_i_lui(u32 **buf, unsigned int rt, int imm);
void uasm_i_wsbh(u32 **buf, unsigned int rd, unsigned int rt);
void uasm_i_yield(u32 **buf, unsigned int rd, unsigned int rs);

// rd, base, index
void uasm_i_lwx(u32 **buf, unsigned int rd, unsigned int base, unsigned int index);
void uasm_i_ldx(u32 **buf, unsigned int rd, unsigned int base, unsigned int index);

// Page-walk loads: lddir rt, rs, level; ldpte rs, odd (0 even entry, 1 odd entry).
void uasm_i_lddir(u32 **buf, unsigned int rt, unsigned int rs, unsigned int level);
void uasm_i_ldpte(u32 **buf, unsigned int rs, unsigned int odd);

void uasm_i_syscall(u32 **buf, unsigned int code);
void uasm_i_wait(u32 **buf, unsigned int code);
void uasm_i_sync(u32 **buf, unsigned int stype);

void uasm_i_eret(u32 **buf);
void uasm_i_rfe(u32 **buf);
void uasm_i_tlbp(u32 **buf);
void uasm_i_tlbr(u32 **buf);
void uasm_i_tlbwi(u32 **buf);
void uasm_i_tlbwr(u32 **buf);

// nop is sll $0, $0, 0; ehb (execution hazard barrier) is sll $0, $0, 3.
static inline void uasm_i_nop(u32 **buf) { uasm_i_sll(buf, 0, 0, 0); }
static inline void uasm_i_ehb(u32 **buf) { uasm_i_sll(buf, 0, 0, 3); }

// --- Labels and relocations ---

// Records a label for `addr` at **lab and advances *lab.
void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid);
// Records a 16-bit PC-relative relocation of the branch at `addr` to label `lid`.
void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid);

// Branches to a label: record the relocation, then emit the branch with offset 0.
// b is beq $0, $0; beqz/beqzl/bnez compare with $0.
void uasm_il_b(u32 **buf, struct uasm_reloc **rel, int lid);
void uasm_il_beq(u32 **buf, struct uasm_reloc **rel, unsigned int r1, unsigned int r2, int lid);
void uasm_il_beqz(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_beqzl(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bne(u32 **buf, struct uasm_reloc **rel, unsigned int r1, unsigned int r2, int lid);
void uasm_il_bnez(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bgez(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bgezl(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bltz(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bbit0(u32 **buf, struct uasm_reloc **rel, unsigned int reg, unsigned int bit, int lid);
void uasm_il_bbit1(u32 **buf, struct uasm_reloc **rel, unsigned int reg, unsigned int bit, int lid);

// Patches every relocation (up to the terminating record) with the offset of every label that
// carries its id. A relocation whose label is missing keeps offset 0. Only type R_MIPS_PC16 is
// supported; any other type panics.
void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab);

// Move every record whose address lies in [first, end) by `off` words.
void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off);
void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off);

// Copies the words [first, end) to target and moves the relocations and labels that pointed
// into the source along with them.
void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end,
                       u32 *target);

// True when a branch or jump relocation is recorded at `addr` (its instruction has a delay slot).
int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr);

// --- Loading addresses ---

// High and low halves of a 32-bit value such that (hi << 16) + (s16)lo == value: the high half
// is rounded up when the low half is negative as a signed 16-bit number.
int uasm_rel_hi(long val);
int uasm_rel_lo(long val);

// Every kernel address is a sign-extended 32-bit value.
static inline bool uasm_in_compat_space_p(long) { return true; }

// lui rt, uasm_rel_hi(addr): the caller adds uasm_rel_lo(addr) as a memory offset.
void UASM_i_LA_mostly(u32 **buf, unsigned int rt, long addr);
// rt = addr, in one instruction (lui) when the low half is zero, else two (lui, addiu).
void UASM_i_LA(u32 **buf, unsigned int rt, long addr);
