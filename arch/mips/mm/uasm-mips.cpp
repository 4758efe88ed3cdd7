// Instruction encoding for the micro-assembler: the opcode table and the field encoders.
//
// Every operand is checked against its field before it is placed. A value that does not fit
// would silently become a different instruction (another register, a branch to the wrong
// place), and the generated code runs in the TLB refill path where such a fault is nearly
// impossible to diagnose, so a misfit stops the boot at the point of generation instead.
#include <asm/uasm.h>
#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/printk.h>

#include "uasm-mips.h"

namespace {

// Operand fields an instruction has. Operands are taken in this bit order.
enum : u32 {
  // Each field is a single bit, so a row's operand set is the OR of its fields and the operand
  // count is the number of set bits; build_insn consumes operands from the lowest bit upwards.
  RS = 0x001,
  RT = 0x002,
  RD = 0x004,
  RE = 0x008,
  SIMM = 0x010,
  UIMM = 0x020,
  BIMM = 0x040,
  JIMM = 0x080,
  FUNC = 0x100,
  SET = 0x200,
  SCIMM = 0x400,
  SIMM9 = 0x800,
};

// The enumerator values are the opcode numbers that table rows and panic messages refer to;
// insn_invalid is 0 and doubles as the end-of-table marker.
enum opcode : u32 {
  insn_invalid,
  insn_addiu, insn_addu, insn_and, insn_andi, insn_bbit0, insn_bbit1, insn_beq, insn_beql,
  insn_bgez, insn_bgezl, insn_bltz, insn_bltzl, insn_bne, insn_cache, insn_cfc1, insn_cfcmsa,
  insn_ctc1, insn_ctcmsa, insn_daddiu, insn_daddu, insn_di, insn_dins, insn_dinsm, insn_divu,
  insn_dmfc0, insn_dmtc0, insn_drotr, insn_drotr32, insn_dsll, insn_dsll32, insn_dsra,
  insn_dsrl, insn_dsrl32, insn_dsubu, insn_eret, insn_ext, insn_ins, insn_j, insn_jal,
  insn_jalr, insn_jr, insn_lb, insn_ld, insn_ldx, insn_lh, insn_ll, insn_lld, insn_lui,
  insn_lw, insn_lwx, insn_mfc0, insn_mfhc0, insn_mfhi, insn_mflo, insn_mtc0, insn_mthc0,
  insn_mthi, insn_mtlo, insn_mul, insn_or, insn_ori, insn_pref, insn_rfe, insn_rotr, insn_sc,
  insn_scd, insn_sd, insn_sll, insn_sllv, insn_slt, insn_sltiu, insn_sltu, insn_sra, insn_srl,
  insn_srlv, insn_subu, insn_sw, insn_sync, insn_syscall, insn_tlbp, insn_tlbr, insn_tlbwi,
  insn_tlbwr, insn_wait, insn_wsbh, insn_xor, insn_xori, insn_yield, insn_lddir, insn_ldpte,
};
// Pins the opcode count: the 90 opcodes from insn_addiu to insn_ldpte, with insn_invalid as 0
// ahead of them.
static_assert(insn_ldpte == 90);

// One table row: opcode number, fixed bits, operand fields.
struct insn {
  // Compared against the requested opcode during the linear table search.
  u32 opcode;
  // The instruction word with all operand fields zero; the encoded operands are ORed into it.
  u32 match;
  // An OR of the field bits above; both the operand count and the placement of each operand follow
  // from it.
  u32 fields;
};
// Three u32 members with no padding, so each row is 12 bytes.
static_assert(sizeof(insn) == 12);

// Pre-release-6 encodings (cache, pref, ll and sc with a 16-bit offset). The row order is
// searched from the top; the second j row is never reached. Opcode 0 ends the table.
constinit const insn insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},
    {insn_addu, 0x00000021, RS | RT | RD},
    {insn_andi, 0x30000000, RS | RT | UIMM},
    {insn_and, 0x00000024, RS | RT | RD},
    {insn_bbit0, 0xC8000000, RS | RT | BIMM},
    {insn_bbit1, 0xE8000000, RS | RT | BIMM},
    {insn_beql, 0x50000000, RS | RT | BIMM},
    {insn_beq, 0x10000000, RS | RT | BIMM},
    {insn_bgezl, 0x04030000, RS | BIMM},
    {insn_bgez, 0x04010000, RS | BIMM},
    {insn_bltzl, 0x04020000, RS | BIMM},
    {insn_bltz, 0x04000000, RS | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},
    {insn_cache, 0xBC000000, RS | RT | SIMM},
    {insn_cfc1, 0x44400000, RT | RD},
    {insn_cfcmsa, 0x787E0019, RD | RE},
    {insn_ctc1, 0x44C00000, RT | RD},
    {insn_ctcmsa, 0x783E0019, RD | RE},
    {insn_daddiu, 0x64000000, RS | RT | SIMM},
    {insn_daddu, 0x0000002D, RS | RT | RD},
    {insn_dinsm, 0x7C000005, RS | RT | RD | RE},
    {insn_di, 0x41606000, RT},
    {insn_dins, 0x7C000007, RS | RT | RD | RE},
    {insn_divu, 0x0000001B, RS | RT},
    {insn_dmfc0, 0x40200000, RT | RD | SET},
    {insn_dmtc0, 0x40A00000, RT | RD | SET},
    {insn_drotr32, 0x0020003E, RT | RD | RE},
    {insn_drotr, 0x0020003A, RT | RD | RE},
    {insn_dsll32, 0x0000003C, RT | RD | RE},
    {insn_dsll, 0x00000038, RT | RD | RE},
    {insn_dsra, 0x0000003B, RT | RD | RE},
    {insn_dsrl32, 0x0000003E, RT | RD | RE},
    {insn_dsrl, 0x0000003A, RT | RD | RE},
    {insn_dsubu, 0x0000002F, RS | RT | RD},
    {insn_eret, 0x42000018, 0},
    {insn_ext, 0x7C000000, RS | RT | RD | RE},
    {insn_ins, 0x7C000004, RS | RT | RD | RE},
    {insn_j, 0x08000000, JIMM},
    {insn_jal, 0x0C000000, JIMM},
    {insn_jalr, 0x00000009, RS | RD},
    {insn_j, 0x08000000, JIMM},
    {insn_jr, 0x00000008, RS},
    {insn_lb, 0x80000000, RS | RT | SIMM},
    {insn_ld, 0xDC000000, RS | RT | SIMM},
    {insn_ldx, 0x7C00020A, RS | RT | RD},
    {insn_lh, 0x84000000, RS | RT | SIMM},
    {insn_lld, 0xD0000000, RS | RT | SIMM},
    {insn_ll, 0xC0000000, RS | RT | SIMM},
    {insn_lui, 0x3C000000, RT | SIMM},
    {insn_lw, 0x8C000000, RS | RT | SIMM},
    {insn_lwx, 0x7C00000A, RS | RT | RD},
    {insn_mfc0, 0x40000000, RT | RD | SET},
    {insn_mfhc0, 0x40400000, RT | RD | SET},
    {insn_mfhi, 0x00000010, RD},
    {insn_mflo, 0x00000012, RD},
    {insn_mtc0, 0x40800000, RT | RD | SET},
    {insn_mthc0, 0x40C00000, RT | RD | SET},
    {insn_mthi, 0x00000011, RS},
    {insn_mtlo, 0x00000013, RS},
    {insn_mul, 0x70000002, RS | RT | RD},
    {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_or, 0x00000025, RS | RT | RD},
    {insn_pref, 0xCC000000, RS | RT | SIMM},
    {insn_rfe, 0x42000010, 0},
    {insn_rotr, 0x00200002, RT | RD | RE},
    {insn_scd, 0xF0000000, RS | RT | SIMM},
    {insn_sc, 0xE0000000, RS | RT | SIMM},
    {insn_sd, 0xFC000000, RS | RT | SIMM},
    {insn_sll, 0x00000000, RT | RD | RE},
    {insn_sllv, 0x00000004, RS | RT | RD},
    {insn_slt, 0x0000002A, RS | RT | RD},
    {insn_sltiu, 0x2C000000, RS | RT | SIMM},
    {insn_sltu, 0x0000002B, RS | RT | RD},
    {insn_sra, 0x00000003, RT | RD | RE},
    {insn_srl, 0x00000002, RT | RD | RE},
    {insn_srlv, 0x00000006, RS | RT | RD},
    {insn_subu, 0x00000023, RS | RT | RD},
    {insn_sw, 0xAC000000, RS | RT | SIMM},
    {insn_sync, 0x0000000F, RE},
    {insn_syscall, 0x0000000C, SCIMM},
    {insn_tlbp, 0x42000008, 0},
    {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},
    {insn_tlbwr, 0x42000006, 0},
    {insn_wait, 0x42000020, SCIMM},
    {insn_wsbh, 0x7C0000A0, RT | RD},
    {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_xor, 0x00000026, RS | RT | RD},
    {insn_yield, 0x7C000009, RS | RD},
    {insn_ldpte, 0xC80000D8, RS | RD},
    {insn_lddir, 0xC8000098, RS | RT | RD},
    {insn_invalid, 0, 0},
};
// 92 rows: one row for each of the 90 opcodes, the second j row and the terminator.
static_assert(ARRAY_SIZE(insn_table) == 92);

