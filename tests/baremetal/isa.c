// The integer instruction set, one table row per case. Each row's code runs from a buffer as a
// function (a0, a1 in; v0, v1 out, both preset to 0xdeadbeef), so rewriting the buffer for every
// row also checks that stores replace decoded instructions.
#include "bm.h"
#include "enc.h"

// Each row's code is copied into a buffer ending in a return, the test bytes are reset, and the
// buffer is called through bm_call with the row's a0 and a1. bm_install_vectors must run first so
// that any exception reaches the handler that fills bm_exc. A row passes when v0, v1 and the
// exception code all match, plus extra checks for Cause bits, EPC or the bad address. Failures are
// printed, and their count is returned.
#define NOEXC -1
// The sentinel is swapped for the address of mem before the call, so no row can pass this exact
// number as a plain operand.
#define MEM 0xA5A5A5A5u  // a0 = pointer to the test bytes

// One test case. Unused entries in code are zero and are trimmed before the run. exc is the
// expected Cause ExcCode, or NOEXC when no exception may be taken.
struct row {
  const char *name;
  uint32_t code[8];
  uint32_t a0, a1;
  uint32_t v0, v1;
  int exc;
};

// X matches the value preset in v0 and v1, so a row expecting X checks that the register was never
// written.
#define X 0xdeadbeefu
static const struct row rows[] = {
  {"addu", {ADDU(V0, A0, A1)}, 5, 7, 12, X, NOEXC},
  {"add overflow", {ADD(V0, A0, A1)}, 0x7fffffff, 1, X, X, 12},
  {"add negative overflow", {ADD(V0, A0, A1)}, 0x80000000, 0xffffffff, X, X, 12},
  {"add no overflow", {ADD(V0, A0, A1)}, 0x80000000, 0x7fffffff, 0xffffffff, X, NOEXC},
  {"sub overflow", {SUB(V0, A0, A1)}, 0x80000000, 1, X, X, 12},
  {"addi overflow", {ADDI(V0, A0, 1)}, 0x7fffffff, 0, X, X, 12},
  {"addiu wraps", {ADDIU(V0, A0, 1)}, 0x7fffffff, 0, 0x80000000, X, NOEXC},
  {"subu", {SUBU(V0, A0, A1)}, 3, 5, 0xfffffffe, X, NOEXC},
  {"slt/sltu", {SLT(V0, A0, A1), SLTU(V1, A0, A1)}, 0xffffffff, 1, 1, 0, NOEXC},
  {"slti/sltiu sign-extend", {SLTI(V0, A0, 0xffff), SLTIU(V1, A0, 0xffff)}, 5, 0, 0, 1, NOEXC},
  {"andi/ori zero-extend", {ANDI(V0, A0, 0xffff), ORI(V1, ZERO, 0x8000)}, 0xffffffff, 0, 0xffff, 0x8000, NOEXC},
  {"xori/lui", {XORI(V0, A0, 0xff00), LUI(V1, 0x8001)}, 0x0f0f, 0, 0xf00f, 0x80010000, NOEXC},
  {"nor/and/or", {NOR(V0, A0, A1), OR(V1, A0, A1)}, 0xf0, 0x0f, 0xffffff00, 0xff, NOEXC},
  {"sll/srl 31", {SLL(V0, A0, 31), SRL(V1, A1, 31)}, 3, 0x80000000, 0x80000000, 1, NOEXC},
  {"sra", {SRA(V0, A0, 4), SRA(V1, A1, 31)}, 0x80000000, 0x40000000, 0xf8000000, 0, NOEXC},
  {"rotr", {ROTR(V0, A0, 8), ROTR(V1, A0, 0)}, 0x12345678, 0, 0x78123456, 0x12345678, NOEXC},
  {"variable shifts mask to 5 bits", {SLLV(V0, A0, A1), SRAV(V1, A0, A1)}, 0x80000001, 33, 2, 0xc0000000, NOEXC},
  {"srlv/rotrv", {SRLV(V0, A0, A1), ROTRV(V1, A0, A1)}, 0x80000001, 4, 0x08000000, 0x18000000, NOEXC},
  {"mult signed", {MULT(A0, A1), MFHI(V1), MFLO(V0)}, 0xfffffffe, 3, 0xfffffffa, 0xffffffff, NOEXC},
  {"multu", {MULTU(A0, A1), MFHI(V1), MFLO(V0)}, 0xffffffff, 0xffffffff, 1, 0xfffffffe, NOEXC},
  {"div signed", {DIV(A0, A1), MFHI(V1), MFLO(V0)}, (uint32_t)-7, 2, (uint32_t)-3, (uint32_t)-1, NOEXC},
  {"divu", {DIVU(A0, A1), MFHI(V1), MFLO(V0)}, 0xfffffff0, 16, 0x0fffffff, 0, NOEXC},
  {"mul", {MUL(V0, A0, A1)}, 0x10001, 0x10001, 0x00020001, X, NOEXC},
  {"madd", {MTHI(ZERO), MTLO(A0), MADD(A0, A1), MFLO(V0), MFHI(V1)}, 0x80000000, 2, 0x80000000, 0xffffffff, NOEXC},
  {"msubu", {MTHI(ZERO), MTLO(ZERO), MSUBU(A0, A1), MFLO(V0), MFHI(V1)}, 1, 1, 0xffffffff, 0xffffffff, NOEXC},
  {"clz/clo", {CLZ(V0, A0), CLO(V1, A1)}, 0x00010000, 0xffff0000, 15, 16, NOEXC},
  {"clz of 0, clo of ~0", {CLZ(V0, ZERO), CLO(V1, A1)}, 0, 0xffffffff, 32, 32, NOEXC},
  {"seb/seh", {SEB(V0, A0), SEH(V1, A0)}, 0x00008080, 0, 0xffffff80, 0xffff8080, NOEXC},
  {"wsbh", {WSBH(V0, A0)}, 0x11223344, 0, 0x22114433, X, NOEXC},
  {"ext", {EXT(V0, A0, 4, 8), EXT(V1, A0, 0, 32)}, 0x12345678, 0, 0x67, 0x12345678, NOEXC},
  {"ins", {INS(V0, A0, 8, 4)}, 0x5, 0, 0xdeadb5ef, X, NOEXC},
  {"movz/movn", {MOVZ(V0, A0, ZERO), MOVN(V1, A0, ZERO)}, 9, 0, 9, X, NOEXC},
  {"write to $zero is discarded", {ADDIU(ZERO, ZERO, 5), MOVE(V0, ZERO)}, 0, 0, 0, X, NOEXC},
  // Little-endian unaligned loads and stores; the bytes are 11 22 ... 88.
  {"lwr+lwl unaligned word", {LWR(V0, 1, A0), LWL(V0, 4, A0)}, MEM, 0, 0x55443322, X, NOEXC},
  {"lwl offset 0 merges", {LWL(V0, 0, A0)}, MEM, 0, 0x11adbeef, X, NOEXC},
  {"lwr offset 3 merges", {LWR(V0, 3, A0)}, MEM, 0, 0xdeadbe44, X, NOEXC},
  {"swr+swl unaligned word", {SWR(A1, 1, A0), SWL(A1, 4, A0), LW(V0, 0, A0), LW(V1, 4, A0)}, MEM, 0xaabbccdd, 0xbbccdd11, 0x887766aa, NOEXC},
  {"swl offset 0 / swr offset 3", {SWL(A1, 0, A0), SWR(A1, 7, A0), LW(V0, 0, A0), LW(V1, 4, A0)}, MEM, 0xaabbccdd, 0x443322aa, 0xdd776655, NOEXC},
  {"lb/lbu/lh/lhu sign", {LB(V0, 7, A0), LHU(V1, 6, A0)}, MEM, 0, 0xffffff88, 0x8877, NOEXC},
  {"sb/sh", {SB(A1, 0, A0), SH(A1, 2, A0), LW(V0, 0, A0)}, MEM, 0x1234abcd, 0xabcd22cd, X, NOEXC},
  {"lw misaligned: AdEL", {LW(V0, 2, A0)}, MEM, 0, X, X, 4},
  {"sh misaligned: AdES", {SH(A1, 1, A0)}, MEM, 0, X, X, 5},
  // Branches: the delay slot runs, the skipped instruction does not.
  {"beq taken", {BEQ(A0, A1, 2), ADDIU(V0, ZERO, 1), ADDIU(V0, V0, 10), ADDIU(V0, V0, 100)}, 4, 4, 101, X, NOEXC},
  {"beq not taken", {BEQ(A0, A1, 2), ADDIU(V0, ZERO, 1), ADDIU(V0, V0, 10), ADDIU(V0, V0, 100)}, 4, 5, 111, X, NOEXC},
  {"bne/blez/bgtz", {BNE(A0, A1, 1), NOP, ADDIU(V1, ZERO, 1), BLEZ(A0, 1), ADDIU(V0, ZERO, 2), BGTZ(A0, 1), NOP, ADDIU(V0, ZERO, 3)}, 1, 1, 3, 1, NOEXC},
  {"beql not taken nullifies slot", {BEQL(A0, A1, 2), ADDIU(V0, ZERO, 1), ADDIU(V1, ZERO, 5)}, 1, 2, X, 5, NOEXC},
  {"bnel taken runs slot", {BNEL(A0, A1, 2), ADDIU(V0, ZERO, 1), ADDIU(V1, ZERO, 5), NOP}, 1, 2, 1, X, NOEXC},
  {"bltzl not taken", {BLTZL(A0, 1), ADDIU(V0, ZERO, 1), ADDIU(V1, ZERO, 2)}, 0, 0, X, 2, NOEXC},
  {"bgezal links", {MOVE(T0, RA), BGEZAL(A0, 1), NOP, SUBU(V0, RA, T9), MOVE(RA, T0)}, 0, 0, 12, X, NOEXC},
  {"bltzal not taken still links", {MOVE(T0, RA), BLTZAL(A0, 1), ADDIU(V1, ZERO, 1), SUBU(V0, RA, T9), MOVE(RA, T0)}, 0, 0, 12, 1, NOEXC},
  {"jalr links rd, slot runs", {MOVE(T0, RA), ADDIU(T1, T9, 16), JALR(V1, T1), ADDIU(V0, ZERO, 7), SUBU(V1, V1, T9), MOVE(RA, T0)}, 0, 0, 7, 16, NOEXC},
  {"exception in delay slot", {BEQ(ZERO, ZERO, 1), ADD(V0, A0, A1), ORI(V1, ZERO, 3)}, 0x7fffffff, 1, X, 3, 12},
  // Traps and system instructions.
  {"teq traps", {TEQ(A0, A1)}, 3, 3, X, X, 13},
  {"tne does not", {TNE(A0, A1), ORI(V0, ZERO, 1)}, 3, 3, 1, X, NOEXC},
  {"tltu", {TLTU(A0, A1)}, 1, 2, X, X, 13},
  {"teqi/tgei", {TEQI(A0, 0xffff), TGEI(A0, 0), ORI(V0, ZERO, 1)}, 0, 0, 1, X, 13},
  {"syscall", {SYSCALL}, 0, 0, X, X, 8},
  {"break", {BREAK}, 0, 0, X, X, 9},
  {"major 0x3b reserved", {0xEC000000u}, 0, 0, X, X, 10},
  {"sdbbp reserved", {0x7000003Fu}, 0, 0, X, X, 10},
  {"cop1 unusable", {0x44000000u}, 0, 0, X, X, 11},
  {"lwc1 unusable", {0xC4800000u}, 0, 0, X, X, 11},
  {"movf unusable", {0x00001001u}, 0, 0, X, X, 11},
  {"pref and cache are no-ops", {0xCC9E0000u, 0xBC880000u, ORI(V0, ZERO, 1)}, MEM, 0, 1, X, NOEXC},
  {"ll/sc succeeds", {LL(V0, 0, A0), ADDIU(V0, V0, 1), SC(V0, 0, A0), LW(V1, 0, A0)}, MEM, 0, 1, 0x44332212, NOEXC},
  {"sc fails after eret", {LL(T0, 0, A0), SYSCALL, ADDIU(T0, T0, 1), SC(T0, 0, A0), MOVE(V0, T0), LW(V1, 0, A0)}, MEM, 0, 0, 0x44332211, 8},
  {"kernel rdhwr cpu number", {RDHWR(V0, 0)}, 0, 0, 0, X, NOEXC},
};

