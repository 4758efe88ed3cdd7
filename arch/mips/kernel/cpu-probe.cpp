// CPU identification: each CPU's record in cpu_data, from PRId, Config0-5 and the FPU's FIR.
//
// The decoding reads the CPU through a cpu_probe_io table, so it runs natively against tables
// of register values; the kernel's table reads the live coprocessor 0.
#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/printk.h>

// One record per CPU, filled by cpu_probe_decode for the CPU number it is given; the boot options
// below edit entry 0 directly.
struct cpuinfo_mips cpu_data[NR_CPUS];
const char *__cpu_name[NR_CPUS];
const char *__elf_platform;
unsigned int elf_hwcap;

// Set only by cpu_set_nan_2008, from cpu_data[0] and the ieee754 mode; in the relaxed mode both
// are 1.
u8 mips_use_nan_legacy, mips_use_nan_2008;
// Taken from the record's read-only FCSR mask when an FPU is probed, before that probe overwrites
// the mask; cpu_set_nofpu_opts puts it back. It stays zero if no FPU probe ran.
u32 mips_nofpu_msk31;
// An index into the IEEE754_ modes, 0 (strict) unless the ieee754= option sets it.
int ieee754;
// Set by the boot options; cpu_probe_decode applies the first three to each record it decodes, and
// ftlb_setup returns early while mips_ftlb_disabled is set.
int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
// Set when an FTLB configuration write was kept by the CPU; ftlb_disable does nothing without it.
int mips_has_ftlb_configured;

namespace {

// Bit 31 of each Config register says the next one exists; decode_configs stops reading at the
// first Config register without it.
constexpr u32 M_BIT = 1u << 31;
constexpr u32 ISA_R1_OR_LATER = 0x3F0;
constexpr u32 ISA_R2_OR_LATER_FOR_FIR = 0x3A0;
constexpr u32 FCSR_ABS2008 = 1u << 19, FCSR_NAN2008 = 1u << 18;
constexpr u32 FIR_HAS2008 = 1u << 23;

// The order matches the mode strings in ieee754_setup, whose loop index becomes ieee754.
enum { IEEE754_STRICT, IEEE754_LEGACY, IEEE754_2008, IEEE754_RELAXED };

// Release 1 or later; release-2 tests reduce to release 6 on this system.
bool isa_r1_or_later(const struct cpuinfo_mips *c) { return c->isa_bits & ISA_R1_OR_LATER; }
bool isa_r6(const struct cpuinfo_mips *c) { return c->isa_bits & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6); }

// Config0: the TLB kind and the ISA level. -ENODEV without the M bit.
int decode_config0(const struct cpu_probe_io *io, struct cpuinfo_mips *c, u32 *config0_out) {
  // Config0 is coprocessor-0 register 16, select 0; the other Config registers are selects 1 to 5.
  u32 config0 = io->read_c0(16, 0);
  *config0_out = config0;
  // The MT field (bits 9..7): 1 marks a TLB and 4 a TLB plus an FTLB; with any other value no TLB
  // bit is set, so the later TLB sizing is skipped.
  u32 mt = (config0 >> 7) & 7;
  if (mt == 1) c->option_bits |= CPU_OPT_TLB;
  if (mt == 4) c->option_bits |= CPU_OPT_TLB | CPU_OPT_FTLB;
  u32 at = (config0 >> 13) & 3, ar = (config0 >> 10) & 7;
  static const s32 isa[2][3] = {{0x11, 0x31, 0x100}, {0x5F, 0xFF, 0x300}};
  // Only AT 0 or 2 and AR 0 to 2 are accepted; at / 2 picks the row, so AT 2 with AR 1 selects
  // isa[1][1].
  if ((at != 0 && at != 2) || ar > 2) panic("Unsupported ISA type, c0.config0: %d.", (int)config0);
  c->isa_bits = isa[at / 2][ar];
  // The TLB and ISA bits are recorded even when the M bit is clear and -ENODEV is returned.
  return (config0 & M_BIT) ? 0 : -ENODEV;
}

