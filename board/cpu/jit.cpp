// The translator: runs of MIPS instructions compiled to host x86-64 code.
//
// A block is compiled from one slot of a physical RAM page: the instructions from there up to and
// including an unconditional branch and its delay slot, up to the page's end, up to an
// instruction that always leaves (exceptions, CP0 and TLB operations), or about kMaxBlock
// instructions. A conditional branch leaves the block when taken and goes on inside it when not. Plain ALU operations,
// loads and stores (through the thread's load/store translation caches, with the interpreter's
// slow path behind them) and branches become host code; everything else calls the interpreter's
// one-instruction handler from inside the block. The code does not depend on the virtual address
// it runs at: it takes the page's virtual base from the fetch translation, so one translation
// serves every alias of the page.
//
// Exactness. A block charges its instruction count to the budget on entry, or, when the budget is
// smaller, hands the instruction to the interpreter, so a slice ends at the same instruction as
// under the interpreter. Before any call out of the block the charge of the instructions not run
// yet is given back, so the budget (and the clock, Count and the SoC that read it) are exact
// there; the call reports whether the instruction took an exception (leave at once: the handler
// set the PC), or whether the block must end after it (the slice was cut, the fetch translation
// or the PC changed, or blocks were dropped because a store hit translated code). Branches record
// the control transfer in the ring, as the interpreter does.
//
// Chaining. A block ends by jumping to the block of the next PC: straight through the page's
// table when the target lies in the same page, through the thread's fetch cache when it lies in
// another page the thread has already fetched from, else back to run().
//
// Host registers inside blocks: rbx = the Cpu, rbp = its budget (in memory only around calls
// out and at exits), r12d = virtual base of the current code page, r13 = its JitTable, r14d = a
// branch condition and r15d = a register branch target across the delay slot.
#include "jit.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <deque>
#include <functional>

#include "../machine.h"

#include <unistd.h>

#if defined(__x86_64__)
#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>
#endif

namespace vxb {

#if defined(__x86_64__)

bool jit_supported() { return true; }

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

constexpr size_t kCodeSize = 64u << 20;
constexpr size_t kBlockRoom = 256u << 10;  // always free before compiling one block
constexpr int kMaxBlock = 16;

// What a call out of a block reports.
enum : int { kGoOn = 0, kExcept = 1, kLeave = 2 };
// Operand word of the load/store helpers: destination register (bits 0-5), size (8-10).
constexpr uint32_t kInfoSlot = 1u << 16, kInfoSigned = 1u << 17;

#define OFF(f) ((int)offsetof(Cpu, f))

inline int go_on_or_leave(Cpu &c, uint64_t gen) {
  return (c.budget <= 0 || c.m->jit->generation != gen) ? kLeave : kGoOn;
}

int h_load(Cpu *c, uint32_t va, uint32_t info, uint32_t pc) {
  c->pc = pc;
  c->in_slot = info & kInfoSlot;
  uint64_t gen = c->m->jit->generation;
  unsigned size = (info >> 8) & 7;
  uint64_t r = cpu_load(*c, va, size);
  c->in_slot = false;
  if (r & kLdFault) return kExcept;
  uint32_t v = (uint32_t)r;
  if (info & kInfoSigned) v = size == 1 ? (uint32_t)(int32_t)(int8_t)v : (uint32_t)(int32_t)(int16_t)v;
  c->r[info & 63] = v;
  c->pc = pc + 4;
  return go_on_or_leave(*c, gen);
}

int h_store(Cpu *c, uint32_t va, uint32_t val, uint32_t info, uint32_t pc) {
  c->pc = pc;
  c->in_slot = info & kInfoSlot;
  uint64_t gen = c->m->jit->generation;
  unsigned size = (info >> 8) & 7;
  if (size < 4) val &= (1u << (size * 8)) - 1;
  bool ok = cpu_store(*c, va, size, val);
  c->in_slot = false;
  if (!ok) return kExcept;
  c->pc = pc + 4;
  return go_on_or_leave(*c, gen);
}

int h_step(Cpu *c, const Insn *in, uint32_t pc, uint32_t slot) {
  c->pc = pc;
  c->in_slot = slot;
  uint32_t seq = c->exc_seq, tag = c->fetch_tag;
  uint64_t gen = c->m->jit->generation;
  in->step(*c, *in);
  c->in_slot = false;
  if (c->exc_seq != seq) return kExcept;
  if (c->pc != pc + 4 || c->fetch_tag != tag) return kLeave;
  return go_on_or_leave(*c, gen);
}

// Instruction classes, as decode() sees them.
bool is_branch(uint32_t w) {
  uint32_t op = w >> 26, rt = (w >> 16) & 31, fn = w & 63;
  switch (op) {
    case 0x00: return fn == 0x08 || fn == 0x09;
    case 0x01: return rt <= 0x03 || (rt >= 0x10 && rt <= 0x13);
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
    case 0x14: case 0x15: case 0x16: case 0x17:
      return true;
  }
  return false;
}

// Branches without a not-taken path: J, JAL, JR, JALR and BEQ r, r.
bool always_taken(uint32_t w) {
  uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  return op == 0x00 || op == 0x02 || op == 0x03 || (op == 0x04 && rs == rt);
}

// Instructions after which nothing of the block would run: exceptions and CP0 state changes.
bool ends_block(uint32_t w) {
  uint32_t op = w >> 26, rs = (w >> 21) & 31, fn = w & 63;
  if (op == 0x10) return rs != 0x00;  // all of COP0 but MFC0
  if (op == 0x00) return fn == 0x0C || fn == 0x0D;  // SYSCALL, BREAK
  return false;
}

}  // namespace

