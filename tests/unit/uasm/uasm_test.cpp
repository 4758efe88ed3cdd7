// The micro-assembler against GNU as: every emitter with boundary operands, branches to labels
// in both directions, address loads, and the misfit operands that must stop the boot.
#include <gtest/gtest.h>

#include "uasm.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gnu_as.h"

namespace {

// Assembler options per instruction family: the base ISA, the 64-bit ISA (n64, so ld/sd are
// real instructions rather than macros) and the ASEs the odd instructions come from.
const char *const M32 = "-march=mips32r2";
const char *const M64 = "-march=mips64r2 -mabi=64";
// rfe alone needs the R3000 options; OCTEON covers bbit0 and bbit1, which the label test uses too.
const char *const R3000 = "-march=r3000";
const char *const OCTEON = "-march=octeon -mabi=64";
const char *const MSA = "-march=mips32r5 -mmsa";
const char *const XPA = "-march=mips32r5 -mxpa -mvirt";
const char *const MT = "-march=mips32r2 -mmt";
const char *const DSP = "-march=mips32r2 -mdsp";
const char *const DSP64 = "-march=mips64r2 -mabi=64 -mdsp";

// One row of the encoding table: under the row's options, the GNU text and the emitter call must
// give the same single word.
struct encoding_case {
  const char *flags;
  const char *gnu;       // the same instruction in GNU syntax
  void (*emit)(u32 **);  // the micro-assembler's call
};

// The call is wrapped in a captureless lambda so it converts to the plain function pointer; inside
// it, p is the lambda's parameter, the cursor the test hands in.
#define CASE(flags, gnu, call) {flags, gnu, [](u32 **p) { call; }}

// Registers 0 and 31 in every register field, distinct registers where fields could be swapped,
// and immediates at both ends of their range.
const encoding_case encoding_cases[] = {
    CASE(M32, "addiu $31,$0,32767", uasm_i_addiu(p, 31, 0, 32767)),
    CASE(M32, "addiu $0,$31,-32768", uasm_i_addiu(p, 0, 31, -32768)),
    CASE(M32, "sltiu $31,$1,-32768", uasm_i_sltiu(p, 31, 1, -32768)),
    CASE(M32, "sltiu $2,$31,32767", uasm_i_sltiu(p, 2, 31, 32767)),
    CASE(M32, "andi $31,$0,65535", uasm_i_andi(p, 31, 0, 65535)),
    CASE(M32, "andi $0,$31,0", uasm_i_andi(p, 0, 31, 0)),
    CASE(M32, "ori $2,$31,0xffff", uasm_i_ori(p, 2, 31, 0xffff)),
    CASE(M32, "xori $31,$3,0x8000", uasm_i_xori(p, 31, 3, 0x8000)),
    CASE(M32, "addu $31,$1,$2", uasm_i_addu(p, 31, 1, 2)),
    CASE(M32, "addu $1,$31,$0", uasm_i_addu(p, 1, 31, 0)),
    CASE(M32, "and $2,$0,$31", uasm_i_and(p, 2, 0, 31)),
    CASE(M32, "mul $31,$1,$2", uasm_i_mul(p, 31, 1, 2)),
    CASE(M32, "or $1,$31,$2", uasm_i_or(p, 1, 31, 2)),
    CASE(M32, "slt $1,$2,$31", uasm_i_slt(p, 1, 2, 31)),
    CASE(M32, "sltu $31,$2,$1", uasm_i_sltu(p, 31, 2, 1)),
    CASE(M32, "subu $3,$31,$1", uasm_i_subu(p, 3, 31, 1)),
    CASE(M32, "xor $1,$3,$31", uasm_i_xor(p, 1, 3, 31)),
    CASE(M32, "beq $1,$31,.+4+131068", uasm_i_beq(p, 1, 31, 131068)),
    CASE(M32, "beq $31,$1,.+4-131072", uasm_i_beq(p, 31, 1, -131072)),
    CASE(M32, "beq $26,$0,.+4+8", uasm_i_beq(p, 26, 0, 8)),
    CASE(M32, "beql $31,$2,.+4-4", uasm_i_beql(p, 31, 2, -4)),
    CASE(M32, "bne $2,$31,.+4+131068", uasm_i_bne(p, 2, 31, 131068)),
    CASE(M32, "bne $31,$0,.+4-131072", uasm_i_bne(p, 31, 0, -131072)),
    CASE(M32, "bgez $31,.+4+131068", uasm_i_bgez(p, 31, 131068)),
    CASE(M32, "bgezl $1,.+4-131072", uasm_i_bgezl(p, 1, -131072)),
    CASE(M32, "bltz $31,.+4-131072", uasm_i_bltz(p, 31, -131072)),
    CASE(M32, "bltzl $2,.+4+131068", uasm_i_bltzl(p, 2, 131068)),
    CASE(M32, "cache 31,-32768($1)", uasm_i_cache(p, 31, -32768, 1)),
    CASE(M32, "cache 0x0d,32767($31)", uasm_i_cache(p, 0x0d, 32767, 31)),
    CASE(M32, "pref 30,128($31)", uasm_i_pref(p, 30, 128, 31)),
    CASE(M32, "pref 0,-32768($2)", uasm_i_pref(p, 0, -32768, 2)),
    CASE(M32, "lb $31,-32768($1)", uasm_i_lb(p, 31, -32768, 1)),
    CASE(M32, "lh $1,32767($31)", uasm_i_lh(p, 1, 32767, 31)),
    CASE(M32, "lw $31,-4($2)", uasm_i_lw(p, 31, -4, 2)),
    CASE(M32, "lw $2,32767($31)", uasm_i_lw(p, 2, 32767, 31)),
    CASE(M32, "ll $27,0($1)", uasm_i_ll(p, 27, 0, 1)),
    CASE(M32, "ll $1,-32768($31)", uasm_i_ll(p, 1, -32768, 31)),
    CASE(M32, "sw $31,32767($0)", uasm_i_sw(p, 31, 32767, 0)),
    CASE(M32, "sw $0,-32768($31)", uasm_i_sw(p, 0, -32768, 31)),
    CASE(M32, "sc $31,-32768($2)", uasm_i_sc(p, 31, -32768, 2)),
    CASE(M32, "mfc0 $31,$1,7", uasm_i_mfc0(p, 31, 1, 7)),
    CASE(M32, "mfc0 $26,$8", uasm_i_mfc0(p, 26, 8, 0)),
    CASE(M32, "mtc0 $1,$31,0", uasm_i_mtc0(p, 1, 31, 0)),
    CASE(M32, "mtc0 $31,$2,7", uasm_i_mtc0(p, 31, 2, 7)),
    CASE(M32, "cfc1 $31,$1", uasm_i_cfc1(p, 31, 1)),
    CASE(M32, "ctc1 $1,$31", uasm_i_ctc1(p, 1, 31)),
    CASE(M32, "sll $31,$1,31", uasm_i_sll(p, 31, 1, 31)),
    CASE(M32, "srl $1,$31,0", uasm_i_srl(p, 1, 31, 0)),
    CASE(M32, "sra $2,$1,31", uasm_i_sra(p, 2, 1, 31)),
    CASE(M32, "rotr $31,$2,1", uasm_i_rotr(p, 31, 2, 1)),
    CASE(M32, "nop", uasm_i_nop(p)),
    CASE(M32, "ehb", uasm_i_ehb(p)),
    CASE(M32, "sllv $31,$1,$2", uasm_i_sllv(p, 31, 1, 2)),
    CASE(M32, "srlv $1,$2,$31", uasm_i_srlv(p, 1, 2, 31)),
    CASE(M32, "ext $31,$1,31,1", uasm_i_ext(p, 31, 1, 31, 1)),
    CASE(M32, "ext $1,$31,0,32", uasm_i_ext(p, 1, 31, 0, 32)),
    CASE(M32, "ins $31,$1,31,1", uasm_i_ins(p, 31, 1, 31, 1)),
    CASE(M32, "ins $1,$31,0,32", uasm_i_ins(p, 1, 31, 0, 32)),
    CASE(M32, "ins $2,$3,4,8", uasm_i_ins(p, 2, 3, 4, 8)),
    CASE(M32, "j 0x0ffffffc", uasm_i_j(p, 0x0ffffffc)),
    CASE(M32, "j 0", uasm_i_j(p, 0)),
    CASE(M32, "jal 0x0ffffffc", uasm_i_jal(p, 0x0ffffffc)),
    CASE(M32, "jal 4", uasm_i_jal(p, 4)),
    CASE(M32, "jalr $31,$1", uasm_i_jalr(p, 31, 1)),
    CASE(M32, "jalr $1,$31", uasm_i_jalr(p, 1, 31)),
    CASE(M32, "jr $31", uasm_i_jr(p, 31)),
    CASE(M32, "mthi $31", uasm_i_mthi(p, 31)),
    CASE(M32, "mtlo $31", uasm_i_mtlo(p, 31)),
    CASE(M32, "mfhi $31", uasm_i_mfhi(p, 31)),
    CASE(M32, "mflo $31", uasm_i_mflo(p, 31)),
    CASE(M32, "divu $0,$31,$1", uasm_i_divu(p, 31, 1)),
    CASE(M32, "di $31", uasm_i_di(p, 31)),
    CASE(M32, "lui $31,0x8000", uasm_i_lui(p, 31, -32768)),
    CASE(M32, "lui $1,0x7fff", uasm_i_lui(p, 1, 32767)),
    CASE(M32, "wsbh $31,$1", uasm_i_wsbh(p, 31, 1)),
    CASE(M32, "syscall 0xfffff", uasm_i_syscall(p, 0xfffff)),
    CASE(M32, "syscall 0", uasm_i_syscall(p, 0)),
    CASE(M32, "wait 0x7ffff", uasm_i_wait(p, 0x7ffff)),
    CASE(M32, "wait", uasm_i_wait(p, 0)),
    CASE(M32, "sync 31", uasm_i_sync(p, 31)),
    CASE(M32, "sync", uasm_i_sync(p, 0)),
    CASE(M32, "eret", uasm_i_eret(p)),
    CASE(M32, "tlbp", uasm_i_tlbp(p)),
    CASE(M32, "tlbr", uasm_i_tlbr(p)),
    CASE(M32, "tlbwi", uasm_i_tlbwi(p)),
    CASE(M32, "tlbwr", uasm_i_tlbwr(p)),
    CASE(M64, "daddiu $31,$1,-32768", uasm_i_daddiu(p, 31, 1, -32768)),
    CASE(M64, "daddiu $1,$31,32767", uasm_i_daddiu(p, 1, 31, 32767)),
    CASE(M64, "daddu $31,$1,$2", uasm_i_daddu(p, 31, 1, 2)),
    CASE(M64, "dsubu $1,$2,$31", uasm_i_dsubu(p, 1, 2, 31)),
    CASE(M64, "dmfc0 $31,$1,7", uasm_i_dmfc0(p, 31, 1, 7)),
    CASE(M64, "dmtc0 $1,$31,0", uasm_i_dmtc0(p, 1, 31, 0)),
    CASE(M64, "dsll $31,$1,31", uasm_i_dsll(p, 31, 1, 31)),
    CASE(M64, "dsll32 $1,$31,31", uasm_i_dsll32(p, 1, 31, 31)),
    CASE(M64, "dsrl $31,$1,0", uasm_i_dsrl(p, 31, 1, 0)),
    CASE(M64, "dsrl32 $2,$31,1", uasm_i_dsrl32(p, 2, 31, 1)),
    CASE(M64, "dsra $1,$31,31", uasm_i_dsra(p, 1, 31, 31)),
    CASE(M64, "drotr $31,$2,31", uasm_i_drotr(p, 31, 2, 31)),
    CASE(M64, "drotr32 $2,$31,31", uasm_i_drotr32(p, 2, 31, 31)),
    CASE(M64, "ld $31,-32768($1)", uasm_i_ld(p, 31, -32768, 1)),
    CASE(M64, "lld $1,32767($31)", uasm_i_lld(p, 1, 32767, 31)),
    CASE(M64, "sd $31,32767($0)", uasm_i_sd(p, 31, 32767, 0)),
    CASE(M64, "scd $1,-32768($31)", uasm_i_scd(p, 1, -32768, 31)),
    CASE(M64, "dins $31,$1,31,1", uasm_i_dins(p, 31, 1, 31, 1)),
    CASE(M64, "dins $1,$31,0,32", uasm_i_dins(p, 1, 31, 0, 32)),
    CASE(M64, "dinsm $31,$1,31,33", uasm_i_dinsm(p, 31, 1, 31, 33)),
    CASE(M64, "dinsm $1,$31,0,33", uasm_i_dinsm(p, 1, 31, 0, 33)),
    CASE(M64, "dinsm $2,$3,16,48", uasm_i_dinsm(p, 2, 3, 16, 48)),
    CASE(R3000, "rfe", uasm_i_rfe(p)),
    CASE(OCTEON, "bbit0 $31,31,.+4+131068", uasm_i_bbit0(p, 31, 31, 131068)),
    CASE(OCTEON, "bbit1 $1,0,.+4-131072", uasm_i_bbit1(p, 1, 0, -131072)),
    CASE(OCTEON, "bbit1 $31,17,.+4+8", uasm_i_bbit1(p, 31, 17, 8)),
    CASE(MSA, "cfcmsa $2,$31", uasm_i_cfcmsa(p, 2, 31)),
    CASE(MSA, "cfcmsa $31,$1", uasm_i_cfcmsa(p, 31, 1)),
    CASE(MSA, "ctcmsa $31,$2", uasm_i_ctcmsa(p, 31, 2)),
    CASE(MSA, "ctcmsa $1,$31", uasm_i_ctcmsa(p, 1, 31)),
    CASE(XPA, "mfhc0 $2,$31,7", uasm_i_mfhc0(p, 2, 31, 7)),
    CASE(XPA, "mthc0 $31,$1,0", uasm_i_mthc0(p, 31, 1, 0)),
    CASE(MT, "yield $31,$2", uasm_i_yield(p, 31, 2)),
    CASE(MT, "yield $1,$31", uasm_i_yield(p, 1, 31)),
    CASE(DSP, "lwx $31,$2($3)", uasm_i_lwx(p, 31, 3, 2)),
    CASE(DSP, "lwx $1,$31($0)", uasm_i_lwx(p, 1, 0, 31)),
    CASE(DSP64, "ldx $31,$2($3)", uasm_i_ldx(p, 31, 3, 2)),
    CASE(DSP64, "ldx $2,$0($31)", uasm_i_ldx(p, 2, 31, 0)),
};

// Assembles `source` with GNU as, failing the test on an assembler error.
std::vector<uint32_t> assemble(const std::string &flags, const std::string &source) {
  std::string err;
  std::vector<uint32_t> words = gnu_assemble(flags, source, &err);
  // gnu_assemble signals failure only through an empty result, so an empty vector counts as
  // rejection, and the message carries the source and the assembler's output.
  EXPECT_FALSE(words.empty()) << "GNU as " << flags << " rejected:\n" << source << "\n" << err;
  return words;
}

TEST(UasmEncoding, EveryEmitterMatchesGnuAs) {
  // One assembler run per option set: the cases of a set form one source file.
  std::map<std::string, std::vector<const encoding_case *>> by_flags;
  // Rows are grouped by option string and each group's vector keeps table order, so the i-th word
  // of a group's assembly belongs to its i-th row.
  for (const encoding_case &c : encoding_cases)
    by_flags[c.flags].push_back(&c);

  for (const auto &[flags, cases] : by_flags) {
    std::string source;
    // One instruction per line, tab-indented like the directives gnu_assemble puts in front.
    for (const encoding_case *c : cases)
      source += std::string("\t") + c->gnu + "\n";
    std::vector<uint32_t> want = assemble(flags, source);
    // as pads the section with nops to 16 bytes; anything more means a line became several
    // instructions and the words no longer pair up.
    ASSERT_GE(want.size(), cases.size()) << flags;
    ASSERT_LT(want.size(), cases.size() + 4) << flags;

    for (size_t i = 0; i < cases.size(); i++) {
      // The second word is a fill value: if it still holds 0xdeadbeef afterwards, the emitter
      // wrote no more than one word, which backs up the cursor check.
      u32 buf[2] = {0xdeadbeef, 0xdeadbeef};
      u32 *p = buf;
      // emit receives the cursor's address, so the emitter advances p itself.
      cases[i]->emit(&p);
      EXPECT_EQ(p, buf + 1) << cases[i]->gnu << ": one word per emitter";
      EXPECT_EQ(buf[1], 0xdeadbeefu) << cases[i]->gnu;
      // This is compared only after the count checks; otherwise a missing or extra word would show
      // up as a wrong encoding.
      EXPECT_EQ(buf[0], want[i]) << cases[i]->gnu << " (" << flags << ")";
    }
  }
}

TEST(UasmEncoding, PageWalkLoads) {
  // GNU as does not know lddir/ldpte: the page-walker refill handler's own lines, placed by
  // the fields of their rows (rs 25..21, rt 20..16, rd 15..11).
  u32 buf[3];
  u32 *p = buf;
  // The expected words put 27 in rs, 26 in rt and the last argument, 3, in rd.
  uasm_i_lddir(&p, UASM_K0, UASM_K1, 3);
  uasm_i_ldpte(&p, UASM_K1, 0);
  uasm_i_ldpte(&p, UASM_K1, 1);
  EXPECT_EQ(buf[0], 0xC8000098u | 27u << 21 | 26u << 16 | 3u << 11);
  // ldpte places its register in rs and its number in rd: 0 and 1 give words that differ only in
  // bit 11.
  EXPECT_EQ(buf[1], 0xC80000D8u | 27u << 21);
  EXPECT_EQ(buf[2], 0xC80000D8u | 27u << 21 | 1u << 11);
}

// --- Labels and relocations ---

enum { label_top = 1, label_bottom, label_nowhere };

// Every branch-to-label form, forward and backward, against the same code with GNU labels.
TEST(UasmLabels, BranchesResolveLikeGnuAs) {
  u32 buf[32] = {};
  uasm_label labels[8] = {};
  uasm_reloc relocs[16] = {};
  u32 *p = buf;
  uasm_label *l = labels;
  uasm_reloc *r = relocs;

  // label_top marks word 0 and label_bottom word 13; with the closing nop, n comes to 15.
  uasm_build_label(&l, p, label_top);
  uasm_il_bnez(&p, &r, 2, label_bottom);
  uasm_i_nop(&p);
  uasm_il_b(&p, &r, label_top);
  uasm_il_beq(&p, &r, 3, 31, label_bottom);
  uasm_il_beqz(&p, &r, 5, label_top);
  uasm_il_beqzl(&p, &r, 6, label_bottom);
  uasm_il_bne(&p, &r, 31, 8, label_top);
  uasm_il_bgez(&p, &r, 9, label_bottom);
  uasm_il_bgezl(&p, &r, 10, label_top);
  uasm_il_bltz(&p, &r, 11, label_bottom);
  uasm_il_bbit0(&p, &r, 12, 5, label_top);
  uasm_il_bbit1(&p, &r, 13, 31, label_bottom);
  uasm_i_nop(&p);
  uasm_build_label(&l, p, label_bottom);
  uasm_il_bnez(&p, &r, 31, label_bottom);  // a branch to itself
  uasm_i_nop(&p);
  const size_t n = (size_t)(p - buf);
  // Each uasm_il_ call leaves one relocation record, twelve in all, and the nops leave none.
  ASSERT_EQ(r - relocs, 12);

  // Before resolution every branch carries offset 0; afterwards the recorded branches, and
  // nothing else, have delay slots.
  EXPECT_EQ(buf[0], 0x14400000u);
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(relocs[i].type, (unsigned)R_MIPS_PC16);
    // Each recorded branch address counts as having a delay slot.
    EXPECT_TRUE(uasm_insn_has_bdelay(relocs, relocs[i].addr));
  }
  // The nop at word 1 has no record, so it does not.
  EXPECT_FALSE(uasm_insn_has_bdelay(relocs, &buf[1]));