u32 decode_config1(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  u32 config1 = io->read_c0(16, 1);
  if (config1 & (1u << 0)) c->option_bits |= CPU_OPT_FPU | CPU_OPT_32FPR;
  if (config1 & (1u << 1)) c->option_bits |= CPU_OPT_EJTAG;
  if (config1 & (1u << 2)) c->ase_bits |= CPU_ASE_MIPS16;
  if (config1 & (1u << 3)) c->option_bits |= CPU_OPT_WATCH;
  if (config1 & (1u << 4)) c->option_bits |= CPU_OPT_PERF;
  if (config1 & (1u << 5)) c->ase_bits |= CPU_ASE_MDMX;
  if (c->option_bits & CPU_OPT_TLB) {
    // The size field is bits 30..25 plus one: a field of 15 gives 16 entries, counted in both the
    // total and the VTLB.
    c->tlb_entries = c->vtlb_entries = (s32)((config1 >> 25) & 0x3F) + 1;
    c->ftlb_sets = 0;
  }
  return config1;
}

u32 decode_config2(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  u32 config2 = io->read_c0(16, 2);
  // Any bit set in 7..4 clears the not-present flag that decode_configs put on the L2 cache.
  if (config2 & 0xF0) c->l2_cache.flags &= (u8)~MIPS_CACHE_NOT_PRESENT;
  return config2;
}

u32 decode_config3(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  u32 config3 = io->read_c0(16, 3);
  struct bit { u32 mask; u64 opt; u32 ase; };
  static const bit bits[] = {
      {1u << 1, CPU_OPT_RIXI | CPU_OPT_CTXTC, CPU_ASE_SMARTMIPS},
      {1u << 2, 0, CPU_ASE_MT},
      {1u << 3, CPU_OPT_CDMM, 0},
      {1u << 4, CPU_OPT_SP, 0},
      {1u << 5, CPU_OPT_VINT, 0},
      {1u << 6, CPU_OPT_VEIC, 0},
      {1u << 7, CPU_OPT_LPA, 0},
      {1u << 9, CPU_OPT_CTXTC, 0},
      {1u << 10, 0, CPU_ASE_DSP},
      {1u << 12, CPU_OPT_RIXI, 0},
      {1u << 13, CPU_OPT_ULRI, 0},
      {1u << 23, 0, CPU_ASE_VZ},
      {1u << 24, CPU_OPT_HTW, 0},
      {1u << 25, CPU_OPT_SEGMENTS, 0},
      {1u << 26, CPU_OPT_BADINSTR, 0},
      {1u << 27, CPU_OPT_BADINSTRP, 0},
      {1u << 28, 0, CPU_ASE_MSA},
  };
  // Each table bit that is set in Config3 adds its option and ASE bits; bit 1 adds two options and
  // an ASE at once.
  for (const bit &b : bits)
    if (config3 & b.mask) c->option_bits |= b.opt, c->ase_bits |= b.ase;
  // Bit 11 means DSP3 on a release-6 ISA and DSP2 otherwise, so decode_config0 must already have
  // set isa_bits.
  if (config3 & (1u << 11)) c->ase_bits |= isa_r6(c) ? CPU_ASE_DSP3 : CPU_ASE_DSP2;
  if (config3 & (3u << 14)) c->option_bits |= CPU_OPT_MICROMIPS;
  if (config3 & (1u << 24)) c->htw_stop_depth = 0;
  return config3;
}