// Stops the boot: the operand would be masked into its field and change the instruction.
[[noreturn]] void field_overflow(u32 opc, const char *field, long long val) {
  // Prints the opcode number, field name and value before the panic, so the misfit can be traced
  // to its emitter call.
  pr_err("uasm: instruction %u: %s operand %lld does not fit\n", opc, field, val);
  panic("Micro-assembler field overflow\n");
}

// Register and 5-bit fields (rs, rt, rd, re) take 0..31. For example, rt = 31 at shift 16 gives
// 0x001F0000, while 32 or -1 panics instead of being masked.
u32 reg_field(u32 opc, const char *name, long long v, int shift) {
  if (v < 0 || v > 31)
    field_overflow(opc, name, v);
  return (u32)v << shift;
}

// Range-checks against lo..hi, then masks to the field width so that negative values keep only
// their low bits. For example, simm -4 becomes 0xFFFC.
u32 signed_field(u32 opc, const char *name, long long v, long long lo, long long hi, u32 mask,
                 int shift) {
  // The check comes before the mask. Without it, 0x10000 would be masked to 0 and encode a
  // different immediate without any error.
  if (v < lo || v > hi)
    field_overflow(opc, name, v);
  return ((u32)v & mask) << shift;
}

// Any bit outside 0x0FFFFFFC rejects the target: the low two bits (misalignment) and bits 28 and
// up. The range is therefore 0..0x0FFFFFFC.
u32 jump_target_field(u32 opc, long long target) {
  // The target must be word aligned and inside the 256 MB region; natively it must also fit
  // 32 bits.
  if (target & ~(long long)0x0FFFFFFC)
    field_overflow(opc, "jump target", target);
  // Stores the word index. For example, 0x00400100 >> 2 gives 0x00100040 in the 26-bit field.
  return (u32)(target >> 2) & 0x03FFFFFF;
}