  uasm_resolve_relocs(relocs, labels);

  // The OCTEON options are needed because bbit0 and bbit1 are in the sequence; the GNU labels 1b
  // and 2f stand for label_top and label_bottom.
  std::vector<uint32_t> want = assemble(OCTEON,
                                        "1:\tbnez $2,2f\n"
                                        "\tnop\n"
                                        "\tb 1b\n"
                                        "\tbeq $3,$31,2f\n"
                                        "\tbeqz $5,1b\n"
                                        "\tbeqzl $6,2f\n"
                                        "\tbne $31,$8,1b\n"
                                        "\tbgez $9,2f\n"
                                        "\tbgezl $10,1b\n"
                                        "\tbltz $11,2f\n"
                                        "\tbbit0 $12,5,1b\n"
                                        "\tbbit1 $13,31,2f\n"
                                        "\tnop\n"
                                        "2:\tbnez $31,2b\n"
                                        "\tnop\n");
  // Only the first n words are compared, since as may append padding nops.
  ASSERT_GE(want.size(), n);
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(buf[i], want[i]) << "word " << i;
}

// The reach of a 16-bit branch: 32767 words forward and 32768 back from the delay slot.
TEST(UasmLabels, BranchReachBoundaries) {
  // 32770 words: the forward branch sits at word 0, and the backward branch and its delay slot sit
  // at 32768 and 32769.
  std::vector<u32> buf(32770, 0);
  uasm_label labels[3] = {};
  uasm_reloc relocs[3] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;

  u32 *p = &buf[0];
  uasm_il_b(&p, &r, label_bottom);  // delay slot buf[1], label 131068 bytes after it
  // Labels are placed straight at addresses without emitting code, and the words between stay
  // zero.
  uasm_build_label(&l, &buf[1], label_top);
  uasm_build_label(&l, &buf[1 + 32767], label_bottom);
  p = &buf[32768];
  uasm_il_b(&p, &r, label_top);  // delay slot buf[32769], label 131072 bytes before it
  uasm_resolve_relocs(relocs, labels);

  // Forward: 32767 words from the delay slot fill the offset half as 0x7FFF.
  EXPECT_EQ(buf[0], 0x10007FFFu);
  // Backward: -32768 words appear in the 16-bit offset half as 0x8000.
  EXPECT_EQ(buf[32768], 0x10008000u);
}

