// The interpreter: decoding into handler + operands once per instruction word, and the handlers.
//
// Control flow: ordinary handlers advance c.pc by 4. A branch runs its delay-slot instruction
// itself (with c.in_slot set, so an exception there reports the branch with Cause.BD) and then
// moves c.pc to the target, unless the slot took an exception. An exception handler entry moves
// c.pc to the vector and bumps c.exc_seq; the faulting handler returns without touching c.pc.
//
// Every handler exists twice, as a template on `T`:
// - T = false (`Insn::step`) runs one instruction and returns. The plain interpreter (`--interp`,
//   and every run with a trace or gdb hook) calls it once per instruction after `fetch`.
// - T = true (`Insn::fn`) ends by charging the next instruction to the budget and tail-calling
//   its handler straight from the decoded page (direct threading), as long as the budget lasts
//   and the next instruction is known to come from the same page through the same translation:
//   the following slot, or a branch target inside the page while the fetch translation still
//   holds. Handlers that may change translation, mode or interrupt state (CP0 writes, TLB
//   operations, ERET, WAIT, exceptions, the firmware gate) return instead, and the loop in
//   run_slice fetches again. Each page's decoded array ends in a sentinel slot that hands back to
//   that loop. Both forms take the same steps on the same state, so the instruction counts,
//   exceptions and timer crossings are the same in either.
#include <cstring>

#include "../machine.h"
#include "cpu.h"
#include "jit.h"