// The fixed-page TLB: 4 KB pages in the page-size field `mask`; with the write refused the
// FTLB is turned off.
void ftlb_setup(const struct cpu_probe_io *io, struct cpuinfo_mips *c, u32 config4, u32 mask) {
  if (mips_ftlb_disabled) return;
  // With mask 0x1F00, bits 12..8 are cleared and only bit 8 is set; reading the register back
  // shows whether the CPU kept the value.
  u32 want = (config4 & ~mask) | 0x100u;
  io->write_c0(16, 4, want);
  u32 got = io->read_c0(16, 4);
  if (got == want) {
    // Ways are bits 7..4 plus 2 and sets are 2 to the power of bits 3..0: a low byte of 0x24 gives
    // 4 ways of 16 sets, adding 64 entries.
    c->ftlb_ways = (s32)((got >> 4) & 0xF) + 2;
    c->ftlb_sets = 1 << (got & 0xF);
    c->tlb_entries += c->ftlb_ways << (got & 0xF);
    mips_has_ftlb_configured = 1;
  } else {
    printk(KERN_ERR "PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 4096ul, got);
    set_ftlb_enable(c, 0);
    // Once set, ftlb_setup returns at once for every CPU probed afterwards.
    mips_ftlb_disabled = 1;
  }
}

u32 decode_config4(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  u32 config4 = io->read_c0(16, 4);
  if (c->option_bits & CPU_OPT_TLB) {
    // Only a CPU with a TLB gets these; Config4 bits 30..29 equal to 2 mark TLB invalidation.
    if (((config4 >> 29) & 3) == 2) c->option_bits |= CPU_OPT_TLBINV;
    // On release 6 with an FTLB, bits 27..24 times 64 extend the VTLB before the FTLB is set up;
    // otherwise bits 15..14 choose: 1 extends by bits 7..0 times 64, 2 sets up an FTLB with mask
    // 0x700, 3 does both with the release-6 fields.
    if (isa_r6(c) && (c->option_bits & CPU_OPT_FTLB)) {
      s32 more = (s32)((config4 >> 24) & 0xF) * 64;
      c->tlb_entries += more, c->vtlb_entries += more;
      ftlb_setup(io, c, config4, 0x1F00);
    } else {
      switch ((config4 >> 14) & 3) {
        case 1: {
          s32 more = (s32)(config4 & 0xFF) * 64;
          c->tlb_entries += more, c->vtlb_entries += more;
          break;
        }
        case 2:
          ftlb_setup(io, c, config4, 0x700);
          break;
        case 3: {
          s32 more = (s32)((config4 >> 24) & 0xF) * 64;
          c->tlb_entries += more, c->vtlb_entries += more;
          ftlb_setup(io, c, config4, 0x1F00);
          break;
        }
        default:
          break;
      }
    }
  }
  // Bits 23..16 of Config4.
  c->kscratch_usable = (config4 >> 16) & 0xFF;
  WARN(config4 & (1u << 28), "arch/mips/kernel/cpu-probe line 821: 8-bit ASIDs only\n");
  return config4;
}

u32 decode_config5(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  u32 config5 = io->read_c0(16, 5);
  // It is written back before the tests, which then read the masked value.
  config5 &= ~((1u << 2) | (1u << 9));  // user space may not switch FPU modes itself
  io->write_c0(16, 5, config5);
  if (config5 & (1u << 28)) c->option_bits |= CPU_OPT_EVA;
  if (config5 & (1u << 3)) c->option_bits |= CPU_OPT_MAAR;
  if (config5 & (1u << 4)) c->option_bits |= CPU_OPT_RW_LLB;
  if (config5 & (1u << 5)) c->option_bits |= CPU_OPT_MVH;
  if (isa_r6(c) && (config5 & (1u << 7))) c->option_bits |= CPU_OPT_VP;
  return config5;
}

int decode_configs(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  // Rewriting option_bits drops every bit a previous decode of this record had set.
  c->option_bits = 0x1228A;  // R4K exceptions and caches, counter, divec, mcheck, LL/SC
  c->l2_cache.flags = MIPS_CACHE_NOT_PRESENT;
  // set_ftlb_enable, as defined below, ignores its arguments and returns 1, here and again after
  // the decoding.
  set_ftlb_enable(c, mips_ftlb_disabled ? 0 : 1);

  u32 config0;
  if (decode_config0(io, c, &config0)) return -ENODEV;
  // Each decoder returns its register, and the next one is read only while the M bit is set: a
  // Config1 without M leaves Config2 to Config5 unread.
  if (decode_config1(io, c) & M_BIT)
    if (decode_config2(io, c) & M_BIT)
      if (decode_config3(io, c) & M_BIT)
        if (decode_config4(io, c) & M_BIT) decode_config5(io, c);

  // Release 6 only: test whether EBase's write-gate bit (11) exists; if it is clear, set Status
  // bit 22, try to set it, restore Status, and if the bit stayed set record the option and restore
  // the old EBase.
  if (isa_r6(c)) {
    u32 eb = io->read_c0(15, 1);
    if (eb & (1u << 11)) {
      c->option_bits |= CPU_OPT_EBASE_WG;
    } else {
      u32 status = io->read_c0(12, 0);
      io->write_c0(12, 0, status | (1u << 22));
      io->write_c0(15, 1, eb | (1u << 11));
      io->write_c0(12, 0, status);
      if (io->read_c0(15, 1) & (1u << 11)) {
        c->option_bits |= CPU_OPT_EBASE_WG;
        io->write_c0(15, 1, eb);
      }
    }
    // The core number is EBase bits 9..0.
    c->core = (s32)(io->read_c0(15, 1) & 0x3FF);
  }
  set_ftlb_enable(c, 2 | (mips_ftlb_disabled ? 0 : 1));
  // Watch registers (Config1.WR) are probed by the watch code; this core has none.
  return 0;
}

// The TLMIPS family (company 0x02).
void cpu_probe_tlmips(struct cpuinfo_mips *c, int cpu) {
  // PRId: the implementation in bits 15..8, the revision in bits 7..0.
  u32 impl = (c->prid >> 8) & 0xFF, rev = c->prid & 0xFF;
  struct kind { u32 type; const char *name, *platform; u64 options; };
  const kind *k = nullptr;
  static const kind a = {CPU_TLMIPSA, "Talmerid TLMIPSA", "tlmipsa", 0};
  static const kind t32 = {CPU_TLMIPS32, "Talmerid TLMIPS32", "tlmips32", 0};
  static const kind b = {CPU_TLMIPSB, "Talmerid TLMIPSB", "tlmipsb", 0};
  static const kind cc = {CPU_TLMIPSC, "Talmerid TLMIPSC", "tlmipsc", CPU_OPT_RIXI};
  static const kind d = {CPU_TLMIPSD, "Talmerid TLMIPSD", "tlmipsd", CPU_OPT_ULRI | CPU_OPT_RIXI};
  static const kind e = {CPU_TLMIPSD, "Talmerid TLMIPSE", "tlmipsd", CPU_OPT_ULRI | CPU_OPT_RIXI};
  // Implementation 0x00 or 0x90/0x91 (0x91 >> 1 is 0x48) is TLMIPSA; 0xA0 is TLMIPSC only for
  // revisions 0x40 to 0x6F, else TLMIPSB; 0x5B shares 0x5A's type and platform but has its own
  // name.
  if (impl == 0x00 || (impl >> 1) == 0x48)
    k = &a;
  else if (impl == 0x40 || impl == 0x80)
    k = &t32;
  else if (impl == 0xA0)
    k = (rev >= 0x40 && rev <= 0x6F) ? &cc : &b;
  else if (impl == 0x5A)
    k = &d;
  else if (impl == 0x5B)
    k = &e;
  // An unknown implementation leaves __cpu_name null, which cpu_probe_decode answers with -ENODEV.
  if (!k) return;
  c->cpu_type = k->type;
  __cpu_name[cpu] = k->name;
  // Only CPU 0 sets the ELF platform string.
  if (cpu == 0) __elf_platform = k->platform;
  c->option_bits |= k->options;
}

}  // namespace