struct JitCode : CodeGenerator {
  JitCode() : CodeGenerator(kCodeSize) {}

  int (*enter)(Cpu *, void *, JitTable *) = nullptr;
  const void *exit_ = nullptr;        // c.pc is set
  const void *exit_short_ = nullptr;  // c.pc is set; the block did not fit the budget
  const void *exit_eax_ = nullptr;    // c.pc = eax
  const void *lookup_ = nullptr;      // block of the PC in eax (see stubs())
  std::deque<Insn> insns;              // decoded instructions the blocks hand to the interpreter
  std::deque<Label> labels;            // of the block being compiled
  std::vector<std::function<void()>> cold;  // out-of-line parts of that block

  Address R(uint32_t n) { return dword[rbx + OFF(r) + 4 * (int)n]; }
  Label &label() { return labels.emplace_back(); }

  void stubs() {
    reset();
    insns.clear();
    enter = getCurr<int (*)(Cpu *, void *, JitTable *)>();
    push(rbx);
    push(rbp);
    push(r12);
    push(r13);
    push(r14);
    push(r15);
    sub(rsp, 8);
    mov(rbx, rdi);
    mov(rbp, qword[rbx + OFF(budget)]);
    mov(r12d, dword[rbx + OFF(fetch_tag)]);
    mov(r13, rdx);
    jmp(rsi);

    Label epilogue;
    exit_short_ = getCurr();
    mov(eax, 1);
    jmp(epilogue);
    exit_ = getCurr();
    xor_(eax, eax);
    L(epilogue);
    mov(qword[rbx + OFF(budget)], rbp);
    add(rsp, 8);
    pop(r15);
    pop(r14);
    pop(r13);
    pop(r12);
    pop(rbp);
    pop(rbx);
    ret();

    exit_eax_ = getCurr();
    mov(dword[rbx + OFF(pc)], eax);
    jmp(exit_);

    // Looks up the block for the PC in eax (kept): rcx = its code, or 0. The same page through
    // its table; another page through the fetch cache (the lookup the interpreter's fetch does),
    // which makes it the current code page. Called from each exit, so that each keeps its own
    // indirect jump (the host predicts them per site).
    Label same, other, fail;
    lookup_ = getCurr();
    L(same);
    mov(ecx, eax);
    xor_(ecx, r12d);
    test(ecx, 0xFFFFF003u);
    jnz(other);
    mov(ecx, eax);
    shr(ecx, 2);
    and_(ecx, kInsnPerPage - 1);
    mov(rcx, qword[r13 + rcx * 8]);
    ret();
    L(other);
    test(eax, 3);
    jnz(fail);
    mov(ecx, eax);
    shr(ecx, 12);
    and_(ecx, kFetchCacheSize - 1);
    shl(ecx, 5);
    lea(rcx, ptr[rbx + rcx + OFF(icache)]);
    mov(edx, eax);
    and_(edx, 0xFFFFF000u);
    mov(esi, edx);
    or_(edx, dword[rbx + OFF(umode_bit)]);
    cmp(edx, dword[rcx + (int)offsetof(FetchEntry, tag)]);
    jne(fail);
    mov(rdx, qword[rcx + (int)offsetof(FetchEntry, jit)]);
    test(rdx, rdx);
    jz(fail);
    mov(r13, rdx);
    mov(qword[rbx + OFF(fetch_jit)], rdx);
    mov(r12d, esi);
    mov(dword[rbx + OFF(fetch_tag)], esi);
    mov(rdx, qword[rcx + (int)offsetof(FetchEntry, page)]);
    mov(qword[rbx + OFF(fetch_page)], rdx);
    mov(rdx, qword[rcx + (int)offsetof(FetchEntry, host)]);
    mov(qword[rbx + OFF(fetch_host)], rdx);
    jmp(same);
    L(fail);
    xor_(ecx, ecx);
    ret();
  }