namespace vxb {

#define OP(name) template <bool T> static void name(Cpu &c, [[maybe_unused]] const Insn &i)
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

// Runs `n` next when chaining and the budget allows it (n must be in the page being fetched from,
// through the current fetch translation).
template <bool T>
static inline void next(Cpu &c, const Insn &n) {
  if constexpr (T) {
    if (LIKELY(c.budget > 0)) {
      c.budget--;
      return n.fn(c, n);
    }
  }
}
// The end of an instruction that falls through to the next word.
#define ADV             \
  c.pc += 4;            \
  return next<T>(c, (&i)[1])

// ---------------------------------------------------------------- memory access

// Loads return the value in the low 32 bits and kLdFault when the access took an exception; no
// local's address escapes the fast path, so the chaining handlers stay tail calls.

[[gnu::noinline]] static uint64_t load_slow(Cpu &c, uint32_t va, unsigned size) {
  if (va & (size - 1)) {
    take_exception(c, EXC_ADEL, va);
    return kLdFault;
  }
  uint32_t pa;
  if (translate(c, va, Access::Load, &pa)) return kLdFault;
  Machine &m = *c.m;
  if (uint8_t *p = m.ram_ptr(pa)) {
    if (UNLIKELY(m.alias)) {
      // Every access is checked: the fast path stays empty.
      if (AliasChecker::cached(va, xks01(c))) m.alias->load((uint32_t)(p - m.ram), va, c.pc);
    } else {
      XlatEntry &e = c.rcache[(va >> 12) & (kXlatSize - 1)];
      e.tag = (va & 0xFFFFF000u) | c.umode_bit;
      e.addend = (uintptr_t)(p - (pa & 0xFFF)) - (va & 0xFFFFF000u);
    }
    uint32_t v = 0;
    memcpy(&v, p, size);
    return v;
  }
  uint32_t v;
  if (!m.phys_read(&c, pa, size, &v)) {
    take_exception(c, EXC_DBE);
    return kLdFault;
  }
  return v;
}

template <typename T>
static inline uint64_t ld(Cpu &c, uint32_t va) {
  const XlatEntry &e = c.rcache[(va >> 12) & (kXlatSize - 1)];
  if (LIKELY(e.tag == ((va & (0xFFFFF000u | (sizeof(T) - 1))) | c.umode_bit))) {
    T v;
    memcpy(&v, (const void *)(e.addend + va), sizeof(T));
    return (uint32_t)v;
  }
  return load_slow(c, va, sizeof(T));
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
  if (p && UNLIKELY(m.alias)) {
    if (AliasChecker::cached(va, xks01(c))) m.alias->store((uint32_t)(p - m.ram), va);
  } else if (p && !m.page_has_code(pa) && !m.page_is_watched(pa)) {
    XlatEntry &e = c.wcache[(va >> 12) & (kXlatSize - 1)];
    e.tag = (va & 0xFFFFF000u) | c.wtag_bits;
    e.addend = (uintptr_t)(p - (pa & 0xFFF)) - (va & 0xFFFFF000u);
  }
  return p;
}

[[gnu::noinline]] static bool store_slow(Cpu &c, uint32_t va, unsigned size, uint32_t v) {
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
  if (LIKELY(e.tag == ((va & (0xFFFFF000u | (sizeof(T) - 1))) | c.wtag_bits))) {
    memcpy((void *)(e.addend + va), &v, sizeof(T));
    return true;
  }
  return store_slow(c, va, sizeof(T), (uint32_t)v);
}

// ---------------------------------------------------------------- fetch

// Makes `page`/`host` the thread's current fetch page for the virtual page of `pc`.
static inline const Insn *fetch_set(Cpu &c, uint32_t pc, const Insn *page, const uint8_t *host,
                                     JitTable *jit) {
  c.fetch_page = page;
  c.fetch_host = host;
  c.fetch_jit = jit;
  c.fetch_tag = pc & ~0xFFFu;
  return &page[(pc >> 2) & 1023];
}

static const Insn *fetch_slow(Cpu &c) {
  uint32_t pc = c.pc;
  if (pc & 3) {
    take_exception(c, EXC_ADEL, pc);
    return nullptr;
  }
  // Recently used code pages of this mode: their translation was a successful fetch, and every
  // change that could undo it (TLB writes, ASID, segment mode, execute-inhibit rules) flushes them.
  FetchEntry &fe = c.icache[(pc >> 12) & (kFetchCacheSize - 1)];
  uint32_t tag = (pc & ~0xFFFu) | c.umode_bit;
  if (fe.tag == tag) return fetch_set(c, pc, fe.page, fe.host, fe.jit);
  uint32_t pa;
  if (translate(c, pc, Access::Fetch, &pa)) return nullptr;
  Machine &m = *c.m;
  const Insn *page;
  const uint8_t *host = nullptr;
  if ((pa & ~0xFFFu) == kGatePa) {
    page = m.gate_page;
  } else {
    host = m.ram_ptr(pa & ~0xFFFu);
    if (!host) {
      m.log("instruction fetch from non-RAM physical address " + std::to_string(pa));
      take_exception(c, EXC_IBE);
      return nullptr;
    }
    page = m.code_page(pa);
  }
  fe.tag = tag;
  fe.page = page;
  fe.host = host;
  fe.jit = nullptr;
  return fetch_set(c, pc, page, host, nullptr);
}

static inline const Insn *fetch(Cpu &c) {
  uint32_t pc = c.pc;
  if (LIKELY((pc & 0xFFFFF003u) == c.fetch_tag)) return &c.fetch_page[(pc >> 2) & 1023];
  return fetch_slow(c);
}

const Insn *cpu_fetch(Cpu &c) { return fetch(c); }
uint64_t cpu_load(Cpu &c, uint32_t va, unsigned size) { return load_slow(c, va, size); }
bool cpu_store(Cpu &c, uint32_t va, unsigned size, uint32_t v) {
  return store_slow(c, va, size, v);
}

OP(op_decode) {
  Insn &slot = const_cast<Insn &>(i);
  uint32_t word;
  uint32_t off = c.pc & 0xFFF, next = 1;
  memcpy(&word, c.fetch_host + off, 4);
  if (off != 0xFFC) memcpy(&next, c.fetch_host + off + 4, 4);
  decode(word, &slot, is_nop_word(next));
  if constexpr (T)
    return slot.fn(c, slot);
  else
    return slot.step(c, slot);
}

// The sentinel after a page's last slot: reached only by chaining off the page's end, with the
// next instruction charged but not fetched yet (defined below, after fetch).
template <bool T>
static void op_page_end(Cpu &c, const Insn &i);

void insn_undecoded(Insn &in) {
  in.fn = op_decode<true>;
  in.step = op_decode<false>;
}

void insn_page_end(Insn &in) {
  in = Insn{};
  in.fn = op_page_end<true>;
  in.step = op_page_end<false>;
}

void step_one(Cpu &c) {
  const Insn *in = fetch(c);
  if (in) in->step(c, *in);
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
      in->step(c, *in);
    }
    return;
  }
  if (!m.cfg.interp && jit_supported()) {
    if (!m.jit) m.jit = std::make_unique<Jit>(m);
    return m.jit->run(c);
  }
  if (m.cfg.interp) {
    while (c.budget > 0) {
      c.budget--;
      const Insn *in = fetch(c);
      if (LIKELY(in != nullptr)) in->step(c, *in);
    }
    return;
  }
  run_threaded(c);
}