// ftlb_disable treats a nonzero answer as failure, so with an FTLB configured "noftlb" always
// stops at "Can't turn FTLB off".
int set_ftlb_enable(struct cpuinfo_mips *, int) {
  return 1;  // none of the CPU kinds with an FTLB control runs this kernel
}

// Reads cpu_data[0] only. Strict copies both capabilities; legacy turns 2008 on where legacy is
// missing; 2008 turns legacy on where 2008 is missing; relaxed sets both.
void cpu_set_nan_2008() {
  const struct cpuinfo_mips *c = &cpu_data[0];
  bool legacy = c->option_bits & CPU_OPT_NAN_LEGACY, n2008 = c->option_bits & CPU_OPT_NAN_2008;
  switch (ieee754) {
    case IEEE754_STRICT: mips_use_nan_legacy = legacy, mips_use_nan_2008 = n2008; break;
    case IEEE754_LEGACY: mips_use_nan_legacy = legacy, mips_use_nan_2008 = !legacy; break;
    case IEEE754_2008: mips_use_nan_legacy = !n2008, mips_use_nan_2008 = n2008; break;
    default: mips_use_nan_legacy = 1, mips_use_nan_2008 = 1; break;
  }
}

// Clears both NaN flags and both FCSR bits, then sets them again per mode; strict and relaxed
// return early leaving the bits writable, while legacy and 2008 fall through to make them
// read-only, 2008 also fixing them at 1.
void cpu_set_nofpu_2008(struct cpuinfo_mips *c) {
  c->option_bits &= ~(CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008);
  c->fcsr_fixed &= ~(FCSR_ABS2008 | FCSR_NAN2008);
  c->fcsr_ro_mask &= ~(FCSR_ABS2008 | FCSR_NAN2008);
  switch (ieee754) {
    case IEEE754_STRICT:
      if (isa_r1_or_later(c)) {
        c->option_bits |= CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008;
        return;
      }
      c->option_bits |= CPU_OPT_NAN_LEGACY;
      return;
    case IEEE754_LEGACY:
      c->option_bits |= CPU_OPT_NAN_LEGACY;
      break;
    case IEEE754_2008:
      c->option_bits |= CPU_OPT_NAN_2008;
      c->fcsr_fixed |= FCSR_ABS2008 | FCSR_NAN2008;
      break;
    default:  // relaxed
      c->option_bits |= CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008;
      return;
  }
  c->fcsr_ro_mask |= FCSR_ABS2008 | FCSR_NAN2008;
}