  // Goes on at the PC in eax.
  void chain_eax() {
    call(lookup_);
    test(rcx, rcx);
    jz(exit_eax_);
    jmp(rcx);
  }

  // eax = r12d + off (the PC of a byte offset in the current page; may leave the page).
  void pc_to(const Reg32 &r, int32_t off) {
    mov(r, r12d);
    if (off) add(r, off);
  }

  // Goes on at the instruction at byte offset `off` of this page (`off` may lie outside it).
  void chain_to(int32_t off) {
    if (off >= 0 && off < 4096) {
      Label &miss = label();
      mov(rax, qword[r13 + (off >> 2) * 8]);
      test(rax, rax);
      jz(miss, T_NEAR);
      jmp(rax);
      cold.push_back([this, &miss, off] {
        L(miss);
        pc_to(eax, off);
        jmp(exit_eax_);
      });
      return;
    }
    pc_to(eax, off);
    chain_eax();
  }

  // A call out of the block for the instruction with `rem` instructions after it in the block;
  // the arguments other than the Cpu are already in place.
  void call_out(const void *fn, int rem, bool slot, Label *slot_leave) {
    if (rem) {
      lea(rax, ptr[rbp + rem]);
      mov(qword[rbx + OFF(budget)], rax);
    } else {
      mov(qword[rbx + OFF(budget)], rbp);
    }
    mov(rdi, rbx);
    mov(rax, (size_t)fn);
    call(rax);
    mov(rbp, qword[rbx + OFF(budget)]);
    if (!slot) {
      test(eax, eax);
      jnz(exit_);
      if (rem) sub(rbp, rem);
    } else {
      cmp(eax, kExcept);
      je(exit_);
      ja(*slot_leave, T_NEAR);
      if (rem) sub(rbp, rem);
    }
  }

  void step_out(uint32_t w, uint32_t next_w, int32_t off, int rem, bool slot, Label *slot_leave) {
    Insn &in = insns.emplace_back();
    decode(w, &in, is_nop_word(next_w));
    mov(rsi, (size_t)&in);
    pc_to(edx, off);
    mov(ecx, slot ? 1 : 0);
    call_out((const void *)h_step, rem, slot, slot_leave);
  }

  // ecx = RS + imm.
  void ea(uint32_t rs, uint32_t simm) {
    if (rs) {
      mov(ecx, R(rs));
      if (simm) add(ecx, simm);
    } else {
      mov(ecx, simm);
    }
  }

  // rax = host address base for ecx through the load (or store) translation cache, or to `miss`.
  void xlat(bool store, unsigned size, Label &miss) {
    int cache = store ? OFF(wcache) : OFF(rcache);
    mov(eax, ecx);
    shr(eax, 12);
    and_(eax, kXlatSize - 1);
    shl(eax, 4);
    mov(edx, ecx);
    and_(edx, 0xFFFFF000u | (size - 1));
    or_(edx, dword[rbx + (store ? OFF(wtag_bits) : OFF(umode_bit))]);
    cmp(edx, dword[rbx + rax + cache]);
    jne(miss, T_NEAR);
    mov(rax, qword[rbx + rax + cache + 8]);
  }

