// Coprocessor 0: register reads and writes, exception entry and return, interrupts and the
// per-thread Count/Compare timer.
#include <cstring>

#include "../machine.h"
#include "cpu.h"

namespace vxb {

// Status writes keep only these bits; any other bit reads back as zero after an MTC0 to Status.
constexpr uint32_t kPrid = 0x0002A044;
constexpr uint32_t kConfig0Reset = 0x80000482;  // M, AR = 1, MT = 1 (TLB), K0 = 2
constexpr uint32_t kConfig1 = 0xFE6B3580;       // 64 TLB entries, 32 KB 4-way I/D, 64-byte lines
constexpr uint32_t kConfig2 = 0x80000000;
constexpr uint32_t kConfig3 = 0x00001000;       // RXI
constexpr uint32_t kStatusWritable = 0x10000000 | ST_BEV | ST_TS | (1u << 20) | ST_NMI | ST_IM |
                                     ST_KSU | ST_ERL | ST_EXL | ST_IE;
constexpr uint32_t kEntryLoMask = 0xC3FFFFFFu;  // RI, XI, PFN 25-6 (29-26 read 0), C, D, V, G
constexpr uint32_t kEntryHiMask = 0xFFFFE0FFu;
constexpr uint32_t kPageMaskMask = 0x1FFFE000u;

// Virtual cycle now: slice start plus the instructions run so far in this slice (slice_len -
// budget), each worth 2^div_shift cycles. Example: start 1000, len 100, budget 40, shift 1 gives
// 1000 + (60 << 1) = 1120.
uint64_t cpu_now(const Cpu &c) {
  return c.slice_start + ((uint64_t)(c.slice_len - c.budget) << c.div_shift);
}

// Bit 28 turns the divider on and bits 29-30 give the shift (0..3). Example: 0x30000000 has bit 28
// set, and (r >> 29) & 3 = 1, so one instruction per 2 cycles.
uint32_t divider_shift(const Machine &m) {
  uint32_t r = m.r22[5];
  return (r & (1u << 28)) ? (r >> 29) & 3 : 0;
}

// Count ticks once every two cycles and wraps modulo 2^32; count_off lets a Count write set the
// value without touching the cycle clock.
uint32_t count_now(const Cpu &c) { return (uint32_t)(cpu_now(c) >> 1) + c.count_off; }

// The next cycle at which Count reaches Compare. Compare == Count now means a full wrap away, so
// writing Compare = Count never fires at once.
void timer_rearm(Cpu &c) {
  uint64_t now = cpu_now(c);
  uint32_t cnt = (uint32_t)(now >> 1) + c.count_off;
  // Ticks until Count matches Compare, modulo 2^32. Example: Compare 100, Count 90 gives 10;
  // Compare 90, Count 100 gives 2^32 - 10.
  uint64_t d = (uint32_t)(c.compare - cnt);
  if (d == 0) d = 1ull << 32;
  c.timer_at = ((now >> 1) + d) << 1;
}

void timer_update(Cpu &c) {
  uint64_t now = cpu_now(c);
  // Sets TI once the crossing cycle has passed. TI then stays set until Compare is written.
  if (now >= c.timer_at) {
    c.cause |= CA_TI;
    // Later crossings come once per wrap of Count.
    uint64_t wrap = 1ull << 33;
    // Moves timer_at by whole wraps (2^32 ticks = 2^33 cycles) until it lies past now. Example:
    // now = timer_at + 2^33 + 5 adds (1 + 1) wraps.
    c.timer_at += ((now - c.timer_at) / wrap + 1) * wrap;
  }
}

// Bit 12 of this thread's r22_3; cp0_write flushes the translation caches when it changes.
bool xks01(const Cpu &c) { return (c.r22_3 >> 12) & 1; }

uint32_t cause_now(Cpu &c) {
  timer_update(c);
  Machine &m = *c.m;
  uint32_t ip = 0;
  // Each thread sees only the software latch it owns.
  ip |= ((m.sw_latch >> c.id) & 1) << (8 + c.id);
  ip |= (m.soc->ip_lines(c.id) & 0x7C) << 8;
  if (c.cause & CA_TI) ip |= 1u << 15;
  return (c.cause & ~0xFF00u) | ip;
}

// Interrupts are taken only with IE set and both EXL and ERL clear.
bool irq_enabled(const Cpu &c) {
  return (c.status & (ST_IE | ST_EXL | ST_ERL)) == ST_IE;
}

// IM occupies bits 8-15, the same positions as the IP bits, so a plain AND gives the enabled
// pending lines.
bool irq_pending(Cpu &c) { return (cause_now(c) & c.status & ST_IM) != 0; }

void flush_xlat(Cpu &c) {
  for (int i = 0; i < kXlatSize; i++) {
    c.rcache[i].tag = kXlatInvalid;
    c.wcache[i].tag = kXlatInvalid;
  }
  for (FetchEntry &e : c.icache) e.tag = kXlatInvalid;
  // Aligned PCs always have bits 0-1 clear, so fetch_tag 1 never matches and the next fetch goes
  // through the slow path.
  c.fetch_tag = 1;
}

// Write-cache epochs run 0..510: with epoch 511 (bits 2-10 all set), a misaligned user-mode
// access to page 0 would form the invalid tag 0xFFF.
constexpr uint32_t kWriteEpochs = 511;

void drop_write_xlat(Cpu &c) {
  // Every wcache tag embeds the wtag_bits that were current when it was filled, so a new epoch
  // makes all old entries miss. The array is cleared only when the epoch wraps to 0, since entries
  // from an earlier epoch 0 would otherwise match again. Example: 510 + 1 = 511 wraps to 0.
  uint32_t epoch = ((c.wtag_bits >> 2) & 0x1FFu) + 1;
  if (epoch == kWriteEpochs) {
    epoch = 0;
    for (auto &e : c.wcache) e.tag = kXlatInvalid;
  }
  c.wtag_bits = c.umode_bit | (epoch << 2);
}

void mode_changed(Cpu &c) {
  // User mode means EXL and ERL are clear and KSU equals 2. The mode bit sits in the tags, so
  // kernel and user translations of a page never share an entry.
  bool user = (c.status & (ST_EXL | ST_ERL)) == 0 && (c.status & ST_KSU) == (2u << 3);
  c.umode_bit = user ? 0x800u : 0;
  // Keeps the write epoch (bits 2-10) and replaces only the mode bit.
  c.wtag_bits = (c.wtag_bits & 0x7FCu) | c.umode_bit;
  c.fetch_tag = 1;
  // ERL makes the user segment unmapped: cached translations of it no longer hold.
  bool erl = c.status & ST_ERL;
  if (erl != c.erl_mapped_off) {
    c.erl_mapped_off = erl;
    flush_xlat(c);
  }
}

void cpu_reset(Cpu &c, int id, Machine *m) {
  Machine *keep_m = m;
  // Zeroes the whole thread state, including the caches, the TLB and the ring, before the reset
  // values below are set.
  memset((void *)&c, 0, sizeof(Cpu));
  c.m = keep_m;
  c.id = id;
  c.status = 0x00400004;  // BEV, ERL
  c.config0 = kConfig0Reset;
  c.random = kTlbEntries - 1;
  c.ebase = 0x80000000u | (uint32_t)id;
  for (int i = 0; i < kTlbEntries; i++) {
    // Each entry gets a distinct VPN2, 8 KB apart, starting at 0x80000000.
    c.tlb[i].hi = 0x80000000u + (uint32_t)i * 0x2000u;
  }
  c.timer_at = UINT64_MAX;
  flush_xlat(c);
  mode_changed(c);
  timer_rearm(c);
}

uint32_t cp0_read(Cpu &c, int reg, int sel) {
  Machine &m = *c.m;
  // Registers are keyed as reg * 8 + sel. Example: Config1 (16, 1) is case 129.
  switch (reg * 8 + sel) {
    case 0 * 8: return c.index;
    case 1 * 8:
      // Random is not stepped here. It is only pulled back to the top entry when it falls outside
      // [wired, 63].
      if (c.random < c.wired || c.random >= kTlbEntries) c.random = kTlbEntries - 1;
      return c.random;
    case 2 * 8: return c.entrylo[0];
    case 3 * 8: return c.entrylo[1];
    case 4 * 8: return c.context;
    case 4 * 8 + 2: return c.userlocal;
    case 5 * 8: return c.pagemask;
    case 5 * 8 + 1: return c.pagegrain;
    case 6 * 8: return c.wired;
    case 7 * 8: return c.hwrena;
    case 8 * 8: return c.badvaddr;
    case 9 * 8: return count_now(c);
    case 10 * 8: return c.entryhi;
    case 11 * 8: return c.compare;
    case 12 * 8: return c.status;
    case 12 * 8 + 1: return 0xE0000000u;  // IntCtl: IPTI = 7
    case 12 * 8 + 2: return 0;
    case 13 * 8: return cause_now(c);
    case 14 * 8: return c.epc;
    case 15 * 8: return kPrid;
    case 15 * 8 + 1: return c.ebase;
    case 16 * 8: return c.config0;
    case 16 * 8 + 1: return kConfig1;
    case 16 * 8 + 2: return kConfig2;
    case 16 * 8 + 3: return kConfig3;
    case 17 * 8: return c.lladdr;
    case 22 * 8 + 0: return m.r22[0] | 0x40;  // bit 6: Count ignores the CPU divider
    case 22 * 8 + 1:
    case 22 * 8 + 2:
    case 22 * 8 + 5:
    case 22 * 8 + 6: return m.r22[sel];
    // Bit 31 is forced per thread and set only for thread 1; writes never store it.
    case 22 * 8 + 3: return c.r22_3 | (c.id == 1 ? 0x80000000u : 0);
    case 28 * 8: return c.taglo;
    case 28 * 8 + 1: return c.datalo;
    case 30 * 8: return c.errorepc;
    case 23 * 8: case 24 * 8: case 31 * 8: case 26 * 8: case 27 * 8:
      return c.misc[reg][sel];
    default: return 0;
  }
}

void cp0_write(Cpu &c, int reg, int sel, uint32_t v) {
  Machine &m = *c.m;
  switch (reg * 8 + sel) {
    // Keeps the probe-failure bit 31 and takes a 6-bit index. Example: writing 70 stores 70 & 63 =
    // 6.
    case 0 * 8: c.index = (c.index & 0x80000000u) | (v & (kTlbEntries - 1)); break;
    case 2 * 8: c.entrylo[0] = v & kEntryLoMask; break;
    case 3 * 8: c.entrylo[1] = v & kEntryLoMask; break;
    // Only bits 23-31 are writable; take_exception fills the lower bits from BadVAddr.
    case 4 * 8: c.context = (c.context & 0x007FFFFFu) | (v & 0xFF800000u); break;
    case 4 * 8 + 2: c.userlocal = v; break;
    case 5 * 8: c.pagemask = v & kPageMaskMask; break;
    case 5 * 8 + 1:
      c.pagegrain = v & 0xC0000000u;
      flush_xlat(c);
      break;
    case 6 * 8:
      c.wired = v & (kTlbEntries - 1);
      c.random = kTlbEntries - 1;
      break;
    case 7 * 8: c.hwrena = v & 0x2000000Fu; break;
    case 9 * 8:
      // Chooses the offset so that count_now returns v at this cycle, then recomputes the
      // crossing, which has moved.
      c.count_off = v - (uint32_t)(cpu_now(c) >> 1);
      timer_rearm(c);
      break;
    case 10 * 8: {
      uint32_t nv = v & kEntryHiMask;
      // Cached translations belong to the old ASID, so a change in the low 8 bits drops them.
      if ((nv & 0xFF) != (c.entryhi & 0xFF)) flush_xlat(c);
      c.entryhi = nv;
      break;
    }
    case 11 * 8:
      c.compare = v;
      // Writing Compare acknowledges the timer interrupt.
      c.cause &= ~CA_TI;
      timer_rearm(c);
      break;
    case 12 * 8:
      c.status = v & kStatusWritable;
      mode_changed(c);
      break;
    case 13 * 8: {
      c.cause = (c.cause & ~(CA_IV | CA_WP)) | (v & (CA_IV | CA_WP));
      // Software latches: the owner sets or clears its own; the other thread can only set.
      for (int k = 0; k < 2; k++) {
        uint32_t bit = (v >> (8 + k)) & 1;
        if (k == c.id)
          m.sw_latch = (m.sw_latch & ~(1u << k)) | (bit << k);
        else if (bit)
          m.sw_latch |= 1u << k;
      }
      break;
    }
    case 14 * 8: c.epc = v; break;
    // The low 10 bits (set to the thread id at reset) are kept, bit 31 is forced, and only bits
    // 12-29 are writable.
    case 15 * 8 + 1: c.ebase = (c.ebase & 0x3FFu) | 0x80000000u | (v & 0x3FFFF000u); break;
    case 16 * 8:
      c.config0 = (c.config0 & ~7u) | (v & 7u);
      break;
    case 17 * 8: c.lladdr = v; break;
    case 22 * 8 + 0:
    case 22 * 8 + 1:
    case 22 * 8 + 5:
    case 22 * 8 + 6: {
      // This 22.0 bit is shared by the machine, so a change flushes both threads.
      bool rixi_before = m.r22[0] & (1u << 23);
      m.r22[sel] = v;
      if (sel == 0 && rixi_before != (bool)(v & (1u << 23))) {
        flush_xlat(*m.cpu[0]);
        flush_xlat(*m.cpu[1]);
      }
      break;
    }
    case 22 * 8 + 2:
      m.r22[2] = v;
      if (v & 1) m.release_thread1();
      break;
    case 22 * 8 + 3: {
      bool before = xks01(c);
      c.r22_3 = v & 0x7FFFFFFFu;
      if (before != xks01(c)) flush_xlat(c);
      break;
    }
    case 28 * 8: c.taglo = v; break;
    case 28 * 8 + 1: c.datalo = v; break;
    case 30 * 8: c.errorepc = v; break;
    case 23 * 8: case 24 * 8: case 31 * 8: case 26 * 8: case 27 * 8:
      c.misc[reg][sel] = v;
      break;
    default: break;
  }
}

uint32_t exception_vector(const Cpu &c, uint32_t code, bool refill) {
  uint32_t w = c.m->reloc_word(c.id);
  bool bev = c.status & ST_BEV;
  uint32_t off;
  // The refill offset 0 is used only when EXL is clear; with EXL set a refill uses 0x180.
  if (refill && !(c.status & ST_EXL))
    off = 0x000;
  else if (code == EXC_INT && (c.cause & CA_IV))
    off = 0x200;
  else
    off = 0x180;
  if (w & (1u << 19)) {
    uint32_t v = w & 0xFFF00000u;
    // With BEV set, the relocated offsets become 0 to 0x200, 0x180 to 0x380 and 0x200 to 0x400.
    // Without BEV, bit 29 of the base is cleared and 0x400 is added.
    if (bev) return v + (off == 0 ? 0x200 : off == 0x180 ? 0x380 : 0x400);
    return (v & 0xDFFFFFFFu) + 0x400 + off;
  }
  if (bev) return 0xBFC00200u + off;
  return (c.ebase & 0xFFFFF000u) + off;
}

void take_exception(Cpu &c, uint32_t code, uint32_t badva, bool tlb, bool refill, uint32_t ce) {
  // The vector must be computed before EXL is set below, because the choice of vector reads EXL.
  uint32_t vec = exception_vector(c, code, refill);
  // A nested exception (EXL already set) keeps the EPC and BD of the first one.
  if (!(c.status & ST_EXL)) {
    if (c.in_slot) {
      c.epc = c.pc - 4;
      c.cause |= CA_BD;
    } else {
      c.epc = c.pc;
      c.cause &= ~CA_BD;
    }
  }
  // Replaces ExcCode (bits 2-6) and CE (bits 28-29) only.
  c.cause = (c.cause & ~(0x7Cu | (3u << 28))) | (code << 2) | ((ce & 3) << 28);
  switch (code) {
    case EXC_ADEL: case EXC_ADES: case EXC_TLBL: case EXC_TLBS: case EXC_MOD:
      c.badvaddr = badva;
      break;
  }
  if (tlb) {
    // VA bits 13-31 go to Context bits 4-22. Example: va 0x00402000 gives 0x2010.
    c.context = (c.context & 0xFF800000u) | ((badva >> 9) & 0x007FFFF0u);
    c.entryhi = (badva & 0xFFFFE000u) | (c.entryhi & 0xFFu);
  }
  if (code == EXC_MCHECK) c.status |= ST_TS;
  c.status |= ST_EXL;
  // Branch handlers compare exc_seq to learn that their delay slot faulted.
  c.exc_seq++;
  c.m->exceptions[code & 31]++;
  c.note(c.pc, vec, 0x100 + code);
  c.pc = vec;
  mode_changed(c);
}

void do_eret(Cpu &c) {
  uint32_t from = c.pc;
  // ERL takes priority over EXL. Clearing the link makes a later SC fail.
  if (c.status & ST_ERL) {
    c.pc = c.errorepc;
    c.status &= ~ST_ERL;
  } else {
    c.pc = c.epc;
    c.status &= ~ST_EXL;
  }
  c.llbit = false;
  c.m->watch_ll(c, UINT32_MAX);
  c.note(from, c.pc, 0x200);
  mode_changed(c);
  c.m->end_slice(c);
}

}  // namespace vxb