// Encodes instruction `opc` with the operands in field order (RS, RT, RD, RE, then the one
// immediate) and stores it at *buf.
void build_insn(u32 **buf, u32 opc, const long long *ops, int nops) {
  // First match wins, so for a duplicated opcode only the upper row is ever used.
  const insn *ip = insn_table;
  while (ip->opcode != opc) {
    // Reaching the terminator means the opcode has no row, and encoding is impossible.
    if (ip->opcode == insn_invalid)
      panic("Unsupported Micro-assembler instruction %u", opc);
    ip++;
  }
  // The emitters below pass exactly one operand per field (counted by hand: the CPU has no
  // population-count instruction and the kernel links no helper library for one).
  int nfields = 0;
  // f &= f - 1 clears the lowest set bit on each pass. For example, RS|RT|SIMM (0x013) takes three
  // passes.
  for (u32 f = ip->fields; f; f &= f - 1)
    nfields++;
  // A mismatch would read past the operands or leave one unused, shifting every later operand into
  // the wrong field.
  VX_ASSERT(nfields == nops);

  // The tests below run in ascending field-bit order, which matches the order in which emit packed
  // ops. For example, addiu rt=2, rs=3, imm=-4 passes {3, 2, -4} and yields 0x24000000 |
  // 0x00600000 | 0x00020000 | 0xFFFC = 0x2462FFFC.
  u32 word = ip->match;
  int i = 0;
  // rs occupies bits 25..21.
  if (ip->fields & RS)
    word |= reg_field(opc, "rs", ops[i++], 21);
  // rt occupies bits 20..16.
  if (ip->fields & RT)
    word |= reg_field(opc, "rt", ops[i++], 16);
  // rd occupies bits 15..11.
  if (ip->fields & RD)
    word |= reg_field(opc, "rd", ops[i++], 11);
  // re occupies bits 10..6, holding shift amounts, bit positions or the sync type.
  if (ip->fields & RE)
    word |= reg_field(opc, "re", ops[i++], 6);
  // A 16-bit signed immediate in bits 15..0, used by loads, stores, addiu, sltiu and lui.
  if (ip->fields & SIMM)
    word |= signed_field(opc, "simm", ops[i++], -0x8000, 0x7FFF, 0xFFFF, 0);
  // The logical immediates andi, ori and xori zero-extend, so only 0..0xFFFF is accepted and
  // negatives panic.
  if (ip->fields & UIMM)
    word |= signed_field(opc, "uimm", ops[i++], 0, 0xFFFF, 0xFFFF, 0);
  // Branch offsets are checked and encoded by the public helper, which panics on its own failures.
  if (ip->fields & BIMM)
    word |= uasm_branch_offset_field(ops[i++]);
  if (ip->fields & JIMM)
    word |= jump_target_field(opc, ops[i++]);
  if (ip->fields & FUNC)
    word |= signed_field(opc, "func", ops[i++], 0, 0x3F, 0x3F, 0);
  // The CP0 select occupies bits 2..0, so it takes 0..7.
  if (ip->fields & SET)
    word |= signed_field(opc, "sel", ops[i++], 0, 7, 7, 0);
  // A 20-bit code placed at bit 6 (bits 25..6), as in syscall and wait.
  if (ip->fields & SCIMM)
    word |= signed_field(opc, "code", ops[i++], 0, 0xFFFFF, 0xFFFFF, 6);
  // A 9-bit signed value at bit 7 takes -0x100..0xFF. For example, -0x100 masks to 0x100 and is
  // stored as 0x8000.
  if (ip->fields & SIMM9)
    word |= signed_field(opc, "simm9", ops[i++], -0x100, 0xFF, 0x1FF, 7);

  **buf = word;
  (*buf)++;
}