TEST(UasmLabels, UnknownLabelLeavesOffsetZero) {
  u32 buf[2] = {};
  uasm_label labels[2] = {};
  uasm_reloc relocs[2] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  u32 *p = buf;
  // bnez $4 encodes its register as 4 << 21 = 0x00800000 with a zero offset half; label_nowhere
  // has no entry, and resolution leaves the offset at zero.
  uasm_il_bnez(&p, &r, 4, label_nowhere);
  uasm_build_label(&l, p, label_top);
  uasm_resolve_relocs(relocs, labels);
  EXPECT_EQ(buf[0], 0x14800000u);  // targets its own delay slot
}

// A handler assembled in a scratch buffer and copied: the branches resolve for the copy, and
// only the records that pointed into the copied range move.
TEST(UasmLabels, CopyHandlerMovesRecordsWithTheCode) {
  u32 scratch[8] = {};
  u32 final_buf[8] = {};
  uasm_label labels[4] = {};
  uasm_reloc relocs[4] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  u32 *p = scratch;

  // Scratch layout: label_top and tlbp at 0, beqz at 1, b at 3, label_bottom and eret at 5, and
  // label_nowhere at 6, where p ends.
  uasm_build_label(&l, p, label_top);
  uasm_i_tlbp(&p);
  uasm_il_beqz(&p, &r, 2, label_bottom);
  uasm_i_nop(&p);
  uasm_il_b(&p, &r, label_top);
  uasm_i_nop(&p);
  uasm_build_label(&l, p, label_bottom);
  uasm_i_eret(&p);
  uasm_build_label(&l, p, label_nowhere);  // just past the copied range: stays

  // The range is [scratch, p), six words, so the label exactly at p is outside it; records inside
  // shift by the distance to final_buf, and scratch[5] becomes final_buf[5].
  uasm_copy_handler(relocs, labels, scratch, p, final_buf);
  EXPECT_EQ(labels[0].addr, &final_buf[0]);
  EXPECT_EQ(labels[1].addr, &final_buf[5]);
  EXPECT_EQ(labels[2].addr, &scratch[6]);
  EXPECT_EQ(relocs[0].addr, &final_buf[1]);
  EXPECT_EQ(relocs[1].addr, &final_buf[3]);
  // Delay-slot lookups follow the moved records, so the old scratch address no longer matches.
  EXPECT_TRUE(uasm_insn_has_bdelay(relocs, &final_buf[3]));
  EXPECT_FALSE(uasm_insn_has_bdelay(relocs, &scratch[3]));

  // Resolving after the copy computes offsets from the final addresses, and the words match GNU's
  // because labels and branches moved together.
  uasm_resolve_relocs(relocs, labels);
  std::vector<uint32_t> want = assemble(M32,
                                        "1:\ttlbp\n\tbeqz $2,2f\n\tnop\n\tb 1b\n\tnop\n"
                                        "2:\teret\n");
  ASSERT_GE(want.size(), 6u);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(final_buf[i], want[i]) << "word " << i;
  EXPECT_EQ(scratch[1], 0x10400000u) << "the scratch copy stays unresolved";

  // Moving again, forward and back: only records in the range follow.
  uasm_move_labels(labels, final_buf, final_buf + 6, 2);
  // Relocations in [final_buf + 2, final_buf + 6) move 1 word back, so the one at 3 goes to 2; the
  // one at 1 lies below the range and stays.
  uasm_move_relocs(relocs, final_buf + 2, final_buf + 6, -1);
  EXPECT_EQ(labels[0].addr, &final_buf[2]);
  EXPECT_EQ(labels[1].addr, &final_buf[7]);
  EXPECT_EQ(labels[2].addr, &scratch[6]);
  EXPECT_EQ(relocs[0].addr, &final_buf[1]);
  EXPECT_EQ(relocs[1].addr, &final_buf[2]);
}

