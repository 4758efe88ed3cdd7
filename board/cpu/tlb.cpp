// Address translation: the fixed segments (with the core's XKS01 mode) and the per-thread TLB.
#include "../machine.h"
#include "cpu.h"

namespace vxb {

// Maps virtual addresses to physical ones and implements the TLB instructions. translate gives
// KSEG0 and KSEG1 fixed mappings and leaves the user segment unmapped under ERL. Otherwise it
// searches the TLB for an entry whose masked VPN2 matches and whose ASID is equal or whose global
// flag is set, then checks the chosen half's valid, inhibit and dirty bits. Each TLB write, and
// each ASID change in tlb_read, calls flush_xlat.
static bool rixi_enforced(const Cpu &c, uint32_t bit) {
  return (c.pagegrain & bit) || (c.m->r22[0] & (1u << 23));
}

int translate(Cpu &c, uint32_t va, Access acc, uint32_t *pa, bool probe_only, bool *writable,
              bool *readable) {
  bool store = acc == Access::Store;
  auto fail = [&](uint32_t code, bool tlb, bool refill) {
    if (!probe_only) take_exception(c, code, va, tlb, refill);
    // Returns the exception code plus one, so 0 means success even when the exception code is 0.
    return (int)code + 1;
  };
  if (writable) *writable = true;
  if (readable) *readable = true;
  if (va >= 0x80000000u) {
    if (c.umode_bit) return fail(store ? EXC_ADES : EXC_ADEL, false, false);
    if (va < 0xA0000000u) {
      // KSEG0 (and the uncached register window at 0x9 in XKS01 mode): physical 0 up.
      *pa = va - 0x80000000u;
      return 0;
    }
    if (va < 0xC0000000u) {
      // KSEG1 aliases low memory; with XKS01 the same range reaches upper RAM, cached.
      *pa = xks01(c) ? va - 0x80000000u : va - 0xA0000000u;
      return 0;
    }
  } else if (c.status & ST_ERL) {
    *pa = va;  // the user segment is unmapped while ERL is set
    return 0;
  }
  uint32_t asid = c.entryhi & 0xFF;
  int found = -1, hits = 0;
  for (int i = 0; i < kTlbEntries; i++) {
    const TlbEntry &e = c.tlb[i];
    uint32_t m = ~(e.mask | 0x1FFFu);
    if (((va ^ e.hi) & m) == 0 && (e.g || (e.hi & 0xFF) == asid)) {
      if (found < 0) found = i;
      hits++;
    }
  }
  if (found < 0) return fail(store ? EXC_TLBS : EXC_TLBL, true, true);
  // Overlapping entries are a machine check, found only after the whole table is scanned.
  if (hits > 1) return fail(EXC_MCHECK, false, false);
  const TlbEntry &e = c.tlb[found];
  // Each entry maps an even and odd page pair: with mask 0, half is (0x1FFF + 1) >> 1 = 0x1000, so
  // va bit 12 picks lo[1].
  uint32_t half = ((e.mask | 0x1FFFu) + 1) >> 1;
  uint32_t lo = e.lo[(va & half) ? 1 : 0];
  if (!(lo & 2)) return fail(store ? EXC_TLBS : EXC_TLBL, true, false);
  if (acc == Access::Fetch && (lo & (1u << 30)) && rixi_enforced(c, 1u << 30))
    return fail(EXC_TLBL, true, false);
  if (acc == Access::Load && (lo & (1u << 31)) && rixi_enforced(c, 1u << 31))
    return fail(EXC_TLBL, true, false);
  if (store && !(lo & 4)) return fail(EXC_MOD, true, false);
  if (writable) *writable = lo & 4;
  if (readable) *readable = !((lo & (1u << 31)) && rixi_enforced(c, 1u << 31));
  uint32_t pfn_pa = ((lo >> 6) & 0xFFFFFu) << 12;
  *pa = (pfn_pa & ~(half - 1)) | (va & (half - 1));
  return 0;
}

void tlb_probe(Cpu &c) {
  uint32_t hi = c.entryhi, asid = hi & 0xFF;
  for (int i = 0; i < kTlbEntries; i++) {
    const TlbEntry &e = c.tlb[i];
    uint32_t m = ~(e.mask | 0x1FFFu);
    if (((hi ^ e.hi) & m) == 0 && (e.g || (e.hi & 0xFF) == asid)) {
      c.index = (uint32_t)i;
      return;
    }
  }
  // A miss sets bit 31 and keeps the old index bits.
  c.index = 0x80000000u | (c.index & (kTlbEntries - 1));
}

void tlb_read(Cpu &c) {
  const TlbEntry &e = c.tlb[c.index & (kTlbEntries - 1)];
  c.pagemask = e.mask;
  uint32_t nhi = e.hi;
  if ((nhi & 0xFF) != (c.entryhi & 0xFF)) flush_xlat(c);
  c.entryhi = nhi;
  c.entrylo[0] = e.lo[0] | (e.g ? 1u : 0);
  c.entrylo[1] = e.lo[1] | (e.g ? 1u : 0);
}

void tlb_write(Cpu &c, int idx) {
  TlbEntry &e = c.tlb[idx];
  e.mask = c.pagemask;
  e.hi = c.entryhi & ~c.pagemask;
  e.g = c.entrylo[0] & c.entrylo[1] & 1;
  e.lo[0] = c.entrylo[0] & ~1u;
  e.lo[1] = c.entrylo[1] & ~1u;
  flush_xlat(c);
}

void tlb_write_random(Cpu &c) {
  if (c.random < c.wired || c.random >= kTlbEntries) c.random = kTlbEntries - 1;
  tlb_write(c, (int)c.random);
  // Random counts down to wired and then wraps to the top: with wired 2 it writes slots 3, 2, then
  // kTlbEntries - 1.
  c.random = c.random <= c.wired ? kTlbEntries - 1 : c.random - 1;
}

}  // namespace vxb