// Widens each argument to long long before any range check, so unsigned values above 31 and
// negative ints both arrive intact and are rejected rather than truncated.
template <typename... T>
inline void emit(u32 **buf, u32 opc, T... ops) {
  // The trailing 0 keeps the array non-empty for operand-free instructions such as eret; the count
  // passed to build_insn excludes it.
  const long long v[] = {(long long)ops..., 0};
  build_insn(buf, opc, v, (int)sizeof...(ops));
}

}  // namespace

// off is a byte distance. It must lie in -0x20000..0x1FFFF and be word-aligned; it is stored as a
// 16-bit word count.
u32 uasm_branch_offset_field(long long off) {
  // The range is tested before alignment, so an unaligned out-of-range offset reports the overflow
  // rather than the alignment error.
  if (off < -0x20000 || off > 0x1FFFF) {
    pr_err("uasm: branch offset %lld out of reach\n", off);
    panic("Micro-assembler field overflow\n");
  }
  if (off & 3)
    panic("Invalid micro-assembler branch target\n");
  // For example, off = -8 gives -2, masked to 0xFFFE; off = 0x1FFFC gives 0x7FFF.
  return (u32)(off >> 2) & 0xFFFF;
}

// Each emitter maps its assembler-order operands onto the field order of build_insn.