  void load(uint32_t w, int32_t off, int rem, bool slot, Label *slot_leave) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    uint32_t simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
    unsigned size = (op & 3) == 0 ? 1 : (op & 3) == 1 ? 2 : 4;
    bool sign = op < 0x24;
    Label &miss = label(), &done = label();
    ea(rs, simm);
    xlat(false, size, miss);
    if (size == 1)
      sign ? movsx(edx, byte[rax + rcx]) : movzx(edx, byte[rax + rcx]);
    else if (size == 2)
      sign ? movsx(edx, word[rax + rcx]) : movzx(edx, word[rax + rcx]);
    else
      mov(edx, dword[rax + rcx]);
    if (rt) mov(R(rt), edx);
    L(done);
    uint32_t info = (rt ? rt : 32) | (size << 8) | (sign && size < 4 ? kInfoSigned : 0) |
                    (slot ? kInfoSlot : 0);
    cold.push_back([=, this, &miss, &done] {
      L(miss);
      mov(esi, ecx);
      mov(edx, info);
      pc_to(ecx, off);
      call_out((const void *)h_load, rem, slot, slot_leave);
      jmp(done, T_NEAR);
    });
  }

  void store(uint32_t w, int32_t off, int rem, bool slot, Label *slot_leave) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    uint32_t simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
    unsigned size = op == 0x28 ? 1 : op == 0x29 ? 2 : 4;
    Label &miss = label(), &done = label();
    ea(rs, simm);
    xlat(true, size, miss);
    mov(edx, R(rt));
    if (size == 1)
      mov(byte[rax + rcx], dl);
    else if (size == 2)
      mov(word[rax + rcx], dx);
    else
      mov(dword[rax + rcx], edx);
    L(done);
    uint32_t info = (size << 8) | (slot ? kInfoSlot : 0);
    cold.push_back([=, this, &miss, &done] {
      L(miss);
      mov(esi, ecx);
      mov(edx, R(rt));
      mov(ecx, info);
      pc_to(r8d, off);
      call_out((const void *)h_store, rem, slot, slot_leave);
      jmp(done, T_NEAR);
    });
  }

  // rd = f(eax) helpers.
  void set(uint32_t rd) { mov(R(rd), eax); }
  void setcc_to(uint32_t rd, void (JitCode::*cc)(const Operand &)) {
    (this->*cc)(al);
    movzx(eax, al);
    set(rd);
  }

  // Emits a non-branch instruction as host code; false when it is left to the interpreter.
  bool alu(uint32_t w) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31,
             sa = (w >> 6) & 31, fn = w & 63;
    uint32_t simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF), zimm = w & 0xFFFF;
    switch (op) {
      case 0x00:
        switch (fn) {
          case 0x00: case 0x02: case 0x03:  // SLL, SRL/ROTR, SRA
            if (fn == 0x02 && rs > 1) return false;
            if (!rd) return true;
            mov(eax, R(rt));
            if (sa) {
              if (fn == 0x00) shl(eax, sa);
              else if (fn == 0x03) sar(eax, sa);
              else if (rs == 1) ror(eax, sa);
              else shr(eax, sa);
            }
            set(rd);
            return true;
          case 0x04: case 0x06: case 0x07:  // SLLV, SRLV/ROTRV, SRAV
            if (fn == 0x06 && sa > 1) return false;
            if (!rd) return true;
            mov(ecx, R(rs));
            mov(eax, R(rt));
            if (fn == 0x04) shl(eax, cl);
            else if (fn == 0x07) sar(eax, cl);
            else if (sa == 1) ror(eax, cl);
            else shr(eax, cl);
            set(rd);
            return true;
          case 0x0A: case 0x0B: {  // MOVZ, MOVN
            if (!rd) return true;
            Label &skip = label();
            cmp(R(rt), 0);
            if (fn == 0x0A) jne(skip); else je(skip);
            mov(eax, R(rs));
            set(rd);
            L(skip);
            return true;
          }
          case 0x0F: return true;  // SYNC
          case 0x10: case 0x12:    // MFHI, MFLO
            if (!rd) return true;
            mov(eax, fn == 0x10 ? dword[rbx + OFF(hi)] : dword[rbx + OFF(lo)]);
            set(rd);
            return true;
          case 0x11: case 0x13:  // MTHI, MTLO
            mov(eax, R(rs));
            mov(fn == 0x11 ? dword[rbx + OFF(hi)] : dword[rbx + OFF(lo)], eax);
            return true;
          case 0x18: case 0x19:  // MULT, MULTU
            mov(eax, R(rs));
            if (fn == 0x18) imul(R(rt)); else mul(R(rt));
            mov(dword[rbx + OFF(lo)], eax);
            mov(dword[rbx + OFF(hi)], edx);
            return true;
          case 0x21: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
            if (!rd) return true;
            mov(eax, R(rs));
            switch (fn) {
              case 0x21: add(eax, R(rt)); break;
              case 0x23: sub(eax, R(rt)); break;
              case 0x24: and_(eax, R(rt)); break;
              case 0x25: or_(eax, R(rt)); break;
              case 0x26: xor_(eax, R(rt)); break;
              case 0x27: or_(eax, R(rt)); not_(eax); break;
            }
            set(rd);
            return true;
          case 0x2A: case 0x2B:  // SLT, SLTU
            if (!rd) return true;
            mov(eax, R(rs));
            cmp(eax, R(rt));
            setcc_to(rd, fn == 0x2A ? &JitCode::setl : &JitCode::setb);
            return true;
        }
        return false;
      case 0x01: return rt == 0x1F;  // SYNCI
      case 0x09:                     // ADDIU
        if (!rt) return true;
        if (rs == rt) {
          add(R(rt), simm);
        } else {
          mov(eax, R(rs));
          if (simm) add(eax, simm);
          set(rt);
        }
        return true;
      case 0x0A: case 0x0B:  // SLTI, SLTIU
        if (!rt) return true;
        cmp(R(rs), simm);
        setcc_to(rt, op == 0x0A ? &JitCode::setl : &JitCode::setb);
        return true;
      case 0x0C: case 0x0D: case 0x0E:  // ANDI, ORI, XORI
        if (!rt) return true;
        mov(eax, R(rs));
        if (op == 0x0C) and_(eax, zimm);
        else if (op == 0x0D) or_(eax, zimm);
        else xor_(eax, zimm);
        set(rt);
        return true;
      case 0x0F:  // LUI
        if (rt) mov(R(rt), zimm << 16);
        return true;
      case 0x1C:
        if (fn != 0x02) return false;  // MUL
        if (!rd) return true;
        mov(eax, R(rs));
        imul(eax, R(rt));
        set(rd);
        return true;
      case 0x1F:
        if (fn == 0x00) {  // EXT
          if (!rt) return true;
          uint32_t size = rd + 1;
          mov(eax, R(rs));
          if (sa) shr(eax, sa);
          if (size < 32) and_(eax, (1u << size) - 1);
          set(rt);
          return true;
        }
        if (fn == 0x20 && (sa == 0x10 || sa == 0x18)) {  // SEB, SEH
          if (!rd) return true;
          if (sa == 0x10) movsx(eax, byte[rbx + OFF(r) + 4 * (int)rt]);
          else movsx(eax, word[rbx + OFF(r) + 4 * (int)rt]);
          set(rd);
          return true;
        }
        return false;
      case 0x33: return true;  // PREF
    }
    return false;
  }

  // One non-branch instruction at byte offset `off` with `rem` block instructions after it.
  void insn(uint32_t w, uint32_t next_w, int32_t off, int rem, bool slot, Label *slot_leave) {
    uint32_t op = w >> 26;
    if (op == 0x20 || op == 0x21 || op == 0x23 || op == 0x24 || op == 0x25)
      return load(w, off, rem, slot, slot_leave);
    if (op == 0x28 || op == 0x29 || op == 0x2B) return store(w, off, rem, slot, slot_leave);
    if (alu(w)) return;
    step_out(w, next_w, off, rem, slot, slot_leave);
  }

  // Between the last word of the page and the first of the next: goes on only while the thread's
  // fetch cache still maps the next virtual page to `host2` in this mode, else gives back the
  // charge of the `rem` instructions left and leaves at the next page's first word.
  void cross_page(const uint8_t *host2, int rem) {
    Label &fail = label();
    pc_to(eax, 4096);
    mov(ecx, eax);
    shr(ecx, 12);
    and_(ecx, kFetchCacheSize - 1);
    shl(ecx, 5);
    or_(eax, dword[rbx + OFF(umode_bit)]);
    cmp(eax, dword[rbx + rcx + OFF(icache) + (int)offsetof(FetchEntry, tag)]);
    jne(fail, T_NEAR);
    mov(rax, (size_t)host2);
    cmp(rax, qword[rbx + rcx + OFF(icache) + (int)offsetof(FetchEntry, host)]);
    jne(fail, T_NEAR);
    cold.push_back([this, &fail, rem] {
      L(fail);
      add(rbp, rem);
      pc_to(eax, 4096);
      jmp(exit_eax_);
    });
  }

  // Records the taken branch at `off` to esi in the ring of control transfers.
  void note(int32_t off) {
    mov(eax, dword[rbx + OFF(ring_pos)]);
    lea(edx, ptr[rax + 1]);
    mov(dword[rbx + OFF(ring_pos)], edx);
    and_(eax, Cpu::kRing - 1);
    lea(rax, ptr[rax + rax * 2]);
    lea(rax, ptr[rbx + rax * 4 + OFF(ring)]);
    pc_to(edx, off);
    mov(dword[rax], edx);
    mov(dword[rax + 4], esi);
    mov(dword[rax + 8], 0);
  }

  // A branch at `off` with its delay slot `sw` (a non-branch of the same page), followed by `rem`
  // instructions of the block. The taken path leaves the block; the other goes on after the slot.
  void branch(uint32_t w, uint32_t sw, uint32_t after_slot_w, int32_t off, int rem) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    int32_t rel = off + 4 + (int32_t)((uint32_t)(int32_t)(int16_t)(w & 0xFFFF) << 2);
    enum { ALWAYS, EQ, NE, LEZ, GTZ, LTZ, GEZ } cond = ALWAYS;
    enum { REL, ABS, REG } target = REL;
    bool likely = false, link31 = false, linkrd = false;
    switch (op) {
      case 0x00: target = REG; linkrd = (w & 63) == 0x09; break;
      case 0x01:
        cond = (rt & 1) ? GEZ : LTZ;
        likely = rt & 2;
        link31 = rt & 0x10;
        break;
      case 0x02: case 0x03: target = ABS; link31 = op == 0x03; break;
      default:
        likely = op >= 0x14;
        cond = (op & 3) == 0 ? EQ : (op & 3) == 1 ? NE : (op & 3) == 2 ? LEZ : GTZ;
        break;
    }
    if (cond == EQ && rs == rt && !likely) cond = ALWAYS;  // BEQ r, r (B)
    if (cond != ALWAYS) {
      if (cond == EQ || cond == NE) {
        mov(eax, R(rs));
        cmp(eax, R(rt));
      } else {
        cmp(R(rs), 0);
      }
      switch (cond) {
        case EQ: sete(al); break;
        case NE: setne(al); break;
        case LEZ: setle(al); break;
        case GTZ: setg(al); break;
        case LTZ: setl(al); break;
        default: setge(al); break;
      }
      movzx(r14d, al);
    }
    if (target == REG) mov(r15d, R(rs));
    if (link31 || (linkrd && rd)) {
      pc_to(eax, off + 8);
      mov(R(link31 ? 31 : rd), eax);
    }
    auto target_to_esi = [=, this] {
      if (target == REL) {
        pc_to(esi, rel);
      } else if (target == ABS) {
        pc_to(esi, off + 4);
        and_(esi, 0xF0000000u);
        or_(esi, (w & 0x03FFFFFFu) << 2);
      } else {
        mov(esi, r15d);
      }
    };
    Label &not_taken = label(), &slot_leave = label();
    if (likely) {
      test(r14d, r14d);
      jz(not_taken, T_NEAR);
    }
    insn(sw, after_slot_w, off + 4, rem, true, &slot_leave);
    if (!likely && cond != ALWAYS) {
      test(r14d, r14d);
      jz(not_taken, T_NEAR);
    }
    target_to_esi();
    note(off);
    if (rem) add(rbp, rem);  // the rest of the block does not run
    if (target == REL) {
      chain_to(rel);
    } else {
      mov(eax, esi);
      chain_eax();
    }
    L(not_taken);
    if (likely) add(rbp, 1);  // the slot did not run
    // The slot ended the block without an exception: finish the branch, then leave.
    cold.push_back([=, this, &slot_leave] {
      L(slot_leave);
      if (cond != ALWAYS) {
        test(r14d, r14d);
        jz(exit_);
      }
      target_to_esi();
      note(off);
      mov(dword[rbx + OFF(pc)], esi);
      jmp(exit_);
    });
  }
};

