// The interpreter: decoding into handler + operands once per instruction word, and the handlers.
//
// Control flow: ordinary handlers advance c.pc by 4. A branch runs its delay-slot instruction
// itself (with c.in_slot set, so an exception there reports the branch with Cause.BD) and then
// moves c.pc to the target, unless the slot took an exception. An exception handler entry moves
// c.pc to the vector and bumps c.exc_seq; the faulting handler returns without touching c.pc.
#include <cstring>

#include "../machine.h"
#include "cpu.h"

namespace vxb {

#define OP(name) static void name(Cpu &c, [[maybe_unused]] const Insn &i)
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

// ---------------------------------------------------------------- memory access

static bool load_slow(Cpu &c, uint32_t va, unsigned size, uint32_t *out) {
  if (va & (size - 1)) {
    take_exception(c, EXC_ADEL, va);
    return false;
  }
  uint32_t pa;
  if (translate(c, va, Access::Load, &pa)) return false;
  Machine &m = *c.m;
  if (uint8_t *p = m.ram_ptr(pa)) {
    XlatEntry &e = c.rcache[(va >> 12) & (kXlatSize - 1)];
    e.tag = (va & 0xFFFFF000u) | c.umode_bit;
    e.addend = (uintptr_t)(p - (pa & 0xFFF)) - (va & 0xFFFFF000u);
    uint32_t v = 0;
    memcpy(&v, p, size);
    *out = v;
    return true;
  }
  if (!m.phys_read(&c, pa, size, out)) {
    take_exception(c, EXC_DBE);
    return false;
  }
  return true;
}

template <typename T>
static inline bool ld(Cpu &c, uint32_t va, T *out) {
  const XlatEntry &e = c.rcache[(va >> 12) & (kXlatSize - 1)];
  if (LIKELY(e.tag == ((va & (0xFFFFF000u | (sizeof(T) - 1))) | c.umode_bit))) {
    memcpy(out, (const void *)(e.addend + va), sizeof(T));
    return true;
  }
  uint32_t v;
  if (!load_slow(c, va, sizeof(T), &v)) return false;
  *out = (T)v;
  return true;
}

// Translates a store and, for RAM, returns the host pointer (filling the fast path when the
// page may take stores without checks). Null with *ok false means an exception was taken; null
// with *ok true means a register access at *pa_out.
static uint8_t *store_xlat(Cpu &c, uint32_t va, unsigned size, uint32_t *pa_out, bool *ok) {
  *ok = false;
  if (va & (size - 1)) {
    take_exception(c, EXC_ADES, va);
    return nullptr;
  }
  uint32_t pa;
  if (translate(c, va, Access::Store, &pa)) return nullptr;
  *ok = true;
  *pa_out = pa;
  Machine &m = *c.m;
  uint8_t *p = m.ram_ptr(pa);
  if (p && !m.page_has_code(pa) && !m.page_is_watched(pa)) {
    XlatEntry &e = c.wcache[(va >> 12) & (kXlatSize - 1)];
    e.tag = (va & 0xFFFFF000u) | c.umode_bit;
    e.addend = (uintptr_t)(p - (pa & 0xFFF)) - (va & 0xFFFFF000u);
  }
  return p;
}

static bool store_slow(Cpu &c, uint32_t va, unsigned size, uint32_t v) {
  uint32_t pa;
  bool ok;
  uint8_t *p = store_xlat(c, va, size, &pa, &ok);
  if (!ok) return false;
  Machine &m = *c.m;
  if (p) {
    memcpy(p, &v, size);
    m.note_write(pa, size, c.id);
    return true;
  }
  if (!m.phys_write(&c, pa, size, v)) {
    take_exception(c, EXC_DBE);
    return false;
  }
  // A register write may change interrupt lines: sample them before the next instruction.
  m.end_slice(c);
  return true;
}

template <typename T>
static inline bool st(Cpu &c, uint32_t va, T v) {
  const XlatEntry &e = c.wcache[(va >> 12) & (kXlatSize - 1)];
  if (LIKELY(e.tag == ((va & (0xFFFFF000u | (sizeof(T) - 1))) | c.umode_bit))) {
    memcpy((void *)(e.addend + va), &v, sizeof(T));
    return true;
  }
  return store_slow(c, va, sizeof(T), (uint32_t)v);
}

// ---------------------------------------------------------------- fetch

static const Insn *fetch_slow(Cpu &c) {
  uint32_t pc = c.pc;
  if (pc & 3) {
    take_exception(c, EXC_ADEL, pc);
    return nullptr;
  }
  uint32_t pa;
  if (translate(c, pc, Access::Fetch, &pa)) return nullptr;
  Machine &m = *c.m;
  if ((pa & ~0xFFFu) == kGatePa) {
    c.fetch_page = m.gate_page;
    c.fetch_host = nullptr;
    c.fetch_tag = pc & ~0xFFFu;
    return &m.gate_page[(pc >> 2) & 1023];
  }
  uint8_t *host = m.ram_ptr(pa & ~0xFFFu);
  if (!host) {
    m.log("instruction fetch from non-RAM physical address " + std::to_string(pa));
    take_exception(c, EXC_IBE);
    return nullptr;
  }
  Insn *page = m.code_page(pa);
  c.fetch_page = page;
  c.fetch_host = host;
  c.fetch_tag = pc & ~0xFFFu;
  return &page[(pc >> 2) & 1023];
}

static inline const Insn *fetch(Cpu &c) {
  uint32_t pc = c.pc;
  if (LIKELY((pc & 0xFFFFF003u) == c.fetch_tag)) return &c.fetch_page[(pc >> 2) & 1023];
  return fetch_slow(c);
}

static void op_decode(Cpu &c, const Insn &i) {
  Insn &slot = const_cast<Insn &>(i);
  uint32_t word;
  memcpy(&word, c.fetch_host + (c.pc & 0xFFF), 4);
  decode(word, &slot);
  slot.fn(c, slot);
}
const InsnFn kDecodeOp = op_decode;

void step_one(Cpu &c) {
  const Insn *in = fetch(c);
  if (in) in->fn(c, *in);
}

void run_slice(Cpu &c) {
  Machine &m = *c.m;
  if (UNLIKELY(m.on_trace != nullptr)) {
    while (c.budget > 0) {
      c.budget--;
      const Insn *in = fetch(c);
      if (!in) continue;
      uint32_t word = 0;
      if (c.fetch_host) memcpy(&word, c.fetch_host + (c.pc & 0xFFF), 4);
      if (!m.on_trace(c, word)) {
        c.budget++;
        m.stop(Stop::Break, 0);
        return;
      }
      in->fn(c, *in);
    }
    return;
  }
  while (c.budget > 0) {
    c.budget--;
    const Insn *in = fetch(c);
    if (LIKELY(in != nullptr)) in->fn(c, *in);
  }
}

// ---------------------------------------------------------------- branches

static inline void exec_slot(Cpu &c) {
  c.in_slot = true;
  c.budget--;
  const Insn *in = fetch(c);
  if (in) {
    if (UNLIKELY(c.m->on_trace != nullptr)) {
      uint32_t word = 0;
      if (c.fetch_host) memcpy(&word, c.fetch_host + (c.pc & 0xFFF), 4);
      c.m->on_trace(c, word);
    }
    in->fn(c, *in);
  }
  c.in_slot = false;
}

static inline void branch(Cpu &c, bool taken, uint32_t target) {
  uint32_t bpc = c.pc;
  uint32_t seq = c.exc_seq;
  c.pc = bpc + 4;
  exec_slot(c);
  if (UNLIKELY(c.exc_seq != seq)) return;
  if (taken) {
    c.pc = target;
    c.note(bpc, target, 0);
  }
}

// A likely branch runs its slot only when taken.
static inline void branch_likely(Cpu &c, bool taken, uint32_t target) {
  if (taken)
    branch(c, true, target);
  else
    c.pc += 8;
}

#define RS c.r[i.rs]
#define RT c.r[i.rt]
#define RD c.r[i.rd]
#define BTARGET (c.pc + 4 + i.imm)

OP(op_beq) { branch(c, RS == RT, BTARGET); }
OP(op_bne) { branch(c, RS != RT, BTARGET); }
OP(op_blez) { branch(c, (int32_t)RS <= 0, BTARGET); }
OP(op_bgtz) { branch(c, (int32_t)RS > 0, BTARGET); }
OP(op_bltz) { branch(c, (int32_t)RS < 0, BTARGET); }
OP(op_bgez) { branch(c, (int32_t)RS >= 0, BTARGET); }
OP(op_b) { branch(c, true, BTARGET); }
OP(op_beql) { branch_likely(c, RS == RT, BTARGET); }
OP(op_bnel) { branch_likely(c, RS != RT, BTARGET); }
OP(op_blezl) { branch_likely(c, (int32_t)RS <= 0, BTARGET); }
OP(op_bgtzl) { branch_likely(c, (int32_t)RS > 0, BTARGET); }
OP(op_bltzl) { branch_likely(c, (int32_t)RS < 0, BTARGET); }
OP(op_bgezl) { branch_likely(c, (int32_t)RS >= 0, BTARGET); }
// The link register is written before the slot runs, whether or not the branch is taken.
OP(op_bltzal) {
  bool t = (int32_t)RS < 0;
  c.r[31] = c.pc + 8;
  branch(c, t, BTARGET);
}
OP(op_bgezal) {
  bool t = (int32_t)RS >= 0;
  c.r[31] = c.pc + 8;
  branch(c, t, BTARGET);
}
OP(op_bltzall) {
  bool t = (int32_t)RS < 0;
  c.r[31] = c.pc + 8;
  branch_likely(c, t, BTARGET);
}
OP(op_bgezall) {
  bool t = (int32_t)RS >= 0;
  c.r[31] = c.pc + 8;
  branch_likely(c, t, BTARGET);
}
OP(op_j) { branch(c, true, ((c.pc + 4) & 0xF0000000u) | i.imm); }
OP(op_jal) {
  c.r[31] = c.pc + 8;
  branch(c, true, ((c.pc + 4) & 0xF0000000u) | i.imm);
}
OP(op_jr) { branch(c, true, RS); }
OP(op_jalr) {
  uint32_t t = RS;
  RD = c.pc + 8;
  c.r[32] = 0;
  branch(c, true, t);
}

// ---------------------------------------------------------------- ALU

#define ALU(name, expr) \
  OP(name) {            \
    RD = (expr);        \
    c.pc += 4;          \
  }

OP(op_nop) { c.pc += 4; }
ALU(op_addu, RS + RT)
ALU(op_subu, RS - RT)
ALU(op_and, RS & RT)
ALU(op_or, RS | RT)
ALU(op_xor, RS ^ RT)
ALU(op_nor, ~(RS | RT))
ALU(op_slt, (int32_t)RS < (int32_t)RT ? 1u : 0u)
ALU(op_sltu, RS < RT ? 1u : 0u)
ALU(op_sll, RT << i.sa)
ALU(op_srl, RT >> i.sa)
ALU(op_sra, (uint32_t)((int32_t)RT >> i.sa))
ALU(op_rotr, i.sa ? (RT >> i.sa) | (RT << (32 - i.sa)) : RT)
ALU(op_sllv, RT << (RS & 31))
ALU(op_srlv, RT >> (RS & 31))
ALU(op_srav, (uint32_t)((int32_t)RT >> (RS & 31)))
ALU(op_addiu, RS + i.imm)
ALU(op_slti, (int32_t)RS < (int32_t)i.imm ? 1u : 0u)
ALU(op_sltiu, RS < i.imm ? 1u : 0u)
ALU(op_andi, RS & i.imm)
ALU(op_ori, RS | i.imm)
ALU(op_xori, RS ^ i.imm)
ALU(op_lui, i.imm)
ALU(op_mfhi, c.hi)
ALU(op_mflo, c.lo)
ALU(op_mul, (uint32_t)((int32_t)RS * (int64_t)(int32_t)RT))
ALU(op_clz, RS ? (uint32_t)__builtin_clz(RS) : 32u)
ALU(op_clo, ~RS ? (uint32_t)__builtin_clz(~RS) : 32u)
ALU(op_seb, (uint32_t)(int32_t)(int8_t)RT)
ALU(op_seh, (uint32_t)(int32_t)(int16_t)RT)
ALU(op_wsbh, ((RT & 0x00FF00FFu) << 8) | ((RT >> 8) & 0x00FF00FFu))

OP(op_rotrv) {
  uint32_t s = RS & 31, v = RT;
  RD = s ? (v >> s) | (v << (32 - s)) : v;
  c.pc += 4;
}
OP(op_add) {
  int32_t r;
  if (__builtin_add_overflow((int32_t)RS, (int32_t)RT, &r)) return take_exception(c, EXC_OV);
  RD = (uint32_t)r;
  c.pc += 4;
}
OP(op_sub) {
  int32_t r;
  if (__builtin_sub_overflow((int32_t)RS, (int32_t)RT, &r)) return take_exception(c, EXC_OV);
  RD = (uint32_t)r;
  c.pc += 4;
}
OP(op_addi) {
  int32_t r;
  if (__builtin_add_overflow((int32_t)RS, (int32_t)i.imm, &r)) return take_exception(c, EXC_OV);
  RD = (uint32_t)r;
  c.pc += 4;
}
OP(op_movz) {
  if (RT == 0) RD = RS;
  c.r[32] = 0;
  c.pc += 4;
}
OP(op_movn) {
  if (RT != 0) RD = RS;
  c.r[32] = 0;
  c.pc += 4;
}
OP(op_mthi) {
  c.hi = RS;
  c.pc += 4;
}
OP(op_mtlo) {
  c.lo = RS;
  c.pc += 4;
}
static inline void set_hilo(Cpu &c, uint64_t v) {
  c.lo = (uint32_t)v;
  c.hi = (uint32_t)(v >> 32);
}
static inline uint64_t hilo(const Cpu &c) { return ((uint64_t)c.hi << 32) | c.lo; }
OP(op_mult) {
  set_hilo(c, (uint64_t)((int64_t)(int32_t)RS * (int64_t)(int32_t)RT));
  c.pc += 4;
}
OP(op_multu) {
  set_hilo(c, (uint64_t)RS * RT);
  c.pc += 4;
}
// Division by zero leaves HI/LO unpredictable; the model leaves them unchanged.
OP(op_div) {
  int32_t a = (int32_t)RS, b = (int32_t)RT;
  if (b != 0) {
    if (a == INT32_MIN && b == -1) {
      c.lo = (uint32_t)INT32_MIN;
      c.hi = 0;
    } else {
      c.lo = (uint32_t)(a / b);
      c.hi = (uint32_t)(a % b);
    }
  }
  c.pc += 4;
}
OP(op_divu) {
  if (RT != 0) {
    c.lo = RS / RT;
    c.hi = RS % RT;
  }
  c.pc += 4;
}
OP(op_madd) {
  set_hilo(c, hilo(c) + (uint64_t)((int64_t)(int32_t)RS * (int64_t)(int32_t)RT));
  c.pc += 4;
}
OP(op_maddu) {
  set_hilo(c, hilo(c) + (uint64_t)RS * RT);
  c.pc += 4;
}
OP(op_msub) {
  set_hilo(c, hilo(c) - (uint64_t)((int64_t)(int32_t)RS * (int64_t)(int32_t)RT));
  c.pc += 4;
}
OP(op_msubu) {
  set_hilo(c, hilo(c) - (uint64_t)RS * RT);
  c.pc += 4;
}
// EXT: sa = lsb, rd field = msbd (kept in imm).
OP(op_ext) {
  uint32_t size = i.imm + 1;
  uint32_t v = RS >> i.sa;
  RD = size >= 32 ? v : v & ((1u << size) - 1);
  c.pc += 4;
}
// INS: sa = lsb, imm = msb. rt is both source and destination.
OP(op_ins) {
  if (i.imm >= i.sa) {
    uint32_t size = i.imm - i.sa + 1;
    uint32_t mask = (size >= 32 ? 0xFFFFFFFFu : ((1u << size) - 1)) << i.sa;
    RD = (RT & ~mask) | ((RS << i.sa) & mask);
  }
  c.r[32] = 0;
  c.pc += 4;
}

// ---------------------------------------------------------------- traps and system

OP(op_syscall) { take_exception(c, EXC_SYS); }
OP(op_break) { take_exception(c, EXC_BP); }
OP(op_ri) { take_exception(c, EXC_RI); }
OP(op_cpu1) { take_exception(c, EXC_CPU, 0, false, false, 1); }
OP(op_cpu2) { take_exception(c, EXC_CPU, 0, false, false, 2); }
OP(op_cpu0) { take_exception(c, EXC_CPU, 0, false, false, 0); }
OP(op_stop) { c.m->fatal(c, "stopped at a planted diagnostic word (an exception before the kernel set up its vectors)"); }

#define TRAP(name, cond)                          \
  OP(name) {                                      \
    if (cond) return take_exception(c, EXC_TR);   \
    c.pc += 4;                                    \
  }
TRAP(op_tge, (int32_t)RS >= (int32_t)RT)
TRAP(op_tgeu, RS >= RT)
TRAP(op_tlt, (int32_t)RS < (int32_t)RT)
TRAP(op_tltu, RS < RT)
TRAP(op_teq, RS == RT)
TRAP(op_tne, RS != RT)
TRAP(op_tgei, (int32_t)RS >= (int32_t)i.imm)
TRAP(op_tgeiu, RS >= i.imm)
TRAP(op_tlti, (int32_t)RS < (int32_t)i.imm)
TRAP(op_tltiu, RS < i.imm)
TRAP(op_teqi, RS == i.imm)
TRAP(op_tnei, RS != i.imm)

static inline bool kernel_mode(const Cpu &c) { return c.umode_bit == 0; }
static inline bool cp0_usable(const Cpu &c) { return kernel_mode(c) || (c.status & ST_CU0); }

// User-mode "mfc0 rt, $15" raises RI (not CpU) so the kernel's RI handler can emulate it.
OP(op_mfc0) {
  if (!cp0_usable(c)) {
    return take_exception(c, (i.imm & 0xFC00FFFFu) == 0x40007800u ? EXC_RI : EXC_CPU);
  }
  RD = cp0_read(c, i.rt /* rd field */, i.sa /* sel */);
  c.r[32] = 0;
  c.pc += 4;
}
OP(op_mtc0) {
  if (!cp0_usable(c)) return op_cpu0(c, i);
  uint32_t pc = c.pc;
  uint32_t seq = c.exc_seq;
  cp0_write(c, i.rs /* rd field */, i.sa, RT);
  if (c.exc_seq == seq && c.pc == pc) c.pc += 4;
  c.m->end_slice(c);
}
// DI/EI: rt gets the old Status.
OP(op_mfmc0) {
  if (!cp0_usable(c)) return op_cpu0(c, i);
  uint32_t old = c.status;
  if (i.sa)
    c.status |= ST_IE;
  else
    c.status &= ~ST_IE;
  RD = old;
  c.r[32] = 0;
  c.pc += 4;
  c.m->end_slice(c);
}
OP(op_rdpgpr) {
  if (!cp0_usable(c)) return op_cpu0(c, i);
  RD = RT;
  c.r[32] = 0;
  c.pc += 4;
}
#define PRIV(name, body)                      \
  OP(name) {                                  \
    if (!cp0_usable(c)) return op_cpu0(c, i); \
    body;                                     \
  }
PRIV(op_tlbr, (tlb_read(c), c.pc += 4))
PRIV(op_tlbwi, (tlb_write(c, c.index & (kTlbEntries - 1)), c.pc += 4))
PRIV(op_tlbwr, (tlb_write_random(c), c.pc += 4))
PRIV(op_tlbp, (tlb_probe(c), c.pc += 4))
PRIV(op_eret, do_eret(c))
OP(op_wait) {
  if (!cp0_usable(c)) return op_cpu0(c, i);
  c.pc += 4;  // an interrupt that ends the wait returns after WAIT
  c.waiting = true;
  c.m->end_slice(c);
}
OP(op_cache) {
  if (!kernel_mode(c)) return op_cpu0(c, i);
  c.pc += 4;
}

// RDHWR: rd field in sa. Kernel mode, or the register enabled in HWREna.
OP(op_rdhwr) {
  uint32_t reg = i.sa;
  bool allowed = kernel_mode(c) || (reg < 32 && (c.hwrena >> reg) & 1);
  uint32_t v;
  switch (reg) {
    case 0: v = (uint32_t)c.id; break;
    case 1: v = 64; break;
    case 2: v = count_now(c); break;
    case 3: v = 2; break;
    default: allowed = false; v = 0; break;
  }
  if (!allowed) return take_exception(c, EXC_RI);
  RD = v;
  c.r[32] = 0;
  c.pc += 4;
}

// ---------------------------------------------------------------- loads and stores

#define EA (RS + i.imm)
OP(op_lb) {
  int8_t v;
  if (!ld(c, EA, &v)) return;
  RD = (uint32_t)(int32_t)v;
  c.pc += 4;
}
OP(op_lbu) {
  uint8_t v;
  if (!ld(c, EA, &v)) return;
  RD = v;
  c.pc += 4;
}
OP(op_lh) {
  int16_t v;
  if (!ld(c, EA, &v)) return;
  RD = (uint32_t)(int32_t)v;
  c.pc += 4;
}
OP(op_lhu) {
  uint16_t v;
  if (!ld(c, EA, &v)) return;
  RD = v;
  c.pc += 4;
}
OP(op_lw) {
  uint32_t v;
  if (!ld(c, EA, &v)) return;
  RD = v;
  c.pc += 4;
}
OP(op_lwl) {
  uint32_t va = EA, w;
  if (!ld(c, va & ~3u, &w)) return;
  uint32_t b = va & 3, sh = 24 - 8 * b;
  uint32_t keep = b == 3 ? 0 : (1u << sh) - 1;
  RD = (w << sh) | (RT & keep);
  c.r[32] = 0;
  c.pc += 4;
}
OP(op_lwr) {
  uint32_t va = EA, w;
  if (!ld(c, va & ~3u, &w)) return;
  uint32_t b = va & 3, sh = 8 * b;
  uint32_t keep = b == 0 ? 0 : ~(0xFFFFFFFFu >> sh);
  RD = (w >> sh) | (RT & keep);
  c.r[32] = 0;
  c.pc += 4;
}
OP(op_sb) {
  if (!st<uint8_t>(c, EA, (uint8_t)RT)) return;
  c.pc += 4;
}
OP(op_sh) {
  if (!st<uint16_t>(c, EA, (uint16_t)RT)) return;
  c.pc += 4;
}
OP(op_sw) {
  if (!st<uint32_t>(c, EA, RT)) return;
  c.pc += 4;
}

// SWL/SWR replace part of the aligned word: a store access (TLBS/Mod), done as read-modify-write.
static bool store_merge(Cpu &c, uint32_t va, uint32_t val, uint32_t mask) {
  uint32_t wa = va & ~3u;
  uint32_t pa;
  bool ok;
  uint8_t *p = store_xlat(c, wa, 4, &pa, &ok);
  if (!ok) return false;
  Machine &m = *c.m;
  uint32_t w;
  if (p) {
    memcpy(&w, p, 4);
    w = (w & ~mask) | (val & mask);
    memcpy(p, &w, 4);
    m.note_write(pa, 4, c.id);
    return true;
  }
  if (!m.phys_read(&c, pa, 4, &w) || !m.phys_write(&c, pa, 4, (w & ~mask) | (val & mask))) {
    take_exception(c, EXC_DBE);
    return false;
  }
  return true;
}
OP(op_swl) {
  uint32_t va = EA, b = va & 3, sh = 24 - 8 * b;
  if (!store_merge(c, va, RT >> sh, 0xFFFFFFFFu >> sh)) return;
  c.pc += 4;
}
OP(op_swr) {
  uint32_t va = EA, b = va & 3, sh = 8 * b;
  if (!store_merge(c, va, RT << sh, 0xFFFFFFFFu << sh)) return;
  c.pc += 4;
}
OP(op_ll) {
  uint32_t va = EA, v;
  if (va & 3) return take_exception(c, EXC_ADEL, va);
  uint32_t pa;
  if (translate(c, va, Access::Load, &pa)) return;
  if (!ld(c, va, &v)) return;
  c.llbit = true;
  c.lladdr_pa = pa;
  c.m->watch_ll(c, pa);
  RD = v;
  c.pc += 4;
}
OP(op_sc) {
  uint32_t va = EA;
  uint32_t val = RT;
  if (va & 3) return take_exception(c, EXC_ADES, va);
  if (c.llbit) {
    if (!st<uint32_t>(c, va, val)) return;
    c.llbit = false;
    c.m->watch_ll(c, UINT32_MAX);
    RD = 1;
  } else {
    RD = 0;
  }
  c.r[32] = 0;
  c.pc += 4;
}

// ---------------------------------------------------------------- the firmware gate

OP(op_gate) {
  if ((c.pc & 0xFFF) == 0 && c.m->firmware) {
    c.m->firmware->call(c);
    c.m->end_slice(c);
    return;
  }
  c.m->fatal(c, "instruction fetch from the firmware's ROM outside its call gate");
}
const InsnFn kGateOp = op_gate;

// ---------------------------------------------------------------- decoder

static inline uint8_t dst(uint32_t r) { return r == 0 ? 32 : (uint8_t)r; }

void decode(uint32_t w, Insn *o) {
  uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31,
           sa = (w >> 6) & 31, fn = w & 63;
  uint32_t simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF), zimm = w & 0xFFFF;
  o->rs = (uint8_t)rs;
  o->rt = (uint8_t)rt;
  o->rd = dst(rd);
  o->sa = (uint8_t)sa;
  o->imm = 0;
  InsnFn f = op_ri;
  auto itype = [&](InsnFn h, uint32_t imm) {
    f = h;
    o->rd = dst(rt);
    o->imm = imm;
  };
  auto br = [&](InsnFn h) {
    f = h;
    o->imm = simm << 2;
  };
  switch (op) {
    case 0x00:  // SPECIAL
      switch (fn) {
        case 0x00: f = (rd == 0) ? op_nop : op_sll; break;
        case 0x01: f = op_cpu1; break;  // MOVF/MOVT
        case 0x02: f = rs == 1 ? op_rotr : rs == 0 ? op_srl : op_ri; break;
        case 0x03: f = op_sra; break;
        case 0x04: f = op_sllv; break;
        case 0x06: f = sa == 1 ? op_rotrv : sa == 0 ? op_srlv : op_ri; break;
        case 0x07: f = op_srav; break;
        case 0x08: f = op_jr; break;
        case 0x09: f = op_jalr; break;
        case 0x0A: f = op_movz; break;
        case 0x0B: f = op_movn; break;
        case 0x0C: f = op_syscall; break;
        case 0x0D: f = op_break; break;
        case 0x0F: f = op_nop; break;  // SYNC
        case 0x10: f = op_mfhi; break;
        case 0x11: f = op_mthi; break;
        case 0x12: f = op_mflo; break;
        case 0x13: f = op_mtlo; break;
        case 0x18: f = op_mult; break;
        case 0x19: f = op_multu; break;
        case 0x1A: f = op_div; break;
        case 0x1B: f = op_divu; break;
        case 0x20: f = op_add; break;
        case 0x21: f = op_addu; break;
        case 0x22: f = op_sub; break;
        case 0x23: f = op_subu; break;
        case 0x24: f = op_and; break;
        case 0x25: f = op_or; break;
        case 0x26: f = op_xor; break;
        case 0x27: f = op_nor; break;
        case 0x2A: f = op_slt; break;
        case 0x2B: f = op_sltu; break;
        case 0x30: f = op_tge; break;
        case 0x31: f = op_tgeu; break;
        case 0x32: f = op_tlt; break;
        case 0x33: f = op_tltu; break;
        case 0x34: f = op_teq; break;
        case 0x36: f = op_tne; break;
      }
      break;
    case 0x01:  // REGIMM
      switch (rt) {
        case 0x00: br(op_bltz); break;
        case 0x01: br(rs == 0 ? op_b : op_bgez); break;
        case 0x02: br(op_bltzl); break;
        case 0x03: br(op_bgezl); break;
        case 0x08: itype(op_tgei, simm); break;
        case 0x09: itype(op_tgeiu, simm); break;
        case 0x0A: itype(op_tlti, simm); break;
        case 0x0B: itype(op_tltiu, simm); break;
        case 0x0C: itype(op_teqi, simm); break;
        case 0x0E: itype(op_tnei, simm); break;
        case 0x10: br(op_bltzal); break;
        case 0x11: br(op_bgezal); break;
        case 0x12: br(op_bltzall); break;
        case 0x13: br(op_bgezall); break;
        case 0x1F: f = op_nop; break;  // SYNCI
      }
      break;
    case 0x02: f = op_j; o->imm = (w & 0x03FFFFFF) << 2; break;
    case 0x03: f = op_jal; o->imm = (w & 0x03FFFFFF) << 2; break;
    case 0x04: br(rs == 0 && rt == 0 ? op_b : op_beq); break;
    case 0x05: br(op_bne); break;
    case 0x06: br(op_blez); break;
    case 0x07: br(op_bgtz); break;
    case 0x08: itype(op_addi, simm); break;
    case 0x09: itype(op_addiu, simm); break;
    case 0x0A: itype(op_slti, simm); break;
    case 0x0B: itype(op_sltiu, simm); break;
    case 0x0C: itype(op_andi, zimm); break;
    case 0x0D: itype(op_ori, zimm); break;
    case 0x0E: itype(op_xori, zimm); break;
    case 0x0F: itype(op_lui, zimm << 16); break;
    case 0x10:  // COP0
      if (rs == 0x00) {
        f = op_mfc0;
        o->rd = dst(rt);
        o->rt = (uint8_t)rd;  // the CP0 register number
        o->sa = (uint8_t)(w & 7);
        o->imm = w;
      } else if (rs == 0x04) {
        f = op_mtc0;
        o->rs = (uint8_t)rd;
        o->sa = (uint8_t)(w & 7);
      } else if (rs == 0x0A || rs == 0x0E) {
        f = op_rdpgpr;  // RDPGPR/WRPGPR: one shadow set, so a plain move
      } else if (rs == 0x0B && (w & 0xFFDF) == 0x6000) {
        f = op_mfmc0;
        o->rd = dst(rt);
        o->sa = (w >> 5) & 1;  // 1 = EI
      } else if (rs & 0x10) {
        switch (fn) {
          case 0x01: f = op_tlbr; break;
          case 0x02: f = op_tlbwi; break;
          case 0x06: f = op_tlbwr; break;
          case 0x08: f = op_tlbp; break;
          case 0x18: f = op_eret; break;
          case 0x20: f = op_wait; break;
        }
      }
      break;
    case 0x11: f = op_cpu1; break;  // COP1
    case 0x12: f = op_cpu2; break;  // COP2
    case 0x13: f = op_cpu1; break;  // COP1X
    case 0x14: br(op_beql); break;
    case 0x15: br(op_bnel); break;
    case 0x16: br(op_blezl); break;
    case 0x17: br(op_bgtzl); break;
    case 0x1C:  // SPECIAL2
      switch (fn) {
        case 0x00: f = op_madd; break;
        case 0x01: f = op_maddu; break;
        case 0x02: f = op_mul; break;
        case 0x04: f = op_msub; break;
        case 0x05: f = op_msubu; break;
        case 0x20: f = op_clz; break;
        case 0x21: f = op_clo; break;
        case 0x3F: f = (w == kStopWord) ? op_stop : op_ri; break;  // SDBBP
      }
      break;
    case 0x1F:  // SPECIAL3
      switch (fn) {
        case 0x00: f = op_ext; o->rd = dst(rt); o->imm = rd; break;
        case 0x04: f = op_ins; o->rd = dst(rt); o->imm = rd; break;
        case 0x20:
          o->rs = (uint8_t)rt;
          if (sa == 0x02) f = op_wsbh;
          else if (sa == 0x10) f = op_seb;
          else if (sa == 0x18) f = op_seh;
          break;
        case 0x3B:
          f = op_rdhwr;
          o->rd = dst(rt);
          o->sa = (uint8_t)rd;
          break;
      }
      break;
    case 0x20: itype(op_lb, simm); break;
    case 0x21: itype(op_lh, simm); break;
    case 0x22: itype(op_lwl, simm); break;
    case 0x23: itype(op_lw, simm); break;
    case 0x24: itype(op_lbu, simm); break;
    case 0x25: itype(op_lhu, simm); break;
    case 0x26: itype(op_lwr, simm); break;
    case 0x28: itype(op_sb, simm); break;
    case 0x29: itype(op_sh, simm); break;
    case 0x2A: itype(op_swl, simm); break;
    case 0x2B: itype(op_sw, simm); break;
    case 0x2E: itype(op_swr, simm); break;
    case 0x2F: itype(op_cache, simm); break;
    case 0x30: itype(op_ll, simm); break;
    case 0x31: case 0x35: case 0x39: case 0x3D: f = op_cpu1; break;  // LWC1 LDC1 SWC1 SDC1
    case 0x32: case 0x36: case 0x3A: case 0x3E: f = op_cpu2; break;  // LWC2 LDC2 SWC2 SDC2
    case 0x33: f = op_nop; break;  // PREF: a hint, never faults
    case 0x38: itype(op_sc, simm); break;
  }
  o->fn = f;
}

}  // namespace vxb