void run_threaded(Cpu &c) {
  while (c.budget > 0) {
    c.budget--;
    const Insn *in = fetch(c);
    if (LIKELY(in != nullptr)) in->fn(c, *in);
  }
}

// ---------------------------------------------------------------- branches

// Branches keep in `sa` whether their delay slot is a no-op in the same page (decode sets it;
// Machine::note_write re-decodes a branch together with its slot).
constexpr uint8_t kSlotNop = 1;

// Runs the delay slot of the branch `i` (c.pc is the slot's address). The slot never chains on.
template <bool T>
static inline void exec_slot(Cpu &c, const Insn &i) {
  c.budget--;
  c.in_slot = true;
  const Insn *in;
  if (T && (c.pc & 0xFFF) != 0)
    in = &i + 1;  // the slot is the next word of the same page
  else
    in = fetch(c);
  if (in) {
    if (!T && UNLIKELY(c.m->on_trace != nullptr)) {
      uint32_t word = 0;
      if (c.fetch_host) memcpy(&word, c.fetch_host + (c.pc & 0xFFF), 4);
      c.m->on_trace(c, word);
    }
    in->step(c, *in);
  }
  c.in_slot = false;
}

// Goes on at c.pc after a control transfer or off the end of a page: the same steps as the loop
// in run_slice (charge, fetch, run), without going back to it.
template <bool T>
static inline void chain_fetch(Cpu &c) {
  if constexpr (T) {
    if (LIKELY(c.budget > 0)) {
      c.budget--;
      const Insn *n = fetch(c);
      if (LIKELY(n != nullptr)) return n->fn(c, *n);
    }
  }
}

// Goes on from the branch `i` at `bpc` to c.pc: straight to the slot when the target lies in the
// same page and the slot left the fetch translation alone, else through a fetch.
template <bool T>
static inline void chain_to(Cpu &c, const Insn &i, uint32_t bpc) {
  if constexpr (T) {
    uint32_t to = c.pc;
    if (LIKELY(((to ^ bpc) & 0xFFFFF003u) == 0 && c.fetch_tag == (bpc & ~0xFFFu)))
      return next<T>(c, (&i)[(int32_t)(to - bpc) >> 2]);
    return chain_fetch<T>(c);
  }
}

template <bool T>
static void op_page_end(Cpu &c, [[maybe_unused]] const Insn &i) {
  c.budget++;
  return chain_fetch<T>(c);
}

template <bool T>
static inline void branch(Cpu &c, const Insn &i, bool taken, uint32_t target) {
  uint32_t bpc = c.pc;
  if (T && i.sa == kSlotNop) {
    // The common short loop: nothing to run in the slot, no call, so no stack frame.
    c.budget--;
    if (taken) {
      c.pc = target;
      c.note(bpc, target, 0);
    } else {
      c.pc = bpc + 8;
    }
    return chain_to<T>(c, i, bpc);
  }
  uint32_t seq = c.exc_seq;
  c.pc = bpc + 4;
  exec_slot<T>(c, i);
  if (UNLIKELY(c.exc_seq != seq)) return;
  if (taken) {
    c.pc = target;
    c.note(bpc, target, 0);
  }
  return chain_to<T>(c, i, bpc);
}

// A likely branch runs its slot only when taken.
template <bool T>
static inline void branch_likely(Cpu &c, const Insn &i, bool taken, uint32_t target) {
  if (taken) return branch<T>(c, i, true, target);
  uint32_t bpc = c.pc;
  c.pc = bpc + 8;
  return chain_to<T>(c, i, bpc);
}

#define RS c.r[i.rs]
#define RT c.r[i.rt]
#define RD c.r[i.rd]
#define BTARGET (c.pc + 4 + i.imm)