void uasm_i_addiu(u32 **b, unsigned int rt, unsigned int rs, int imm) { emit(b, insn_addiu, rs, rt, imm); }
// Immediate arithmetic has rt as the destination and rs as the source; the fields go in order rs,
// rt, then the signed immediate.
void uasm_i_daddiu(u32 **b, unsigned int rt, unsigned int rs, int imm) { emit(b, insn_daddiu, rs, rt, imm); }
void uasm_i_sltiu(u32 **b, unsigned int rt, unsigned int rs, int imm) { emit(b, insn_sltiu, rs, rt, imm); }
// The logical immediates use UIMM, so for instance andi with 0xFFC is accepted and -1 is not.
void uasm_i_andi(u32 **b, unsigned int rt, unsigned int rs, unsigned int imm) { emit(b, insn_andi, rs, rt, imm); }
void uasm_i_ori(u32 **b, unsigned int rt, unsigned int rs, unsigned int imm) { emit(b, insn_ori, rs, rt, imm); }
void uasm_i_xori(u32 **b, unsigned int rt, unsigned int rs, unsigned int imm) { emit(b, insn_xori, rs, rt, imm); }

// Three-register forms list rd first in assembler order but are packed as rs, rt, rd.
void uasm_i_addu(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_addu, rs, rt, rd); }
void uasm_i_and(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_and, rs, rt, rd); }
void uasm_i_daddu(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_daddu, rs, rt, rd); }
void uasm_i_dsubu(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_dsubu, rs, rt, rd); }
void uasm_i_mul(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_mul, rs, rt, rd); }
void uasm_i_or(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_or, rs, rt, rd); }
void uasm_i_slt(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_slt, rs, rt, rd); }
void uasm_i_sltu(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_sltu, rs, rt, rd); }
void uasm_i_subu(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_subu, rs, rt, rd); }
void uasm_i_xor(u32 **b, unsigned int rd, unsigned int rs, unsigned int rt) { emit(b, insn_xor, rs, rt, rd); }

// Two-register branches compare rs with rt; off goes through uasm_branch_offset_field.
void uasm_i_beq(u32 **b, unsigned int rs, unsigned int rt, int off) { emit(b, insn_beq, rs, rt, off); }
void uasm_i_beql(u32 **b, unsigned int rs, unsigned int rt, int off) { emit(b, insn_beql, rs, rt, off); }
void uasm_i_bne(u32 **b, unsigned int rs, unsigned int rt, int off) { emit(b, insn_bne, rs, rt, off); }
// One-register branches have no rt operand; the condition is fixed in the row's match word.
void uasm_i_bgez(u32 **b, unsigned int rs, int off) { emit(b, insn_bgez, rs, off); }
void uasm_i_bgezl(u32 **b, unsigned int rs, int off) { emit(b, insn_bgezl, rs, off); }
void uasm_i_bltz(u32 **b, unsigned int rs, int off) { emit(b, insn_bltz, rs, off); }
void uasm_i_bltzl(u32 **b, unsigned int rs, int off) { emit(b, insn_bltzl, rs, off); }
// The bit number fills the rt field, so it is limited to 0..31 by the register check.
void uasm_i_bbit0(u32 **b, unsigned int rs, unsigned int bit, int off) { emit(b, insn_bbit0, rs, bit, off); }
void uasm_i_bbit1(u32 **b, unsigned int rs, unsigned int bit, int off) { emit(b, insn_bbit1, rs, bit, off); }

// The cache operation and the prefetch hint travel in the rt field, with base in rs.
void uasm_i_cache(u32 **b, unsigned int op, int off, unsigned int base) { emit(b, insn_cache, base, op, off); }
void uasm_i_pref(u32 **b, unsigned int hint, int off, unsigned int base) { emit(b, insn_pref, base, hint, off); }

// Loads and stores put base in rs, the data register in rt and a 16-bit signed offset in the
// immediate.
void uasm_i_lb(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_lb, base, rt, off); }
void uasm_i_lh(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_lh, base, rt, off); }
void uasm_i_lw(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_lw, base, rt, off); }
void uasm_i_ld(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_ld, base, rt, off); }
void uasm_i_ll(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_ll, base, rt, off); }
void uasm_i_lld(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_lld, base, rt, off); }
void uasm_i_sw(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_sw, base, rt, off); }
void uasm_i_sd(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_sd, base, rt, off); }
void uasm_i_sc(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_sc, base, rt, off); }
void uasm_i_scd(u32 **b, unsigned int rt, int off, unsigned int base) { emit(b, insn_scd, base, rt, off); }