Jit::Jit(Machine &m) : m_(m) {
  // Without executable memory (a host that refuses it) the threaded interpreter runs instead.
  try {
    code_ = std::make_unique<JitCode>();
    code_->stubs();
  } catch (...) {
    code_.reset();
    m.log("no executable memory for translated code: interpreting");
  }
  // Zeroed lazily by the host kernel: most pages never hold code.
  ntables_ = (size_t)(m.ram_size >> 12);
  tables_ = (JitTable **)calloc(ntables_ ? ntables_ : 1, sizeof(JitTable *));
  if (const char *h = getenv("VOREX_BOARD_JIT_HOT")) hot_ = (uint8_t)std::min(255l, atol(h));
  if (getenv("VOREX_BOARD_PERF_MAP")) {
    std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
    perf_map_ = fopen(path.c_str(), "w");
  }
}

Jit::~Jit() {
  for (JitTable *t : owned_) delete t;
  free(tables_);
  if (perf_map_) fclose(perf_map_);
}

JitTable *Jit::table_at(const uint8_t *host) {
  JitTable *&t = tables_[(size_t)(host - m_.ram) >> 12];
  if (!t) {
    owned_.push_back(t = new JitTable);
    owned_pages_.push_back((size_t)(host - m_.ram) >> 12);
  }
  return t;
}