OP(op_beq) { branch<T>(c, i, RS == RT, BTARGET); }
OP(op_bne) { branch<T>(c, i, RS != RT, BTARGET); }
OP(op_blez) { branch<T>(c, i, (int32_t)RS <= 0, BTARGET); }
OP(op_bgtz) { branch<T>(c, i, (int32_t)RS > 0, BTARGET); }
OP(op_bltz) { branch<T>(c, i, (int32_t)RS < 0, BTARGET); }
OP(op_bgez) { branch<T>(c, i, (int32_t)RS >= 0, BTARGET); }
OP(op_b) { branch<T>(c, i, true, BTARGET); }
OP(op_beql) { branch_likely<T>(c, i, RS == RT, BTARGET); }
OP(op_bnel) { branch_likely<T>(c, i, RS != RT, BTARGET); }
OP(op_blezl) { branch_likely<T>(c, i, (int32_t)RS <= 0, BTARGET); }
OP(op_bgtzl) { branch_likely<T>(c, i, (int32_t)RS > 0, BTARGET); }
OP(op_bltzl) { branch_likely<T>(c, i, (int32_t)RS < 0, BTARGET); }
OP(op_bgezl) { branch_likely<T>(c, i, (int32_t)RS >= 0, BTARGET); }
// The link register is written before the slot runs, whether or not the branch is taken.
OP(op_bltzal) {
  bool t = (int32_t)RS < 0;
  c.r[31] = c.pc + 8;
  branch<T>(c, i, t, BTARGET);
}
OP(op_bgezal) {
  bool t = (int32_t)RS >= 0;
  c.r[31] = c.pc + 8;
  branch<T>(c, i, t, BTARGET);
}
OP(op_bltzall) {
  bool t = (int32_t)RS < 0;
  c.r[31] = c.pc + 8;
  branch_likely<T>(c, i, t, BTARGET);
}
OP(op_bgezall) {
  bool t = (int32_t)RS >= 0;
  c.r[31] = c.pc + 8;
  branch_likely<T>(c, i, t, BTARGET);
}
OP(op_j) { branch<T>(c, i, true, ((c.pc + 4) & 0xF0000000u) | i.imm); }
OP(op_jal) {
  c.r[31] = c.pc + 8;
  branch<T>(c, i, true, ((c.pc + 4) & 0xF0000000u) | i.imm);
}
OP(op_jr) { branch<T>(c, i, true, RS); }
OP(op_jalr) {
  uint32_t t = RS;
  RD = c.pc + 8;
  c.r[32] = 0;
  branch<T>(c, i, true, t);
}

// ---------------------------------------------------------------- ALU

#define ALU(name, expr) \
  OP(name) {            \
    RD = (expr);        \
    ADV;                \
  }

