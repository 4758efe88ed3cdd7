/*
 * Builds a post-mortem text dump of a Machine. For each thread it writes the run state, then the
 * PC with its symbol (and the disassembled word when a Disassembler is given and the PC reads),
 * the general registers, hi/lo and CP0 state. It then lists that thread's recorded control
 * transfers, oldest first. A final line gives core-wide state. Each line is formatted into a
 * 256-byte buffer and appended to the result.
 */
#include "report.h"

#include <cstdio>

#include "../firmware/elf.h"
#include "disasm.h"
#include "../machine.h"

namespace vxb {

static const char *const kRegNames[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra"};

// Gives " <name>" when the image can name the address, else an empty string, so every format can
// splice it in unconditionally.
static std::string sym(const Image *img, uint32_t a) {
  if (!img) return "";
  std::string s = img->symbolize(a);
  return s.empty() ? "" : " <" + s + ">";
}

std::string machine_report(Machine &m, const Image *img, int ring_entries,
                           const Disassembler *dis) {
  std::string out;
  char b[256];
  for (Cpu *cp : m.cpu) {
    Cpu &c = *cp;
    snprintf(b, sizeof b, "--- thread %d: %s%s\n", c.id, c.running ? "running" : "held in reset",
             c.waiting ? " (in WAIT)" : "");
    out += b;
    // A thread held in reset prints only its status line.
    if (!c.running) continue;
    uint32_t word = 0;
    if (dis && m.virt_read(c, c.pc, &word, 4))
      snprintf(b, sizeof b, "pc  %08x%s: %08x  %s\n", c.pc, sym(img, c.pc).c_str(), word,
               dis->text(word, c.pc).c_str());
    else
      snprintf(b, sizeof b, "pc  %08x%s\n", c.pc, sym(img, c.pc).c_str());
    out += b;
    for (int i = 0; i < 32; i += 4) {
      snprintf(b, sizeof b, "%-4s %08x  %-4s %08x  %-4s %08x  %-4s %08x\n", kRegNames[i], c.r[i],
               kRegNames[i + 1], c.r[i + 1], kRegNames[i + 2], c.r[i + 2], kRegNames[i + 3],
               c.r[i + 3]);
      out += b;
    }
    snprintf(b, sizeof b, "hi %08x lo %08x\n", c.hi, c.lo);
    out += b;
    snprintf(b, sizeof b,
             "Status %08x Cause %08x EPC %08x%s\nBadVAddr %08x ErrorEPC %08x EntryHi %08x "
             "Context %08x\nIndex %08x Wired %u PageMask %08x Count %08x Compare %08x 22.3 %08x\n",
             c.status, cause_now(c), c.epc, sym(img, c.epc).c_str(), c.badvaddr, c.errorepc,
             c.entryhi, c.context, c.index, c.wired, c.pagemask, count_now(c), c.compare, c.r22_3);
    out += b;
    // Shows min(ring_entries, kRing, ring_pos) entries: a ring not yet filled shows only what was
    // recorded, e.g. ring_pos 5 prints 5 even with the default 64.
    int n = ring_entries < Cpu::kRing ? ring_entries : Cpu::kRing;
    if (c.ring_pos < (uint32_t)n) n = (int)c.ring_pos;
    if (n) {
      out += "recent control transfers, oldest first:\n";
      for (int i = n; i > 0; i--) {
        // Steps back i slots from ring_pos, the mask wrapping into the ring; with ring_pos 5 and i
        // = 5 this reads slot 0, the oldest.
        const Cpu::RingEntry &e = c.ring[(c.ring_pos - (uint32_t)i) & (Cpu::kRing - 1)];
        // 0 marks a jump and 0x200 an eret. 0x100..0x1FF is an exception whose code is what -
        // 0x100, printed without a target symbol.
        const char *what = e.what == 0 ? "jump" : e.what == 0x200 ? "eret" : "exception";
        if (e.what >= 0x100 && e.what < 0x200)
          snprintf(b, sizeof b, "  %08x%s -> %08x  exception %u\n", e.from, sym(img, e.from).c_str(),
                   e.to, e.what - 0x100);
        else
          snprintf(b, sizeof b, "  %08x%s -> %08x%s  %s\n", e.from, sym(img, e.from).c_str(), e.to,
                   sym(img, e.to).c_str(), what);
        out += b;
      }
    }
  }
  // r22[0] is printed with bit 0x40 forced on.
  snprintf(b, sizeof b, "--- core: 22.0 %08x 22.2 %08x reloc %08x/%08x sw latches %x, %llu insns\n",
           m.r22[0] | 0x40, m.r22[2], m.reloc_word(0), m.reloc_word(1), m.sw_latch,
           (unsigned long long)m.insns);
  out += b;
  return out;
}

}  // namespace vxb