// --- Address loads ---

TEST(UasmLoadAddress, OneOrTwoInstructionsLikeLuiAddiu) {
  struct {
    uint32_t value;
    const char *gnu;
  } cases[] = {
      {0x12340000, "lui $4,0x1234"},
      {0x12345678, "lui $4,0x1234\n\taddiu $4,$4,0x5678"},
      {0x1234CF10, "lui $4,0x1235\n\taddiu $4,$4,-0x30f0"},
      {0x7FFF8000, "lui $4,0x8000\n\taddiu $4,$4,-0x8000"},
      {0x80000000, "lui $4,0x8000"},
      {0x80001234, "lui $4,0x8000\n\taddiu $4,$4,0x1234"},
      {0xFFFF8000, "lui $4,0\n\taddiu $4,$4,-0x8000"},
      {0xFFFFFFFF, "lui $4,0\n\taddiu $4,$4,-1"},
      {0x00000000, "lui $4,0"},
  };
  for (const auto &c : cases) {
    // The kernel's long is 32 bits: addresses above 2 GB arrive sign-extended.
    long addr = (long)(int32_t)c.value;
    u32 buf[3] = {};
    u32 *p = buf;
    // Expected: only lui when the low 16 bits are zero, otherwise lui then addiu; because addiu's
    // immediate is signed, the high half is rounded up when bit 15 is set.
    UASM_i_LA(&p, UASM_A0, addr);
    std::vector<uint32_t> want = assemble(M32, std::string("\t") + c.gnu);
    size_t n = (size_t)(p - buf);
    // One word exactly when the GNU text is a single line, as for 0x80000000 and 0.
    EXPECT_EQ(n, strchr(c.gnu, '\n') ? 2u : 1u) << c.gnu;
    // Both bounds are checked in case as returns fewer words than the emitter wrote; a count
    // mismatch is already reported above.
    for (size_t i = 0; i < n && i < want.size(); i++)
      EXPECT_EQ(buf[i], want[i]) << std::hex << c.value << " word " << i;

    // The halves rebuild the value the way lui + a signed 16-bit offset do.
    EXPECT_EQ((uint32_t)((uint32_t)uasm_rel_hi(addr) << 16) + (uint32_t)uasm_rel_lo(addr),
              c.value);
    p = buf;
    // The mostly form emits only the lui, the same first word as the full load, even for values
    // that the full load needs two instructions for.
    UASM_i_LA_mostly(&p, UASM_A0, addr);
    EXPECT_EQ(p, buf + 1);
    EXPECT_EQ(buf[0], want[0]) << std::hex << c.value;
  }
}