OP(op_nop) { ADV; }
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
  ADV;
}
OP(op_add) {
  int32_t r;
  if (__builtin_add_overflow((int32_t)RS, (int32_t)RT, &r)) return take_exception(c, EXC_OV);
  RD = (uint32_t)r;
  ADV;
}
OP(op_sub) {
  int32_t r;
  if (__builtin_sub_overflow((int32_t)RS, (int32_t)RT, &r)) return take_exception(c, EXC_OV);
  RD = (uint32_t)r;
  ADV;
}
OP(op_addi) {
  int32_t r;
  if (__builtin_add_overflow((int32_t)RS, (int32_t)i.imm, &r)) return take_exception(c, EXC_OV);
  RD = (uint32_t)r;
  ADV;
}
OP(op_movz) {
  if (RT == 0) RD = RS;
  c.r[32] = 0;
  ADV;
}
OP(op_movn) {
  if (RT != 0) RD = RS;
  c.r[32] = 0;
  ADV;
}
OP(op_mthi) {
  c.hi = RS;
  ADV;
}
OP(op_mtlo) {
  c.lo = RS;
  ADV;
}
static inline void set_hilo(Cpu &c, uint64_t v) {
  c.lo = (uint32_t)v;
  c.hi = (uint32_t)(v >> 32);
}
static inline uint64_t hilo(const Cpu &c) { return ((uint64_t)c.hi << 32) | c.lo; }
OP(op_mult) {
  set_hilo(c, (uint64_t)((int64_t)(int32_t)RS * (int64_t)(int32_t)RT));
  ADV;
}
OP(op_multu) {
  set_hilo(c, (uint64_t)RS * RT);
  ADV;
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
  ADV;
}
OP(op_divu) {
  if (RT != 0) {
    c.lo = RS / RT;
    c.hi = RS % RT;
  }
  ADV;
}
OP(op_madd) {
  set_hilo(c, hilo(c) + (uint64_t)((int64_t)(int32_t)RS * (int64_t)(int32_t)RT));
  ADV;
}
OP(op_maddu) {
  set_hilo(c, hilo(c) + (uint64_t)RS * RT);
  ADV;
}
OP(op_msub) {
  set_hilo(c, hilo(c) - (uint64_t)((int64_t)(int32_t)RS * (int64_t)(int32_t)RT));
  ADV;
}
OP(op_msubu) {
  set_hilo(c, hilo(c) - (uint64_t)RS * RT);
  ADV;
}
// EXT: sa = lsb, rd field = msbd (kept in imm).
OP(op_ext) {
  uint32_t size = i.imm + 1;
  uint32_t v = RS >> i.sa;
  RD = size >= 32 ? v : v & ((1u << size) - 1);
  ADV;
}
// INS: sa = lsb, imm = msb. rt is both source and destination.
OP(op_ins) {
  if (i.imm >= i.sa) {
    uint32_t size = i.imm - i.sa + 1;
    uint32_t mask = (size >= 32 ? 0xFFFFFFFFu : ((1u << size) - 1)) << i.sa;
    RD = (RT & ~mask) | ((RS << i.sa) & mask);
  }
  c.r[32] = 0;
  ADV;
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
    ADV;                                          \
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
  ADV;
}
OP(op_mtc0) {
  if (!cp0_usable(c)) return op_cpu0<T>(c, i);
  uint32_t pc = c.pc;
  uint32_t seq = c.exc_seq;
  cp0_write(c, i.rs /* rd field */, i.sa, RT);
  if (c.exc_seq == seq && c.pc == pc) c.pc += 4;
  c.m->end_slice(c);
}
// DI/EI: rt gets the old Status.
OP(op_mfmc0) {
  if (!cp0_usable(c)) return op_cpu0<T>(c, i);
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
  if (!cp0_usable(c)) return op_cpu0<T>(c, i);
  RD = RT;
  c.r[32] = 0;
  ADV;
}
#define PRIV(name, body)                      \
  OP(name) {                                  \
    if (!cp0_usable(c)) return op_cpu0<T>(c, i); \
    body;                                     \
  }
PRIV(op_tlbr, (tlb_read(c), c.pc += 4))
PRIV(op_tlbwi, (tlb_write(c, c.index & (kTlbEntries - 1)), c.pc += 4))
PRIV(op_tlbwr, (tlb_write_random(c), c.pc += 4))
PRIV(op_tlbp, (tlb_probe(c), c.pc += 4))
PRIV(op_eret, do_eret(c))
OP(op_wait) {
  if (!cp0_usable(c)) return op_cpu0<T>(c, i);
  c.pc += 4;  // an interrupt that ends the wait returns after WAIT
  c.waiting = true;
  c.m->end_slice(c);
}
OP(op_cache) {
  if (!kernel_mode(c)) return op_cpu0<T>(c, i);
  if (UNLIKELY(c.m->alias) && (i.rt & 3) == 1) {  // a data-cache operation
    uint32_t va = RS + i.imm, pa;
    if ((i.rt >> 2) == 0)  // index write-back invalidate
      c.m->alias->index_writeback(va);
    else if (translate(c, va, Access::Load, &pa, true) == 0)
      if (uint8_t *p = c.m->ram_ptr(pa)) c.m->alias->hit_writeback((uint32_t)(p - c.m->ram));
  }
  ADV;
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
  ADV;
}

// ---------------------------------------------------------------- loads and stores

