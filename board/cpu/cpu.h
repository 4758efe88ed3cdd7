// One hardware thread of the Talmerid core: general registers, coprocessor 0, its own TLB, and the
// per-thread caches the interpreter uses to skip translation on the hot paths.
#pragma once

#include <cstdint>
#include <cstring>

namespace vxb {

class Machine;
struct Cpu;
struct Insn;
struct JitTable;

// A decoded instruction. The handler does all the work; the fields are what it needs,
// pre-extracted. `rd` is the destination register with 0 redirected to the scratch slot 32, so
// handlers write without checking; `rs`/`rt` are sources. `fn` runs the instruction and goes on
// to the following ones while it can (see interp.cpp); `step` runs it alone.
using InsnFn = void (*)(Cpu &, const Insn &);
struct Insn {
  InsnFn fn;
  InsnFn step;
  uint8_t rs, rt, rd, sa;
  uint32_t imm;
};
static_assert(sizeof(Insn) == 24, "decoded pages are arrays of these");

constexpr int kTlbEntries = 64;
constexpr uint32_t kPageShift = 12;
constexpr uint32_t kInsnPerPage = 1024;

// The planted "stop with diagnostic" word: an SDBBP with a code of our own. Any other SDBBP is a
// reserved instruction, as on the chip.
constexpr uint32_t kStopWord = 0x7000003Fu | (0x5642u << 6);

// Exception codes (Cause.ExcCode).
enum Exc : uint32_t {
  EXC_INT = 0, EXC_MOD = 1, EXC_TLBL = 2, EXC_TLBS = 3, EXC_ADEL = 4, EXC_ADES = 5,
  EXC_IBE = 6, EXC_DBE = 7, EXC_SYS = 8, EXC_BP = 9, EXC_RI = 10, EXC_CPU = 11, EXC_OV = 12,
  EXC_TR = 13, EXC_MCHECK = 24,
};

// Status bits.
constexpr uint32_t ST_IE = 1u << 0, ST_EXL = 1u << 1, ST_ERL = 1u << 2, ST_KSU = 3u << 3,
                   ST_IM = 0xFFu << 8, ST_NMI = 1u << 19, ST_TS = 1u << 21, ST_BEV = 1u << 22,
                   ST_CU0 = 1u << 28;
// Cause bits.
constexpr uint32_t CA_BD = 1u << 31, CA_TI = 1u << 30, CA_IV = 1u << 23, CA_WP = 1u << 22;

struct TlbEntry {
  uint32_t mask;  // PageMask
  uint32_t hi;    // EntryHi: VPN2 and ASID
  uint32_t lo[2];
  bool g;
};

// A memory-access kind for translation.
enum class Access { Fetch, Load, Store };

// A fast-path translation: host address = addend + virtual address, valid when `tag` equals the
// 4 KB page of the address with the mode bit (bit 11) of the access.
struct XlatEntry {
  uint32_t tag;
  uintptr_t addend;
};
constexpr uint32_t kXlatInvalid = 0xFFFu;
constexpr int kXlatSize = 256;

// A recently used code page: the decoded page and its host bytes (null for the firmware gate)
// for the virtual page in `tag` (with the mode bit, as above), and the page's translated blocks
// (null until the translator has looked the page up). Translated code reads these fields.
struct FetchEntry {
  uint32_t tag;
  const Insn *page;
  const uint8_t *host;
  JitTable *jit;
};
static_assert(sizeof(FetchEntry) == 32, "translated code indexes the fetch cache by shifting");
static_assert(sizeof(XlatEntry) == 16, "translated code indexes the load/store caches by shifting");
constexpr int kFetchCacheSize = 64;

struct Cpu {
  // ---- hot state, first ----
  uint32_t pc;
  uint32_t r[33];  // r[32] is where writes to $zero go
  uint32_t hi, lo;
  int64_t budget;        // instructions left in the current run slice
  uint32_t umode_bit;    // 0x800 in user mode, 0 in kernel mode (part of the fast-path tags)
  // Low bits of write-cache tags: umode_bit and the write-cache epoch in bits 2-10, so dropping
  // every write translation is one increment (see drop_write_xlat).
  uint32_t wtag_bits;
  bool in_slot;          // executing a branch's delay slot
  uint32_t exc_seq;      // bumps on every exception taken (branch handlers compare it)
  uint32_t fetch_tag;    // virtual page of the cached fetch translation (low bits 0), or 1
  const Insn *fetch_page;
  const uint8_t *fetch_host;  // host bytes of that page (null for non-RAM pages)
  JitTable *fetch_jit;        // translated blocks of that page (null: not looked up yet)
  XlatEntry rcache[kXlatSize];
  XlatEntry wcache[kXlatSize];
  FetchEntry icache[kFetchCacheSize];

  Machine *m;
  int id;                // hardware thread number
  bool running;          // out of reset
  bool waiting;          // stopped in WAIT
  uint64_t slice_start;  // virtual cycle at which the current slice began
  int64_t slice_len;     // instructions in the current slice
  // The CPU clock divider in force for this slice: one instruction per 2^div_shift cycles.
  uint32_t div_shift;

  // LL/SC.
  bool llbit;
  uint32_t lladdr_pa;
  bool erl_mapped_off;  // ERL as the translation caches last saw it