// The GPR goes to rt, the CP0 register number to rd (0..31) and sel to bits 2..0. For example,
// mfc0 k0, Context passes C0_CONTEXT = 4 as rd.
void uasm_i_mfc0(u32 **b, unsigned int rt, unsigned int rd, unsigned int sel) { emit(b, insn_mfc0, rt, rd, sel); }
void uasm_i_mtc0(u32 **b, unsigned int rt, unsigned int rd, unsigned int sel) { emit(b, insn_mtc0, rt, rd, sel); }
void uasm_i_dmfc0(u32 **b, unsigned int rt, unsigned int rd, unsigned int sel) { emit(b, insn_dmfc0, rt, rd, sel); }
void uasm_i_dmtc0(u32 **b, unsigned int rt, unsigned int rd, unsigned int sel) { emit(b, insn_dmtc0, rt, rd, sel); }
void uasm_i_mfhc0(u32 **b, unsigned int rt, unsigned int rd, unsigned int sel) { emit(b, insn_mfhc0, rt, rd, sel); }
void uasm_i_mthc0(u32 **b, unsigned int rt, unsigned int rd, unsigned int sel) { emit(b, insn_mthc0, rt, rd, sel); }

// The FPU control register number fills rd.
void uasm_i_cfc1(u32 **b, unsigned int rt, unsigned int fs) { emit(b, insn_cfc1, rt, fs); }
void uasm_i_ctc1(u32 **b, unsigned int rt, unsigned int fs) { emit(b, insn_ctc1, rt, fs); }
// The MSA control register cs fills rd and the GPR fills re.
void uasm_i_cfcmsa(u32 **b, unsigned int rd, unsigned int cs) { emit(b, insn_cfcmsa, cs, rd); }
void uasm_i_ctcmsa(u32 **b, unsigned int rd, unsigned int cs) { emit(b, insn_ctcmsa, cs, rd); }

// Constant shifts read rt and write rd; sa lands in re and so is limited to 0..31.
void uasm_i_sll(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_sll, rt, rd, sa); }
void uasm_i_srl(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_srl, rt, rd, sa); }
void uasm_i_sra(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_sra, rt, rd, sa); }
void uasm_i_rotr(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_rotr, rt, rd, sa); }
void uasm_i_dsll(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_dsll, rt, rd, sa); }
void uasm_i_dsll32(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_dsll32, rt, rd, sa); }
void uasm_i_dsrl(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_dsrl, rt, rd, sa); }
void uasm_i_dsrl32(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_dsrl32, rt, rd, sa); }
void uasm_i_dsra(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_dsra, rt, rd, sa); }
void uasm_i_drotr(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_drotr, rt, rd, sa); }
void uasm_i_drotr32(u32 **b, unsigned int rd, unsigned int rt, unsigned int sa) { emit(b, insn_drotr32, rt, rd, sa); }

// Variable shifts take the shift amount from register rs.
void uasm_i_sllv(u32 **b, unsigned int rd, unsigned int rt, unsigned int rs) { emit(b, insn_sllv, rs, rt, rd); }
void uasm_i_srlv(u32 **b, unsigned int rd, unsigned int rt, unsigned int rs) { emit(b, insn_srlv, rs, rt, rd); }

// The bit-field forms encode msb/lsb (or size-1) rather than pos and size; the arithmetic is
// done in long long so that a size of 0 shows up as a misfit instead of wrapping.
void uasm_i_ext(u32 **b, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // ext encodes size-1 in rd and pos in re. For example, pos 4 with size 8 gives rd = 7 and re =
  // 4, while size 0 gives -1 and panics.
  emit(b, insn_ext, rs, rt, (long long)size - 1, pos);
}
void uasm_i_ins(u32 **b, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // ins encodes the msb pos+size-1 in rd. For example, pos 4 with size 8 gives 11, and pos 30 with
  // size 4 gives 33 and panics.
  emit(b, insn_ins, rs, rt, (long long)pos + size - 1, pos);
}
void uasm_i_dins(u32 **b, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // Uses the same msb encoding as ins, so pos + size must not exceed 32.
  emit(b, insn_dins, rs, rt, (long long)pos + size - 1, pos);
}
void uasm_i_dinsm(u32 **b, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size) {
  // dinsm encodes msb-32. For example, pos 4 with size 40 gives 4+40-33 = 11.
  emit(b, insn_dinsm, rs, rt, (long long)pos + size - 33, pos);
}