#define EA (RS + i.imm)
OP(op_lb) {
  uint64_t r = ld<int8_t>(c, EA);
  if (r & kLdFault) return;
  RD = (uint32_t)(int32_t)(int8_t)r;
  ADV;
}
OP(op_lbu) {
  uint64_t r = ld<uint8_t>(c, EA);
  if (r & kLdFault) return;
  RD = (uint8_t)r;
  ADV;
}
OP(op_lh) {
  uint64_t r = ld<int16_t>(c, EA);
  if (r & kLdFault) return;
  RD = (uint32_t)(int32_t)(int16_t)r;
  ADV;
}
OP(op_lhu) {
  uint64_t r = ld<uint16_t>(c, EA);
  if (r & kLdFault) return;
  RD = (uint16_t)r;
  ADV;
}
OP(op_lw) {
  uint64_t r = ld<uint32_t>(c, EA);
  if (r & kLdFault) return;
  RD = (uint32_t)r;
  ADV;
}
OP(op_lwl) {
  uint32_t va = EA;
  uint64_t r = ld<uint32_t>(c, va & ~3u);
  if (r & kLdFault) return;
  uint32_t w = (uint32_t)r;
  uint32_t b = va & 3, sh = 24 - 8 * b;
  uint32_t keep = b == 3 ? 0 : (1u << sh) - 1;
  RD = (w << sh) | (RT & keep);
  c.r[32] = 0;
  ADV;
}
OP(op_lwr) {
  uint32_t va = EA;
  uint64_t r = ld<uint32_t>(c, va & ~3u);
  if (r & kLdFault) return;
  uint32_t w = (uint32_t)r;
  uint32_t b = va & 3, sh = 8 * b;
  uint32_t keep = b == 0 ? 0 : ~(0xFFFFFFFFu >> sh);
  RD = (w >> sh) | (RT & keep);
  c.r[32] = 0;
  ADV;
}
OP(op_sb) {
  if (!st<uint8_t>(c, EA, (uint8_t)RT)) return;
  ADV;
}
OP(op_sh) {
  if (!st<uint16_t>(c, EA, (uint16_t)RT)) return;
  ADV;
}
OP(op_sw) {
  if (!st<uint32_t>(c, EA, RT)) return;
  ADV;
}