  // Coprocessor 0.
  uint32_t index, random, entrylo[2], context, userlocal, pagemask, pagegrain, wired, hwrena,
      badvaddr, entryhi, status, cause, epc, ebase, config0, lladdr, errorepc, taglo, datalo,
      r22_3;
  uint32_t misc[32][8];  // plain storage for registers kept but not interpreted
  // Count/Compare: Count = (now / 2) + count_off; `timer_at` is the cycle of the next crossing.
  uint32_t count_off, compare;
  uint64_t timer_at;
  TlbEntry tlb[kTlbEntries];

  // Recent control transfers (from, to) and exceptions, for post-mortem.
  struct RingEntry {
    uint32_t from, to;
    uint32_t what;  // 0 = branch, 0x100 + code = exception, 0x200 = eret
  };
  static constexpr int kRing = 4096;
  RingEntry ring[kRing];
  uint32_t ring_pos;

  void note(uint32_t from, uint32_t to, uint32_t what) {
    RingEntry &e = ring[ring_pos++ & (kRing - 1)];
    e.from = from;
    e.to = to;
    e.what = what;
  }
};

// ---- interpreter (interp.cpp) ----
// Loads return the value in the low 32 bits, or kLdFault when the access took an exception.
constexpr uint64_t kLdFault = 1ull << 32;
// One load or store of `size` bytes at `va` with every check and exception of the instruction
// (the translator's slow paths).
uint64_t cpu_load(Cpu &c, uint32_t va, unsigned size);
bool cpu_store(Cpu &c, uint32_t va, unsigned size, uint32_t v);
// The decoded instruction at c.pc, through the fetch translation; null when the fetch took an
// exception.
const Insn *cpu_fetch(Cpu &c);
// Decodes `word` into `out`. Never fails: unknown encodings become a reserved-instruction op.
// `slot_nop` says the next word of the same page is a no-op (for branches, whose delay slot it is).
void decode(uint32_t word, Insn *out, bool slot_nop = false);
// SLL to $zero: NOP, SSNOP, EHB.
inline bool is_nop_word(uint32_t w) { return (w & 0xFC00F83Fu) == 0; }
// A decoded page holds kInsnPerPage slots and one sentinel after them.
// A slot not decoded yet (or whose word was written): it decodes the word at the PC and runs it.
void insn_undecoded(Insn &in);
// The sentinel after a page's last slot.
void insn_page_end(Insn &in);
// Every slot of the firmware ROM page: the call gate at its first word.
void insn_gate(Insn &in);
// Runs the instruction at c.pc (fetch, decode if needed, execute).
void step_one(Cpu &c);
// Runs until c.budget is used up or the machine asks the thread to stop: translated code (jit.h)
// by default, the plain interpreter when the machine is configured so or a trace hook is set.
void run_slice(Cpu &c);
// The same with the threaded interpreter (where no translated code can run).
void run_threaded(Cpu &c);

// ---- coprocessor 0 and exceptions (cp0.cpp) ----
void cpu_reset(Cpu &c, int id, Machine *m);
uint32_t cp0_read(Cpu &c, int reg, int sel);
void cp0_write(Cpu &c, int reg, int sel, uint32_t v);
// Takes exception `code` at the current instruction (c.pc, c.in_slot). `badva` is loaded for
// address and TLB exceptions; `refill` selects the refill vector when EXL is clear. `ce` goes
// to Cause.CE.
void take_exception(Cpu &c, uint32_t code, uint32_t badva = 0, bool tlb = false,
                     bool refill = false, uint32_t ce = 0);
// Exception vector for a given situation (kept separate so it can be tested as a table).
uint32_t exception_vector(const Cpu &c, uint32_t code, bool refill);
void do_eret(Cpu &c);
// Cause with IP bits reflecting the current lines and the timer.
uint32_t cause_now(Cpu &c);
// Pending and enabled interrupt request.
bool irq_pending(Cpu &c);
bool irq_enabled(const Cpu &c);
// Recomputes the mode tag after Status changes and drops cached fetch translation.
void mode_changed(Cpu &c);
// Drops every cached translation of this thread (TLB, ASID or segment mode changed).
void flush_xlat(Cpu &c);
// Drops the thread's write translations (a page gained decoded code or a linked word).
void drop_write_xlat(Cpu &c);
// Timer: refresh TI from the clock, recompute the next crossing.
void timer_update(Cpu &c);
void timer_rearm(Cpu &c);
uint32_t count_now(const Cpu &c);
uint64_t cpu_now(const Cpu &c);
// The divider of 22.5: with bit 28 set, one instruction per 2^(bits 29-30) cycles. Count keeps
// its rate (it follows the cycles), so 22.0 bit 6 reads 1.
uint32_t divider_shift(const Machine &m);

// ---- TLB and translation (tlb.cpp) ----
// Translates `va` for `acc`. On success fills *pa and returns 0. On failure takes the
// exception (unless `probe_only`) and returns its code + 1.
int translate(Cpu &c, uint32_t va, Access acc, uint32_t *pa, bool probe_only = false,
              bool *writable = nullptr, bool *readable = nullptr);
void tlb_probe(Cpu &c);
void tlb_read(Cpu &c);
void tlb_write(Cpu &c, int idx);
void tlb_write_random(Cpu &c);
bool xks01(const Cpu &c);

}  // namespace vxb