void cpu_set_nofpu_opts(struct cpuinfo_mips *c) {
  c->option_bits &= ~CPU_OPT_FPU;
  c->fcsr_ro_mask = mips_nofpu_msk31;
  // The record's flags must be set before cpu_set_nan_2008, which copies cpu_data[0]'s into the
  // globals.
  cpu_set_nofpu_2008(c);
  cpu_set_nan_2008();
  u32 fir = 0;
  // Only release 1 or later reports a nonzero FIR; FIR_HAS2008 is added when the record supports
  // NaN-2008.
  if (isa_r1_or_later(c)) fir = (c->isa_bits & ISA_R2_OR_LATER_FOR_FIR) ? 0x730000 : 0x30000;
  if (c->option_bits & CPU_OPT_NAN_2008) fir |= FIR_HAS2008;
  c->fir = fir;
}

namespace {

// The FPU probe (the record has CPU_OPT_FPU).
void cpu_probe_fpu(const struct cpu_probe_io *io, struct cpuinfo_mips *c) {
  // Status bit 29 is set so the FPU control registers can be reached; Status is restored at the
  // end.
  u32 status = io->read_c0(12, 0);
  io->write_c0(12, 0, status | (1u << 29));
  c->fir = io->read_fcr(0);
  mips_nofpu_msk31 = c->fcsr_ro_mask;
  if (isa_r1_or_later(c)) {
    if (c->fir & (1u << 19)) c->ase_bits |= CPU_ASE_MIPS3D;
    if (c->fir & (1u << 29)) c->option_bits |= CPU_OPT_FRE;
  }
  // FCSR is written with bits 31..18 cleared, then all set; bits that read back differently are
  // writable, and the read-only mask is the rest, never including bits 17..0.
  u32 f = c->fcsr_fixed;
  io->write_fcr(31, f & 0x3FFFF);
  u32 a = io->read_fcr(31);
  io->write_fcr(31, f | ~0x3FFFFu);
  u32 b = io->read_fcr(31);
  io->write_fcr(31, f);
  c->fcsr_ro_mask = ~((a ^ b) | 0x3FFFF);

  if (!isa_r1_or_later(c) || !(c->fir & FIR_HAS2008)) {
    c->option_bits |= CPU_OPT_NAN_LEGACY;
  } else {
    // The same toggle on the two 2008 bits: a NAN2008 that reads 0 when cleared allows legacy, 1
    // when set allows 2008; a bit that toggles becomes writable, one that does not is fixed at its
    // current value.
    u32 cs = io->read_fcr(31);
    io->write_fcr(31, cs & ~(FCSR_ABS2008 | FCSR_NAN2008));
    u32 d = io->read_fcr(31);
    io->write_fcr(31, cs | FCSR_ABS2008 | FCSR_NAN2008);
    u32 e = io->read_fcr(31);
    io->write_fcr(31, cs);
    if (!(d & FCSR_NAN2008)) c->option_bits |= CPU_OPT_NAN_LEGACY;
    if (e & FCSR_NAN2008) c->option_bits |= CPU_OPT_NAN_2008;
    static const u32 nan_bits[] = {FCSR_ABS2008, FCSR_NAN2008};
    for (u32 bit : nan_bits) {
      if ((d ^ e) & bit)
        c->fcsr_ro_mask &= ~bit;
      else
        c->fcsr_fixed |= cs & bit;
    }
  }
  cpu_set_nan_2008();
  io->write_c0(12, 0, status);
}

}  // namespace