// Holds at most 8 row words plus the appended return and its delay slot, so 10 of the 16 words can
// be in use.
static uint32_t code[16] __attribute__((aligned(64)));
// The 8-byte alignment makes mem+2 misaligned for a word and mem+1 misaligned for a halfword, as
// the AdEL and AdES rows expect. It also fixes the byte lanes that the lwl, lwr, swl and swr rows
// merge.
static uint8_t mem[8] __attribute__((aligned(8)));

int main(void) {
  bm_install_vectors();
  int n = 0;
  for (unsigned r = 0; r < sizeof rows / sizeof rows[0]; r++) {
    const struct row *w = &rows[r];
    // Trailing zero words are dropped. For example, "addu" has 1 instruction and 7 zero words, so
    // len becomes 1 and the return lands in code[1].
    int len = 8;
    while (len > 0 && w->code[len - 1] == 0) len--;
    for (int k = 0; k < len; k++) code[k] = w->code[k];
    // Without this return and its slot word, the buffer would run past the row's code back into
    // bm_call.
    code[len] = JR(RA);
    code[len + 1] = NOP;
    // The bytes are rewritten for every row (0x11, 0x22 up to 0x88), because store rows such as
    // "sb/sh" and "ll/sc succeeds" change them.
    for (int k = 0; k < 8; k++) mem[k] = (uint8_t)(0x11 * (k + 1));
    uint32_t a0 = w->a0 == MEM ? (uint32_t)mem : w->a0;
    // An exception is detected only through bm_exc.count changing during the call, so the count is
    // sampled just before.
    uint32_t before = bm_exc.count, out[3];
    bm_call(code, a0, w->a1, out);
    int took = bm_exc.count != before;
    // ExcCode is Cause bits 6..2. For example, an ADD overflow sets it to 12.
    int code_seen = took ? (int)((bm_exc.cause >> 2) & 31) : NOEXC;
    int ok = out[0] == w->v0 && out[1] == w->v1 && code_seen == w->exc;
    // For Coprocessor Unusable, Cause bits 29..28 must name coprocessor 1, which every exc 11 row
    // uses.
    if (w->exc == 11) ok = ok && ((bm_exc.cause >> 28) & 3) == 1;
    // bm_strcmp returns 0 on a match, so the extra check applies only to that one row. There, EPC
    // must point at the branch at code[0] and the branch-delay bit 31 of Cause must be set.
    if (!bm_strcmp(w->name, "exception in delay slot"))
      ok = ok && bm_exc.epc == (uint32_t)code && (bm_exc.cause >> 31);
    // The bad address must be the exact faulting byte: mem+2 for the LW at offset 2 (exc 4) and
    // mem+1 for the SH at offset 1 (exc 5).
    if (w->exc == 4 || w->exc == 5) ok = ok && bm_exc.badva == (uint32_t)mem + (w->exc == 4 ? 2 : 1);
    if (!ok) {
      bm_failures++;
      out_str("FAIL ");
      out_str(w->name);
      out_str(": v0 ");
      out_hex(out[0]);
      out_str(" v1 ");
      out_hex(out[1]);
      out_str(" exception ");
      out_hex((uint32_t)code_seen);
      out_str("\n");
    }
    n++;
  }
  out_str(bm_failures ? "isa: FAILED\n" : "isa: ALL PASS\n");
  // The exit status is the failure count, so 0 means every row passed.
  return bm_failures;
}