// --- Operands that do not fit stop the boot ---

TEST(UasmOverflowDeathTest, MisfitOperandsPanicInsteadOfEncoding) {
  // what names the row, emit is the misfit call, and message is the text expected after "Kernel
  // panic".
  struct {
    const char *what;
    void (*emit)(u32 **);
    const char *message;
  } cases[] = {
      {"addiu 32768", [](u32 **p) { uasm_i_addiu(p, 2, 3, 32768); }, "field overflow"},
      {"addiu -32769", [](u32 **p) { uasm_i_addiu(p, 2, 3, -32769); }, "field overflow"},
      {"lw offset 32768", [](u32 **p) { uasm_i_lw(p, 2, 32768, 3); }, "field overflow"},
      {"lui 0x8000", [](u32 **p) { uasm_i_lui(p, 2, 0x8000); }, "field overflow"},
      {"andi 65536", [](u32 **p) { uasm_i_andi(p, 2, 3, 65536); }, "field overflow"},
      {"ori -1", [](u32 **p) { uasm_i_ori(p, 2, 3, (unsigned)-1); }, "field overflow"},
      {"rd 32", [](u32 **p) { uasm_i_addu(p, 32, 1, 2); }, "field overflow"},
      {"base 32", [](u32 **p) { uasm_i_sw(p, 1, 0, 32); }, "field overflow"},
      {"register -1", [](u32 **p) { uasm_i_mtc0(p, (unsigned)-1, 4, 0); }, "field overflow"},
      {"shift 32", [](u32 **p) { uasm_i_sll(p, 1, 2, 32); }, "field overflow"},
      {"sel 8", [](u32 **p) { uasm_i_mfc0(p, 1, 16, 8); }, "field overflow"},
      {"code 0x100000", [](u32 **p) { uasm_i_syscall(p, 0x100000); }, "field overflow"},
      {"ext size 0", [](u32 **p) { uasm_i_ext(p, 1, 2, 0, 0); }, "field overflow"},
      {"ins past bit 31", [](u32 **p) { uasm_i_ins(p, 1, 2, 1, 32); }, "field overflow"},
      {"dinsm below bit 32", [](u32 **p) { uasm_i_dinsm(p, 1, 2, 0, 32); }, "field overflow"},
      {"j top bits", [](u32 **p) { uasm_i_j(p, 0x80001000); }, "field overflow"},
      {"j unaligned", [](u32 **p) { uasm_i_j(p, 0x00001002); }, "field overflow"},
      {"beq +131072", [](u32 **p) { uasm_i_beq(p, 1, 2, 131072); }, "field overflow"},
      {"bltz -131076", [](u32 **p) { uasm_i_bltz(p, 1, -131076); }, "field overflow"},
      {"bne +2", [](u32 **p) { uasm_i_bne(p, 1, 2, 2); }, "Invalid micro-assembler branch target"},
  };
  // Each row sits just past a limit the encoding table accepts. These are signed immediates
  // -32768..32767, lui's signed form (0x8000 fails where -32768 passed), and logical immediates
  // 0..65535. Registers and shifts go to 31, sel to 7 and code to 0xfffff. ins and ext must end by
  // bit 32 and have a nonzero size, and dinsm needs position plus size above 32. Jump targets must
  // be word-aligned in the low 28 bits, and branch offsets run from -131072 to 131068.
  for (const auto &c : cases) {
    u32 buf[1];
    u32 *p = buf;
    // EXPECT_DEATH runs the call in a child process and matches the message as a regex; the bne +2
    // row is in range but not a whole number of words, so it draws a different message.
    EXPECT_DEATH(c.emit(&p), std::string("Kernel panic.*") + c.message) << c.what;
  }
}