JitTable *Jit::table_for(Cpu &c) {
  JitTable *t = table_at(c.fetch_host);
  c.fetch_jit = t;
  FetchEntry &fe = c.icache[(c.pc >> 12) & (kFetchCacheSize - 1)];
  if (fe.tag == ((c.pc & ~0xFFFu) | c.umode_bit) && fe.host == c.fetch_host) fe.jit = t;
  return t;
}

void Jit::flush_all() {
  for (JitTable *t : owned_) {
    for (auto &e : t->entry) e = nullptr;
    t->blocks.clear();
  }
  code_->stubs();
  generation++;
}

void Jit::reset() {
  for (JitTable *t : owned_) delete t;
  for (size_t i : owned_pages_) tables_[i] = nullptr;
  owned_.clear();
  owned_pages_.clear();
  if (code_) code_->stubs();
  generation++;
}

void Jit::forget(uint32_t page, uint32_t first, uint32_t last) {
  JitTable *t = page < ntables_ ? tables_[page] : nullptr;
  if (!t || t->blocks.empty()) return;
  auto &b = t->blocks;
  size_t keep = 0;
  for (size_t k = 0; k < b.size(); k++) {
    if (b[k].first <= last && b[k].last >= first) {
      if (b[k].owner)
        b[k].owner->entry[b[k].owner_slot] = nullptr;
      else
        t->entry[b[k].first] = nullptr;
      generation++;
    } else {
      b[keep++] = b[k];
    }
  }
  b.resize(keep);
}

