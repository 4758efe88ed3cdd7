// The watch-register settings a debugger reads and writes, and the register-name table of
// probes: plain checks against the CPU record, shared with the native tests.
#include <asm/cpu-info.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/ptrace_user.h>
#include <vorex/errno.h>
#include <vorex/string.h>

// The mask bits a watch-high register may carry: the address mask, bits 11-3.
#define WATCHHI_MASK_BITS 0x0ff8u
// The low three bits of a watch-low register; a pair with any of them set counts as enabled in
// watch_regs_store.
#define WATCHLO_ENABLES 0x7u  // I, R, W

bool watch_regs_usable(const struct cpuinfo_mips *c) {
  // Both the option bit and a nonzero count of usable pairs are needed.
  return (c->option_bits & CPU_OPT_WATCH) && c->watch_usable;
}

static unsigned int watch_pairs(const struct cpuinfo_mips *c) {
  unsigned int n = c->watch_usable;
  // The CPU may report more pairs than this, so every loop below is capped at four while num_valid
  // still reports the CPU's count.
  return n > 4 ? 4 : n;  // the task keeps four pairs
}

void watch_regs_fill(const struct cpuinfo_mips *c, const struct mips3264_watch_reg_state *st,
                     struct pt_watch_regs *out) {
  // Zeroing first makes unused pairs and any padding read as zero once the record is copied out.
  memset(out, 0, sizeof(*out));
  out->style = 0;
  out->num_valid = c->watch_usable;
  for (unsigned int i = 0; i < watch_pairs(c); i++) {
    out->watchlo[i] = st->watchlo[i];
    // Only the low 12 bits of the stored watch-high value are reported.
    out->watchhi[i] = st->watchhi[i] & 0xfff;
    out->watch_masks[i] = c->watch_masks[i];
  }
}

int watch_regs_check(const struct cpuinfo_mips *c, const struct pt_watch_regs *regs) {
  for (unsigned int i = 0; i < watch_pairs(c); i++) {
    if (regs->watchlo[i] & 0x80000000u) return -EINVAL;  // a kernel address
    // Any bit outside 0x0ff8 is refused: a watchhi of 0x1000 or 0x4 gives -EINVAL.
    if (regs->watchhi[i] & ~WATCHHI_MASK_BITS) return -EINVAL;
  }
  return 0;
}

bool watch_regs_store(const struct cpuinfo_mips *c, const struct pt_watch_regs *regs,
                      struct mips3264_watch_reg_state *st) {
  bool enabled = false;
  for (unsigned int i = 0; i < watch_pairs(c); i++) {
    st->watchlo[i] = regs->watchlo[i];
    st->watchhi[i] = regs->watchhi[i];
    // A watchlo of 0x1004 has 0x1004 & 7 = 4, so that pair marks the settings as enabled; all-zero
    // enable bits in every pair return false.
    enabled |= (regs->watchlo[i] & WATCHLO_ENABLES) != 0;
  }
  return enabled;
}

// REG_OFFSET_NAME(5) expands to {"r5", PT_R(5)}.
#define REG_OFFSET_NAME(n) {"r" #n, PT_R(n)}
const struct pt_regs_offset regoffset_table[] = {
    REG_OFFSET_NAME(0),  REG_OFFSET_NAME(1),  REG_OFFSET_NAME(2),  REG_OFFSET_NAME(3),  REG_OFFSET_NAME(4),
    REG_OFFSET_NAME(5),  REG_OFFSET_NAME(6),  REG_OFFSET_NAME(7),  REG_OFFSET_NAME(8),  REG_OFFSET_NAME(9),
    REG_OFFSET_NAME(10), REG_OFFSET_NAME(11), REG_OFFSET_NAME(12), REG_OFFSET_NAME(13), REG_OFFSET_NAME(14),
    REG_OFFSET_NAME(15), REG_OFFSET_NAME(16), REG_OFFSET_NAME(17), REG_OFFSET_NAME(18), REG_OFFSET_NAME(19),
    REG_OFFSET_NAME(20), REG_OFFSET_NAME(21), REG_OFFSET_NAME(22), REG_OFFSET_NAME(23), REG_OFFSET_NAME(24),
    REG_OFFSET_NAME(25), REG_OFFSET_NAME(26), REG_OFFSET_NAME(27), REG_OFFSET_NAME(28), REG_OFFSET_NAME(29),
    REG_OFFSET_NAME(30), REG_OFFSET_NAME(31), {"c0_status", PT_STATUS}, {"hi", PT_HI},
    {"lo", PT_LO},       {"c0_badvaddr", PT_BVADDR}, {"c0_cause", PT_CAUSE}, {"c0_epc", PT_EPC},
    {nullptr, 0},
};
// Pins the layout the names rely on: r0 at byte 32 with four-byte steps gives r31 at 32 + 31 * 4 =
// 156.
static_assert(PT_R(0) == 32 && PT_R(31) == 156 && PT_STATUS == 160 && PT_EPC == 180);

// A linear scan up to the null-name sentinel with an exact, case-sensitive match; it gives the
// byte offset in pt_regs, or -EINVAL for an unknown name.
int regs_query_register_offset(const char *name) {
  for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
    if (!strcmp(roff->name, name)) return roff->offset;
  return -EINVAL;
}