// Returns 0 or -ENODEV; the record's probe results are reset first, so nothing carries over from
// an earlier decode of it.
int cpu_probe_decode(const struct cpu_probe_io *io, int cpu) {
  struct cpuinfo_mips *c = &cpu_data[cpu];
  c->fir = 0;
  c->cpu_type = 0;
  c->fcsr_fixed = 0;
  c->wc_cache_attr = 0x400;
  c->fcsr_ro_mask = 0x7C0000;
  c->prid = io->read_c0(15, 0);
  __cpu_name[cpu] = nullptr;

  // The company is PRId bits 23..16.
  switch ((c->prid >> 16) & 0xFF) {
    case 0x00:
      break;  // the legacy kinds: none of them runs this kernel
    case 0x02:
      if (decode_configs(io, c)) return -ENODEV;
      cpu_probe_tlmips(c, cpu);
      break;
    default:
      // Other companies' cores share the Config decoding; none of them runs this kernel.
      if (decode_configs(io, c)) return -ENODEV;
      break;
  }
  // Only a TLMIPSC record is accepted.
  if (!__cpu_name[cpu] || c->cpu_type != CPU_TLMIPSC) return -ENODEV;

  if (mips_fpu_disabled) c->option_bits &= ~CPU_OPT_FPU;
  if (mips_dsp_disabled) c->ase_bits &= ~(CPU_ASE_DSP | CPU_ASE_DSP2);
  if (mips_htw_disabled) {
    c->option_bits &= ~CPU_OPT_HTW;
    // nohtw also clears bit 31 of coprocessor-0 register 6 select 6.
    io->write_c0(6, 6, io->read_c0(6, 6) & ~(1u << 31));
  }

  if (c->option_bits & CPU_OPT_FPU)
    cpu_probe_fpu(io, c);
  else
    cpu_set_nofpu_opts(c);

  // Step 6 (the global branch history) concerns R1x000 kinds only.
  if (isa_r6(c)) {
    // Shadow register sets are bits 29..26 of register 12 select 2 plus one: a field of 3 gives 4
    // sets.
    c->shadow_sets = (s32)((io->read_c0(12, 2) >> 26) & 0xF) + 1;
    c->option_bits |= CPU_OPT_PCI;
    // Bit 0 of the ELF hardware capabilities is set for release 6.
    elf_hwcap |= 1;
  } else {
    c->shadow_sets = 1;
  }
  return 0;
}

#if !defined(VOREX_NATIVE)
#include <asm/mipsregs.h>
#include <vorex/init.h>
#include <vorex/smp.h>
#include <vorex/string.h>