// The target is an absolute address, and jump_target_field accepts only word-aligned values below
// 0x10000000.
void uasm_i_j(u32 **b, unsigned long target) { emit(b, insn_j, target); }
void uasm_i_jal(u32 **b, unsigned long target) { emit(b, insn_jal, target); }
// jalr places the link register in rd and the jump address register in rs.
void uasm_i_jalr(u32 **b, unsigned int rd, unsigned int rs) { emit(b, insn_jalr, rs, rd); }
void uasm_i_jr(u32 **b, unsigned int rs) { emit(b, insn_jr, rs); }

void uasm_i_mthi(u32 **b, unsigned int rs) { emit(b, insn_mthi, rs); }
void uasm_i_mtlo(u32 **b, unsigned int rs) { emit(b, insn_mtlo, rs); }
void uasm_i_mfhi(u32 **b, unsigned int rd) { emit(b, insn_mfhi, rd); }
void uasm_i_mflo(u32 **b, unsigned int rd) { emit(b, insn_mflo, rd); }
void uasm_i_divu(u32 **b, unsigned int rs, unsigned int rt) { emit(b, insn_divu, rs, rt); }
void uasm_i_di(u32 **b, unsigned int rt) { emit(b, insn_di, rt); }
// lui takes its immediate through the signed SIMM check, so only -0x8000..0x7FFF is accepted.
void uasm_i_lui(u32 **b, unsigned int rt, int imm) { emit(b, insn_lui, rt, imm); }
void uasm_i_wsbh(u32 **b, unsigned int rd, unsigned int rt) { emit(b, insn_wsbh, rt, rd); }
void uasm_i_yield(u32 **b, unsigned int rd, unsigned int rs) { emit(b, insn_yield, rs, rd); }

// The indexed loads take base in rs, index in rt and the destination in rd.
void uasm_i_lwx(u32 **b, unsigned int rd, unsigned int base, unsigned int index) { emit(b, insn_lwx, base, index, rd); }
void uasm_i_ldx(u32 **b, unsigned int rd, unsigned int base, unsigned int index) { emit(b, insn_ldx, base, index, rd); }

// lddir places the level in the rd field.
void uasm_i_lddir(u32 **b, unsigned int rt, unsigned int rs, unsigned int level) { emit(b, insn_lddir, rs, rt, level); }
// ldpte places odd in the rd field, with rs as the only register operand.
void uasm_i_ldpte(u32 **b, unsigned int rs, unsigned int odd) { emit(b, insn_ldpte, rs, odd); }

// The code fills the 20-bit field at bit 6, so it takes 0..0xFFFFF.
void uasm_i_syscall(u32 **b, unsigned int code) { emit(b, insn_syscall, code); }
void uasm_i_wait(u32 **b, unsigned int code) { emit(b, insn_wait, code); }
// The sync type fills re, bits 10..6.
void uasm_i_sync(u32 **b, unsigned int stype) { emit(b, insn_sync, stype); }

// Operand-free forms emit the match word unchanged; for example, eret is 0x42000018.
void uasm_i_eret(u32 **b) { emit(b, insn_eret); }
void uasm_i_rfe(u32 **b) { emit(b, insn_rfe); }
void uasm_i_tlbp(u32 **b) { emit(b, insn_tlbp); }
void uasm_i_tlbr(u32 **b) { emit(b, insn_tlbr); }
void uasm_i_tlbwi(u32 **b) { emit(b, insn_tlbwi); }
void uasm_i_tlbwr(u32 **b) { emit(b, insn_tlbwr); }