// SWL/SWR replace part of the aligned word: a store access (TLBS/Mod), done as read-modify-write.
[[gnu::noinline]] static bool store_merge(Cpu &c, uint32_t va, uint32_t val, uint32_t mask) {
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
  ADV;
}
OP(op_swr) {
  uint32_t va = EA, b = va & 3, sh = 8 * b;
  if (!store_merge(c, va, RT << sh, 0xFFFFFFFFu << sh)) return;
  ADV;
}
// The load of LL, which also sets the link on the word's physical address.
[[gnu::noinline]] static uint64_t load_linked(Cpu &c, uint32_t va) {
  if (va & 3) {
    take_exception(c, EXC_ADEL, va);
    return kLdFault;
  }
  uint32_t pa;
  if (translate(c, va, Access::Load, &pa)) return kLdFault;
  uint64_t r = ld<uint32_t>(c, va);
  if (r & kLdFault) return r;
  c.llbit = true;
  c.lladdr_pa = pa;
  c.m->watch_ll(c, pa);
  return r;
}
OP(op_ll) {
  uint64_t r = load_linked(c, EA);
  if (r & kLdFault) return;
  RD = (uint32_t)r;
  ADV;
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
  ADV;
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
void insn_gate(Insn &in) {
  in = Insn{};
  in.fn = op_gate<true>;
  in.step = op_gate<false>;
}

// ---------------------------------------------------------------- decoder

static inline uint8_t dst(uint32_t r) { return r == 0 ? 32 : (uint8_t)r; }

// Both forms of a handler.
struct Ops {
  InsnFn chain, step;
};
#define H(name) (Ops{name<true>, name<false>})

void decode(uint32_t w, Insn *o, bool slot_nop) {
  uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31,
           sa = (w >> 6) & 31, fn = w & 63;
  uint32_t simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF), zimm = w & 0xFFFF;
  o->rs = (uint8_t)rs;
  o->rt = (uint8_t)rt;
  o->rd = dst(rd);
  o->sa = (uint8_t)sa;
  o->imm = 0;
  Ops f = H(op_ri);
  auto itype = [&](Ops h, uint32_t imm) {
    f = h;
    o->rd = dst(rt);
    o->imm = imm;
  };
  bool branch = false;
  auto br = [&](Ops h) {
    f = h;
    o->imm = simm << 2;
    branch = true;
  };
  switch (op) {
    case 0x00:  // SPECIAL
      switch (fn) {
        case 0x00: f = (rd == 0) ? H(op_nop) : H(op_sll); break;
        case 0x01: f = H(op_cpu1); break;  // MOVF/MOVT
        case 0x02: f = rs == 1 ? H(op_rotr) : rs == 0 ? H(op_srl) : H(op_ri); break;
        case 0x03: f = H(op_sra); break;
        case 0x04: f = H(op_sllv); break;
        case 0x06: f = sa == 1 ? H(op_rotrv) : sa == 0 ? H(op_srlv) : H(op_ri); break;
        case 0x07: f = H(op_srav); break;
        case 0x08: f = H(op_jr); branch = true; break;
        case 0x09: f = H(op_jalr); branch = true; break;
        case 0x0A: f = H(op_movz); break;
        case 0x0B: f = H(op_movn); break;
        case 0x0C: f = H(op_syscall); break;
        case 0x0D: f = H(op_break); break;
        case 0x0F: f = H(op_nop); break;  // SYNC
        case 0x10: f = H(op_mfhi); break;
        case 0x11: f = H(op_mthi); break;
        case 0x12: f = H(op_mflo); break;
        case 0x13: f = H(op_mtlo); break;
        case 0x18: f = H(op_mult); break;
        case 0x19: f = H(op_multu); break;
        case 0x1A: f = H(op_div); break;
        case 0x1B: f = H(op_divu); break;
        case 0x20: f = H(op_add); break;
        case 0x21: f = H(op_addu); break;
        case 0x22: f = H(op_sub); break;
        case 0x23: f = H(op_subu); break;
        case 0x24: f = H(op_and); break;
        case 0x25: f = H(op_or); break;
        case 0x26: f = H(op_xor); break;
        case 0x27: f = H(op_nor); break;
        case 0x2A: f = H(op_slt); break;
        case 0x2B: f = H(op_sltu); break;
        case 0x30: f = H(op_tge); break;
        case 0x31: f = H(op_tgeu); break;
        case 0x32: f = H(op_tlt); break;
        case 0x33: f = H(op_tltu); break;
        case 0x34: f = H(op_teq); break;
        case 0x36: f = H(op_tne); break;
      }
      break;
    case 0x01:  // REGIMM
      switch (rt) {
        case 0x00: br(H(op_bltz)); break;
        case 0x01: br(rs == 0 ? H(op_b) : H(op_bgez)); break;
        case 0x02: br(H(op_bltzl)); break;
        case 0x03: br(H(op_bgezl)); break;
        case 0x08: itype(H(op_tgei), simm); break;
        case 0x09: itype(H(op_tgeiu), simm); break;
        case 0x0A: itype(H(op_tlti), simm); break;
        case 0x0B: itype(H(op_tltiu), simm); break;
        case 0x0C: itype(H(op_teqi), simm); break;
        case 0x0E: itype(H(op_tnei), simm); break;
        case 0x10: br(H(op_bltzal)); break;
        case 0x11: br(H(op_bgezal)); break;
        case 0x12: br(H(op_bltzall)); break;
        case 0x13: br(H(op_bgezall)); break;
        case 0x1F: f = H(op_nop); break;  // SYNCI
      }
      break;
    case 0x02: f = H(op_j); o->imm = (w & 0x03FFFFFF) << 2; branch = true; break;
    case 0x03: f = H(op_jal); o->imm = (w & 0x03FFFFFF) << 2; branch = true; break;
    case 0x04: br(rs == 0 && rt == 0 ? H(op_b) : H(op_beq)); break;
    case 0x05: br(H(op_bne)); break;
    case 0x06: br(H(op_blez)); break;
    case 0x07: br(H(op_bgtz)); break;
    case 0x08: itype(H(op_addi), simm); break;
    case 0x09: itype(H(op_addiu), simm); break;
    case 0x0A: itype(H(op_slti), simm); break;
    case 0x0B: itype(H(op_sltiu), simm); break;
    case 0x0C: itype(H(op_andi), zimm); break;
    case 0x0D: itype(H(op_ori), zimm); break;
    case 0x0E: itype(H(op_xori), zimm); break;
    case 0x0F: itype(H(op_lui), zimm << 16); break;
    case 0x10:  // COP0
      if (rs == 0x00) {
        f = H(op_mfc0);
        o->rd = dst(rt);
        o->rt = (uint8_t)rd;  // the CP0 register number
        o->sa = (uint8_t)(w & 7);
        o->imm = w;
      } else if (rs == 0x04) {
        f = H(op_mtc0);
        o->rs = (uint8_t)rd;
        o->sa = (uint8_t)(w & 7);
      } else if (rs == 0x0A || rs == 0x0E) {
        f = H(op_rdpgpr);  // RDPGPR/WRPGPR: one shadow set, so a plain move
      } else if (rs == 0x0B && (w & 0xFFDF) == 0x6000) {
        f = H(op_mfmc0);
        o->rd = dst(rt);
        o->sa = (w >> 5) & 1;  // 1 = EI
      } else if (rs & 0x10) {
        switch (fn) {
          case 0x01: f = H(op_tlbr); break;
          case 0x02: f = H(op_tlbwi); break;
          case 0x06: f = H(op_tlbwr); break;
          case 0x08: f = H(op_tlbp); break;
          case 0x18: f = H(op_eret); break;
          case 0x20: f = H(op_wait); break;
        }
      }
      break;
    case 0x11: f = H(op_cpu1); break;  // COP1
    case 0x12: f = H(op_cpu2); break;  // COP2
    case 0x13: f = H(op_cpu1); break;  // COP1X
    case 0x14: br(H(op_beql)); break;
    case 0x15: br(H(op_bnel)); break;
    case 0x16: br(H(op_blezl)); break;
    case 0x17: br(H(op_bgtzl)); break;
    case 0x1C:  // SPECIAL2
      switch (fn) {
        case 0x00: f = H(op_madd); break;
        case 0x01: f = H(op_maddu); break;
        case 0x02: f = H(op_mul); break;
        case 0x04: f = H(op_msub); break;
        case 0x05: f = H(op_msubu); break;
        case 0x20: f = H(op_clz); break;
        case 0x21: f = H(op_clo); break;
        case 0x3F: f = (w == kStopWord) ? H(op_stop) : H(op_ri); break;  // SDBBP
      }
      break;
    case 0x1F:  // SPECIAL3
      switch (fn) {
        case 0x00: f = H(op_ext); o->rd = dst(rt); o->imm = rd; break;
        case 0x04: f = H(op_ins); o->rd = dst(rt); o->imm = rd; break;
        case 0x20:
          o->rs = (uint8_t)rt;
          if (sa == 0x02) f = H(op_wsbh);
          else if (sa == 0x10) f = H(op_seb);
          else if (sa == 0x18) f = H(op_seh);
          break;
        case 0x3B:
          f = H(op_rdhwr);
          o->rd = dst(rt);
          o->sa = (uint8_t)rd;
          break;
      }
      break;
    case 0x20: itype(H(op_lb), simm); break;
    case 0x21: itype(H(op_lh), simm); break;
    case 0x22: itype(H(op_lwl), simm); break;
    case 0x23: itype(H(op_lw), simm); break;
    case 0x24: itype(H(op_lbu), simm); break;
    case 0x25: itype(H(op_lhu), simm); break;
    case 0x26: itype(H(op_lwr), simm); break;
    case 0x28: itype(H(op_sb), simm); break;
    case 0x29: itype(H(op_sh), simm); break;
    case 0x2A: itype(H(op_swl), simm); break;
    case 0x2B: itype(H(op_sw), simm); break;
    case 0x2E: itype(H(op_swr), simm); break;
    case 0x2F: itype(H(op_cache), simm); break;
    case 0x30: itype(H(op_ll), simm); break;
    case 0x31: case 0x35: case 0x39: case 0x3D: f = H(op_cpu1); break;  // LWC1 LDC1 SWC1 SDC1
    case 0x32: case 0x36: case 0x3A: case 0x3E: f = H(op_cpu2); break;  // LWC2 LDC2 SWC2 SDC2
    case 0x33: f = H(op_nop); break;  // PREF: a hint, never faults
    case 0x38: itype(H(op_sc), simm); break;
  }
  if (branch) o->sa = slot_nop ? kSlotNop : 0;
  o->fn = f.chain;
  o->step = f.step;
}

}  // namespace vxb