void *Jit::compile(Cpu &c, JitTable &t, uint32_t slot) {
  JitCode &g = *code_;
  if (g.getSize() + kBlockRoom > kCodeSize) flush_all();
  const uint8_t *host = c.fetch_host;
  // The block may run on into the next virtual page when this thread has fetched from it (its
  // fetch-cache entry names the RAM page); the code checks that entry again when it gets there.
  const uint8_t *host2 = nullptr;
  uint32_t next_vpage = (c.pc & ~0xFFFu) + 0x1000;
  const FetchEntry &fe2 = c.icache[(next_vpage >> 12) & (kFetchCacheSize - 1)];
  if (next_vpage != 0 && fe2.tag == (next_vpage | c.umode_bit) && fe2.host) host2 = fe2.host;
  uint32_t limit = host2 ? 2 * kInsnPerPage : kInsnPerPage;
  auto word = [&](uint32_t s) {
    uint32_t w = 1;  // past the end: not a no-op, not a branch
    if (s < kInsnPerPage) memcpy(&w, host + s * 4, 4);
    else if (s < limit) memcpy(&w, host2 + (s - kInsnPerPage) * 4, 4);
    return w;
  };
  // Plan: how many instructions, and how the block ends. Conditional branches leave the block
  // when taken and go on inside it otherwise.
  enum { FALL, BRANCH, LEAVE } end = FALL;
  uint32_t n = 0;
  for (uint32_t s = slot; s < limit && n < (uint32_t)kMaxBlock; s++) {
    uint32_t w = word(s);
    if (is_branch(w)) {
      // A branch and its slot stay on one page.
      if ((s + 1) % kInsnPerPage != 0 && s + 1 < limit && !is_branch(word(s + 1))) {
        n += 2;
        s++;
        if (!always_taken(w)) continue;
        end = BRANCH;
      } else {
        n += 1;  // the interpreter runs it with its slot
        end = LEAVE;
      }
      break;
    }
    n++;
    if (ends_block(w)) {
      end = LEAVE;
      break;
    }
  }
  void *entry = (void *)g.getCurr();
  g.labels.clear();
  g.cold.clear();
  Label &short_budget = g.label();
  g.cmp(rbp, (int)n);
  g.jl(short_budget, JitCode::T_NEAR);
  g.sub(rbp, (int)n);
  for (uint32_t k = 0; k < n; k++) {
    uint32_t s = slot + k;
    uint32_t w = word(s);
    if (s == kInsnPerPage) g.cross_page(host2, (int)(n - k));
    if (end == LEAVE && k == n - 1 && is_branch(w)) {
      g.step_out(w, word(s + 1), (int32_t)(s * 4), 0, false, nullptr);
    } else if (is_branch(w)) {
      g.branch(w, word(s + 1), word(s + 2), (int32_t)(s * 4), (int)(n - 2 - k));
      k++;  // its delay slot
    } else {
      g.insn(w, word(s + 1), (int32_t)(s * 4), (int)(n - 1 - k), false, nullptr);
    }
  }
  if (end == LEAVE)
    g.jmp(g.exit_);
  else if (end == FALL)
    g.chain_to((int32_t)((slot + n) * 4));
  g.L(short_budget);
  g.pc_to(eax, (int32_t)(slot * 4));
  g.mov(dword[rbx + OFF(pc)], eax);
  g.jmp(g.exit_short_);
  for (size_t k = 0; k < g.cold.size(); k++) g.cold[k]();
  g.cold.clear();
  g.labels.clear();
  t.entry[slot] = entry;
  if (slot + n > kInsnPerPage) {
    t.blocks.push_back({(uint16_t)slot, (uint16_t)(kInsnPerPage - 1), nullptr, 0});
    table_at(host2)->blocks.push_back(
        {0, (uint16_t)(slot + n - 1 - kInsnPerPage), &t, (uint16_t)slot});
  } else {
    t.blocks.push_back({(uint16_t)slot, (uint16_t)(slot + n - 1), nullptr, 0});
  }
  if (perf_map_) {
    // For the host's profiler: the block's code, named after its physical address.
    fprintf(perf_map_, "%lx %lx blk_%08x\n", (unsigned long)(uintptr_t)entry,
            (unsigned long)((const uint8_t *)g.getCurr() - (const uint8_t *)entry),
            (unsigned)(((host - m_.ram) & ~0xFFFul) + slot * 4));
    fflush(perf_map_);
  }
  return entry;
}