TEST(UasmOverflowDeathTest, LabelOutOfReachPanics) {
  // 32771 words, so that buf[32769], 32768 words past the delay slot at buf[1], exists.
  std::vector<u32> buf(32771, 0);
  uasm_label labels[2] = {};
  uasm_reloc relocs[2] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  u32 *p = &buf[0];
  uasm_il_b(&p, &r, label_bottom);
  uasm_build_label(&l, &buf[1 + 32768], label_bottom);  // 131072 bytes after the delay slot
  // This is one word beyond the forward reach of 32767 shown by BranchReachBoundaries, and the
  // panic comes from resolution rather than emission.
  EXPECT_DEATH(uasm_resolve_relocs(relocs, labels), "Micro-assembler field overflow");
}

TEST(UasmOverflowDeathTest, UnsupportedRelocationPanics) {
  u32 buf[2] = {};
  uasm_label labels[2] = {{&buf[1], label_top}, {}};
  // The records are written by hand to give the resolver an R_MIPS_26 relocation, a type it
  // rejects with a panic.
  uasm_reloc relocs[2] = {{&buf[0], R_MIPS_26, label_top}, {}};
  EXPECT_DEATH(uasm_resolve_relocs(relocs, labels), "Unsupported Micro-assembler relocation 4");
}

}  // namespace