namespace {

// The coprocessor-0 registers the probe touches; others read 0 and ignore writes.
u32 live_read_c0(unsigned int reg, unsigned int sel) {
  // reg * 8 + sel is a unique key because sel is below 8.
  switch (reg * 8 + sel) {
    case 6 * 8 + 6: return __read_c0(6, 6);
    case 12 * 8 + 0: return __read_c0(12, 0);
    case 12 * 8 + 2: return __read_c0(12, 2);
    case 15 * 8 + 0: return __read_c0(15, 0);
    case 15 * 8 + 1: return __read_c0(15, 1);
    case 16 * 8 + 0: return __read_c0(16, 0);
    case 16 * 8 + 1: return __read_c0(16, 1);
    case 16 * 8 + 2: return __read_c0(16, 2);
    case 16 * 8 + 3: return __read_c0(16, 3);
    case 16 * 8 + 4: return __read_c0(16, 4);
    case 16 * 8 + 5: return __read_c0(16, 5);
    default: return 0;
  }
}
void live_write_c0(unsigned int reg, unsigned int sel, u32 v) {
  switch (reg * 8 + sel) {
    case 6 * 8 + 6: __write_c0(6, 6, v); break;
    case 12 * 8 + 0: __write_c0(12, 0, v); break;
    case 15 * 8 + 1: __write_c0(15, 1, v); break;
    case 16 * 8 + 4: __write_c0(16, 4, v); break;
    case 16 * 8 + 5: __write_c0(16, 5, v); break;
    default: break;
  }
  // The hazard barrier runs after every write, including ignored ones.
  __asm__ __volatile__("ehb" ::: "memory");
}
// The image carries no floating-point instruction (the core has no FPU): a CPU that reports
// one cannot be probed by this kernel.
u32 no_fcr_read(unsigned int) { BUG(); }
void no_fcr_write(unsigned int, u32) { BUG(); }

const struct cpu_probe_io live_cpu = {live_read_c0, live_write_c0, no_fcr_read, no_fcr_write};

}  // namespace

void cpu_probe() {
  // A CPU this kernel does not accept stops the boot.
  if (cpu_probe_decode(&live_cpu, smp_processor_id())) BUG();
}

void cpu_report() {
  const struct cpuinfo_mips *c = &current_cpu_data;
  printk(KERN_INFO "CPU%d revision is: %08x (%s)\n", smp_processor_id(), c->prid,
         __cpu_name[smp_processor_id()]);
  if (c->option_bits & CPU_OPT_FPU) printk(KERN_INFO "FPU revision is: %08x\n", c->fir);
}

void check_bugs32() {}

// ---- Boot options ----

static int __init fpu_disable(char *) {
  // Applies to cpu_data[0] at once; the flag makes later decodes drop the FPU too.
  cpu_set_nofpu_opts(&cpu_data[0]);
  mips_fpu_disabled = 1;
  return 1;
}
__setup("nofpu", fpu_disable);

static int __init dsp_disable(char *) {
  cpu_data[0].ase_bits &= ~(CPU_ASE_DSP | CPU_ASE_DSP2);
  mips_dsp_disabled = 1;
  return 1;
}
__setup("nodsp", dsp_disable);

static int __init htw_disable(char *) {
  mips_htw_disabled = 1;
  cpu_data[0].option_bits &= ~CPU_OPT_HTW;
  __write_c0(6, 6, __read_c0(6, 6) & ~(1u << 31));
  return 1;
}
__setup("nohtw", htw_disable);

static int __init ftlb_disable(char *) {
  if (!mips_has_ftlb_configured) return 1;
  struct cpuinfo_mips *c = &cpu_data[0];
  if (set_ftlb_enable(c, 0)) {
    printk(KERN_WARNING "Can't turn FTLB off\n");
    return 1;
  }
  // Also requires Config4 bits 15..14 no longer to be 2.
  if (((__read_c0(16, 4) >> 14) & 3) == 2) {
    printk("FTLB could not be disabled!\n");
    return 1;
  }
  mips_ftlb_disabled = 1;
  mips_has_ftlb_configured = 0;
  printk(KERN_INFO "FTLB has been disabled\n");
  // ftlb_setup added ways times sets, which this takes back.
  c->tlb_entries -= c->ftlb_sets * c->ftlb_ways;
  c->ftlb_sets = 0;
  c->ftlb_ways = 0;
  return 1;
}
__setup("noftlb", ftlb_disable);

// An exact match sets the mode and recomputes the NaN state, the record's own only when it has no
// FPU; a null or unknown argument returns -1.
static int __init ieee754_setup(char *s) {
  static const char *const modes[] = {"strict", "legacy", "2008", "relaxed"};
  if (!s) return -1;
  for (int i = 0; i < 4; i++) {
    if (strcmp(s, modes[i])) continue;
    ieee754 = i;
    if (!(cpu_data[0].option_bits & CPU_OPT_FPU)) cpu_set_nofpu_2008(&cpu_data[0]);
    cpu_set_nan_2008();
    return 0;
  }
  return -1;
}
early_param("ieee754", ieee754_setup);
#endif