void Jit::run(Cpu &c) {
  if (!code_) return run_threaded(c);
  bool step = false;
  while (c.budget > 0) {
    c.budget--;
    const Insn *in = cpu_fetch(c);
    if (!in) continue;
    if (step) {
      // Too little budget left for the block here: the threaded interpreter runs the rest of
      // the slice (less than one block) exactly.
      step = false;
      in->fn(c, *in);
      continue;
    }
    if (!c.fetch_host) {  // not RAM (the firmware gate)
      in->step(c, *in);
      continue;
    }
    JitTable *t = c.fetch_jit ? c.fetch_jit : table_for(c);
    uint32_t slot = (c.pc >> 2) & (kInsnPerPage - 1);
    void *code = t->entry[slot];
    if (!code) {
      if (t->heat[slot] < hot_) {
        t->heat[slot]++;
        in->step(c, *in);
        continue;
      }
      code = compile(c, *t, slot);
    }
    c.budget++;
    if (code_->enter(&c, code, t)) step = true;
  }
}

#else  // no translator on this host

bool jit_supported() { return false; }
struct JitCode {};
Jit::Jit(Machine &m) : m_(m) {}
Jit::~Jit() = default;
void Jit::run(Cpu &) {}
void Jit::forget(uint32_t, uint32_t, uint32_t) {}
void Jit::reset() {}

#endif

}  // namespace vxb
